// Unit tests of the choice of the server's key for a certificate: the
// current key, a previous key until its grace period ends, and a key the
// server does not name left to the current key's check.
#include <gtest/gtest.h>

#include "remote/server_keys.h"

using namespace localservice;

namespace {

// Builds a trusted entry whose id is computed from the key itself, so each entry's id matches the
// id a case passes for that key.
localservice::TrustedKey trusted(const common::PublicKey& key, int64_t validUntil) {
    return {key, common::keyId(key), validUntil};
}

TEST(ServerKeys, APreviousKeyCountsUntilItsGracePeriodEnds) {
    const common::KeyPair current = common::newKeyPair();
    const common::KeyPair previous = common::newKeyPair();
    const common::KeyPair older = common::newKeyPair();
    // The previous key's end (2000) is listed before the older key's (1000), so the cases show
    // that the lookup goes by id and not by position in the list.
    const std::vector<TrustedKey> keys{trusted(current.publicKey, 0), trusted(previous.publicKey, 2000),
                                       trusted(older.publicKey, 1000)};
    const std::string previousId = common::keyId(previous.publicKey);
    const std::string olderId = common::keyId(older.publicKey);
    struct Case {
        const char* name;
        std::string keyId;
        int64_t now;
        std::optional<common::PublicKey> chosen;  // nothing: refused
    } cases[] = {
        {"current key, any time", common::keyId(current.publicKey), 999999, current.publicKey},
        {"previous key within its grace", previousId, 1999, previous.publicKey},
        {"previous key at its end of grace", previousId, 2000, std::nullopt},
        {"older key past its grace", olderId, 1500, std::nullopt},
        {"older key within its grace", olderId, 999, older.publicKey},
        {"a key the server does not name", "0000000000000000", 1500, current.publicKey},
    };
    // A grace end is exclusive. The previous key is chosen at 1999 and refused at 2000. The older
    // key is chosen at 999 and refused at 1500.
    for (const Case& c : cases) {
        auto key = keyForCertificate(keys, c.keyId, c.now);
        ASSERT_EQ(key.ok(), c.chosen.has_value()) << c.name;
        if (c.chosen) {
            EXPECT_EQ(key.value(), *c.chosen) << c.name;
        } else {
            // A refusal's error text names the key's id and says when its grace period ended.
            EXPECT_NE(key.error().find("signed by the license server's previous key " + c.keyId +
                                       ", whose grace period ended at "),
                      std::string::npos)
                << c.name << ": " << key.error();
        }
    }
    // An id in the list is known even after its grace has passed. Only an id absent from the list
    // counts as unknown, and the cases expect such an id to get the current key.
    EXPECT_FALSE(namesUnknownKey(keys, olderId));
    EXPECT_TRUE(namesUnknownKey(keys, "0000000000000000"));
}

}  // namespace
