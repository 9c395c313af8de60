// The license server's small parts: database URLs, the JSON depth check,
// the login-attempt schedule, certificate texts and the signing helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

#include "catalogue_loader.h"
#include "certificates.h"
#include "common/catalogue.h"
#include "common/signing.h"
#include "database_url.h"
#include "json_limits.h"
#include "listing_cache.h"
#include "login_throttle.h"
#include "secrets.h"

namespace server {
namespace {

TEST(LicenseServerPieces, DatabaseUrls) {
    struct Case {
        const char* url;
        bool ok;
        Dialect dialect;
        const char* location;
    } cases[] = {
        {"sqlite:///var/lib/k/l.db", true, Dialect::Sqlite, "/var/lib/k/l.db"},
        {"sqlite://relative.db", false, Dialect::Sqlite, ""},
        {"sqlite://", false, Dialect::Sqlite, ""},
        {"postgresql://u@h/db", true, Dialect::Postgres, "postgresql://u@h/db"},
        {"postgres://h/db", true, Dialect::Postgres, "postgres://h/db"},
        {"mysql://h/db", false, Dialect::Sqlite, ""},
        {"", false, Dialect::Sqlite, ""},
    };
    for (const Case& c : cases) {
        std::string error;
        auto url = parseDatabaseUrl(c.url, error);
        EXPECT_EQ(url.has_value(), c.ok) << c.url;
        EXPECT_EQ(error.empty(), c.ok) << c.url;
        if (url) {
            EXPECT_EQ(url->dialect, c.dialect) << c.url;
            EXPECT_EQ(url->location, c.location) << c.url;
        }
    }
}

TEST(LicenseServerPieces, PasswordsAreHiddenInUrls) {
    struct Case {
        const char* url;
        const char* shown;
    } cases[] = {
        {"postgresql://kelmo:s3cret@db.example/licenses", "postgresql://kelmo:***@db.example/licenses"},
        {"postgresql://kelmo@db.example/licenses", "postgresql://kelmo@db.example/licenses"},
        {"postgresql://db.example/licenses?user=k&password=s3cret&sslmode=require",
         "postgresql://db.example/licenses?user=k&password=***&sslmode=require"},
        {"postgresql://db.example/x?password=s3cret", "postgresql://db.example/x?password=***"},
        {"postgresql://host/path@odd", "postgresql://host/path@odd"},
        {"sqlite:///a:b@c.db", "sqlite:///a:b@c.db"},
    };
    for (const Case& c : cases) EXPECT_EQ(redactedUrl(c.url), c.shown) << c.url;
}

TEST(LicenseServerPieces, JsonDepth) {
    struct Case {
        std::string text;
        std::size_t limit;
        bool within;
    } cases[] = {
        {"{}", 1, true},
        {"{\"a\":[1]}", 1, false},
        {"{\"a\":[1]}", 2, true},
        {std::string(32, '[') + std::string(32, ']'), 32, true},
        {std::string(33, '['), 32, false},
        {"{\"a\":\"[[[[[[\"}", 1, true},
        {"{\"a\":\"\\\"[[[\"}", 1, true},
        {"]]]]{}", 1, true},
        {"", 1, true},
    };
    for (const Case& c : cases) EXPECT_EQ(withinJsonDepth(c.text, c.limit), c.within) << c.text;
}

TEST(LicenseServerPieces, FailedLoginsDoubleTheWait) {
    LoginThrottle throttle;
    auto t = LoginThrottle::Clock::now();
    // Attempts in a row, each failed and each made when allowed: the wait
    // after each. A refused attempt is not counted, so probing is free.
    const int64_t expected[] = {0, 0, 1, 2, 4, 8, 16, 32, 60, 60};
    for (int64_t wait : expected) {
        ASSERT_EQ(throttle.attempt("demo", t), 0);
        throttle.failed("demo", t);
        if (wait > 0) {
            EXPECT_EQ(throttle.attempt("demo", t), wait);
            EXPECT_EQ(throttle.attempt("demo", t + std::chrono::seconds(wait) - std::chrono::milliseconds(1)),
                      1);
        }
        t += std::chrono::seconds(wait);
    }
    EXPECT_EQ(throttle.attempt("other", t), 0);
    throttle.succeeded("demo");
    ASSERT_EQ(throttle.attempt("demo", t), 0);
    throttle.failed("demo", t);
    EXPECT_EQ(throttle.attempt("demo", t), 0);
}

TEST(LicenseServerPieces, AttemptsCountBeforeTheirPasswordIsChecked) {
    struct Case {
        const char* what;
        std::vector<char> steps;  // a: attempt allowed, r: attempt refused, f: one failed, s: one succeeded,
                                  // x: one ended without a verdict
    } cases[] = {
        {"two failures and the third in flight close the door", {'a', 'f', 'a', 'f', 'a', 'r'}},
        {"the door stays closed when the third fails", {'a', 'f', 'a', 'f', 'a', 'f', 'r'}},
        {"a success opens it again", {'a', 'f', 'a', 'f', 'a', 's', 'a', 'f', 'a', 'f', 'a', 'r'}},
        {"two in flight, then a failure and a success", {'a', 'a', 'f', 's', 'a', 'a', 'f', 'f', 'a', 'r'}},
        {"an attempt without a verdict counts neither way", {'a', 'x', 'a', 'f', 'a', 'f', 'a', 'r'}},
    };
    for (const Case& c : cases) {
        LoginThrottle throttle;
        auto t = LoginThrottle::Clock::now();
        for (char step : c.steps) {
            switch (step) {
                case 'a': EXPECT_EQ(throttle.attempt("fresh", t), 0) << c.what; break;
                case 'r': EXPECT_GT(throttle.attempt("fresh", t), 0) << c.what; break;
                case 'f': throttle.failed("fresh", t); break;
                case 'x': throttle.abandoned("fresh"); break;
                default: throttle.succeeded("fresh");
            }
        }
    }
}

// Attempts of one name at once: the third waits for the verdicts of the
// two being checked, so parallel logins of one account all go ahead and
// parallel guesses still get exactly the free ones checked.
TEST(LicenseServerPieces, ParallelAttemptsQueueForTheVerdicts) {
    struct Case {
        const char* what;
        bool passwordsRight;
        int allowed;
    } cases[] = {{"logins", true, 16}, {"guesses", false, 3}};
    for (const Case& c : cases) {
        LoginThrottle throttle;
        auto t = LoginThrottle::Clock::now();
        std::atomic<int> allowed{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 16; ++i) {
            threads.emplace_back([&] {
                if (throttle.attempt("burst", t) != 0) return;
                ++allowed;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the password check
                LoginAttempt counted(throttle, "burst");
                if (c.passwordsRight)
                    counted.succeeded();
                else
                    counted.failed(t);
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(allowed.load(), c.allowed) << c.what;
    }
}

// A catalogue file that records the holders of its activations (machines of
// the offline service, unknown here) loads as one without them: the holders
// are left out and their activations stay counted as taken elsewhere; a
// damaged record still refuses the file.
TEST(LicenseServerPieces, AKeptListingIsAnsweredUntilAChangeOrASecondPasses) {
    using Clock = ListingCache::Clock;
    const Clock::time_point t0{};
    const auto ms = [](int n) { return std::chrono::milliseconds(n); };
    struct Case {
        const char* name;
        bool changeBeforeKeep;  // a change between the store's read and keep()
        bool changeAfterKeep;
        std::chrono::milliseconds askedAfter;
        std::size_t bodyBytes;
        bool answered;
        bool readerKnown;  // the machine whose token was checked with it
    };
    const Case cases[] = {
        {"fresh", false, false, ms(10), 100, true, true},
        {"just under a second", false, false, ms(999), 100, true, true},
        {"a second old", false, false, ms(1000), 100, false, false},
        {"a change after it was built", false, true, ms(10), 100, false, false},
        {"a change while it was read", true, false, ms(10), 100, false, false},
        {"too large to keep", false, false, ms(10), ListingCache::kMaxEntryBytes + 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListingCache cache;
        const uint64_t before = cache.changes();
        if (c.changeBeforeKeep) cache.changed();
        cache.keep("org\n", before, t0, std::string(c.bodyBytes, 'x'));
        cache.keepReader("token-hash", {"uuid", "org"}, before, t0);
        if (c.changeAfterKeep) cache.changed();
        auto kept = cache.find("org\n", t0 + c.askedAfter);
        EXPECT_EQ(kept != nullptr, c.answered);
        if (kept) {
            EXPECT_EQ(kept->size(), c.bodyBytes);
        }
        EXPECT_EQ(cache.find("other\n", t0 + c.askedAfter), nullptr);  // each key its own
        auto reader = cache.findReader("token-hash", t0 + c.askedAfter);
        EXPECT_EQ(reader.has_value(), c.readerKnown);
        if (reader) {
            EXPECT_EQ(reader->uuid + " " + reader->organization, "uuid org");
        }
        EXPECT_FALSE(cache.findReader("other-hash", t0 + c.askedAfter));
    }
}

TEST(LicenseServerPieces, KeptReadersStayWithinTheirBound) {
    using Clock = ListingCache::Clock;
    const Clock::time_point t0{};
    ListingCache cache;
    for (std::size_t i = 0; i < ListingCache::kMaxReaders; ++i)
        cache.keepReader(std::to_string(i), {"uuid", "org"}, cache.changes(), t0);
    // Full of fresh readers: one more empties it and is kept alone.
    cache.keepReader("one more", {"uuid", "org"}, cache.changes(), t0);
    EXPECT_TRUE(cache.findReader("one more", t0));
    EXPECT_FALSE(cache.findReader("0", t0));
    // Full again, half of them a second old: those go, the others stay.
    const Clock::time_point recent = t0 + std::chrono::milliseconds(1500);
    const Clock::time_point later = t0 + std::chrono::seconds(2);
    for (std::size_t i = 1; i < ListingCache::kMaxReaders; ++i)
        cache.keepReader(std::to_string(i), {"uuid", "org"}, cache.changes(), i % 2 == 0 ? t0 : recent);
    cache.keepReader("later", {"uuid", "org"}, cache.changes(), later);
    EXPECT_TRUE(cache.findReader("later", later));
    EXPECT_TRUE(cache.findReader("1", later));
}

TEST(LicenseServerPieces, KeptListingsStayWithinTheirBound) {
    ListingCache cache;
    const ListingCache::Clock::time_point t0{};
    const std::string body(ListingCache::kMaxEntryBytes, 'x');
    const std::size_t fit = ListingCache::kMaxBytes / body.size();
    for (std::size_t i = 0; i <= fit; ++i) cache.keep(std::to_string(i), cache.changes(), t0, body);
    // The one that did not fit emptied the cache and was kept alone.
    EXPECT_NE(cache.find(std::to_string(fit), t0), nullptr);
    for (std::size_t i = 0; i < fit; ++i) EXPECT_EQ(cache.find(std::to_string(i), t0), nullptr) << i;
}

TEST(LicenseServerPieces, CatalogueHoldersAreLeftOutAndStayCounted) {
    common::Catalogue catalogue = common::demoCatalogue(1700000000);
    common::findPoolProduct(catalogue, "4001", "1001")->consumed = 2;
    const std::string without = common::serializeCatalogue(catalogue);
    catalogue.holdings = {{"1000000000000001", "4001", "1001", "machine-a", "Demo"},
                          {"1000000000000002", "4001", "1001", "machine-b", "Demo"}};
    const std::string with = common::serializeCatalogue(catalogue);
    ASSERT_NE(with.find("\"activations\""), std::string::npos);

    auto plain = parseCatalogueRecords(without);
    auto recorded = parseCatalogueRecords(with);
    ASSERT_TRUE(plain.ok()) << plain.error();
    ASSERT_TRUE(recorded.ok()) << recorded.error();
    auto consumedOf = [](const CatalogueRecords& records) {
        for (const PoolRecord& pool : records.pools) {
            for (const PoolProductRecord& product : pool.products) {
                if (pool.id == "4001" && product.id == "1001") return product.consumed;
            }
        }
        return int64_t{-1};
    };
    EXPECT_EQ(consumedOf(recorded.value()), 2);
    EXPECT_EQ(consumedOf(recorded.value()), consumedOf(plain.value()));
    EXPECT_EQ(recorded.value().pools.size(), plain.value().pools.size());

    std::string damaged = with;
    damaged.replace(damaged.find("machine-a"), 9, "machine a");
    auto refused = parseCatalogueRecords(damaged);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "activations[0].machine: expected one word without blanks, not \"machine a\"");
}

TEST(LicenseServerPieces, CertificateTexts) {
    ActivationRecord a{{"1234567890123456", "4001", "1001", "Kelmo OS", 10, 20, "KS", "max", "3.2"}, 15};
    Machine machine{"0f8e0a6c-0000-4000-8000-000000000000", "host", "Demo", "demo", 5};
    EXPECT_EQ(activationCertificate(a, machine, "00112233aabbccdd"),
              "kelmo-activation-certificate 1\nserial: 1234567890123456\npool_id: 4001\nproduct_id: 1001\n"
              "product_name: Kelmo OS\nstart: 10\nend: 20\nsupport_id: KS\ngrade: max\nversion: 3.2\n"
              "machine: 0f8e0a6c-0000-4000-8000-000000000000\norganization: Demo\nissued: 15\n"
              "key_id: 00112233aabbccdd\n");
    a.supportId = "";
    EXPECT_NE(activationCertificate(a, machine, "k").find("\nsupport_id: \n"), std::string::npos);
    EXPECT_EQ(repositoryAccessCertificate(machine, {"b", "a"}, 100, 200, "k"),
              "kelmo-repository-access 1\nmachine: 0f8e0a6c-0000-4000-8000-000000000000\norganization: Demo\n"
              "repositories: a b\nissued: 100\nexpires: 200\nkey_id: k\n");
    EXPECT_TRUE(isCertificateValue("Kelmo OS 3.2 ünïcode"));
    EXPECT_FALSE(isCertificateValue("a\nb"));
    EXPECT_FALSE(isCertificateValue("a\rb"));
    EXPECT_FALSE(isCertificateValue(std::string("a\0b", 3)));
}

TEST(LicenseServerPieces, SecretsHaveTheirForms) {
    std::string token = newToken();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_NE(token, newToken());
    EXPECT_EQ(tokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(sameSecret("abc", "abc"));
    EXPECT_FALSE(sameSecret("abc", "abd"));
    EXPECT_FALSE(sameSecret("abc", "abcd"));
    std::string hash = hashPassword("pw");
    EXPECT_EQ(hash.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << hash;
    EXPECT_TRUE(verifyPassword(hash, "pw"));
    EXPECT_FALSE(verifyPassword(hash, "pW"));
    EXPECT_FALSE(verifyPassword("not a hash", "pw"));
}

// Serials: 16 digits, no leading zero, every digit as likely in every place
// (a digit drawn never or far too seldom shows in the counts, 6 standard
// deviations apart).
TEST(Secrets, SerialDigitsAreEvenlyDrawn) {
    constexpr int kSerials = 3000;
    std::array<std::array<int, 10>, 16> counts{};
    for (int i = 0; i < kSerials; ++i) {
        std::string serial = newSerialNumber();
        ASSERT_EQ(serial.size(), 16u) << serial;
        ASSERT_NE(serial[0], '0') << serial;
        for (std::size_t place = 0; place < serial.size(); ++place) {
            ASSERT_TRUE(serial[place] >= '0' && serial[place] <= '9') << serial;
            ++counts[place][static_cast<std::size_t>(serial[place] - '0')];
        }
    }
    for (std::size_t place = 0; place < 16; ++place) {
        const int choices = place == 0 ? 9 : 10;
        const double expected = static_cast<double>(kSerials) / choices;
        const double spread = 6 * std::sqrt(expected * (1 - 1.0 / choices));
        for (int digit = place == 0 ? 1 : 0; digit < 10; ++digit)
            EXPECT_NEAR(counts[place][static_cast<std::size_t>(digit)], expected, spread)
                << "place " << place << ", digit " << digit;
    }
}

TEST(Signing, SignVerifyAndKeyFiles) {
    common::KeyPair keys = common::newKeyPair();
    std::string signature = common::signText(keys, "text\n");
    EXPECT_TRUE(common::verifyText(keys.publicKey, "text\n", signature));
    EXPECT_FALSE(common::verifyText(keys.publicKey, "text", signature));
    EXPECT_FALSE(common::verifyText(common::newKeyPair().publicKey, "text\n", signature));
    EXPECT_FALSE(common::verifyText(keys.publicKey, "text\n", "not base64"));
    EXPECT_FALSE(common::verifyText(keys.publicKey, "text\n", common::toBase64(keys.publicKey.data(), 32)));

    namespace fs = std::filesystem;
    fs::path folder = fs::temp_directory_path() / ("kelmo-signing-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::string secretPath = (folder / "k.key").string();
    std::string publicPath = (folder / "k.pub").string();
    ASSERT_EQ(common::saveKeyPair(keys, secretPath, publicPath), std::nullopt);
    struct stat info {};
    ASSERT_EQ(::stat(secretPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    common::KeyPair loaded;
    ASSERT_EQ(common::loadKeyPair(secretPath, loaded), std::nullopt);
    EXPECT_EQ(loaded.publicKey, keys.publicKey);
    common::PublicKey onlyPublic{};
    ASSERT_EQ(common::loadPublicKey(publicPath, onlyPublic), std::nullopt);
    EXPECT_TRUE(common::verifyText(onlyPublic, "text\n", signature));
    EXPECT_TRUE(common::loadKeyPair(publicPath, loaded).has_value());  // a public key is no secret key
    EXPECT_TRUE(common::loadKeyPair((folder / "none").string(), loaded).has_value());
    fs::remove_all(folder);
}

TEST(Signing, Base64AndPem) {
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff", 2), "AP8="}};
    for (const Case& c : cases) {
        EXPECT_EQ(common::toBase64(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()),
                  c.text);
        EXPECT_EQ(common::fromBase64(c.text), c.bytes) << c.text;
    }
    for (const char* bad : {"Zg", "Zg=", "Z!==", "Zm9v\n", " Zm9v"})
        EXPECT_FALSE(common::fromBase64(bad)) << bad;
    common::PublicKey key{};
    EXPECT_EQ(common::publicKeyPem(key),
              "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
              "-----END PUBLIC KEY-----\n");
    EXPECT_EQ(common::keyId(key).size(), 16u);
}

}  // namespace
}  // namespace server
