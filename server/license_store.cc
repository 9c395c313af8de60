// The store's SQL. Every change runs in one write transaction; rows are
// locked in a fixed order (the machine, then pool products by pool and
// product ID) so that concurrent changes on PostgreSQL cannot deadlock, and
// a pool is consumed only by a guarded UPDATE, so that no number of server
// processes can take more than its quantity.
#include "license_store.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <sstream>

#include "common/text.h"

namespace server {

// Turns a column value into a number: a NULL column gives 0, and so does text that std::stoll
// rejects or that overflows 64 bits, since every std::exception is caught. std::stoll reads a
// leading number and ignores what follows, so "12abc" gives 12.
int64_t toInteger(const std::optional<std::string>& value) {
    if (!value) return 0;
    try {
        return std::stoll(*value);
    } catch (const std::exception&) {
        return 0;
    }
}

// A NULL column becomes the empty string, so callers cannot tell NULL from ''.
std::string toText(const std::optional<std::string>& value) {
    return value ? *value : std::string();
}

namespace {

// A transaction that rolls back unless committed.
class WriteTransaction {
   public:
    // Begins the write transaction at construction; open_ stays true until commit() succeeds.
    explicit WriteTransaction(Database& db) : db_(db) { db_.beginWrite(); }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    // Any exit without a commit, whether an exception from the body or a refusal that skipped
    // commit(), rolls back, so no partial change survives.
    ~WriteTransaction() {
        if (open_) {
            db_.rollback();
        }
    }
    // open_ is cleared only after db_.commit() returns; if commit throws, the destructor still
    // rolls back.
    void commit() {
        db_.commit();
        open_ = false;
    }

