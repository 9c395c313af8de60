// Activation keys: a named secret bound to an organization (and pools) that
// registers machines unattended, as many times as it allows, until it
// expires or is revoked. Database failures are thrown as DbError.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "admin_store.h"
#include "database.h"
#include "license_store.h"

namespace server {

// A key's secret is "kelmo-key-" and 64 hex digits (256 random bits): a
// registration whose password has this shape is by the key named as its user.
bool isKeySecret(const std::string& password);
std::string newKeySecret();

struct ActivationKey {
    std::string name;
    std::string organization;
    std::vector<std::string> pools;  // none: the machine auto-attaches
    int64_t maxUses = 0;             // 0: unbounded
    int64_t uses = 0;
    int64_t expires = 0;  // 0: never
    bool revoked = false;
    int64_t created = 0;
};

// Unknown when a pool is not offered to the key's organization, Exists when
// the name is taken.
Outcome addKey(Database& db, const ActivationKey& key, const std::string& secretHash,
               const std::string& actor, int64_t now, std::string& unknownPool);
std::vector<ActivationKey> listKeys(Database& db);
Outcome revokeKey(Database& db, const std::string& name, const std::string& actor, int64_t now);

struct KeyRegistration {
    int status = 0;  // the HTTP status of a refusal, 0 when registered
    Refusal refusal;
    ActivationKey key;
    std::vector<std::string> attached;  // the pools attached with the registration
};
// Checks the key, adds the machine (of the key's organization, registered by
// the key at machine.registered), attaches the key's pools (every pool
// offered to the organization when it names none) and counts the key's use,
// all in one transaction: no more machines register than the key allows
// however many ask at once. A pool that cannot be attached (used up, ended,
// empty) is left out of `attached`; the registration stands without it.
// A key of another organization than `organization` (when given) is refused.
KeyRegistration registerWithKey(Database& db, const std::string& secretHash, const std::string& organization,
                                Machine& machine, const std::string& tokenHash,
                                const std::string& repositorySecretHash,
                                const std::function<std::string()>& newSerial);

}  // namespace server
