// Activation keys' SQL. A registration counts the key's use with a guarded
// UPDATE as its last statement, so concurrent registrations take turns at
// the count only for the moment before their commit.
#include "activation_keys.h"

#include "secrets.h"
#include "store_rows.h"

namespace server {
namespace {

const std::string kPrefix = "kelmo-key-";

const char* kKeyColumns = "name, organization, pools, max_uses, uses, expires, revoked, created, secret_hash";

// Fills an ActivationKey from a row in kKeyColumns order. Pools come back from one text column
// split into words, any nonzero revoked counts as revoked, and secret_hash at index 8 is left out
// of the key.
ActivationKey keyOf(const SqlRow& row) {
    return {toText(row[0]),         toText(row[1]),    store::splitWords(toText(row[2])),
            toInteger(row[3]),      toInteger(row[4]), toInteger(row[5]),
            toInteger(row[6]) != 0, toInteger(row[7])};
}

}  // namespace

// Accepts only the prefix followed by exactly 64 characters that are all lowercase hex digits. For
// the 10-byte prefix the size must be 74, and an uppercase digit or any other byte after the
// prefix rejects it.
bool isKeySecret(const std::string& password) {
    return password.size() == kPrefix.size() + 64 && password.compare(0, kPrefix.size(), kPrefix) == 0 &&
           password.find_first_not_of("0123456789abcdef", kPrefix.size()) == std::string::npos;
}

std::string newKeySecret() {
    // The returned text is what a registration later gives as its password. addKey stores only the
    // hash it is passed.
    return kPrefix + newToken();
}

Outcome addKey(Database& db, const ActivationKey& key, const std::string& secretHash,
               const std::string& actor, int64_t now, std::string& unknownPool) {
    // Every check and write runs in one store::inTransaction call. Returning Unknown or Exists
    // from the lambda therefore leaves before anything is inserted.
    return store::inTransaction(db, [&]() {
        for (const std::string& pool : key.pools) {
            // A pool qualifies when it belongs to the key's organization or has an empty
            // organization. The first pool that fits neither is named through unknownPool, and
            // later pools are not checked.
            if (db.query("SELECT 1 FROM pools WHERE id = $1 AND (organization = '' OR organization = $2)",
                         {pool, key.organization})
                    .empty()) {
                unknownPool = pool;
                return Outcome::Unknown;
            }
        }
        // Pools are checked before the name, so a key with both a bad pool and a taken name
        // answers Unknown.
        if (!db.query("SELECT 1 FROM activation_keys WHERE name = $1", {key.name}).empty())
            return Outcome::Exists;
        // uses and revoked are not in the column list. key.uses and key.revoked from the argument
        // are ignored, and created is set to now rather than key.created.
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
    // Rows come sorted by name. secret_hash is selected with the other columns but keyOf drops it.
    for (const SqlRow& row :
         db.query(std::string("SELECT ") + kKeyColumns + " FROM activation_keys ORDER BY name"))
        keys.push_back(keyOf(row));
    return keys;
}

Outcome revokeKey(Database& db, const std::string& name, const std::string& actor, int64_t now) {
    return store::inTransaction(db, [&]() {
        // RETURNING tells in one statement whether the name exists and gives the organization for
        // the event. Revoking an already revoked key matches again, so it answers Done and records
        // another event.
        SqlRows revoked =
            db.query("UPDATE activation_keys SET revoked = 1 WHERE name = $1 RETURNING organization", {name});
        if (revoked.empty()) return Outcome::Unknown;
        recordEvent(db, {now, actor, "key.revoke", name, "", toText(revoked[0][0])});
        return Outcome::Done;
    });
}

namespace {

// Why the key registers no machine now (status 0 when it may).
KeyRegistration keyRefusal(const ActivationKey& key, const std::string& organization, int64_t now) {
    KeyRegistration result;
    result.key = key;
    // The checks run in a fixed order and the first failure wins. A key that is both revoked and
    // expired reports key_revoked, and an organization mismatch outranks everything.
    if (!organization.empty() && organization != key.organization) {
        result.refusal = {"wrong_organization",
                          "The activation key " + key.name + " is not of the organization " + organization};
    } else if (key.revoked) {
        result.refusal = {"key_revoked", "The activation key " + key.name + " is revoked"};
    } else if (key.expires != 0 && key.expires <= now) {
        result.refusal = {"key_expired", "The activation key " + key.name + " has expired"};
    } else if (key.maxUses != 0 && key.uses >= key.maxUses) {
        result.refusal = {"key_used_up", "The activation key " + key.name + " has been used " +
                                             std::to_string(key.uses) + " of " + std::to_string(key.maxUses) +
                                             " times"};
    }
    // The status is set only when one of the branches chose a refusal, so a usable key leaves it
    // 0.
    if (!result.refusal.code.empty()) result.status = 403;
    return result;
}

std::vector<std::string> poolsToAttach(Database& db, const ActivationKey& key) {
    // The key's own pools are returned as listed. Without them, every pool of the organization or
    // with an empty organization is taken, shortest id first and then alphabetically, so "p2"
    // comes before "p10".
    if (!key.pools.empty()) return key.pools;
    std::vector<std::string> pools;
    for (const SqlRow& row : db.query("SELECT id FROM pools WHERE organization = '' OR organization = $1 "
                                      "ORDER BY LENGTH(id), id",
                                      {key.organization}))
        pools.push_back(toText(row[0]));
    return pools;
}

}  // namespace

KeyRegistration registerWithKey(Database& db, const std::string& secretHash, const std::string& organization,
                                Machine& machine, const std::string& tokenHash,
                                const std::string& repositorySecretHash,
                                const std::function<std::string()>& newSerial) {
    // Every refusal below returns before transaction.commit() is reached; only the path that
    // counts the use calls it.
    return store::inCheckedTransaction(db, [&](store::WriteTransaction& transaction) {
        const std::string keySql =
            std::string("SELECT ") + kKeyColumns + " FROM activation_keys WHERE name = $1";
        // The key is looked up by machine.user, the name a registration gives as its user.
        SqlRows rows = db.query(keySql, {machine.user});
        // An unknown name spends a comparison too, so timing does not tell names.
        std::string stored = rows.empty() ? std::string(64, '0') : toText(rows[0][8]);
        // sameSecret runs before the emptiness test, so an unknown name costs the same comparison.
        // It is rows.empty() that refuses it whatever the comparison answered, and both cases
        // share one message.
        if (!sameSecret(stored, secretHash) || rows.empty()) {
            KeyRegistration result;
            result.status = 401;
            result.refusal = {"wrong_credentials", "Wrong activation key name or secret"};
            return result;
        }
        // The key is judged at machine.registered, the same moment the event and the final guarded
        // UPDATE use.
        KeyRegistration result = keyRefusal(keyOf(rows[0]), organization, machine.registered);
        if (result.status != 0) return result;
        const ActivationKey& key = result.key;
        // The machine takes the key's organization, replacing whatever the caller put there,
        // before its row is inserted.
        machine.organization = key.organization;
        SqlStatement insert = store::insertMachineStatement(machine, tokenHash, repositorySecretHash, "key");
        db.query(insert.sql, insert.params);
        recordEvent(db, {machine.registered, "key " + key.name, "machine.register", machine.uuid,
                         "organization " + machine.organization, machine.organization});
        for (const std::string& pool : poolsToAttach(db, key)) {
            store::AttachPlan plan = store::planAttach(db, tokenHash, pool, machine.registered, newSerial);
            // A pool whose plan carries a refusal is skipped without writes, and the registration
            // goes on.
            if (!plan.refusal.code.empty()) continue;
            (void)db.queries(plan.writes);
            result.attached.push_back(pool);
        }
        // The use is counted last, so that the key's row is locked only
        // from here to the commit; the guard re-reads the row as it is now.
        if (db.query("UPDATE activation_keys SET uses = uses + 1 WHERE name = $1 AND revoked = 0 AND "
                     "(expires = 0 OR expires > $2) AND (max_uses = 0 OR uses < max_uses) RETURNING uses",
                     {key.name, machine.registered})
                .empty()) {
            // Used up, revoked or expired since it was read: say which.
            SqlRows now = db.query(keySql, {key.name});
            // If the row has vanished, an empty KeyRegistration with status 0 falls through to the
            // generic used-up refusal below.
            KeyRegistration refused =
                now.empty() ? KeyRegistration{} : keyRefusal(keyOf(now[0]), organization, machine.registered);
            // This also covers a re-read that finds nothing wrong, so a failed guard always ends
            // in a 403.
            if (refused.status == 0) {
                refused.status = 403;
                refused.refusal = {"key_used_up", "The activation key " + key.name + " has been used up"};
            }
            return refused;
        }
        transaction.commit();
        return result;
    });
}

}  // namespace server
