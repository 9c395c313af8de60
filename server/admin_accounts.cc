// users add|list|passwd|disable|remove, pools list|set-quantity, events list
// and backup.
#include <iostream>

#include "activation_keys.h"
#include "admin_backup.h"
#include "admin_store.h"
#include "admin_terminal.h"
#include "admin_time.h"
#include "admin_verbs.h"
#include "database_url.h"
#include "secrets.h"

namespace server {
namespace {

// A user's name as the API takes it: one line, at most 255 bytes.
bool validName(const std::string& name) {
    // Bytes are counted, not characters: 100 three-byte UTF-8 characters make 300 bytes and are
    // refused.
    if (name.empty() || name.size() > 255) return false;
    // Bytes below 0x20 and DEL are refused, which covers tabs and line breaks. Bytes 0x80 and up
    // pass, so UTF-8 names are accepted.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// Prints either the JSON document indented by 2 or the text line, never both. It always answers
// kAdminDone, so callers reach it only on success.
int done(const AdminOptions& options, const nlohmann::json& document, const std::string& text) {
    if (options.json)
        std::cout << document.dump(2) << "\n";
    else
        std::cout << text << "\n";
    return kAdminDone;
}

int unknownUser(const std::string& name) {
    // Every miss on a user name gives the same message and kAdminUnknown.
    return refuse(kAdminUnknown, "No user is named " + name);
}

}  // namespace

int usersList(const AdminOptions& options) {
    // openAdminDatabase overwrites status, which holds the failure code whenever no database comes
    // back.
    int status = kAdminDone;
    auto db = openAdminDatabase(options, status);
    if (!db) return status;
    nlohmann::json users = nlohmann::json::array();
    for (const UserSummary& user : listUsers(*db))
        users.push_back({{"name", user.name},
                         {"organization", user.organization},
                         {"state", user.disabled ? "disabled" : "enabled"},
                         {"machines", user.machines}});
    printList(std::cout, options.format(), "users", {"name", "organization", "state", "machines"}, users);
    return kAdminDone;
}

int usersAdd(const AdminOptions& options) {
    // Both names are checked before the database is opened or a password is asked for, so a bad
    // name fails without a prompt.
    if (!validName(options.name))
        return refuse(kAdminBadValue, "A user's name is one line of 1 to 255 bytes");
    if (!validName(options.organization))
        return refuse(kAdminBadValue, "An organization's name is one line of 1 to 255 bytes");
    int status = kAdminDone;
    auto db = openAdminDatabase(options, status);
    if (!db) return status;
    auto password = readPassword("Password for " + options.name + ": ");
    if (!password) return refuse(kAdminBadValue, "No password given on standard input");
    // A password of this shape would make a registration be read as an activation key named by the
    // user, so such passwords are refused.
    if (isKeySecret(*password))
        return refuse(kAdminBadValue, "A password of an activation key's shape (kelmo-key-...) is refused");
    // Only the hash reaches addUser. Exists is the only outcome tested; any other answer is
    // reported as added.
    Outcome outcome = addUser(*db, options.name, options.organization, hashPassword(*password), adminActor(),
                              currentTime());
    if (outcome == Outcome::Exists) return refuse(kAdminBadValue, "A user is already named " + options.name);
    return done(options, {{"name", options.name}, {"organization", options.organization}},
                "Added the user " + options.name + " to the organization " + options.organization);
}

int usersPasswd(const AdminOptions& options) {
    int status = kAdminDone;
    auto db = openAdminDatabase(options, status);
    if (!db) return status;
    // Checking first means an unknown name is refused before prompting. setPassword's own Unknown
    // covers a user removed between the check and the write.
    if (db->query("SELECT 1 FROM users WHERE name = $1", {options.name}).empty())
        return unknownUser(options.name);
    auto password = readPassword("New password for " + options.name + ": ");
    if (!password) return refuse(kAdminBadValue, "No password given on standard input");
    if (setPassword(*db, options.name, hashPassword(*password), adminActor(), currentTime()) ==
        Outcome::Unknown)
        return unknownUser(options.name);
    return done(options, {{"name", options.name}}, "Changed the password of " + options.name);
}

int usersDisable(const AdminOptions& options) {
    int status = kAdminDone;
    auto db = openAdminDatabase(options, status);
    if (!db) return status;
    // Disabling asks no confirmation, unlike remove.
    if (disableUser(*db, options.name, adminActor(), currentTime()) == Outcome::Unknown)
        return unknownUser(options.name);
    return done(options, {{"name", options.name}, {"state", "disabled"}},
                "Disabled the user " + options.name + "; its machines keep working");
}

int usersRemove(const AdminOptions& options) {
    int status = kAdminDone;
    auto db = openAdminDatabase(options, status);
    if (!db) return status;
    if (db->query("SELECT 1 FROM users WHERE name = $1", {options.name}).empty())
        return unknownUser(options.name);
    // options.yes is passed in so --yes answers Yes without a terminal. Without a terminal and
    // without --yes, nothing is removed.
    switch (confirm("Remove the user " + options.name + "? Its machines keep working.", options.yes)) {
        case Confirmation::Yes: break;
        case Confirmation::Declined: return refuse(kAdminNotConfirmed, "Nothing removed");
        case Confirmation::NoTerminal:
            return refuse(kAdminNotConfirmed, "users remove asks for confirmation on a terminal; give --yes");
    }
    // The user may have been removed after the check and the prompt, so Unknown is tested again.
    if (removeUser(*db, options.name, adminActor(), currentTime()) == Outcome::Unknown)
        return unknownUser(options.name);
    return done(options, {{"removed", options.name}}, "Removed the user " + options.name);
}

int poolsList(const AdminOptions& options) {
    int status = kAdminDone;
    auto db = openAdminDatabase(options, status);
    if (!db) return status;
    nlohmann::json pools = nlohmann::json::array();
    // An empty organization is printed as JSON null. free is worked out here, e.g. quantity 10 and
    // consumed 3 give 7.
    for (const PoolUsage& p : poolUsage(*db))
        pools.push_back(
            {{"organization", p.organization.empty() ? nlohmann::json() : nlohmann::json(p.organization)},
             {"pool", p.poolId},
             {"name", p.poolName},
             {"product", p.productId},
             {"quantity", p.quantity},
             {"consumed", p.consumed},
             {"free", p.quantity - p.consumed},
             {"machines", p.machines}});
    printList(std::cout, options.format(), "pools",
              {"organization", "pool", "name", "product", "quantity", "consumed", "free", "machines"}, pools);
    return kAdminDone;
}

int poolsSetQuantity(const AdminOptions& options) {
    const std::string& text = options.quantity;
    // Digits only and at most 12 of them, so signs, spaces and empty text are refused. The largest
    // value, 999999999999, fits int64, so stoll below cannot overflow.
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
        return refuse(kAdminBadValue, "A quantity is a whole number of 0 or more, not " + text);
    int64_t quantity = std::stoll(text);
    int status = kAdminDone;
    auto db = openAdminDatabase(options, status);
    if (!db) return status;
    int64_t consumed = 0;
    // setQuantity fills consumed, which is read only for the Refused message, e.g. consumed 5 and
    // N 3 gives "5 activations consumed, more than 3".
    switch (
        setQuantity(*db, options.pool, options.product, quantity, adminActor(), currentTime(), consumed)) {
        case Outcome::Unknown:
            return refuse(kAdminUnknown, "Pool " + options.pool + " has no product " + options.product);
        case Outcome::Refused:
            return refuse(kAdminBadValue, "Product " + options.product + " of pool " + options.pool +
                                              " has " + std::to_string(consumed) +
                                              " activations consumed, more than " + text);
        default: break;
    }
    return done(options, {{"pool", options.pool}, {"product", options.product}, {"quantity", quantity}},
                "Product " + options.product + " of pool " + options.pool + " now has a quantity of " + text);
}

int eventsList(const AdminOptions& options) {
    EventFilter filter;
    // organizationGiven tells an explicit empty organization (the server's own events) from no
    // filter at all.
    if (options.organizationGiven) filter.organization = options.organization;
    if (!options.since.empty()) {
        // The moment is parsed against the current time before the database is opened, so a bad
        // --since fails without touching it.
        auto when = parseMoment(options.since, currentTime());
        if (!when)
            return refuse(kAdminBadValue,
                          "Not a duration (30d, 12h, 90m, 2w) nor a date (2026-12-31, "
                          "2026-12-31T08:00:00Z): " +
                              options.since);
        filter.since = *when;
    }
    int status = kAdminDone;
    auto db = openAdminDatabase(options, status);
    if (!db) return status;
    // The trail only grows: it is streamed, never held whole.
    printListStreamed(std::cout, options.format(), "events",
                      {"time", "organization", "actor", "action", "object", "detail"},
                      [&](const auto& visit) {
                          // Each event is handed to visit as forEachEvent reaches it, so output
                          // starts before the query finishes.
                          forEachEvent(*db, filter, [&](const AuditEvent& e) {
                              visit({{"time", isoTime(e.time)},
                                     {"actor", e.actor},
                                     {"action", e.action},
                                     {"object", e.object},
                                     {"detail", e.detail},
                                     {"organization", e.organization}});
                          });
                      });
    return kAdminDone;
}

int backup(const AdminOptions& options) {
    int status = kAdminDone;
    auto db = openAdminDatabase(options, status);
    if (!db) return status;
    if (db->dialect() != Dialect::Sqlite)
        return refuse(kAdminBadValue,
                      "backup copies SQLite databases; a PostgreSQL database is copied with "
                      "pg_dump (see server/README.md)");
    // The admin connection is closed before backupSqlite opens its own two connections to the
    // files.
    db.reset();
    std::string error;
    // The URL is parsed again to get the file location that backupSqlite needs.
    auto url = parseDatabaseUrl(options.database, error);
    if (auto failed = backupSqlite(url->location, options.target)) return refuse(kAdminFailed, *failed);
    return done(options, {{"database", redactedUrl(options.database)}, {"backup", options.target}},
                "Copied " + redactedUrl(options.database) + " to " + options.target);
}

}  // namespace server
