// The catalogue's part of the store: the server's identity, users, pools and
// repositories, replaced in one transaction that keeps what machines hold.
#include <nlohmann/json.hpp>

#include <set>

#include "license_store.h"
#include "store_rows.h"

namespace server {

using namespace store;

namespace {

using Step = common::Expected<common::Done, std::string>;

// Each identity field is its own settings row under a fixed key, and serverIdentity reads the row
// back by the same key, so a renamed key has to change in both places. The start time is stored as
// decimal text.
void storeIdentity(Database& db, const ServerIdentity& s) {
    setSetting(db, "server.name", s.name);
    setSetting(db, "server.version", s.version);
    setSetting(db, "server.api_version", s.apiVersion);
    setSetting(db, "server.started", std::to_string(s.started));
    setSetting(db, "os_product.id", s.osProductId);
    setSetting(db, "os_product.name", s.osProductName);
    setSetting(db, "os_product.recognised_by", s.osProductRecognition);
}

// Users are matched by name: an existing row gets the new hash and organization, and a new name is
// inserted. Once all are stored, deleteAbsent is given the set of names written here. If a name
// appears twice in the list, the later entry's values are the ones kept.
void storeUsers(Database& db, const std::vector<UserAccount>& users) {
    std::set<std::string> names;
    for (const UserAccount& user : users) {
        db.query(
            "INSERT INTO users (name, password_hash, organization) VALUES ($1, $2, $3) "
            "ON CONFLICT (name) DO UPDATE SET password_hash = excluded.password_hash, "
            "organization = excluded.organization",
            {user.name, user.passwordHash, user.organization});
        names.insert(user.name);
    }
    deleteAbsent(db, "users", "name", names);
}

// This wraps a message as the error alternative, so the same value can be returned as a Step or as
// an ImportResult.
common::Unexpected<std::string> refused(std::string message) {
    return common::Unexpected<std::string>{std::move(message)};
}

// consumed keeps the machines' activations and takes the catalogue's count of
// those taken elsewhere (`reserved`).
Step storeProduct(Database& db, const PoolRecord& pool, const PoolProductRecord& p) {
    // Both consumed and reserved start from p.consumed ($5), which makes excluded.reserved the
    // catalogue's count. On update, the old reservation is swapped for the new one and the
    // machines' own activations are kept: with consumed 7 and reserved 2 (5 held by machines), a
    // new reserved of 3 gives consumed 7 - 2 + 3 = 8.
    try {
        db.query(
            "INSERT INTO pool_products (pool_id, product_id, name, quantity, consumed, reserved, "
            "support_id, grade, version, start_time, end_time) "
            "VALUES ($1, $2, $3, $4, $5, $5, $6, $7, $8, $9, $10) "
            "ON CONFLICT (pool_id, product_id) DO UPDATE SET name = excluded.name, "
            "quantity = excluded.quantity, "
            "consumed = pool_products.consumed - pool_products.reserved + excluded.reserved, "
            "reserved = excluded.reserved, support_id = excluded.support_id, "
            "grade = excluded.grade, version = excluded.version, "
            "start_time = excluded.start_time, end_time = excluded.end_time",
            {pool.id, p.id, p.name, p.quantity, p.consumed, p.supportId, p.grade, p.version, p.start, p.end});
    } catch (const DbError& error) {
        // Only a constraint failure is reported as a quantity below consumed. Any other DbError
        // goes up to the handler in importCatalogue.
        if (error.kind != DbFailure::Constraint) throw;
        return refused("The catalogue gives product " + p.id + " of pool " + pool.id + " a quantity of " +
                       std::to_string(p.quantity) + ", fewer than its consumed activations");
    }
    return common::Done{};
}

// Removes the pool's products the catalogue no longer names, unless held.
Step removeAbsentProducts(Database& db, const std::string& poolId, const std::set<std::string>& keep) {
    // Products named by the catalogue stay. Any other product is deleted only if no activation
    // refers to it. The first held product ends the walk with a refusal, even if some products
    // were already deleted on the way.
    for (const SqlRow& row : db.query("SELECT product_id FROM pool_products WHERE pool_id = $1", {poolId})) {
        std::string product = toText(row[0]);
        if (keep.count(product) != 0) continue;
        if (!db.query("SELECT 1 FROM activations WHERE pool_id = $1 AND product_id = $2 LIMIT 1",
                      {poolId, product})
                 .empty()) {
            return refused("The catalogue removes " + heldMessage(db, poolId, product));
        }
        db.query("DELETE FROM pool_products WHERE pool_id = $1 AND product_id = $2", {poolId, product});
    }
    return common::Done{};
}

// The pool row is written before its products. Products are removed only after every listed
// product has been stored, because the keep set is complete only then.
Step storePool(Database& db, const PoolRecord& pool) {
    db.query(
        "INSERT INTO pools (id, name, organization) VALUES ($1, $2, $3) "
        "ON CONFLICT (id) DO UPDATE SET name = excluded.name, organization = excluded.organization",
        {pool.id, pool.name, pool.organization});
    std::set<std::string> products;
    for (const PoolProductRecord& product : pool.products) {
        if (Step stored = storeProduct(db, pool, product); !stored) return stored;
        products.insert(product.id);
    }
    return removeAbsentProducts(db, pool.id, products);
}

// Removes the pools the catalogue no longer names, unless activations are held.
Step removeAbsentPools(Database& db, const std::set<std::string>& keep) {
    // A pool with even one activation stops the import. The product returned by LIMIT 1 is only
    // used to word the message.
    for (const SqlRow& row : db.query("SELECT id FROM pools")) {
        std::string pool = toText(row[0]);
        if (keep.count(pool) != 0) continue;
        SqlRows held = db.query("SELECT product_id FROM activations WHERE pool_id = $1 LIMIT 1", {pool});
        if (!held.empty())
            return refused("The catalogue removes " + heldMessage(db, pool, toText(held[0][0])));
        // The pool's products are deleted before the pool itself, so no product row is left naming
        // a removed pool.
        db.query("DELETE FROM pool_products WHERE pool_id = $1", {pool});
        db.query("DELETE FROM pools WHERE id = $1", {pool});
    }
    return common::Done{};
}

Step storePools(Database& db, const std::vector<PoolRecord>& pools) {
    std::set<std::string> ids;
    for (const PoolRecord& pool : pools) {
        if (Step stored = storePool(db, pool); !stored) return stored;
        ids.insert(pool.id);
    }
    return removeAbsentPools(db, ids);
}

// The options map becomes a JSON object of field to words. Components and grantedBy are joined by
// joinWords, and credentials is stored as 1 or 0.
void storeRepositories(Database& db, const std::vector<RepositoryRecord>& repositories) {
    std::set<std::string> names;
    for (const RepositoryRecord& repository : repositories) {
        nlohmann::json options = nlohmann::json::object();
        for (const auto& [field, words] : repository.options) options[field] = words;
        db.query(
            "INSERT INTO repositories (name, url, suite, components, options, signing_key, "
            "credentials, granted_by) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
            "ON CONFLICT (name) DO UPDATE SET url = excluded.url, suite = excluded.suite, "
            "components = excluded.components, options = excluded.options, "
            "signing_key = excluded.signing_key, credentials = excluded.credentials, "
            "granted_by = excluded.granted_by",
            {repository.name, repository.url, repository.suite, joinWords(repository.components),
             options.dump(), repository.key, int64_t{repository.credentials ? 1 : 0},
             joinWords(repository.grantedBy)});
        names.insert(repository.name);
    }
    deleteAbsent(db, "repositories", "name", names);
}

}  // namespace

// The steps run in a fixed order: check the revision, snapshot the catalogue, write identity,
// users, pools and repositories, record the applied revision, then compare against a second
// snapshot. The transaction's test is result.ok(). A DbError from any step becomes a refusal
// message instead of an exception.
ImportResult importCatalogue(Database& db, const CatalogueRecords& catalogue, Overwrite overwrite,
                             const std::function<void(const CatalogueChanges&)>& record) {
    try {
        return inTransaction(
            db,
            [&]() -> ImportResult {
                // A file is checked against the one applied before; the demo catalogue is not.
                std::optional<AppliedCatalogue> offered;
                // A non-empty checksum marks a catalogue file. Its revision defaults to 0 when
                // absent, and it is only recorded as applied after every store step has succeeded.
                if (!catalogue.checksum.empty()) {
                    offered = AppliedCatalogue{catalogue.revision.value_or(0), catalogue.checksum};
                    if (auto refusal = revisionRefusal(appliedCatalogue(db), catalogue.revision,
                                                       catalogue.checksum, overwrite))
                        return refused(*refusal);
                }
                // The first snapshot is taken after the revision check and before any write, so
                // the comparison sees only this import's changes.
                CatalogueSnapshot before = snapshotCatalogue(db);
                storeIdentity(db, catalogue.server);
                storeUsers(db, catalogue.users);
                // Pools are the only step that can refuse. Users and identity are already written
                // at this point, in the same transaction.
                if (Step stored = storePools(db, catalogue.pools); !stored) return refused(stored.error());
                storeRepositories(db, catalogue.repositories);
                if (offered) recordAppliedCatalogue(db, *offered);
                CatalogueChanges changes = compareSnapshots(before, snapshotCatalogue(db));
                // The callback runs inside the transaction's lambda with the same database, so
                // anything it writes belongs to the import's transaction.
                if (record) record(changes);
                return changes;
            },
            [](const ImportResult& result) { return result.ok(); });
    } catch (const DbError& error) {
        return refused(std::string("Cannot load the catalogue into the database: ") + error.what());
    }
}

// The map is keyed by user name, which storeUsers keeps unique through its ON CONFLICT on name.
std::map<std::string, std::string> passwordHashes(Database& db) {
    std::map<std::string, std::string> hashes;
    for (const SqlRow& row : db.query("SELECT name, password_hash FROM users"))
        hashes[toText(row[0])] = toText(row[1]);
    return hashes;
}

// Every settings row is read in one query. A key that is missing comes back as an empty string,
// because the map's operator[] inserts a default value.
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

}  // namespace server
