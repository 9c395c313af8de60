// Activation keys' SQL. A key's row is locked (PostgreSQL) or the database
// written (SQLite) before its uses are counted, so concurrent registrations
// take turns at the count.
#include "activation_keys.h"

#include "secrets.h"
#include "store_rows.h"

namespace server {
namespace {

const std::string kPrefix = "kelmo-key-";

const char* kKeyColumns = "name, organization, pools, max_uses, uses, expires, revoked, created, secret_hash";

ActivationKey keyOf(const SqlRow& row) {
    return {toText(row[0]),         toText(row[1]),    store::splitWords(toText(row[2])),
            toInteger(row[3]),      toInteger(row[4]), toInteger(row[5]),
            toInteger(row[6]) != 0, toInteger(row[7])};
}

}  // namespace

bool isKeySecret(const std::string& password) {
    return password.size() == kPrefix.size() + 64 && password.compare(0, kPrefix.size(), kPrefix) == 0 &&
           password.find_first_not_of("0123456789abcdef", kPrefix.size()) == std::string::npos;
}

std::string newKeySecret() {
    return kPrefix + newToken();
}

Outcome addKey(Database& db, const ActivationKey& key, const std::string& secretHash,
               const std::string& actor, int64_t now, std::string& unknownPool) {
    return store::inTransaction(db, [&]() {
        for (const std::string& pool : key.pools) {
            if (db.query("SELECT 1 FROM pools WHERE id = $1 AND (organization = '' OR organization = $2)",
                         {pool, key.organization})
                    .empty()) {
                unknownPool = pool;
                return Outcome::Unknown;
            }
        }
        if (!db.query("SELECT 1 FROM activation_keys WHERE name = $1", {key.name}).empty())
            return Outcome::Exists;
        db.query(
            "INSERT INTO activation_keys (name, organization, secret_hash, pools, max_uses, expires, "
            "created) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7)",
            {key.name, key.organization, secretHash, store::joinWords(key.pools), key.maxUses, key.expires,
             now});
        recordEvent(db,
                    {now, actor, "key.add", key.name, "organization " + key.organization, key.organization});
        return Outcome::Done;
    });
}

std::vector<ActivationKey> listKeys(Database& db) {
    std::vector<ActivationKey> keys;
    for (const SqlRow& row :
         db.query(std::string("SELECT ") + kKeyColumns + " FROM activation_keys ORDER BY name"))
        keys.push_back(keyOf(row));
    return keys;
}

Outcome revokeKey(Database& db, const std::string& name, const std::string& actor, int64_t now) {
    return store::inTransaction(db, [&]() {
        SqlRows revoked =
            db.query("UPDATE activation_keys SET revoked = 1 WHERE name = $1 RETURNING organization", {name});
        if (revoked.empty()) return Outcome::Unknown;
        recordEvent(db, {now, actor, "key.revoke", name, "", toText(revoked[0][0])});
        return Outcome::Done;
    });
}

KeyRegistration registerWithKey(Database& db, const std::string& secretHash, const std::string& organization,
                                Machine& machine, const std::string& tokenHash,
                                const std::string& repositorySecretHash) {
    return store::inTransaction(db, [&]() {
        KeyRegistration result;
        std::string sql = std::string("SELECT ") + kKeyColumns + " FROM activation_keys WHERE name = $1";
        if (db.dialect() == Dialect::Postgres) sql += " FOR UPDATE";
        SqlRows rows = db.query(sql, {machine.user});
        // An unknown name spends a comparison too, so timing does not tell names.
        std::string stored = rows.empty() ? std::string(64, '0') : toText(rows[0][8]);
        if (!sameSecret(stored, secretHash) || rows.empty()) {
            result.status = 401;
            result.refusal = {"wrong_credentials", "Wrong activation key name or secret"};
            return result;
        }
        result.key = keyOf(rows[0]);
        const ActivationKey& key = result.key;
        if (!organization.empty() && organization != key.organization) {
            result.status = 403;
            result.refusal = {"wrong_organization", "The activation key " + key.name +
                                                        " is not of the organization " + organization};
        } else if (key.revoked) {
            result.status = 403;
            result.refusal = {"key_revoked", "The activation key " + key.name + " is revoked"};
        } else if (key.expires != 0 && key.expires <= machine.registered) {
            result.status = 403;
            result.refusal = {"key_expired", "The activation key " + key.name + " has expired"};
        } else if (key.maxUses != 0 && key.uses >= key.maxUses) {
            result.status = 403;
            result.refusal = {"key_used_up", "The activation key " + key.name + " has been used " +
                                                 std::to_string(key.uses) + " of " +
                                                 std::to_string(key.maxUses) + " times"};
        }
        if (result.status != 0) return result;
        // The guard in the database as well: the count never passes max_uses.
        if (db.query("UPDATE activation_keys SET uses = uses + 1 WHERE name = $1 AND (max_uses = 0 OR uses < "
                     "max_uses) RETURNING uses",
                     {key.name})
                .empty()) {
            result.status = 403;
            result.refusal = {"key_used_up", "The activation key " + key.name + " has been used up"};
            return result;
        }
        machine.organization = key.organization;
        db.query(
            "INSERT INTO machines (uuid, name, organization, user_name, registered, token_hash, "
            "repository_secret_hash, last_seen, registered_by) VALUES ($1, $2, $3, $4, $5, $6, $7, $5, "
            "'key')",
            {machine.uuid, machine.name, machine.organization, machine.user, machine.registered, tokenHash,
             repositorySecretHash});
        recordEvent(db, {machine.registered, "key " + key.name, "machine.register", machine.uuid,
                         "organization " + machine.organization, machine.organization});
        return result;
    });
}

}  // namespace server
