// The license server's store on SQLite, and on PostgreSQL when
// KELMO_TEST_POSTGRES_URL names an empty database (the PostgreSQL
// end-to-end test runs these with a throwaway cluster).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "activation_keys.h"
#include "admin_store.h"
#include "api_answers.h"
#include "database_url.h"
#include "license_store.h"
#include "schema.h"
#include "secrets.h"
#include "signing_keys.h"

namespace server {
namespace {

namespace fs = std::filesystem;

// A fixed Unix time stands in for the clock, so every license window in the catalogue, and every
// time a test passes, is measured from it and results never depend on when the tests run.
constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kDay = 86400;

const char* const kKey = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmDME\n-----END PGP PUBLIC KEY BLOCK-----\n";

// Every test starts from this catalogue. Pool 4001's product 1001 has quantity 5 with 2 consumed,
// so 3 are free. Pool 4002 has 10 free of 2001 but only 1 of 2002. 4004's only license ended a day
// before kNow, 4005 has no products, and 5001 belongs to organization "Other".
CatalogueRecords smallCatalogue() {
    CatalogueRecords c;
    c.server = {"Store test server", "1.0", "1", kNow, "1001", "Kelmo OS", ""};
    c.users = {{"demo", "hash-demo", "Demo"}, {"other", "hash-other", "Other"}};
    // The last two values bound the license window, and both ends count.
    // RepositoriesGrantedByRunningActivations grants at kNow + kDay but not at kNow + kDay + 1 or
    // kNow - kDay - 1.
    PoolProductRecord os{"1001", "Kelmo OS", 5, 2, "S1", "base", "3", kNow - kDay, kNow + kDay};
    PoolProductRecord db1{"2001", "DB", 10, 0, "S2", "base", "1", kNow - kDay, kNow + kDay};
    PoolProductRecord db2{"2002", "DB tools", 1, 0, "S3", "max", "1", kNow - kDay, kNow + kDay};
    // This window closed a day before kNow, so attaching pool 4004 at kNow is refused as
    // license_ended.
    PoolProductRecord ended{"3001", "Office", 9, 0, "S4", "base", "1", kNow - 9 * kDay, kNow - kDay};
    // A pool with an empty organization is offered to every organization, as
    // PoolsOfAnOrganizationInNumericOrder shows. Pool 5001 is offered only to "Other", yet it
    // reuses product 2001, so its activation still grants "extra".
    c.pools = {{"4001", "OS", "", {os}},
               {"4002", "DB", "", {db1, db2}},
               {"4004", "Ended", "", {ended}},
               {"4005", "Empty", "", {}},
               {"5001", "Other's", "Other", {db1}}};
    // The last field lists the products whose running activations grant the repository: "main" by
    // 1001 and "extra" by 2001 or 2002. "main" has no key and no credentials, while "extra" has
    // both, so a re-import that swaps them is visible.
    c.repositories = {{"main",
                       "https://r/os",
                       "s",
                       {"main", "contrib"},
                       {{"Architectures", {"amd64"}}},
                       "",
                       false,
                       {"1001"}},
                      {"extra", "https://r/x", "s", {"main"}, {}, kKey, true, {"2001", "2002"}}};
    return c;
}

// SetUp gives each test a freshly migrated database with smallCatalogue imported. It uses
// PostgreSQL when the variable is set and non-empty, and otherwise a SQLite file of the test's
// own.
class LicenseStoreTest : public ::testing::Test {
   protected:
    void SetUp() override {
        if (const char* url = std::getenv("KELMO_TEST_POSTGRES_URL"); url != nullptr && *url != '\0') {
            std::string error;
            url_ = *parseDatabaseUrl(url, error);
            db_ = openDatabase(url_);
            // Each table is dropped so that leftovers from an earlier test on the same PostgreSQL
            // database cannot survive. CASCADE also drops the objects in other tables that depend
            // on them.
            for (const char* table :
                 {"activations", "machines", "pool_products", "pools", "repositories", "users", "settings",
                  "schema_version", "activation_keys", "events", "admin_tokens", "signing_keys"}) {
                db_->query(std::string("DROP TABLE IF EXISTS ") + table + " CASCADE");
            }
        } else {
            // The process id and test name keep concurrent runs and separate tests off one file.
            // Removing the folder first clears what a crashed earlier run left.
            folder_ =
                fs::temp_directory_path() / ("kelmo-store-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
            fs::remove_all(folder_);
            fs::create_directories(folder_);
            url_ = {Dialect::Sqlite, (folder_ / "store.db").string()};
            db_ = openDatabase(url_);
        }
        // migrate returns no value on success and a message otherwise, as
        // MigratingAgainChangesNothingAndANewerSchemaIsRefused checks.
        ASSERT_EQ(migrate(*db_), std::nullopt);
        ASSERT_TRUE(importCatalogue(*db_, smallCatalogue()).ok());
    }
    // The connection is closed before its folder is removed, so the database file is no longer in
    // use when it is deleted. On PostgreSQL folder_ is empty, and nothing is removed.
    void TearDown() override {
        db_.reset();
        if (!folder_.empty()) fs::remove_all(folder_);
    }

    // Registers a machine under a fresh token's hash, which it records for tokenOf. The
    // std::nullopt means no earlier machine is being replaced;
    // ReplacingAMachineGivesItsActivationsBack passes an old token there instead.
    Machine addMachine(const std::string& organization = "Demo") {
        Machine machine{newMachineUuid(), "m", organization, "demo", kNow};
        const std::string token = tokenHash(newToken());
        registerMachine(*db_, machine, token, tokenHash(newToken()), std::nullopt);
        tokens_[machine.uuid] = token;
        return machine;
    }
    // The hash of the token of a machine addMachine added: what a change names it by.
    const std::string& tokenOf(const Machine& machine) { return tokens_.at(machine.uuid); }

    // consumed - reserved against the activations held, for every product.
    void expectAgreement() {
        // Product 1001 of pool 4001 starts at consumed 2 with no activation rows. One attach makes
        // it 3, and 3 − reserved must equal the one activation row.
        SqlRows rows = db_->query(
            "SELECT pp.pool_id, pp.product_id, pp.consumed - pp.reserved, (SELECT COUNT(*) FROM activations "
            "a "
            "WHERE a.pool_id = pp.pool_id AND a.product_id = pp.product_id) FROM pool_products pp");
        // Both sides go through toText, so the comparison does not hang on how each dialect types
        // the difference and the count. A mismatch names its pool and product.
        for (const SqlRow& row : rows)
            EXPECT_EQ(toText(row[2]), toText(row[3])) << toText(row[0]) << "/" << toText(row[1]);
    }

    // Indexes the first row directly, so the pool and product must exist.
    int64_t consumed(const std::string& pool, const std::string& product) {
        return toInteger(
            db_->query("SELECT consumed FROM pool_products WHERE pool_id = $1 AND product_id = $2",
                       {pool, product})[0][0]);
    }

    fs::path folder_;
    // The URL is kept so that threads can open connections of their own to the same database.
    DatabaseUrl url_;
    std::unique_ptr<Database> db_;
    // Read by tokenOf, including from the threads of
    // ConcurrentAttachesTakeExactlyTheFreeActivations, which only read it.
    std::map<std::string, std::string> tokens_;  // machine UUID to its token's hash
};

// A second migrate must be a no-op that leaves one schema_version row per version. Once a newer
// version is recorded, migrate and checkSchema must both refuse with the same message, and the
// refused migrate must leave the five pools untouched.
TEST_F(LicenseStoreTest, MigratingAgainChangesNothingAndANewerSchemaIsRefused) {
    EXPECT_EQ(migrate(*db_), std::nullopt);
    EXPECT_EQ(checkSchema(*db_), std::nullopt);
    EXPECT_EQ(toInteger(db_->query("SELECT COUNT(*) FROM schema_version")[0][0]), kSchemaVersion);
    const std::string newer = std::to_string(kSchemaVersion + 1);
    db_->query("INSERT INTO schema_version (version) VALUES (" + newer + ")");
    std::string expected = "The database has schema version " + newer + ", newer than this server's " +
                           std::to_string(kSchemaVersion) + "; use a newer kelmo-license-server";
    EXPECT_EQ(migrate(*db_), expected);
    EXPECT_EQ(checkSchema(*db_), expected);
    EXPECT_EQ(toInteger(db_->query("SELECT COUNT(*) FROM pools")[0][0]), 5);
}

// The rows come back in name order, "extra" before "main". Swapping the key and credentials
// between the two entries checks that a re-import overwrites the stored values instead of keeping
// them.
TEST_F(LicenseStoreTest, RepositoryKeyAndCredentialsAreKeptAndFollowAnEdit) {
    auto summary = [](const std::vector<RepositoryRecord>& list) {
        std::vector<std::tuple<std::string, std::string, bool>> rows;
        for (const RepositoryRecord& r : list) rows.emplace_back(r.name, r.key, r.credentials);
        return rows;
    };
    using Rows = std::vector<std::tuple<std::string, std::string, bool>>;
    EXPECT_EQ(summary(repositories(*db_)), (Rows{{"extra", kKey, true}, {"main", "", false}}));
    CatalogueRecords edited = smallCatalogue();
    std::swap(edited.repositories[0].key, edited.repositories[1].key);
    std::swap(edited.repositories[0].credentials, edited.repositories[1].credentials);
    ASSERT_TRUE(importCatalogue(*db_, edited).ok());
    EXPECT_EQ(summary(repositories(*db_)), (Rows{{"extra", "", false}, {"main", kKey, true}}));
}

// "main" is granted by the system's product 1001, "extra" by 2001 or 2002,
// each only while the activation's license runs.
TEST_F(LicenseStoreTest, RepositoriesGrantedByRunningActivations) {
    // Only attaches at kNow are made here; each case below then asks for the grants at its own
    // time.
    Machine system = addMachine();
    attachPool(*db_, tokenOf(system), "4001", kNow, newSerialNumber);
    Machine database = addMachine();
    attachPool(*db_, tokenOf(database), "4002", kNow, newSerialNumber);
    // A machine of "Other" attaches 5001, whose only product is 2001, so it should be granted
    // "extra".
    Machine other = addMachine("Other");
    attachPool(*db_, tokenOf(other), "5001", kNow, newSerialNumber);
    // A machine with no activation, which should be granted nothing.
    Machine idle = addMachine();
    struct Case {
        const char* name;
        const Machine* machine;
        int64_t now;
        std::vector<std::string> granted;
    } cases[] = {
        {"the system", &system, kNow, {"main"}},
        {"the system, on its license's last second", &system, kNow + kDay, {"main"}},
        {"the system, after its license ended", &system, kNow + kDay + 1, {}},
        {"the system, before its license starts", &system, kNow - kDay - 1, {}},
        {"both database products", &database, kNow, {"extra"}},
        {"another organization's pool of a granting product", &other, kNow, {"extra"}},
        {"no activation", &idle, kNow, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> names;
        // Grants are judged at c.now against each license window, not at the time of the attach.
        for (const RepositoryRecord& r : grantedRepositories(*db_, c.machine->uuid, c.now))
            names.push_back(r.name);
        EXPECT_EQ(names, c.granted) << c.name;
    }
}

// Schema 4 had no grants: its repositories go to the operating-system
// product, as those of a catalogue without grants do.
// Takes the database back to schema 5: before events had organizations and
// the signing keys lived in the database.
void downgradeToSchemaFive(Database& db) {
    // Removes what schemas 6 and up added, then deletes their version rows so that migrate runs
    // those steps again.
    db.query("DROP INDEX events_by_organization");
    db.query("ALTER TABLE events DROP COLUMN organization");
    db.query("DROP TABLE signing_keys");
    db.query("DELETE FROM schema_version WHERE version >= 6");
}

// On top of schema 5, dropping granted_by and the version-5 row leaves the database at schema 4.
// The grants that smallCatalogue gave "extra" are lost with the column, so after migrating, both
// repositories must be granted by 1001, the catalogue's server product.
TEST_F(LicenseStoreTest, MigratingFromSchemaFourGrantsRepositoriesToTheSystem) {
    downgradeToSchemaFive(*db_);
    db_->query("ALTER TABLE repositories DROP COLUMN granted_by");
    db_->query("DELETE FROM schema_version WHERE version >= 5");
    ASSERT_EQ(migrate(*db_), std::nullopt);
    for (const RepositoryRecord& r : repositories(*db_))
        EXPECT_EQ(r.grantedBy, std::vector<std::string>{"1001"}) << r.name;
}

// Older events take their organization from the machine, user or key they
// name while it exists; the rest belong to the server.
TEST_F(LicenseStoreTest, MigratingFromSchemaFiveGivesEventsTheirOrganization) {
    // This machine, and its organization "Other", must still exist when the migration runs.
    Machine machine = addMachine("Other");
    downgradeToSchemaFive(*db_);
    // With every event cleared, each action below matches only the row inserted here, which the
    // size check relies on.
    db_->query("DELETE FROM events");
    struct Case {
        std::string action, object, organization;
    } cases[] = {
        {"machine.register", machine.uuid, "Other"},
        {"machine.remove", "gone-machine", ""},
        {"user.add", "demo", "Demo"},
        {"user.remove", "gone-user", ""},
        {"key.add", "no-such-key", ""},
        {"admin.add", "demo", ""},
        {"catalogue.import", "catalogue.json", ""},
    };
    for (const Case& c : cases)
        db_->query(
            "INSERT INTO events (time, actor, action, object, detail) VALUES (1, 'admin root', $1, $2, '')",
            {c.action, c.object});
    // The events are inserted without an organization, since schema 5 has no such column, and the
    // migration must fill it in.
    ASSERT_EQ(migrate(*db_), std::nullopt);
    for (const Case& c : cases) {
        SqlRows rows = db_->query("SELECT organization FROM events WHERE action = $1", {c.action});
        ASSERT_EQ(rows.size(), 1u) << c.action;
        EXPECT_EQ(toText(rows[0][0]), c.organization) << c.action;
    }
}

// Two hosts on one database: a rotation by the administrator is what both
// sign with at their next request, and the previous key stays listed with
// the end of its grace period.
TEST_F(LicenseStoreTest, RotatedSigningKeyIsFollowedByEveryHost) {
    // Two fresh key pairs; only the first can become the current key through addFirstKey.
    common::KeyPair first = common::newKeyPair();
    common::KeyPair next = common::newKeyPair();
    const std::string firstId = common::keyId(first.publicKey);
    const std::string nextId = common::keyId(next.publicKey);
    ASSERT_EQ(addFirstKey(*db_, first, "admin root", kNow, "signing_key.import"), KeyChange::Done);
    // Once a key exists, addFirstKey reports Exists and changes nothing.
    EXPECT_EQ(addFirstKey(*db_, next, "admin root", kNow, "signing_key.import"), KeyChange::Exists);
    // Two separate SigningKeys objects on one connection play two servers that each keep their own
    // idea of the current key.
    SigningKeys hostA;
    SigningKeys hostB;
    EXPECT_EQ(common::keyId(hostA.current(*db_)->publicKey), firstId);
    EXPECT_EQ(common::keyId(hostB.current(*db_)->publicKey), firstId);

    // A machine's request reads the current key's id with its token, in the
    // same exchange, and signs with that key without asking again.
    const std::string token = tokenHash(newToken());
    Machine machine{newMachineUuid(), "m", "Demo", "demo", kNow};
    registerMachine(*db_, machine, token, tokenHash(newToken()), std::nullopt);
    // (PostgreSQL prepares the statement on its first use.)
    auto requestKeyId = [&] {
        // The token lookup also returns the current signing key's id. An unknown token yields an
        // empty pair.
        std::optional<RequestMachine> found = machineOfRequest(*db_, token);
        if (!found) return std::pair<std::string, std::string>();
        return std::make_pair(found->machine.uuid, found->signingKeyId);
    };
    // This first call also lets PostgreSQL prepare the statement, so the round-trip count below is
    // not inflated by preparation.
    EXPECT_EQ(requestKeyId(), std::make_pair(machine.uuid, firstId));

    SigningKeyRecord retired;
    // Rotation at kNow + 10 with a grace of 100 seconds gives the retired key validUntil kNow + 10
    // + 100 = kNow + 110.
    ASSERT_EQ(rotateSigningKey(*db_, next, "admin root", kNow + 10, 100, retired), KeyChange::Done);
    EXPECT_EQ(retired.keyId, firstId);
    EXPECT_EQ(retired.validUntil, kNow + 110);
    uint64_t before = db_->roundTrips();
    EXPECT_EQ(requestKeyId(), std::make_pair(machine.uuid, nextId));
    // After the rotation, a request still costs a single round trip and already names the new key.
    EXPECT_EQ(db_->roundTrips() - before, 1u);
    // Both hosts last saw the first key, so each must reread and then sign with the new one.
    for (SigningKeys* host : {&hostA, &hostB}) {
        auto keys = host->current(*db_);
        EXPECT_EQ(common::keyId(keys->publicKey), nextId);
        EXPECT_TRUE(common::verifyText(next.publicKey, "text", common::signText(*keys, "text")));
    }
    before = db_->roundTrips();
    // Given the id the request already read, a host that already holds that key answers without
    // going to the database.
    EXPECT_EQ(common::keyId(hostB.current(*db_, nextId)->publicKey), nextId);
    EXPECT_EQ(db_->roundTrips() - before, 0u);
    std::vector<SigningKeyRecord> listed = listSigningKeys(*db_);
    ASSERT_EQ(listed.size(), 2u);
    // The current key is listed first, with retired and validUntil both 0. The retired key follows
    // with its rotation time and grace end.
    EXPECT_EQ(std::make_tuple(listed[0].keyId, listed[0].retired, listed[0].validUntil),
              std::make_tuple(nextId, int64_t{0}, int64_t{0}));
    EXPECT_EQ(std::make_tuple(listed[1].keyId, listed[1].retired, listed[1].validUntil),
              std::make_tuple(firstId, kNow + 10, kNow + 110));
    EXPECT_TRUE(knowsKey(*db_, firstId));
    EXPECT_FALSE(knowsKey(*db_, "0000000000000000"));

    // The published document carries the current key's id and one entry per previous key, with its
    // base64 public key, retirement time and grace end.
    Json document = serverKeyDocument(listed);
    EXPECT_EQ(document["key_id"], nextId);
    ASSERT_EQ(document["previous"].size(), 1u);
    EXPECT_EQ(document["previous"][0]["key_id"], firstId);
    EXPECT_EQ(document["previous"][0]["public_key"],
              common::toBase64(first.publicKey.data(), first.publicKey.size()));
    EXPECT_EQ(document["previous"][0]["retired_at"], kNow + 10);
    EXPECT_EQ(document["previous"][0]["valid_until"], kNow + 110);

    std::vector<std::string> actions;
    // rfind with position 0 keeps only actions that start with "signing_key.". The newest event
    // comes first, so the rotation precedes the import.
    for (const AuditEvent& event : latestEvents(*db_, "", 10))
        if (event.action.rfind("signing_key.", 0) == 0) actions.push_back(event.action + " " + event.object);
    EXPECT_EQ(actions,
              (std::vector<std::string>{"signing_key.rotate " + nextId, "signing_key.import " + firstId}));
}

// With no key stored, a host cannot sign and throws, and a rotation reports NoKey without storing
// anything.
TEST_F(LicenseStoreTest, NoSigningKeyIsNeverSignedWithAndOnlyOneKeySigns) {
    SigningKeys host;
    EXPECT_THROW(host.current(*db_), DbError);
    SigningKeyRecord retired;
    EXPECT_EQ(rotateSigningKey(*db_, common::newKeyPair(), "admin root", kNow, 100, retired),
              KeyChange::NoKey);
    EXPECT_TRUE(listSigningKeys(*db_).empty());
    ASSERT_EQ(addFirstKey(*db_, common::newKeyPair(), "admin root", kNow, "signing_key.create"),
              KeyChange::Done);
    // A second current key, written by hand, is refused by the database.
    try {
        // retired 0 marks a current key. With one already present, the database itself must reject
        // a second with a Constraint failure.
        db_->query(
            "INSERT INTO signing_keys (key_id, public_key, secret_key, created, retired, valid_until) "
            "VALUES ('x', 'y', 'z', 0, 0, 0)");
        ADD_FAILURE() << "a second current key was stored";
    } catch (const DbError& error) {
        EXPECT_EQ(error.kind, DbFailure::Constraint) << error.what();
    }
}

// The other machine takes 2002's only activation first, so pool 4002 is exhausted for every later
// attach.
TEST_F(LicenseStoreTest, AttachRefusalsInOrder) {
    Machine machine = addMachine();
    Machine other = addMachine();
    ASSERT_EQ(attachPool(*db_, tokenOf(other), "4002", kNow, newSerialNumber).refusal.code, "");
    Attached first = attachPool(*db_, tokenOf(machine), "4001", kNow, newSerialNumber);
    ASSERT_EQ(first.refusal.code, "");
    ASSERT_EQ(first.activations.size(), 1u);
    struct Case {
        const char* pool;
        const char* code;
        std::string message;
    } cases[] = {
        {"4001", "already_attached",
         "Pool 4001 is already attached to this machine (serial number " + first.activations[0].serial + ")"},
        {"4002", "pool_exhausted",
         "No free activations left in pool 4002: product 2002 has 1 of 1 activations consumed"},
        {"4004", "license_ended", "The license of product 3001 in pool 4004 expired on 2027-01-14"},
        {"4005", "pool_empty", "Pool 4005 offers no products"},
        {"5001", "not_found", "Pool 5001 is not known to the license server Store test server"},
        {"9", "not_found", "Pool 9 is not known to the license server Store test server"},
    };
    for (const Case& c : cases) {
        Attached attached = attachPool(*db_, tokenOf(machine), c.pool, kNow, newSerialNumber);
        EXPECT_EQ(attached.refusal.code, c.code) << c.pool;
        EXPECT_EQ(attached.refusal.message, c.message) << c.pool;
        EXPECT_TRUE(attached.activations.empty()) << c.pool;
        ASSERT_TRUE(attached.machine) << c.pool;
        EXPECT_EQ(attached.machine->machine.uuid, machine.uuid) << c.pool;
    }
    // The refused attach of 4002 took nothing from its first product.
    EXPECT_EQ(consumed("4002", "2001"), 1);
    // A token no machine holds finds none, and takes nothing.
    Attached unknown = attachPool(*db_, tokenHash(newToken()), "4001", kNow, newSerialNumber);
    // An unknown token finds no machine and is refused as unauthorized. 1001's count stays at 3:
    // the catalogue's 2 plus this machine's one.
    EXPECT_FALSE(unknown.machine);
    EXPECT_EQ(unknown.refusal.code, "unauthorized");
    EXPECT_TRUE(unknown.activations.empty());
    EXPECT_EQ(consumed("4001", "1001"), 3);
    expectAgreement();
}

// What runs between an attach's reads and its writes (the server reads its
// signing key there) undoes the attach when it fails.
TEST_F(LicenseStoreTest, AttachUndoneWhenTheStepBeforeItsWritesFails) {
    // The callback runs after the machine is found and before any write. Throwing there must roll
    // the attach back, leaving 1001 at the catalogue's 2 and the machine with no activation.
    Machine machine = addMachine();
    std::string seenUuid;
    EXPECT_THROW(attachPool(*db_, tokenOf(machine), "4001", kNow, newSerialNumber,
                            [&](const RequestMachine& found) {
                                seenUuid = found.machine.uuid;
                                throw DbError(DbFailure::Other, "the database holds no signing key");
                            }),
                 DbError);
    EXPECT_EQ(seenUuid, machine.uuid);
    EXPECT_EQ(consumed("4001", "1001"), 2);
    EXPECT_TRUE(activationsOf(*db_, machine.uuid).empty());
    // The machine's row is not left locked: the next attach goes through.
    EXPECT_EQ(attachPool(*db_, tokenOf(machine), "4001", kNow, newSerialNumber).refusal.code, "");
    expectAgreement();
}

// 12 machines race for pool 4001's 3 free activations (quantity 5, 2 consumed). Exactly 3 must
// succeed and 9 be refused, and no thread may see a DbError, so lock contention has to be settled
// inside attachPool.
TEST_F(LicenseStoreTest, ConcurrentAttachesTakeExactlyTheFreeActivations) {
    // Pool 4001 has 3 free; 12 machines on their own connections try at once.
    std::vector<Machine> machines;
    for (int i = 0; i < 12; ++i) machines.push_back(addMachine());
    std::atomic<int> attached{0};
    std::atomic<int> exhausted{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (const Machine& machine : machines) {
        threads.emplace_back([&, machine] {
            try {
                // Each thread opens its own connection from url_, so the attaches really run
                // concurrently against the database.
                auto db = openDatabase(url_);
                std::string code =
                    attachPool(*db, tokenOf(machine), "4001", kNow, newSerialNumber).refusal.code;
                if (code.empty()) ++attached;
                if (code == "pool_exhausted") ++exhausted;
            } catch (const DbError&) {
                ++failed;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(attached.load(), 3);
    EXPECT_EQ(exhausted.load(), 9);
    EXPECT_EQ(failed.load(), 0);
    // 2 + 3 = 5 fills product 1001 up to its quantity.
    EXPECT_EQ(consumed("4001", "1001"), 5);
    expectAgreement();
}

// The cases run in order on shared state: each give-back sees what the cases before it left.
TEST_F(LicenseStoreTest, GivingBackBySelection) {
    Machine machine = addMachine();
    Machine other = addMachine();
    std::string os = attachPool(*db_, tokenOf(machine), "4001", kNow, newSerialNumber).activations[0].serial;
    attachPool(*db_, tokenOf(machine), "4002", kNow, newSerialNumber);
    std::string others =
        attachPool(*db_, tokenOf(other), "4001", kNow, newSerialNumber).activations[0].serial;
    struct Case {
        const char* name;
        ReturnSelection selection;
        std::vector<std::string> products;
    } cases[] = {
        {"another machine's serial", {{others}, std::nullopt, false}, {}},
        {"own serial", {{os, "42"}, std::nullopt, false}, {"1001"}},
        {"same serial again", {{os}, std::nullopt, false}, {}},
        {"by pool", {{}, std::string("4002"), false}, {"2001", "2002"}},
        {"all, nothing left", {{}, std::nullopt, true}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> products;
        for (const ActivationRecord& a : returnActivations(*db_, tokenOf(machine), c.selection).activations)
            products.push_back(a.productId);
        EXPECT_EQ(products, c.products) << c.name;
        expectAgreement();
    }
    // Only the other machine's activation remains in 4001: 2 + 1 = 3, and that machine keeps it.
    EXPECT_EQ(consumed("4001", "1001"), 3);
    EXPECT_EQ(activationsOf(*db_, other.uuid).size(), 1u);
}

// Registering with the old machine's token replaces that machine. Its two activations in 4002 are
// given back, and its token no longer finds a machine.
TEST_F(LicenseStoreTest, ReplacingAMachineGivesItsActivationsBack) {
    std::string oldToken = tokenHash(newToken());
    Machine old{newMachineUuid(), "old", "Demo", "demo", kNow};
    registerMachine(*db_, old, oldToken, tokenHash(newToken()), std::nullopt);
    attachPool(*db_, oldToken, "4002", kNow, newSerialNumber);
    Machine replacement{newMachineUuid(), "new", "Demo", "demo", kNow};
    Registered registered =
        registerMachine(*db_, replacement, tokenHash(newToken()), tokenHash(newToken()), oldToken);
    EXPECT_EQ(registered.replacedUuid, old.uuid);
    EXPECT_EQ(registered.returned, 2u);
    EXPECT_FALSE(machineByTokenHash(*db_, oldToken));
    // 2002 is back to 0, since the catalogue counted none consumed and the replaced machine's
    // activation was returned.
    EXPECT_EQ(consumed("4002", "2002"), 0);
    expectAgreement();
    // The replaced machine is already gone, so unregistering it reports nothing removed.
    EXPECT_FALSE(unregisterMachine(*db_, old.uuid));
}

// The stored consumed count is the catalogue's count plus the activations held, 0 + 1 = 1 here.
// Quantity 1 then leaves no room for another machine.
TEST_F(LicenseStoreTest, ReimportKeepsActivationsAndRefusesToDropHeldOnes) {
    Machine machine = addMachine();
    attachPool(*db_, tokenOf(machine), "4001", kNow, newSerialNumber);
    CatalogueRecords edited = smallCatalogue();
    edited.pools[0].products[0].consumed = 0;  // the catalogue's own count goes to 0
    edited.pools[0].products[0].quantity = 1;
    EXPECT_TRUE(importCatalogue(*db_, edited).ok());
    EXPECT_EQ(consumed("4001", "1001"), 1);
    EXPECT_EQ(attachPool(*db_, tokenOf(addMachine()), "4001", kNow, newSerialNumber).refusal.code,
              "pool_exhausted");

    // Quantity 0 is below the 1 held, and dropping pool 4001 would drop an activation still held.
    // Both are refused, and the quantity of 1 from the accepted import stays.
    edited.pools[0].products[0].quantity = 0;
    EXPECT_EQ(
        importCatalogue(*db_, edited).error(),
        "The catalogue gives product 1001 of pool 4001 a quantity of 0, fewer than its consumed activations");
    edited.pools[0].products[0].quantity = 1;
    edited.pools.erase(edited.pools.begin());
    EXPECT_EQ(importCatalogue(*db_, edited).error(),
              "The catalogue removes product 1001 of pool 4001 still has 1 activations held by machines");
    // Neither refused import changed anything.
    EXPECT_EQ(toInteger(db_->query("SELECT quantity FROM pool_products WHERE pool_id = '4001'")[0][0]), 1);
    expectAgreement();
}

// The audit record commits with the catalogue or not at all.
TEST_F(LicenseStoreTest, AnImportsRecordCommitsWithIt) {
    // The callback runs inside the import's transaction, so an event it records commits or rolls
    // back with the catalogue.
    auto events = [&] { return toInteger(db_->query("SELECT COUNT(*) FROM events")[0][0]); };
    const int64_t before = events();
    int records = 0;
    auto record = [&](const CatalogueChanges& changes) {
        ++records;
        recordEvent(*db_, {kNow, "admin root", "catalogue.import", "c.json", changesText(changes), ""});
    };
    CatalogueRecords edited = smallCatalogue();
    edited.pools[0].products[0].quantity = 7;
    ASSERT_TRUE(importCatalogue(*db_, edited, Overwrite::IfNewer, record).ok());
    EXPECT_EQ(events(), before + 1);

    // This import is refused before the callback runs: records stays at 1.
    edited.pools[0].products[0].quantity = 0;  // refused: below what the catalogue says is consumed
    edited.pools[0].products[0].consumed = 1;
    EXPECT_FALSE(importCatalogue(*db_, edited, Overwrite::IfNewer, record).ok());
    EXPECT_EQ(records, 1);

    edited.pools[0].products[0].quantity = 9;
    edited.pools[0].products[0].consumed = 0;
    // The trail is written and then the callback throws. importCatalogue reports failure instead
    // of throwing, and both the event and quantity 9 are rolled back, so 7 stays.
    auto failing = [&](const CatalogueChanges& changes) {
        record(changes);
        throw DbError(DbFailure::Other, "the trail cannot be written");
    };
    EXPECT_FALSE(importCatalogue(*db_, edited, Overwrite::IfNewer, failing).ok());
    EXPECT_EQ(events(), before + 1);
    EXPECT_EQ(toInteger(db_->query("SELECT quantity FROM pool_products WHERE pool_id = '4001'")[0][0]), 7);
}

TEST_F(LicenseStoreTest, PoolsOfAnOrganizationInNumericOrder) {
    CatalogueRecords catalogue = smallCatalogue();
    catalogue.pools.push_back({"10", "Ten", "", {}});
    ASSERT_TRUE(importCatalogue(*db_, catalogue).ok());
    auto ids = [&](const std::string& organization) {
        std::vector<std::string> list;
        for (const PoolRecord& pool : poolsFor(*db_, organization)) list.push_back(pool.id);
        return list;
    };
    // Demo is not offered "Other"'s pool 5001; Other sees every pool with an empty organization
    // plus its own.
    EXPECT_EQ(ids("Demo"), (std::vector<std::string>{"10", "4001", "4002", "4004", "4005"}));
    EXPECT_EQ(ids("Other"), (std::vector<std::string>{"10", "4001", "4002", "4004", "4005", "5001"}));
    std::vector<PoolRecord> pools = poolsFor(*db_, "Demo");
    // pools[2] is 4002, whose products keep the catalogue's order; pools[4] is the empty 4005.
    ASSERT_EQ(pools[2].products.size(), 2u);
    EXPECT_EQ(pools[2].products[1].id, "2002");
    EXPECT_TRUE(pools[4].products.empty());
}

TEST_F(LicenseStoreTest, PoolPagesEndAtTheirLimitOrAtTenThousandProducts) {
    CatalogueRecords catalogue = smallCatalogue();
    // Three pools of 6,000 products each: two fill a page's product budget.
    for (const char* id : {"6001", "6002", "6003"}) {
        PoolRecord big{id, "Big", "", {}};
        for (int i = 0; i < 6000; ++i)
            big.products.push_back(
                {std::to_string(100000 + i), "P", 1, 0, "", "base", "1", kNow, kNow + kDay});
        catalogue.pools.push_back(big);
    }
    ASSERT_TRUE(importCatalogue(*db_, catalogue).ok());
    // A query's fields are a product, a pool, the pool to start after, and a limit, where 0 means
    // no limit.
    struct Case {
        const char* name;
        PoolQuery query;
        std::vector<std::string> ids;
        bool more;
    };
    const Case cases[] = {
        {"no limit: everything", {}, {"4001", "4002", "4004", "4005", "6001", "6002", "6003"}, false},
        {"a limit", {"", "", "", 2}, {"4001", "4002"}, true},
        {"after, in numeric order", {"", "", "4005", 1}, {"6001"}, true},
        {"the product budget ends the page", {"", "", "4005", 1000}, {"6001", "6002"}, true},
        {"the last page", {"", "", "6002", 1000}, {"6003"}, false},
        {"a product's pools", {"2002", "", "", 0}, {"4002"}, false},
        {"one pool", {"", "4004", "", 0}, {"4004"}, false},
        {"another organization's pool", {"", "5001", "", 0}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoolPage page = poolPage(*db_, "Demo", c.query);
        std::vector<std::string> ids;
        for (const PoolRecord& pool : page.pools) ids.push_back(pool.id);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(page.more, c.more);
    }
}

}  // namespace
}  // namespace server

namespace server {
namespace {

// Passes every call to the real connection, writes down each statement, and
// loses the lock race (DbError Retry) at the first statement containing
// `loseAt`, `losses` times in all.
class RacingDatabase : public Database {
   public:
    RacingDatabase(Database& inner, std::string loseAt, int losses)
        : inner_(inner), loseAt_(std::move(loseAt)), losses_(losses) {}
    SqlRows query(const std::string& sql, const std::vector<SqlValue>& params) override {
        // Text parameters are appended after " | ", and parameters of other types are left out.
        // RowsAreLockedMachineFirstThenByPoolAndProduct reads the pool and product ids back from
        // these.
        std::string line = sql;
        for (const SqlValue& param : params) {
            if (const auto* text = std::get_if<std::string>(&param)) line += " | " + *text;
        }
        statements.push_back(line);
        // A loss throws before the statement reaches the real connection, so the attempt's earlier
        // writes must be rolled back by the caller.
        if (losses_ > 0 && sql.find(loseAt_) != std::string::npos) {
            --losses_;
            throw DbError(DbFailure::Retry, "lost a lock race");
        }
        return inner_.query(sql, params);
    }
    void beginWrite() override { inner_.beginWrite(); }
    void commit() override { inner_.commit(); }
    void rollback() override { inner_.rollback(); }
    Dialect dialect() const override { return inner_.dialect(); }
    bool usable() override { return inner_.usable(); }

    std::vector<std::string> statements;

   private:
    Database& inner_;
    std::string loseAt_;
    int losses_;
};

// Every attempt loses once at its first consumed increment. With 7 losses the eighth attempt
// succeeds; with 8 every attempt is lost and attachPool throws.
TEST_F(LicenseStoreTest, AnAttachLostToALockRaceRunsAgainUpToEightTimes) {
    struct Case {
        int losses;
        bool attached;
    } cases[] = {{0, true}, {1, true}, {7, true}, {8, false}};
    for (const Case& c : cases) {
        Machine machine = addMachine();
        int updates = 0;
        // Each case gets its own machine, so an attach never meets an earlier case's activation.
        RacingDatabase losing(*db_, "UPDATE pool_products SET consumed = consumed + 1", c.losses);
        int64_t before = consumed("4002", "2001") + consumed("4002", "2002");
        if (c.attached) {
            Attached attached = attachPool(losing, tokenOf(machine), "4002", kNow, newSerialNumber);
            EXPECT_EQ(attached.refusal.code, "") << c.losses;
            EXPECT_EQ(attached.activations.size(), 2u) << c.losses;
            // Pool 4002 has two products, so a successful attach makes two increments and two
            // activations.
            updates = 2;
        } else {
            EXPECT_THROW(attachPool(losing, tokenOf(machine), "4002", kNow, newSerialNumber), DbError)
                << c.losses;
        }
        // A lost attempt must leave no increment behind, whatever the number of retries.
        EXPECT_EQ(consumed("4002", "2001") + consumed("4002", "2002"), before + updates) << c.losses;
        EXPECT_EQ(activationsOf(*db_, machine.uuid).size(), static_cast<std::size_t>(updates)) << c.losses;
        expectAgreement();
        // Pool 4002's second product has one activation: free it for the next case.
        ReturnSelection all;
        all.all = true;
        (void)returnActivations(*db_, tokenOf(machine), all).activations;
    }
}

// The machine's row is reached before any pool product is updated, in both attach and give-back,
// and products are given back in pool then product order. A fixed order keeps two transactions
// from waiting on each other's rows.
TEST_F(LicenseStoreTest, RowsAreLockedMachineFirstThenByPoolAndProduct) {
    Machine machine = addMachine();
    RacingDatabase attaching(*db_, "", 0);
    ASSERT_EQ(attachPool(attaching, tokenOf(machine), "4002", kNow, newSerialNumber).refusal.code, "");
    ASSERT_EQ(attachPool(*db_, tokenOf(machine), "4001", kNow, newSerialNumber).refusal.code, "");
    // Returns the size when no statement matches, so a missing machine read fails the comparison
    // below.
    auto firstWith = [](const std::vector<std::string>& statements, const std::string& text) {
        for (std::size_t i = 0; i < statements.size(); ++i) {
            if (statements[i].find(text) != std::string::npos) return i;
        }
        return statements.size();
    };
    const auto& a = attaching.statements;
    EXPECT_LT(firstWith(a, "FROM machines WHERE token_hash"), firstWith(a, "UPDATE pool_products"));

    RacingDatabase returning(*db_, "", 0);
    ReturnSelection all;
    all.all = true;
    // 4002's two activations plus 4001's one.
    ASSERT_EQ(returnActivations(returning, tokenOf(machine), all).activations.size(), 3u);
    const auto& r = returning.statements;
    EXPECT_LT(firstWith(r, "FROM machines WHERE token_hash"), firstWith(r, "UPDATE pool_products"));
    // Given back in pool and product order, as an attach takes them.
    std::vector<std::string> updates;
    for (const std::string& line : r) {
        if (line.find("UPDATE pool_products") != std::string::npos)
            updates.push_back(line.substr(line.find(" | ")));
    }
    EXPECT_EQ(updates, (std::vector<std::string>{" | 4001 | 1001", " | 4002 | 2001", " | 4002 | 2002"}));
}

// An attach or a give-back is two exchanges with PostgreSQL (the token's
// check and the reads with BEGIN, the writes with COMMIT); on SQLite each
// statement counts.
TEST_F(LicenseStoreTest, AttachAndGiveBackTakeAFixedNumberOfExchanges) {
    ReturnSelection all;
    all.all = true;
    ReturnSelection pool4002;
    pool4002.poolId = "4002";
    // Another machine first, so that PostgreSQL has every statement prepared.
    Machine warm = addMachine();
    ASSERT_EQ(attachPool(*db_, tokenOf(warm), "4001", kNow, newSerialNumber).refusal.code, "");
    ASSERT_EQ(returnActivations(*db_, tokenOf(warm), all).activations.size(), 1u);
    Machine machine = addMachine();
    struct Case {
        const char* name;
        std::function<std::size_t()> run;  // the activations taken or given back
        std::size_t activations;
        uint64_t postgres;
        uint64_t sqlite;
    } cases[] = {
        {"attach of one product",
         [&] { return attachPool(*db_, tokenOf(machine), "4001", kNow, newSerialNumber).activations.size(); },
         1, 2, 8},
        {"attach of two products",
         [&] { return attachPool(*db_, tokenOf(machine), "4002", kNow, newSerialNumber).activations.size(); },
         2, 2, 10},
        {"give-back of a pool of two",
         [&] { return returnActivations(*db_, tokenOf(machine), pool4002).activations.size(); }, 2, 2, 8},
        {"give-back of the rest",
         [&] { return returnActivations(*db_, tokenOf(machine), all).activations.size(); }, 1, 2, 6},
    };
    for (const Case& c : cases) {
        uint64_t before = db_->roundTrips();
        EXPECT_EQ(c.run(), c.activations) << c.name;
        EXPECT_EQ(db_->roundTrips() - before, db_->dialect() == Dialect::Postgres ? c.postgres : c.sqlite)
            << c.name;
    }
    expectAgreement();
}

// Passes every call to the real connection; runs `meddle` on it just before
// the first statement that contains `before`, as another session would have.
class MeddlingDatabase : public Database {
   public:
    MeddlingDatabase(Database& inner, std::string before, SqlStatement meddle)
        : inner_(inner), before_(std::move(before)), meddle_(std::move(meddle)) {}
    SqlRows query(const std::string& sql, const std::vector<SqlValue>& params) override {
        if (!done_ && sql.find(before_) != std::string::npos) {
            done_ = true;
            inner_.query(meddle_.sql, meddle_.params);
        }
        return inner_.query(sql, params);
    }
    void beginWrite() override { inner_.beginWrite(); }
    void commit() override { inner_.commit(); }
    void rollback() override { inner_.rollback(); }
    Dialect dialect() const override { return inner_.dialect(); }
    bool usable() override { return inner_.usable(); }

   private:
    Database& inner_;
    std::string before_;
    SqlStatement meddle_;
    bool done_ = false;
};

// A key's pools are attached in the registration's transaction: a pool that
// cannot be attached is left out, and a registration refused at the count of
// the key's use leaves no machine and no activation behind.
TEST_F(LicenseStoreTest, AKeyRegistrationAttachesItsPoolsInItsOwnTransaction) {
    // The key names pools 4001, 4002 and 4004. 4004's license has ended and the other machine
    // takes 2002's only activation, so only 4001 can be attached.
    ActivationKey key{"rack", "Demo", {"4001", "4002", "4004"}, 0, 0, 0, false, kNow};
    std::string unknownPool;
    ASSERT_EQ(addKey(*db_, key, tokenHash("secret"), "admin test", kNow, unknownPool), Outcome::Done);
    Machine other = addMachine();
    ASSERT_EQ(attachPool(*db_, tokenOf(other), "4002", kNow, newSerialNumber).refusal.code,
              "");  // 2002 used up
    auto keyUses = [&] { return toInteger(db_->query("SELECT uses FROM activation_keys")[0][0]); };
    struct Case {
        const char* name;
        std::string meddle;  // run just before the key's use is counted
        std::string code;
        std::vector<std::string> attached;
        int64_t uses;
    } cases[] = {
        {"registered", "", "", {"4001"}, 1},
        {"revoked meanwhile", "UPDATE activation_keys SET revoked = 1", "key_revoked", {}, 1},
        {"used up meanwhile", "UPDATE activation_keys SET max_uses = uses", "key_used_up", {}, 1},
    };
    for (const Case& c : cases) {
        int64_t consumedBefore = consumed("4001", "1001");
        // A fresh machine and token each case, so only the key's use count and pool 4001 carry
        // over between cases.
        Machine machine{newMachineUuid(), "m", "", "rack", kNow};
        std::string token = tokenHash(newToken());
        // With no meddling, the trigger text never occurs, and the placeholder SELECT 1 never
        // runs.
        MeddlingDatabase meddling(*db_, c.meddle.empty() ? "no such statement" : "UPDATE activation_keys",
                                  {c.meddle.empty() ? "SELECT 1" : c.meddle, {}});
        KeyRegistration done = registerWithKey(meddling, tokenHash("secret"), "", machine, token,
                                               tokenHash(newToken()), newSerialNumber);
        EXPECT_EQ(done.refusal.code, c.code) << c.name;
        EXPECT_EQ(done.attached, c.attached) << c.name;
        // The successful first registration counts one use, and the refused ones leave it at 1.
        EXPECT_EQ(keyUses(), c.uses) << c.name;
        // A refusal leaves no machine behind and takes nothing from 1001; a registration takes
        // exactly one.
        EXPECT_EQ(machineByTokenHash(*db_, token).has_value(), c.code.empty()) << c.name;
        EXPECT_EQ(consumed("4001", "1001"), consumedBefore + (c.code.empty() ? 1 : 0)) << c.name;
        EXPECT_EQ(activationsOf(*db_, machine.uuid).size(), c.attached.size()) << c.name;
        expectAgreement();
    }
}

}  // namespace
}  // namespace server
