// Signing keys as rows: the secret half in base64, readable by whoever may
// read the database (the file's mode, or the server's PostgreSQL role).
#include "signing_keys.h"

#include <cstring>

#include "admin_store.h"
#include "admin_time.h"
#include "store_rows.h"

namespace server {
namespace {

// The column order matches recordOf's indices 0 to 4. secret_key is left out, so records and
// listings never carry the secret half.
const char* const kKeyColumns = "key_id, public_key, created, retired, valid_until";

SigningKeyRecord recordOf(const SqlRow& row) {
    SigningKeyRecord record;
    record.keyId = toText(row[0]);
    // Written by this server from a key it made or checked: a damaged row
    // leaves the key zero, which verifies nothing.
    if (auto bytes = common::fromBase64(toText(row[1])); bytes && bytes->size() == common::kPublicKeyBytes)
        std::memcpy(record.publicKey.data(), bytes->data(), common::kPublicKeyBytes);
    record.created = toInteger(row[2]);
    record.retired = toInteger(row[3]);
    record.validUntil = toInteger(row[4]);
    return record;
}

// The new key is current (retired 0) with valid_until 0. The unique index on retired = 0 makes a
// second current key fail as a constraint error. The base64 copy of the secret is wiped once the
// query returns.
void insertKey(Database& db, const common::KeyPair& keys, int64_t now) {
    std::string secret = common::toBase64(keys.secretKey.data(), keys.secretKey.size());
    db.query(
        "INSERT INTO signing_keys (key_id, public_key, secret_key, created, retired, valid_until) "
        "VALUES ($1, $2, $3, $4, 0, 0)",
        {common::keyId(keys.publicKey), common::toBase64(keys.publicKey.data(), keys.publicKey.size()),
         secret, now});
    ::explicit_bzero(secret.data(), secret.size());
}

// At most one row can match, because of the unique index on retired = 0.
std::optional<std::string> currentKeyId(Database& db) {
    SqlRows rows = db.query("SELECT key_id FROM signing_keys WHERE retired = 0");
    if (rows.empty()) return std::nullopt;
    return toText(rows[0][0]);
}

// The secret's text is wiped before any throw. A row that exists but does not parse throws, while
// a missing row answers false.
bool loadKey(Database& db, const std::string& keyId, common::KeyPair& keys) {
    SqlRows rows = db.query("SELECT secret_key FROM signing_keys WHERE key_id = $1", {keyId});
    if (rows.empty()) return false;
    std::string secret = toText(rows[0][0]);
    auto failed = common::keyPairFromText(secret, "signing_keys " + keyId, keys);
    ::explicit_bzero(secret.data(), secret.size());
    if (failed) throw DbError(DbFailure::Other, *failed);
    return true;
}

// Any row at all, current or retired, answers Exists and inserts nothing. An empty action records
// no event.
KeyChange addFirstKeyOnce(Database& db, const common::KeyPair& keys, const std::string& actor, int64_t now,
                          const std::string& action) {
    return store::inTransaction(
        db,
        [&] {
            if (!db.query("SELECT 1 FROM signing_keys").empty()) return KeyChange::Exists;
            insertKey(db, keys, now);
            if (!action.empty()) recordEvent(db, {now, actor, action, common::keyId(keys.publicKey), "", ""});
            return KeyChange::Done;
        },
        [](KeyChange change) { return change == KeyChange::Done; });
}

}  // namespace

// `retired = 0 DESC` puts the current key first, then retired keys newest first. Example: current,
// then retired at 200, then retired at 100, with key_id breaking ties.
std::vector<SigningKeyRecord> listSigningKeys(Database& db) {
    std::vector<SigningKeyRecord> keys;
    for (const SqlRow& row : db.query(std::string("SELECT ") + kKeyColumns +
                                      " FROM signing_keys ORDER BY retired = 0 DESC, retired DESC, key_id"))
        keys.push_back(recordOf(row));
    return keys;
}

// Answers false when there is no current key, or when its row is gone by the second query.
bool loadCurrentKey(Database& db, common::KeyPair& keys) {
    auto id = currentKeyId(db);
    return id && loadKey(db, *id, keys);
}

// Retired keys count too, whatever their valid_until.
bool knowsKey(Database& db, const std::string& keyId) {
    return !db.query("SELECT 1 FROM signing_keys WHERE key_id = $1", {keyId}).empty();
}

// A constraint error means another host's insert won, on key_id or on the one-current index. Its
// key stands and this one is not added.
KeyChange addFirstKey(Database& db, const common::KeyPair& keys, const std::string& actor, int64_t now,
                      const std::string& action) {
    try {
        return addFirstKeyOnce(db, keys, actor, now, action);
    } catch (const DbError& error) {
        // Two hosts' inits at once on a new database: the other key came first.
        if (error.kind != DbFailure::Constraint) throw;
        return KeyChange::Exists;
    }
}

// The old key is retired before the new one is inserted, because the one-current index would
// reject two rows with retired = 0. Example: now 1000 and grace 86400 give valid_until 87400.
// retired is filled only when a current key exists; with none, the answer is NoKey and nothing
// changes.
KeyChange rotateSigningKey(Database& db, const common::KeyPair& next, const std::string& actor, int64_t now,
                           int64_t grace, SigningKeyRecord& retired) {
    return store::inTransaction(
        db,
        [&] {
            SqlRows rows =
                db.query(std::string("SELECT ") + kKeyColumns + " FROM signing_keys WHERE retired = 0");
            if (rows.empty()) return KeyChange::NoKey;
            retired = recordOf(rows[0]);
            retired.retired = now;
            retired.validUntil = now + grace;
            db.query("UPDATE signing_keys SET retired = $2, valid_until = $3 WHERE key_id = $1",
                     {retired.keyId, retired.retired, retired.validUntil});
            insertKey(db, next, now);
            recordEvent(db,
                        {now, actor, "signing_key.rotate", common::keyId(next.publicKey),
                         "previous " + retired.keyId + " valid until " + isoTime(retired.validUntil), ""});
            return KeyChange::Done;
        },
        [](KeyChange change) { return change == KeyChange::Done; });
}

// With an empty currentId, the database is asked for the id on every call. The key itself is
// loaded only when the id differs from the cached one. Callers keep a shared_ptr, so a key already
// handed out stays alive after the cache moves to a new one.
std::shared_ptr<const common::KeyPair> SigningKeys::current(Database& db, const std::string& currentId) {
    auto id = currentId.empty() ? currentKeyId(db) : std::optional<std::string>(currentId);
    if (!id) throw DbError(DbFailure::Other, "the database holds no signing key");
    std::lock_guard<std::mutex> lock(mutex_);
    if (keys_ && *id == keyId_) return keys_;
    auto keys = std::make_shared<common::KeyPair>();
    if (!loadKey(db, *id, *keys)) throw DbError(DbFailure::Other, "the database holds no signing key");
    keyId_ = *id;
    keys_ = std::move(keys);
    return keys_;
}

}  // namespace server
