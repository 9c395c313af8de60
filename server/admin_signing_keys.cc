// signing-key rotate|list.
#include <iostream>

#include "admin_terminal.h"
#include "admin_time.h"
#include "admin_verbs.h"
#include "signing_keys.h"

namespace server {
namespace {

// A key with no retirement time is the one that signs. A retired key is "previous" while its
// validity is strictly later than now; from validUntil == now on, it is "expired".
std::string stateOf(const SigningKeyRecord& key, int64_t now) {
    if (key.retired == 0) return "current";
    return key.validUntil > now ? "previous" : "expired";
}

}  // namespace

// A bad --grace is refused before the database is opened; without the option, the default grace
// applies.
int signingKeyRotate(const AdminOptions& options) {
    int64_t grace = kDefaultGraceSeconds;
    if (!options.grace.empty()) {
        auto parsed = parseDuration(options.grace);
        if (!parsed)
            return refuse(kAdminBadValue,
                          "--grace needs a duration such as 30d, 2w or 12h, not " + options.grace);
        grace = *parsed;
    }
    int status = kAdminDone;
    auto db = openAdminDatabase(options, status);
    if (!db) return status;
    // The new pair is made first. rotateSigningKey fills retired with the record of the key it
    // replaces.
    common::KeyPair next = common::newKeyPair();
    const int64_t now = currentTime();
    SigningKeyRecord retired;
    // Any result other than Done is reported as a missing signing key.
    if (rotateSigningKey(*db, next, adminActor(), now, grace, retired) != KeyChange::Done)
        return refuse(kAdminFailed, "The database holds no signing key; run kelmo-license-server init first");
    const std::string id = common::keyId(next.publicKey);
    if (options.json) {
        std::cout << nlohmann::json{{"key_id", id},
                                    {"previous", retired.keyId},
                                    {"retired_at", isoTime(retired.retired)},
                                    {"valid_until", isoTime(retired.validUntil)}}
                         .dump(2)
                  << "\n";
    } else {
        std::cout << "The signing key " << id << " signs from now on; certificates of the key "
                  << retired.keyId << " are honoured until " << isoTime(retired.validUntil) << "\n";
    }
    return kAdminDone;
}

int signingKeyList(const AdminOptions& options) {
    int status = kAdminDone;
    auto db = openAdminDatabase(options, status);
    if (!db) return status;
    const int64_t now = currentTime();
    nlohmann::json keys = nlohmann::json::array();
    for (const SigningKeyRecord& key : listSigningKeys(*db)) {
        // A time of 0 becomes JSON null, so the current key lists no retirement or end of
        // validity.
        auto moment = [&](int64_t seconds) {
            return seconds == 0 ? nlohmann::json() : nlohmann::json(isoTime(seconds));
        };
        keys.push_back({{"key_id", key.keyId},
                        {"state", stateOf(key, now)},
                        {"created", isoTime(key.created)},
                        {"retired_at", moment(key.retired)},
                        {"valid_until", moment(key.validUntil)},
                        {"public_key", common::toBase64(key.publicKey.data(), key.publicKey.size())}});
    }
    // The column list names five fields. Each entry also carries public_key.
    printList(std::cout, options.format(), "keys",
              {"key_id", "state", "created", "retired_at", "valid_until"}, keys);
    return kAdminDone;
}

}  // namespace server
