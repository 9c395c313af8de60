// The server's signing keys in its database: the key that signs now, the
// previous ones with the end of their grace period, their rotation, and the
// serving host's copy of the current key.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/signing.h"
#include "database.h"

namespace server {

inline constexpr int64_t kDefaultGraceSeconds = 30 * 24 * 3600;

struct SigningKeyRecord {
    std::string keyId;
    common::PublicKey publicKey{};
    int64_t created = 0;
    int64_t retired = 0;     // 0 while it signs
    int64_t validUntil = 0;  // certificates it signed are honoured until then; 0 while it signs
};

// Every key, the current one first, then the previous ones, newest first.
std::vector<SigningKeyRecord> listSigningKeys(Database& db);

// The current key pair; false when the database holds none.
[[nodiscard]] bool loadCurrentKey(Database& db, common::KeyPair& keys);

// Whether the key (current or previous) is one the database knows.
[[nodiscard]] bool knowsKey(Database& db, const std::string& keyId);

enum class KeyChange { Done, Exists, NoKey };

// Stores the first key, recorded as the audit event `action` unless it is
// "" (a new database's own key is no change to audit); Exists (and nothing
// written) when the database holds a key already.
KeyChange addFirstKey(Database& db, const common::KeyPair& keys, const std::string& actor, int64_t now,
                      const std::string& action);

// The new key signs from now on; the current one is retired, its
// certificates honoured for `grace` seconds more. NoKey when there is no
// current key to retire.
KeyChange rotateSigningKey(Database& db, const common::KeyPair& next, const std::string& actor, int64_t now,
                           int64_t grace, SigningKeyRecord& retired);

// A serving host's current key. Every signing request asks the database
// for the current key's id (one small query, or a column of the statement
// that checked the machine's token) and loads the key again when another
// host or `signing-key rotate` changed it, so every host on the database
// signs with the same key without a restart.
class SigningKeys {
   public:
    // Throws DbError when the database holds no key (any more). `currentId`:
    // the current key's id as the request read it already, "" to ask.
    std::shared_ptr<const common::KeyPair> current(Database& db, const std::string& currentId = "");

   private:
    std::mutex mutex_;
    std::string keyId_;
    std::shared_ptr<const common::KeyPair> keys_;
};

}  // namespace server
