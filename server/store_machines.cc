// Machines: registration, replacement and removal, each one transaction
// that gives back what the machine held.
#include "license_store.h"

#include "admin_store.h"
#include "admin_time.h"
#include "store_rows.h"

namespace server {

using namespace store;

namespace {
// machineOf reads these five columns by position 0 to 4. Any query built on them appends its extra
// columns after them, which is why those columns are read from index 5 onward.
const char* kMachineColumns = "uuid, name, organization, user_name, registered";
Machine machineOf(const SqlRow& row) {
    return {toText(row[0]), toText(row[1]), toText(row[2]), toText(row[3]), toInteger(row[4])};
}
}  // namespace

// The last-seen time and the current key id that come with the request's row are dropped here.
std::optional<Machine> machineByTokenHash(Database& db, const std::string& tokenHash) {
    auto found = machineOfRequest(db, tokenHash);
    if (!found) return std::nullopt;
    return found->machine;
}

namespace store {

// Column 6 is the id of the key with retired = 0, read in the same statement as the token's check.
// FOR UPDATE is added only for Postgres. On SQLite, writes take the connection's BEGIN IMMEDIATE
// lock instead.
SqlStatement requestMachineStatement(Database& db, const std::string& tokenHash, RowLock lock) {
    std::string sql = std::string("SELECT ") + kMachineColumns +
                      ", last_seen, (SELECT key_id FROM signing_keys WHERE retired = 0 LIMIT 1) "
                      "FROM machines WHERE token_hash = $1";
    if (lock == RowLock::ForUpdate && db.dialect() == Dialect::Postgres) sql += " FOR UPDATE";
    return {sql, {tokenHash}};
}

// Only the first row is read: column 5 is last_seen and column 6 the current key id.
std::optional<RequestMachine> requestMachineOf(const SqlRows& rows) {
    if (rows.empty()) return std::nullopt;
    const SqlRow& row = rows[0];
    return RequestMachine{machineOf(row), toInteger(row[5]), toText(row[6])};
}

}  // namespace store

std::optional<RequestMachine> machineOfRequest(Database& db, const std::string& tokenHash) {
    SqlStatement statement = requestMachineStatement(db, tokenHash, RowLock::None);
    return requestMachineOf(db.query(statement.sql, statement.params));
}

// The repository secret hash is returned as column 5, after the five machine columns.
std::optional<std::pair<Machine, std::string>> machineForRepositories(Database& db, const std::string& uuid) {
    SqlRows rows = db.query(
        std::string("SELECT ") + kMachineColumns + ", repository_secret_hash FROM machines WHERE uuid = $1",
        {uuid});
    if (rows.empty()) return std::nullopt;
    return std::make_pair(machineOf(rows[0]), toText(rows[0][5]));
}

// A replace token that matches no machine leaves the call a plain registration, with no replace
// event recorded. When it does match, the old row is locked on Postgres.
Registered registerMachine(Database& db, const Machine& machine, const std::string& tokenHash,
                           const std::string& repositorySecretHash,
                           const std::optional<std::string>& replaceTokenHash) {
    return inTransaction(db, [&]() {
        Registered result;
        if (replaceTokenHash) {
            std::string sql = "SELECT uuid FROM machines WHERE token_hash = $1";
            if (db.dialect() == Dialect::Postgres) sql += " FOR UPDATE";
            SqlRows old = db.query(sql, {*replaceTokenHash});
            if (!old.empty()) {
                std::string uuid = toText(old[0][0]);
                std::vector<ActivationRecord> held = selectActivations(db, "machine_uuid = $1", {uuid});
                // The old machine's activations are given back before its row is deleted. Their
                // count is kept for the replace event's text.
                giveBack(db, held);
                db.query("DELETE FROM machines WHERE uuid = $1", {uuid});
                result.replacedUuid = uuid;
                result.returned = held.size();
            }
        }
        SqlStatement insert = insertMachineStatement(machine, tokenHash, repositorySecretHash, "user");
        db.query(insert.sql, insert.params);
        std::string actor = "user " + machine.user;
        // The replace event is recorded before the register event, and both use the new machine's
        // registration time.
        if (result.replacedUuid)
            recordEvent(db,
                        {machine.registered, actor, "machine.replace", *result.replacedUuid,
                         std::to_string(result.returned) + " activations returned", machine.organization});
        recordEvent(db, {machine.registered, actor, "machine.register", machine.uuid,
                         "organization " + machine.organization, machine.organization});
        return result;
    });
}

std::optional<std::vector<ActivationRecord>> unregisterMachine(Database& db, const std::string& uuid) {
    return inTransaction(db, [&]() -> std::optional<std::vector<ActivationRecord>> {
        // If lockMachine finds nothing, the result is nullopt and nothing is written.
        if (!lockMachine(db, uuid)) return std::nullopt;
        std::vector<ActivationRecord> held = selectActivations(db, "machine_uuid = $1", {uuid});
        giveBack(db, held);
        // RETURNING supplies the organization for the event. at(0) relies on the row having been
        // locked just above.
        SqlRows gone = db.query("DELETE FROM machines WHERE uuid = $1 RETURNING organization", {uuid});
        recordEvent(db, {currentTime(), "machine " + uuid, "machine.unregister", uuid,
                         std::to_string(held.size()) + " activations returned", toText(gone.at(0)[0])});
        return held;
    });
}

}  // namespace server
