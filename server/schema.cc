// Schema migrations. The SQL is plain enough for both SQLite and PostgreSQL;
// identifiers are text (pool, product and serial numbers keep their digits
// as written), times and counts are BIGINT.
#include "schema.h"

#include <string>
#include <vector>

namespace server {
namespace {

struct Migration {
    int64_t version;
    std::vector<const char*> statements;
};

const std::vector<Migration>& migrations() {
    static const std::vector<Migration> list = {
        {1,
         {"CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
          "CREATE TABLE users (name TEXT PRIMARY KEY, password_hash TEXT NOT NULL, organization TEXT NOT "
          "NULL)",
          "CREATE TABLE pools (id TEXT PRIMARY KEY, name TEXT NOT NULL, organization TEXT NOT NULL)",
          // consumed counts the activations held here plus `reserved`, the
          // activations the catalogue says were taken elsewhere.
          "CREATE TABLE pool_products (pool_id TEXT NOT NULL REFERENCES pools (id), product_id TEXT NOT "
          "NULL, "
          "name TEXT NOT NULL, quantity BIGINT NOT NULL CHECK (quantity >= 0), "
          "consumed BIGINT NOT NULL CHECK (consumed >= 0), reserved BIGINT NOT NULL CHECK (reserved >= 0), "
          "support_id TEXT NOT NULL, grade TEXT NOT NULL, version TEXT NOT NULL, "
          "start_time BIGINT NOT NULL, end_time BIGINT NOT NULL, "
          "PRIMARY KEY (pool_id, product_id), CHECK (consumed <= quantity))",
          "CREATE TABLE repositories (name TEXT PRIMARY KEY, url TEXT NOT NULL, suite TEXT NOT NULL, "
          "components TEXT NOT NULL, options TEXT NOT NULL)",
          "CREATE TABLE machines (uuid TEXT PRIMARY KEY, name TEXT NOT NULL, organization TEXT NOT NULL, "
          "user_name TEXT NOT NULL, registered BIGINT NOT NULL, token_hash TEXT NOT NULL UNIQUE, "
          "repository_secret_hash TEXT NOT NULL)",
          "CREATE INDEX machines_by_organization ON machines (organization)",
          // An activation keeps the product as it was when attached: its
          // certificate is signed again from these columns.
          "CREATE TABLE activations (serial TEXT PRIMARY KEY, "
          "machine_uuid TEXT NOT NULL REFERENCES machines (uuid), pool_id TEXT NOT NULL, "
          "product_id TEXT NOT NULL, product_name TEXT NOT NULL, start_time BIGINT NOT NULL, "
          "end_time BIGINT NOT NULL, support_id TEXT NOT NULL, grade TEXT NOT NULL, version TEXT NOT NULL, "
          "issued BIGINT NOT NULL, UNIQUE (machine_uuid, pool_id, product_id), "
          "FOREIGN KEY (pool_id, product_id) REFERENCES pool_products (pool_id, product_id))",
          "CREATE INDEX activations_by_product ON activations (pool_id, product_id)"}},
        // A repository's signing key (armored, "" for APT's own keys) and
        // whether its mirror asks for the machine's repository credentials.
        {2,
         {"ALTER TABLE repositories ADD COLUMN signing_key TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE repositories ADD COLUMN credentials BIGINT NOT NULL DEFAULT 0"}},
        // Running the fleet: when a machine was last seen and whether a user
        // or an activation key registered it (user_name then names the key),
        // disabled users, activation keys and the audit trail.
        {3,
         {"ALTER TABLE machines ADD COLUMN last_seen BIGINT NOT NULL DEFAULT 0",
          "ALTER TABLE machines ADD COLUMN registered_by TEXT NOT NULL DEFAULT 'user'",
          "UPDATE machines SET last_seen = registered",
          "CREATE INDEX machines_by_last_seen ON machines (last_seen, uuid)",
          "ALTER TABLE users ADD COLUMN disabled BIGINT NOT NULL DEFAULT 0",
          // pools: the pool IDs separated by spaces, "" to auto-attach;
          // max_uses and expires 0 when unbounded.
          "CREATE TABLE activation_keys (name TEXT PRIMARY KEY, organization TEXT NOT NULL, "
          "secret_hash TEXT NOT NULL UNIQUE, pools TEXT NOT NULL, max_uses BIGINT NOT NULL, "
          "uses BIGINT NOT NULL DEFAULT 0, expires BIGINT NOT NULL, revoked BIGINT NOT NULL DEFAULT 0, "
          "created BIGINT NOT NULL, CHECK (max_uses = 0 OR uses <= max_uses))",
          "CREATE TABLE events (id SERIAL_KEY, time BIGINT NOT NULL, actor TEXT NOT NULL, "
          "action TEXT NOT NULL, object TEXT NOT NULL, detail TEXT NOT NULL)",
          "CREATE INDEX events_by_time ON events (time, id)"}},
        // Administrator tokens of the administrators' page, as SHA-256;
        // revoked holds the moment of revocation, 0 while valid.
        {4,
         {"CREATE TABLE admin_tokens (name TEXT PRIMARY KEY, token_hash TEXT NOT NULL UNIQUE, "
          "created BIGINT NOT NULL, revoked BIGINT NOT NULL DEFAULT 0)"}},
        // The products that grant a repository, separated by spaces. Until
        // now every running activation granted every repository; a database
        // that predates the grants gives its repositories to the
        // operating-system product, as a catalogue that names none does.
        {5,
         {"ALTER TABLE repositories ADD COLUMN granted_by TEXT NOT NULL DEFAULT ''",
          "UPDATE repositories SET granted_by = COALESCE((SELECT value FROM settings WHERE key = "
          "'os_product.id'), '')"}},
        // Whose an event is, so that each organization's administrators
        // read their own; "" for the server's own (administrators,
        // catalogue imports, pools offered to everyone). Older events take it
        // from the machine, user or key they name, where that still exists.
        {6,
         {"ALTER TABLE events ADD COLUMN organization TEXT NOT NULL DEFAULT ''",
          "UPDATE events SET organization = COALESCE((SELECT organization FROM machines WHERE uuid = "
          "events.object), '') WHERE action LIKE 'machine.%'",
          "UPDATE events SET organization = COALESCE((SELECT organization FROM users WHERE name = "
          "events.object), '') WHERE action LIKE 'user.%'",
          "UPDATE events SET organization = COALESCE((SELECT organization FROM activation_keys WHERE name = "
          "events.object), '') WHERE action LIKE 'key.%'",
          "CREATE INDEX events_by_organization ON events (organization, id)"}},
        // The listing's paged order, pools by the length of their ID and then
        // the ID (numbers written as digits), and each pool's products in the
        // same order: without these every listing sorted all of its rows.
        {7,
         {"CREATE INDEX IF NOT EXISTS pools_in_paged_order ON pools ((LENGTH(id)), id)",
          "CREATE INDEX IF NOT EXISTS pool_products_in_paged_order ON pool_products "
          "(pool_id, (LENGTH(product_id)), product_id)"}},
        // The signing keys, held here so that every host on the database
        // signs with the same one. The current key has retired = 0 (one at
        // most); a previous key's certificates are honoured until
        // valid_until. The secret is as private as the database itself.
        {8,
         {"CREATE TABLE signing_keys (key_id TEXT PRIMARY KEY, public_key TEXT NOT NULL, "
          "secret_key TEXT NOT NULL, created BIGINT NOT NULL, retired BIGINT NOT NULL DEFAULT 0, "
          "valid_until BIGINT NOT NULL DEFAULT 0)",
          "CREATE UNIQUE INDEX signing_keys_one_current ON signing_keys (retired) WHERE retired = 0"}},
    };
    return list;
}

// The one word the two dialects spell differently: an automatic row number.
std::string dialectSql(Database& db, std::string statement) {
    const std::string word = "SERIAL_KEY";
    if (std::size_t at = statement.find(word); at != std::string::npos)
        statement.replace(
            at, word.size(),
            db.dialect() == Dialect::Postgres ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY");
    return statement;
}

int64_t currentVersion(Database& db) {
    SqlRows rows = db.query("SELECT MAX(version) FROM schema_version");
    return rows.empty() || !rows[0][0] ? 0 : toInteger(rows[0][0]);
}

std::string newerMessage(int64_t version) {
    return "The database has schema version " + std::to_string(version) + ", newer than this server's " +
           std::to_string(kSchemaVersion) + "; use a newer kelmo-license-server";
}

}  // namespace

std::optional<std::string> migrate(Database& db) {
    try {
        db.query("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)");
        for (const Migration& migration : migrations()) {
            db.beginWrite();
            try {
                // Two inits at once: the second waits here, then finds the work done.
                if (db.dialect() == Dialect::Postgres)
                    db.query("LOCK TABLE schema_version IN EXCLUSIVE MODE");
                int64_t version = currentVersion(db);
                if (version > kSchemaVersion) {
                    db.rollback();
                    return newerMessage(version);
                }
                if (version >= migration.version) {
                    db.rollback();
                    continue;
                }
                for (const char* statement : migration.statements) db.query(dialectSql(db, statement));
                db.query("INSERT INTO schema_version (version) VALUES ($1)", {migration.version});
                db.commit();
            } catch (...) {
                try {
                    db.rollback();
                } catch (const DbError&) {
                }
                throw;
            }
        }
        return std::nullopt;
    } catch (const DbError& error) {
        return std::string("Cannot prepare the database: ") + error.what();
    }
}

std::optional<std::string> checkSchema(Database& db) {
    try {
        int64_t version = currentVersion(db);
        if (version > kSchemaVersion) return newerMessage(version);
        if (version < kSchemaVersion) {
            return "The database has schema version " + std::to_string(version) + ", this server needs " +
                   std::to_string(kSchemaVersion) + "; run kelmo-license-server init first";
        }
        return std::nullopt;
    } catch (const DbError&) {
        return std::string(
            "The database holds no schema of kelmo-license-server; run kelmo-license-server init first");
    }
}

}  // namespace server
