// The administration commands' SQL, the same for SQLite and PostgreSQL.
// Machines are locked before pool products, in id order, as the API's
// changes lock them, so that an administrator and the fleet cannot deadlock.
#include "admin_store.h"

#include <algorithm>

#include "store_rows.h"

namespace server {
namespace {

// Rows per page for forEachEvent and forEachMachine, which page by key rather than by offset.
constexpr int64_t kPage = 1000;
// last_seen is rewritten at most once per hour per machine.
constexpr int64_t kLastSeenStep = 3600;

// A refusal is found before anything is written, so it commits nothing.
Outcome change(Database& db, const std::function<Outcome()>& body) {
    return store::inTransaction(db, body);
}

// Numbers count up from first: (3, 2) gives "$3, $4".
std::string placeholders(std::size_t first, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += (i == 0 ? "$" : ", $") + std::to_string(first + i);
    return text;
}

// summaryOf reads these columns by position, so their order must follow MachineSummary's. The last
// column counts the machine's activations.
const char* kMachineSummaryColumns =
    "m.uuid, m.name, m.organization, m.user_name, m.registered_by, m.registered, m.last_seen, "
    "(SELECT COUNT(*) FROM activations a WHERE a.machine_uuid = m.uuid)";

MachineSummary summaryOf(const SqlRow& row) {
    return {toText(row[0]), toText(row[1]),    toText(row[2]),    toText(row[3]),
            toText(row[4]), toInteger(row[5]), toInteger(row[6]), toInteger(row[7])};
}

// Column 0 (id) is skipped, so every SELECT read through here must start with id and keep this
// column order.
AuditEvent eventOf(const SqlRow& row) {
    return {toInteger(row[1]), toText(row[2]), toText(row[3]),
            toText(row[4]),    toText(row[5]), toText(row[6])};
}

// Removes the machines (locked, known) with their activations; one event each.
int64_t removeLocked(Database& db, const std::vector<std::string>& uuids, const std::string& actor,
                     int64_t now, const std::string& action) {
    // The same uuids fill every IN list below as $1..$n.
    std::vector<SqlValue> ids(uuids.begin(), uuids.end());
    std::string in = "(" + placeholders(1, ids.size()) + ")";
    int64_t returned = 0;
    // Consumed counts are given back per pool product, in pool and product order. For example, two
    // machines holding 3 activations of one pool product reduce its consumed by 3 in a single
    // update.
    for (const SqlRow& row :
         db.query("SELECT pool_id, product_id, COUNT(*) FROM activations WHERE machine_uuid IN " + in +
                      " GROUP BY pool_id, product_id ORDER BY pool_id, product_id",
                  ids)) {
        int64_t count = toInteger(row[2]);
        db.query("UPDATE pool_products SET consumed = consumed - $3 WHERE pool_id = $1 AND product_id = $2",
                 {toText(row[0]), toText(row[1]), count});
        returned += count;
    }
    // Read before the deletes, because afterwards the per-machine activation counts for the events
    // are gone.
    SqlRows held = db.query(
        "SELECT m.uuid, m.organization, (SELECT COUNT(*) FROM activations a WHERE "
        "a.machine_uuid = m.uuid) FROM machines m WHERE m.uuid IN " +
            in + " ORDER BY m.uuid",
        ids);
    db.query("DELETE FROM activations WHERE machine_uuid IN " + in, ids);
    db.query("DELETE FROM machines WHERE uuid IN " + in, ids);
    for (const SqlRow& row : held)
        recordEvent(db, {now, actor, action, toText(row[0]), toText(row[2]) + " activations returned",
                         toText(row[1])});
    return returned;
}

std::vector<std::string> lockMachines(Database& db, std::vector<std::string> uuids,
                                      std::optional<int64_t> seenBefore) {
    // Sorting and removing duplicates makes the rows lock in uuid order, and gives set_difference
    // the sorted input it needs.
    std::sort(uuids.begin(), uuids.end());
    uuids.erase(std::unique(uuids.begin(), uuids.end()), uuids.end());
    std::vector<SqlValue> ids(uuids.begin(), uuids.end());
    std::string sql = "SELECT uuid FROM machines WHERE uuid IN (" + placeholders(1, ids.size()) + ")";
    if (seenBefore) {
        // The cutoff is appended last, so its placeholder number is the list's new size.
        ids.emplace_back(*seenBefore);
        sql += " AND last_seen < $" + std::to_string(ids.size());
    }
    sql += " ORDER BY uuid";
    // Row locks are only requested on PostgreSQL.
    if (db.dialect() == Dialect::Postgres) sql += " FOR UPDATE";
    std::vector<std::string> found;
    for (const SqlRow& row : db.query(sql, ids)) found.push_back(toText(row[0]));
    std::vector<std::string> unknown;
    // The result holds the requested uuids that are missing or were seen since the cutoff. For
    // example, [b, a, a] with only a present and stale gives [b].
    std::set_difference(uuids.begin(), uuids.end(), found.begin(), found.end(), std::back_inserter(unknown));
    return unknown;
}

}  // namespace

// The values follow the column list; time and organization are stored as given.
void recordEvent(Database& db, const AuditEvent& event) {
    db.query(
        "INSERT INTO events (time, actor, action, object, detail, organization) VALUES ($1, $2, $3, $4, $5, "
        "$6)",
        {event.time, event.actor, event.action, event.object, event.detail, event.organization});
}

void forEachEvent(Database& db, const EventFilter& filter,
                  const std::function<void(const AuditEvent&)>& visit) {
    // Pages continue after the last id read. For example, 2500 matching events take pages of 1000,
    // 1000 and 500; a full last page costs one more query, which comes back empty.
    int64_t after = 0;
    for (;;) {
        std::vector<SqlValue> params{filter.since, after, kPage};
        std::string sql =
            "SELECT id, time, actor, action, object, detail, organization FROM events WHERE time >= $1 AND "
            "id > $2";
        // The limit stays $3, so the organization is $4.
        if (filter.organization) {
            params.emplace_back(*filter.organization);
            sql += " AND organization = $4";
        }
        SqlRows rows = db.query(sql + " ORDER BY id LIMIT $3", params);
        for (const SqlRow& row : rows) visit(eventOf(row));
        if (static_cast<int64_t>(rows.size()) < kPage) return;
        after = toInteger(rows.back()[0]);
    }
}

// "Latest" follows the id, not the recorded time.
std::vector<AuditEvent> latestEvents(Database& db, const std::string& organization, int64_t limit) {
    std::vector<AuditEvent> events;
    for (const SqlRow& row :
         db.query("SELECT id, time, actor, action, object, detail, organization FROM events "
                  "WHERE organization = $1 ORDER BY id DESC LIMIT $2",
                  {organization, limit}))
        events.push_back(eventOf(row));
    return events;
}

std::vector<MachineActivity> machineActivity(Database& db, int64_t now) {
    constexpr int64_t kDay = 24 * 3600;
    // A month here is 30 days. The counts are cumulative: a machine seen two hours ago counts in
    // the day, the week and the month.
    const int64_t dayAgo = now - kDay, weekAgo = now - 7 * kDay, monthAgo = now - 30 * kDay;
    std::vector<MachineActivity> activity;
    for (const SqlRow& row :
         db.query("SELECT organization, COUNT(*), SUM(CASE WHEN last_seen >= $1 THEN 1 ELSE 0 END), "
                  "SUM(CASE WHEN last_seen >= $2 THEN 1 ELSE 0 END), SUM(CASE WHEN last_seen >= $3 THEN 1 "
                  "ELSE 0 END) "
                  "FROM machines GROUP BY organization ORDER BY organization",
                  {dayAgo, weekAgo, monthAgo}))
        activity.push_back(
            {toText(row[0]), toInteger(row[1]), toInteger(row[2]), toInteger(row[3]), toInteger(row[4])});
    return activity;
}

void forEachMachine(Database& db, const MachineFilter& filter,
                    const std::function<void(const MachineSummary&)>& visit) {
    // The first page starts after "", so it begins at the smallest uuid.
    std::string after;
    for (;;) {
        std::vector<SqlValue> params{after, kPage};
        std::string sql =
            std::string("SELECT ") + kMachineSummaryColumns + " FROM machines m WHERE m.uuid > $1";
        // Each optional filter takes the next placeholder number as it is pushed; the limit stays
        // $2.
        if (!filter.organization.empty()) {
            params.emplace_back(filter.organization);
            sql += " AND m.organization = $" + std::to_string(params.size());
        }
        if (filter.seenBefore) {
            params.emplace_back(*filter.seenBefore);
            sql += " AND m.last_seen < $" + std::to_string(params.size());
        }
        SqlRows rows = db.query(sql + " ORDER BY m.uuid LIMIT $2", params);
        for (const SqlRow& row : rows) visit(summaryOf(row));
        if (static_cast<int64_t>(rows.size()) < kPage) return;
        after = toText(rows.back()[0]);
    }
}

std::optional<MachineSummary> findMachine(Database& db, const std::string& uuid) {
    SqlRows rows = db.query(
        std::string("SELECT ") + kMachineSummaryColumns + " FROM machines m WHERE m.uuid = $1", {uuid});
    if (rows.empty()) return std::nullopt;
    return summaryOf(rows[0]);
}

// All or nothing: if any requested machine is missing, or was seen since seenBefore, nothing is
// removed, and only unknown is filled. Duplicates count once toward machines.
Removal removeMachines(Database& db, const std::vector<std::string>& uuids, const std::string& actor,
                       int64_t now, const std::string& action, std::optional<int64_t> seenBefore) {
    return store::inTransaction(db, [&]() {
        Removal removal;
        removal.unknown = lockMachines(db, uuids, seenBefore);
        if (!removal.unknown.empty()) return removal;
        std::vector<std::string> known = uuids;
        std::sort(known.begin(), known.end());
        known.erase(std::unique(known.begin(), known.end()), known.end());
        removal.machines = static_cast<int64_t>(known.size());
        removal.activations = removeLocked(db, known, actor, now, action);
        return removal;
    });
}

// The caller pages with after, in uuid order.
std::vector<std::string> staleMachines(Database& db, int64_t cutoff, const std::string& after,
                                       int64_t limit) {
    std::vector<std::string> uuids;
    for (const SqlRow& row :
         db.query("SELECT uuid FROM machines WHERE last_seen < $1 AND uuid > $2 ORDER BY uuid LIMIT $3",
                  {cutoff, after, limit}))
        uuids.push_back(toText(row[0]));
    return uuids;
}

// Each batch runs in its own transaction and stamps its events with a fresh now(). The query
// always starts from "", since removed machines drop out; the loop ends when none older than the
// cutoff is left.
Removal purgeStaleMachines(Database& db, int64_t cutoff, const std::string& actor,
                           const std::function<int64_t()>& now) {
    Removal total;
    for (;;) {
        std::vector<std::string> batch = staleMachines(db, cutoff, "", kPurgeBatch);
        if (batch.empty()) break;
        // A batch with a machine removed or seen meanwhile is chosen again without it.
        Removal removal = removeMachines(db, batch, actor, now(), "machine.purge", cutoff);
        total.machines += removal.machines;
        total.activations += removal.activations;
    }
    return total;
}

// Callers pass the last_seen they already read, so a recent value costs no write. With now =
// 10000: lastSeen 7000 is skipped, lastSeen 6000 is updated. The WHERE clause keeps a concurrent
// touch from writing twice.
void touchLastSeen(Database& db, const std::string& uuid, int64_t lastSeen, int64_t now) {
    if (lastSeen > now - kLastSeenStep) return;
    db.query("UPDATE machines SET last_seen = $2 WHERE uuid = $1 AND last_seen <= $3",
             {uuid, now, now - kLastSeenStep});
}

// Only machines registered by a user under that name are counted.
std::vector<UserSummary> listUsers(Database& db) {
    std::vector<UserSummary> users;
    for (const SqlRow& row :
         db.query("SELECT u.name, u.organization, u.disabled, (SELECT COUNT(*) FROM machines m "
                  "WHERE m.registered_by = 'user' AND m.user_name = u.name) FROM users u "
                  "ORDER BY u.name"))
        users.push_back({toText(row[0]), toText(row[1]), toInteger(row[2]) != 0, toInteger(row[3])});
    return users;
}

Outcome addUser(Database& db, const std::string& name, const std::string& organization,
                const std::string& passwordHash, const std::string& actor, int64_t now) {
    return change(db, [&]() {
        // The check and the insert run in one transaction; an existing name returns Exists with
        // nothing written.
        if (!db.query("SELECT 1 FROM users WHERE name = $1", {name}).empty()) return Outcome::Exists;
        db.query("INSERT INTO users (name, password_hash, organization) VALUES ($1, $2, $3)",
                 {name, passwordHash, organization});
        recordEvent(db, {now, actor, "user.add", name, "organization " + organization, organization});
        return Outcome::Done;
    });
}

namespace {
// The name is put in front as $1, so the given SQL numbers its own values from $2. RETURNING
// organization serves both as the existence check, including for a DELETE, and as the event's
// organization.
Outcome updateUser(Database& db, const std::string& name, const std::string& sql,
                   std::vector<SqlValue> params, const AuditEvent& event) {
    return change(db, [&]() {
        params.insert(params.begin(), name);
        SqlRows changed = db.query(sql + " RETURNING organization", params);
        if (changed.empty()) return Outcome::Unknown;
        AuditEvent withOrganization = event;
        withOrganization.organization = toText(changed[0][0]);
        recordEvent(db, withOrganization);
        return Outcome::Done;
    });
}
}  // namespace

Outcome setPassword(Database& db, const std::string& name, const std::string& passwordHash,
                    const std::string& actor, int64_t now) {
    return updateUser(db, name, "UPDATE users SET password_hash = $2 WHERE name = $1", {passwordHash},
                      {now, actor, "user.passwd", name, "", ""});
}

Outcome disableUser(Database& db, const std::string& name, const std::string& actor, int64_t now) {
    return updateUser(db, name, "UPDATE users SET disabled = 1 WHERE name = $1", {},
                      {now, actor, "user.disable", name, "", ""});
}

Outcome removeUser(Database& db, const std::string& name, const std::string& actor, int64_t now) {
    return updateUser(db, name, "DELETE FROM users WHERE name = $1", {},
                      {now, actor, "user.remove", name, "", ""});
}

// Ordering by length before value puts ids such as "p2" before "p10". The last column counts
// distinct machines, not activations.
std::vector<PoolUsage> poolUsage(Database& db) {
    std::vector<PoolUsage> usage;
    for (const SqlRow& row : db.query(
             "SELECT p.organization, p.id, p.name, pp.product_id, pp.quantity, pp.consumed, "
             "(SELECT COUNT(DISTINCT a.machine_uuid) FROM activations a WHERE a.pool_id = pp.pool_id AND "
             "a.product_id = pp.product_id) FROM pools p JOIN pool_products pp ON pp.pool_id = p.id "
             "ORDER BY p.organization, LENGTH(p.id), p.id, LENGTH(pp.product_id), pp.product_id"))
        usage.push_back({toText(row[0]), toText(row[1]), toText(row[2]), toText(row[3]), toInteger(row[4]),
                         toInteger(row[5]), toInteger(row[6])});
    return usage;
}

Outcome setQuantity(Database& db, const std::string& poolId, const std::string& productId, int64_t quantity,
                    const std::string& actor, int64_t now, int64_t& consumed) {
    return change(db, [&]() {
        std::string sql =
            "SELECT pp.consumed, pp.quantity, p.organization FROM pool_products pp JOIN pools p ON p.id = "
            "pp.pool_id WHERE pp.pool_id = $1 AND pp.product_id = $2";
        // Locks only the pool_products row on PostgreSQL, not the pool.
        if (db.dialect() == Dialect::Postgres) sql += " FOR UPDATE OF pp";
        SqlRows rows = db.query(sql, {poolId, productId});
        if (rows.empty()) return Outcome::Unknown;
        // consumed is set before the check, so a Refused caller can report it: with 40 consumed, a
        // quantity of 30 is refused.
        consumed = toInteger(rows[0][0]);
        if (quantity < consumed) return Outcome::Refused;
        db.query("UPDATE pool_products SET quantity = $3 WHERE pool_id = $1 AND product_id = $2",
                 {poolId, productId, quantity});
        // The detail records the old and new quantity, for example "quantity 50 -> 60".
        recordEvent(
            db, {now, actor, "pool.set-quantity", poolId + "/" + productId,
                 "quantity " + toText(rows[0][1]) + " -> " + std::to_string(quantity), toText(rows[0][2])});
        return Outcome::Done;
    });
}

}  // namespace server