   private:
    Database& db_;
    bool open_ = true;
};

// Runs the body in a write transaction, again when it lost a lock race;
// commits unless `keep` says the answer is a refusal.
template <class Body, class Keep>
auto inTransaction(Database& db, Body body, Keep keep) {
    // At most eight tries. Only DbError with kind Retry starts another try; on the eighth it is
    // rethrown like any other error.
    constexpr int kAttempts = 8;
    for (int attempt = 1;; ++attempt) {
        try {
            // The transaction lives inside the try, so its destructor rolls back before the catch
            // runs and each new attempt starts from a clean transaction.
            WriteTransaction transaction(db);
            // The body runs again from the start on each attempt, so it must rebuild its result
            // from nothing; calls it makes outside the database, such as generating serials,
            // repeat as well.
            auto result = body();
            // When keep rejects the result, it is still returned, but the transaction is destroyed
            // uncommitted and rolls back.
            if (keep(result)) transaction.commit();
            return result;
        } catch (const DbError& error) {
            // Other failure kinds, and a Retry on the last attempt, propagate to the caller.
            if (error.kind != DbFailure::Retry || attempt == kAttempts) throw;
        }
    }
}

template <class Body>
auto inTransaction(Database& db, Body body) {
    // Without a keep predicate every result is committed.
    return inTransaction(db, body, [](const auto&) { return true; });
}

// Reports through `found` whether the machine exists. On PostgreSQL, FOR UPDATE holds the
// machine's row until the transaction ends, and this is the first lock taken in the fixed order.
void lockMachine(Database& db, const std::string& uuid, bool& found) {
    std::string sql = "SELECT uuid FROM machines WHERE uuid = $1";
    if (db.dialect() == Dialect::Postgres) sql += " FOR UPDATE";
    found = !db.query(sql, {uuid}).empty();
}

// The order of these columns is what activationOf reads by index (0 to 9) and what attachPool's
// INSERT binds to $1 to $10, with machine_uuid as $11.
const char* kActivationColumns =
    "serial, pool_id, product_id, product_name, start_time, end_time, support_id, grade, version, issued";

// Indices 0 to 8 fill the nested record, and index 9 (issued) fills the outer field.
ActivationRecord activationOf(const SqlRow& row) {
    return {{toText(row[0]), toText(row[1]), toText(row[2]), toText(row[3]), toInteger(row[4]),
             toInteger(row[5]), toText(row[6]), toText(row[7]), toText(row[8])},
            toInteger(row[9])};
}

// productOf reads these nine columns by offset; storeCounts puts pool_id before them and poolsFor
// puts three pool columns before them, so they pass 1 and 3 as `first`.
const char* kProductColumns =
    "product_id, name, quantity, consumed, support_id, grade, version, start_time, end_time";

// `first` is the index of product_id in the row, so one reader serves selects that put other
// columns ahead of the product's.
PoolProductRecord productOf(const SqlRow& row, std::size_t first) {
    return {toText(row[first]),        toText(row[first + 1]),    toInteger(row[first + 2]),
            toInteger(row[first + 3]), toText(row[first + 4]),    toText(row[first + 5]),
            toText(row[first + 6]),    toInteger(row[first + 7]), toInteger(row[first + 8])};
}

// Gives the activations back (in pool and product order) and deletes them.
void giveBack(Database& db, const std::vector<ActivationRecord>& activations) {
    // Sorts pointers so the caller's vector keeps its order. Each update then touches
    // pool_products rows in (pool, product) order, the same order attachPool and other changes
    // lock them in.
    std::vector<const ActivationRecord*> ordered;
    for (const ActivationRecord& activation : activations) ordered.push_back(&activation);
    std::sort(ordered.begin(), ordered.end(), [](const ActivationRecord* a, const ActivationRecord* b) {
        return std::tie(a->poolId, a->productId) < std::tie(b->poolId, b->productId);
    });
    for (const ActivationRecord* activation : ordered) {
        // The consumed > 0 guard keeps the count from going negative. If it is already 0, nothing
        // is decremented, but the activation below is still deleted.
        db.query(
            "UPDATE pool_products SET consumed = consumed - 1 "
            "WHERE pool_id = $1 AND product_id = $2 AND consumed > 0",
            {activation->poolId, activation->productId});
        db.query("DELETE FROM activations WHERE serial = $1", {activation->serial});
    }
}

// `where` is pasted into the SQL as text, and the values go in `params` as $1, $2 and so on. Rows
// come back ordered by pool_id, then product_id.
std::vector<ActivationRecord> selectActivations(Database& db, const std::string& where,
                                                const std::vector<SqlValue>& params) {
    std::vector<ActivationRecord> list;
    for (const SqlRow& row :
         db.query(std::string("SELECT ") + kActivationColumns + " FROM activations WHERE " + where +
                      " ORDER BY pool_id, product_id",
                  params)) {
        list.push_back(activationOf(row));
    }
    return list;
}

// Joins with single spaces: {"main", "contrib"} gives "main contrib", and an empty list gives "".
std::string joinWords(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

// Splits on any run of whitespace, so it reverses joinWords for words without spaces. A blank
// string gives an empty list.
std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Inserts the setting or overwrites its value, so importing the same key twice leaves one row
// holding the last value.
void setSetting(Database& db, const std::string& key, const std::string& value) {
    db.query(
        "INSERT INTO settings (key, value) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET value = "
        "excluded.value",
        {key, value});
}

// Deletes every row of `table` (within `scope` when one is given) whose key is not in `keep`, one
// DELETE per row. The key's placeholder follows the scope's parameters: with scope "pool_id = $1"
// and one scope parameter, the condition becomes "pool_id = $1 AND name = $2".
template <class Keep>
void deleteAbsent(Database& db, const std::string& table, const std::string& keyColumn, const Keep& keep,
                  const std::string& scope = "", const std::vector<SqlValue>& scopeParams = {}) {
    std::string where = scope.empty() ? "" : " WHERE " + scope;
    for (const SqlRow& row : db.query("SELECT " + keyColumn + " FROM " + table + where, scopeParams)) {
        std::string key = toText(row[0]);
        if (keep.count(key) != 0) continue;
        std::vector<SqlValue> params = scopeParams;
        params.emplace_back(key);
        std::string condition =
            (scope.empty() ? "" : scope + " AND ") + keyColumn + " = $" + std::to_string(params.size());
        db.query("DELETE FROM " + table + " WHERE " + condition, params);
    }
}

// The count comes back as the text of COUNT(*), so the message shows it as the database printed
// it.
std::string heldMessage(Database& db, const std::string& poolId, const std::string& productId) {
    SqlRows rows = db.query("SELECT COUNT(*) FROM activations WHERE pool_id = $1 AND product_id = $2",
                            {poolId, productId});
    return "product " + productId + " of pool " + poolId + " still has " + toText(rows[0][0]) +
           " activations held by machines";
}

}  // namespace

// Loads the whole catalogue in one transaction: settings, users, pools with their products, and
// repositories. Rows missing from the catalogue are deleted. A returned message is a refusal, and
// the keep predicate then rolls back everything already written. A DbError that escapes the
// retries becomes a message instead of an exception.
std::optional<std::string> importCatalogue(Database& db, const CatalogueRecords& catalogue) {
    try {
        return inTransaction(
            db,
            [&]() -> std::optional<std::string> {
                const ServerIdentity& s = catalogue.server;
                // These keys are the ones serverIdentity reads back; started is stored as decimal
                // text.
                setSetting(db, "server.name", s.name);
                setSetting(db, "server.version", s.version);
                setSetting(db, "server.api_version", s.apiVersion);
                setSetting(db, "server.started", std::to_string(s.started));
                setSetting(db, "os_product.id", s.osProductId);
                setSetting(db, "os_product.name", s.osProductName);
                setSetting(db, "os_product.recognised_by", s.osProductRecognition);

                // Users are upserted by name, then users left out of the catalogue are deleted.
                std::set<std::string> users;
                for (const UserAccount& user : catalogue.users) {
                    db.query(
                        "INSERT INTO users (name, password_hash, organization) VALUES ($1, $2, $3) "
                        "ON CONFLICT (name) DO UPDATE SET password_hash = excluded.password_hash, "
                        "organization = excluded.organization",
                        {user.name, user.passwordHash, user.organization});
                    users.insert(user.name);
                }
                deleteAbsent(db, "users", "name", users);

                // Collects the catalogue's pool IDs, so that pools left out of it can be removed
                // after the loop.
                std::set<std::string> pools;
                for (const PoolRecord& pool : catalogue.pools) {
                    db.query(
                        "INSERT INTO pools (id, name, organization) VALUES ($1, $2, $3) "
                        "ON CONFLICT (id) DO UPDATE SET name = excluded.name, organization = "
                        "excluded.organization",
                        {pool.id, pool.name, pool.organization});
                    pools.insert(pool.id);
                    std::set<std::string> products;
                    for (const PoolProductRecord& p : pool.products) {
                        // consumed keeps the machines' activations and takes the
                        // catalogue's count of those taken elsewhere.
                        try {
                            // $5 fills both consumed and reserved, so `reserved` holds the
                            // catalogue's count of activations taken elsewhere. On conflict the
                            // stored count swaps the old reserved part for the new one: consumed 7
                            // with reserved 2 (5 held by machines) and a catalogue count of 3
                            // gives consumed 5 + 3 = 8.
                            db.query(
                                "INSERT INTO pool_products (pool_id, product_id, name, quantity, consumed, "
                                "reserved, "
                                "support_id, grade, version, start_time, end_time) "
                                "VALUES ($1, $2, $3, $4, $5, $5, $6, $7, $8, $9, $10) "
                                "ON CONFLICT (pool_id, product_id) DO UPDATE SET name = excluded.name, "
                                "quantity = excluded.quantity, "
                                "consumed = pool_products.consumed - pool_products.reserved + "
                                "excluded.reserved, "
                                "reserved = excluded.reserved, support_id = excluded.support_id, "
                                "grade = excluded.grade, version = excluded.version, "
                                "start_time = excluded.start_time, end_time = excluded.end_time",
                                {pool.id, p.id, p.name, p.quantity, p.consumed, p.supportId, p.grade,
                                 p.version, p.start, p.end});
                        } catch (const DbError& error) {
                            // Only a constraint violation becomes the quantity message below;
                            // other errors propagate, and a Retry is retried by inTransaction.
                            if (error.kind != DbFailure::Constraint) throw;
                            // Returning a message makes the keep predicate roll back the whole
                            // import, including settings and users already written.
                            return "The catalogue gives product " + p.id + " of pool " + pool.id +
                                   " a quantity of " + std::to_string(p.quantity) +
                                   ", fewer than its consumed activations";
                        }
                        products.insert(p.id);
                    }
                    // Products still stored for this pool but absent from the catalogue are
                    // deleted, unless an activation holds one; that refuses the import.
                    for (const SqlRow& row :
                         db.query("SELECT product_id FROM pool_products WHERE pool_id = $1", {pool.id})) {
                        std::string product = toText(row[0]);
                        if (products.count(product) != 0) continue;
                        if (!db.query(
                                   "SELECT 1 FROM activations WHERE pool_id = $1 AND product_id = $2 LIMIT 1",
                                   {pool.id, product})
                                 .empty()) {
                            return "The catalogue removes " + heldMessage(db, pool.id, product);
                        }
                        db.query("DELETE FROM pool_products WHERE pool_id = $1 AND product_id = $2",
                                 {pool.id, product});
                    }
                }
                // Pools absent from the catalogue go the same way. The first held product found is
                // named in the refusal. Otherwise the pool's products are deleted before the pool
                // row itself.
                for (const SqlRow& row : db.query("SELECT id FROM pools")) {
                    std::string pool = toText(row[0]);
                    if (pools.count(pool) != 0) continue;
                    SqlRows held =
                        db.query("SELECT product_id FROM activations WHERE pool_id = $1 LIMIT 1", {pool});
                    if (!held.empty())
                        return "The catalogue removes " + heldMessage(db, pool, toText(held[0][0]));
                    db.query("DELETE FROM pool_products WHERE pool_id = $1", {pool});
                    db.query("DELETE FROM pools WHERE id = $1", {pool});
                }

                std::set<std::string> names;
                for (const RepositoryRecord& repository : catalogue.repositories) {
                    // The options map is stored as the text of a JSON object of word arrays;
                    // repositories() parses it back.
                    nlohmann::json options = nlohmann::json::object();
                    for (const auto& [field, words] : repository.options) options[field] = words;
                    db.query(
                        "INSERT INTO repositories (name, url, suite, components, options, signing_key, "
                        "credentials) VALUES ($1, $2, $3, $4, $5, $6, $7) "
                        "ON CONFLICT (name) DO UPDATE SET url = excluded.url, suite = excluded.suite, "
                        "components = excluded.components, options = excluded.options, "
                        "signing_key = excluded.signing_key, credentials = excluded.credentials",
                        {repository.name, repository.url, repository.suite, joinWords(repository.components),
                         options.dump(), repository.key, int64_t{repository.credentials ? 1 : 0}});
                    names.insert(repository.name);
                }
                // Repositories absent from the catalogue are deleted; no activation check applies
                // to them.
                deleteAbsent(db, "repositories", "name", names);
                return std::nullopt;
            },
            [](const std::optional<std::string>& failed) { return !failed; });
    } catch (const DbError& error) {
        // The database's own error text follows a fixed prefix.
        return std::string("Cannot load the catalogue into the database: ") + error.what();
    }
}

// Maps each user name to its password hash. Names are the users table's conflict key, so each
// appears once.
std::map<std::string, std::string> passwordHashes(Database& db) {
    std::map<std::string, std::string> hashes;
    for (const SqlRow& row : db.query("SELECT name, password_hash FROM users"))
        hashes[toText(row[0])] = toText(row[1]);
    return hashes;
}

// Reads the whole settings table. Keys never imported give empty strings, and started gives 0
// through toInteger.
ServerIdentity serverIdentity(Database& db) {
    std::map<std::string, std::string> settings;
    for (const SqlRow& row : db.query("SELECT key, value FROM settings"))
        settings[toText(row[0])] = toText(row[1]);
    ServerIdentity identity;
    identity.name = settings["server.name"];
    identity.version = settings["server.version"];
    identity.apiVersion = settings["server.api_version"];
    identity.started = toInteger(settings["server.started"]);
    identity.osProductId = settings["os_product.id"];
    identity.osProductName = settings["os_product.name"];
    identity.osProductRecognition = settings["os_product.recognised_by"];
    return identity;
}

// Answers only the first row; name is the users table's conflict key.
std::optional<UserAccount> findUser(Database& db, const std::string& name) {
    SqlRows rows = db.query("SELECT name, password_hash, organization FROM users WHERE name = $1", {name});
    if (rows.empty()) return std::nullopt;
    return UserAccount{toText(rows[0][0]), toText(rows[0][1]), toText(rows[0][2])};
}

namespace {
// machineOf reads these five columns by index; machineForRepositories appends
// repository_secret_hash as index 5.
const char* kMachineColumns = "uuid, name, organization, user_name, registered";
Machine machineOf(const SqlRow& row) {
    return {toText(row[0]), toText(row[1]), toText(row[2]), toText(row[3]), toInteger(row[4])};
}
}  // namespace

// Looks the machine up by the hash of its token.
std::optional<Machine> machineByTokenHash(Database& db, const std::string& tokenHash) {
    SqlRows rows = db.query(std::string("SELECT ") + kMachineColumns + " FROM machines WHERE token_hash = $1",
                            {tokenHash});
    if (rows.empty()) return std::nullopt;
    return machineOf(rows[0]);
}

// Also answers the stored repository secret hash, which is empty when the column is NULL.
std::optional<std::pair<Machine, std::string>> machineForRepositories(Database& db, const std::string& uuid) {
    SqlRows rows = db.query(
        std::string("SELECT ") + kMachineColumns + ", repository_secret_hash FROM machines WHERE uuid = $1",
        {uuid});
    if (rows.empty()) return std::nullopt;
    return std::make_pair(machineOf(rows[0]), toText(rows[0][5]));
}

// When replaceTokenHash matches a machine, that machine's activations are given back and its row
// deleted before the new row goes in, all in one transaction. A failing INSERT therefore also
// undoes the replacement. A hash that matches nothing leaves replacedUuid unset and returned at
// zero.
Registered registerMachine(Database& db, const Machine& machine, const std::string& tokenHash,
                           const std::string& repositorySecretHash,
                           const std::optional<std::string>& replaceTokenHash) {
    return inTransaction(db, [&]() {
        Registered result;
        if (replaceTokenHash) {
            // On PostgreSQL, FOR UPDATE locks the old machine's row first, which keeps the
            // machine-then-products lock order.
            std::string sql = "SELECT uuid FROM machines WHERE token_hash = $1";
            if (db.dialect() == Dialect::Postgres) sql += " FOR UPDATE";
            SqlRows old = db.query(sql, {*replaceTokenHash});
            if (!old.empty()) {
                std::string uuid = toText(old[0][0]);
                // The old machine's activations, counted into `returned`, are given back to their
                // pools before its row is deleted.
                std::vector<ActivationRecord> held = selectActivations(db, "machine_uuid = $1", {uuid});
                giveBack(db, held);
                db.query("DELETE FROM machines WHERE uuid = $1", {uuid});
                result.replacedUuid = uuid;
                result.returned = held.size();
            }
        }
        db.query(
            "INSERT INTO machines (uuid, name, organization, user_name, registered, token_hash, "
            "repository_secret_hash) VALUES ($1, $2, $3, $4, $5, $6, $7)",
            {machine.uuid, machine.name, machine.organization, machine.user, machine.registered, tokenHash,
             repositorySecretHash});
        return result;
    });
}

// Answers nullopt for an unknown machine. Otherwise it answers the activations that were given
// back, which may be an empty list, and the machine is deleted.
std::optional<std::vector<ActivationRecord>> unregisterMachine(Database& db, const std::string& uuid) {
    return inTransaction(db, [&]() -> std::optional<std::vector<ActivationRecord>> {
        bool found = false;
        lockMachine(db, uuid, found);
        if (!found) return std::nullopt;
        std::vector<ActivationRecord> held = selectActivations(db, "machine_uuid = $1", {uuid});
        giveBack(db, held);
        db.query("DELETE FROM machines WHERE uuid = $1", {uuid});
        return held;
    });
}

// Pools whose organization is empty are offered to every organization. Sorting by length before
// value puts "9" ahead of "10". The LEFT JOIN yields a pool without products as one row whose
// product columns are NULL.
std::vector<PoolRecord> poolsFor(Database& db, const std::string& organization) {
    // One statement, so that the pools and their counts are one snapshot.
    SqlRows rows = db.query(
        std::string("SELECT p.id, p.name, p.organization, ") +
            "pp.product_id, pp.name, pp.quantity, pp.consumed, pp.support_id, pp.grade, pp.version, "
            "pp.start_time, pp.end_time FROM pools p LEFT JOIN pool_products pp ON pp.pool_id = p.id "
            "WHERE p.organization = '' OR p.organization = $1 "
            "ORDER BY LENGTH(p.id), p.id, LENGTH(pp.product_id), pp.product_id",
        {organization});
    std::vector<PoolRecord> pools;
    for (const SqlRow& row : rows) {
        // A new pool starts whenever the pool ID changes; this depends on the ORDER BY keeping
        // each pool's rows together.
        if (pools.empty() || pools.back().id != toText(row[0]))
            pools.push_back({toText(row[0]), toText(row[1]), toText(row[2]), {}});
        // A NULL product_id marks the row of a pool with no products, which is kept with an empty
        // product list.
        if (row[3]) pools.back().products.push_back(productOf(row, 3));
    }
    return pools;
}

// Checks in a fixed order, and the first failure is the refusal: the machine is registered, the
// pool is visible to its organization, the pool is not already attached, the pool has products,
// and none of them has ended. Only then is one activation of every product consumed. A refusal
// later on rolls back the counts already taken, so a pool is attached whole or not at all.
Attached attachPool(Database& db, const Machine& machine, const std::string& poolId, int64_t now,
                    const std::function<std::string()>& newSerial) {
    auto body = [&]() -> Attached {
        Attached result;
        bool found = false;
        lockMachine(db, machine.uuid, found);
        // Refusals answer an empty activation list; the code says which check failed.
        if (!found) return {{"unauthorized", "This machine is not registered"}, {}};
        if (db.query("SELECT id FROM pools WHERE id = $1 AND (organization = '' OR organization = $2)",
                     {poolId, machine.organization})
                .empty()) {
            return {{"not_found",
                     "Pool " + poolId + " is not known to the license server " + serverIdentity(db).name},
                    {}};
        }
        // Any activation from this pool counts as attached; the smallest serial is named.
        SqlRows held = db.query(
            "SELECT serial FROM activations WHERE machine_uuid = $1 AND pool_id = $2 ORDER BY serial LIMIT 1",
            {machine.uuid, poolId});
        if (!held.empty()) {
            return {{"already_attached", "Pool " + poolId +
                                             " is already attached to this machine (serial number " +
                                             toText(held[0][0]) + ")"},
                    {}};
        }
        std::vector<PoolProductRecord> products;
        for (const SqlRow& row : db.query(std::string("SELECT ") + kProductColumns +
                                              " FROM pool_products WHERE pool_id = $1 ORDER BY product_id",
                                          {poolId}))
            products.push_back(productOf(row, 0));
        // An attach with nothing to consume would grant nothing, so it is refused.
        if (products.empty()) return {{"pool_empty", "Pool " + poolId + " offers no products"}, {}};
        for (const PoolProductRecord& product : products) {
            // Every product is checked before any is consumed. The comparison is strict, so a
            // product whose end equals `now` still attaches.
            if (product.end < now) {
                return {{"license_ended", "The license of product " + product.id + " in pool " + poolId +
                                              " expired on " + common::formatDate(product.end)},
                        {}};
            }
        }
        for (const PoolProductRecord& product : products) {
            // The guard in the database: whatever another process did since
            // the read above, consumed never passes quantity.
            if (db.query("UPDATE pool_products SET consumed = consumed + 1 "
                         "WHERE pool_id = $1 AND product_id = $2 AND consumed < quantity RETURNING consumed",
                         {poolId, product.id})
                    .empty()) {
                // The counts are read again only to build the message. The rollback that follows
                // undoes this attach's earlier increments.
                SqlRows counts = db.query(
                    "SELECT consumed, quantity FROM pool_products WHERE pool_id = $1 AND product_id = $2",
                    {poolId, product.id});
                return {{"pool_exhausted", "No free activations left in pool " + poolId + ": product " +
                                               product.id + " has " + toText(counts[0][0]) + " of " +
                                               toText(counts[0][1]) + " activations consumed"},
                        {}};
            }
            // newSerial runs once per product, and again on each retried attempt.
            ActivationRecord activation{{newSerial(), poolId, product.id, product.name, product.start,
                                         product.end, product.supportId, product.grade, product.version},
                                        now};
            db.query(std::string("INSERT INTO activations (") + kActivationColumns +
                         ", machine_uuid) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
                     {activation.serial, activation.poolId, activation.productId, activation.productName,
                      activation.start, activation.end, activation.supportId, activation.grade,
                      activation.version, activation.issued, machine.uuid});
            result.activations.push_back(activation);
        }
        return result;
    };
    // A refusal rolls back the products already counted.
    return inTransaction(db, body, [](const Attached& result) { return result.refusal.code.empty(); });
}

// A plain read, without a transaction or the machine lock.
std::vector<ActivationRecord> activationsOf(Database& db, const std::string& uuid) {
    return selectActivations(db, "machine_uuid = $1", {uuid});
}

// Picks activations that match `all`, the pool ID or any listed serial, and gives them back in one
// transaction. An unknown machine gives an empty list, and serials the machine does not hold are
// ignored. Answers what was returned.
std::vector<ActivationRecord> returnActivations(Database& db, const std::string& uuid,
                                                const ReturnSelection& selection) {
    return inTransaction(db, [&]() {
        bool found = false;
        lockMachine(db, uuid, found);
        std::vector<ActivationRecord> chosen;
        if (!found) return chosen;
        for (const ActivationRecord& activation : selectActivations(db, "machine_uuid = $1", {uuid})) {
            bool matches = selection.all || (selection.poolId && activation.poolId == *selection.poolId) ||
                           std::find(selection.serials.begin(), selection.serials.end(), activation.serial) !=
                               selection.serials.end();
            if (matches) chosen.push_back(activation);
        }
        giveBack(db, chosen);
        return chosen;
    });
}

// An options column that does not parse, or is not an object, leaves the options empty; members
// that are not arrays are skipped.
std::vector<RepositoryRecord> repositories(Database& db) {
    std::vector<RepositoryRecord> list;
    for (const SqlRow& row :
         db.query("SELECT name, url, suite, components, options, signing_key, credentials FROM repositories "
                  "ORDER BY name")) {
        RepositoryRecord repository{
            toText(row[0]), toText(row[1]),        toText(row[2]), splitWords(toText(row[3])), {},
            toText(row[5]), toInteger(row[6]) != 0};
        nlohmann::json options = nlohmann::json::parse(toText(row[4]), nullptr, false);
        if (options.is_object()) {
            for (const auto& [field, words] : options.items()) {
                if (words.is_array()) repository.options[field] = words.get<std::vector<std::string>>();
            }
        }
        list.push_back(std::move(repository));
    }
    return list;
}

// Both ends are inclusive: an activation whose start_time or end_time equals `now` counts as
// running.
bool holdsRunningActivation(Database& db, const std::string& uuid, int64_t now) {
    return !db.query(
                  "SELECT 1 FROM activations WHERE machine_uuid = $1 AND start_time <= $2 AND end_time >= $2 "
                  "LIMIT 1",
                  {uuid, now})
                .empty();
}

// The machine count arrives as COUNT(*) text read through toInteger; each product is paired with
// its pool ID, which is why productOf starts at index 1.
StoreCounts storeCounts(Database& db) {
    StoreCounts counts;
    counts.machines = toInteger(db.query("SELECT COUNT(*) FROM machines")[0][0]);
    for (const SqlRow& row : db.query(std::string("SELECT pool_id, ") + kProductColumns +
                                      " FROM pool_products ORDER BY pool_id, product_id"))
        counts.products.emplace_back(toText(row[0]), productOf(row, 1));
    return counts;
}

}  // namespace server
