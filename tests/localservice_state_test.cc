// Unit tests of the local service's bookkeeping (attach, give back, product
// states) and of its writes: a run killed at any point of a change leaves the
// old or the new files, never a mix.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "operations/activations.h"
#include "operations/products.h"
#include "storage/state_root.h"

using namespace localservice;
namespace fs = std::filesystem;
namespace ProductState = KelmoSubscription::ProductState;

namespace {

// A fixed clock keeps the expiry checks the same on every run.
constexpr int64_t kNow = 1700000000;

// Each Fixture gets a fresh demo catalogue and the machine state seeded from it. The serial lambda
// captures this, so a Fixture is used where it was built; a copy would still count serials in the
// original.
struct Fixture {
    Catalogue catalogue = demoCatalogue(kNow);
    MachineState state = seedMachineState(catalogue);
    int serials = 0;
    // Each call yields the next number as text: "1", then "2", and so on. This is why the second
    // attach below names serial number 1.
    std::function<std::string()> serial = [this] { return std::to_string(++serials); };

    int64_t consumed(const std::string& pool, const std::string& product) {
        // The pointer from findPoolProduct is not checked, so the pool and product must exist in
        // the demo catalogue.
        return findPoolProduct(catalogue, pool, product)->consumed;
    }
};

TEST(LocalAttach, RefusesWithAReasonAndChangesNothing) {
    struct Case {
        const char* pool;
        std::string reason;
    } cases[] = {
        {"999", "Pool 999 is not known to the license server Kelmo demo license server"},
        {"4003", "No free activations left in pool 4003: product 1001 has 2 of 2 activations consumed"},
        {"4004", "The license of product 3001 in pool 4004 expired on 2023-10-10"},
    };
    for (const Case& c : cases) {
        Fixture f;
        // The catalogue and the state are serialized before and after the attempt, so any change
        // to either, even one left by a refusal, shows up.
        std::string before = serializeCatalogue(f.catalogue) + serializeMachineState(f.state);
        AttachResult result = attachPool(f.state, f.catalogue, c.pool, kNow, f.serial);
        EXPECT_FALSE(result.attached) << c.pool;
        EXPECT_EQ(result.message, c.reason);
        EXPECT_EQ(serializeCatalogue(f.catalogue) + serializeMachineState(f.state), before) << c.pool;
    }
}

TEST(LocalAttach, TakesOneActivationPerProductAndGivesThemBack) {
    Fixture f;
    // Attaching pool 4002 takes one activation of each of its products, 2001 and 2002, raising
    // each consumed count by one.
    AttachResult result = attachPool(f.state, f.catalogue, "4002", kNow, f.serial);
    ASSERT_TRUE(result.attached) << result.message;
    EXPECT_EQ(result.productIds, (std::set<std::string>{"2001", "2002"}));
    ASSERT_EQ(f.state.activations.size(), 2u);
    EXPECT_NE(f.state.activations[0].serial, f.state.activations[1].serial);
    EXPECT_EQ(f.consumed("4002", "2001"), 2);
    EXPECT_EQ(f.consumed("4002", "2002"), 2);

    AttachResult again = attachPool(f.state, f.catalogue, "4002", kNow, f.serial);
    EXPECT_FALSE(again.attached);
    EXPECT_EQ(again.message, "Pool 4002 is already attached to this machine (serial number 1)");

    // Imported activations were not consumed here and are not given back.
    f.state.activations[1].source = "import";
    // The predicate picks which activations go; here it picks all of them. The catalogue is passed
    // so that their activations can be given back to it.
    auto removed = removeActivations(f.state, &f.catalogue, [](const Activation&) { return true; });
    EXPECT_EQ(removed.size(), 2u);
    EXPECT_TRUE(f.state.activations.empty());
    EXPECT_EQ(f.consumed("4002", "2001"), 1);
    EXPECT_EQ(f.consumed("4002", "2002"), 2);
}

TEST(LocalAttach, TheLastFreeActivationCanBeTakenOnce) {
    Fixture f;
    // With 9 of 10 consumed, exactly one activation is left. The first machine takes it, bringing
    // the count to 10.
    findPoolProduct(f.catalogue, "4001", "1001")->consumed = 9;  // of 10
    EXPECT_TRUE(attachPool(f.state, f.catalogue, "4001", kNow, f.serial).attached);
    EXPECT_EQ(f.consumed("4001", "1001"), 10);
    // This second machine state is seeded from the same catalogue and attaches against it, so it
    // sees the count of 10 and is refused.
    MachineState other = seedMachineState(f.catalogue);
    AttachResult refused = attachPool(other, f.catalogue, "4001", kNow, f.serial);
    EXPECT_FALSE(refused.attached);
    EXPECT_EQ(refused.message,
              "No free activations left in pool 4001: product 1001 has 10 of 10 activations consumed");
}

Registration machine(const std::string& uuid) {
    Registration registration;
    registration.uuid = uuid;
    registration.organization = "Demo";
    return registration;
}

TEST(LocalAttach, TheCatalogueRecordsWhoHoldsWhatItIssued) {
    Fixture f;
    // The registration's uuid and organization become the machine and organization recorded in
    // each holding.
    f.state.registration = machine("me");
    ASSERT_TRUE(attachPool(f.state, f.catalogue, "4002", kNow, f.serial).attached);
    // There is one holding per activation taken, so pool 4002's two products give two holdings.
    ASSERT_EQ(f.catalogue.holdings.size(), 2u);
    for (const Activation& activation : f.state.activations) {
        const Holding* holding = findHolding(f.catalogue, activation.serial);
        ASSERT_NE(holding, nullptr) << activation.serial;
        EXPECT_EQ(std::vector<std::string>(
                      {holding->poolId, holding->productId, holding->machine, holding->organization}),
                  std::vector<std::string>({"4002", activation.productId, "me", "Demo"}));
    }
    removeActivations(f.state, &f.catalogue, [](const Activation&) { return true; });
    // Removing the activations also drops their holdings, and pool 4002's count for product 2001
    // goes from 2 back to 1.
    EXPECT_TRUE(f.catalogue.holdings.empty());
    EXPECT_EQ(f.consumed("4002", "2001"), 1);
}

// Giving an activation back follows the holder the catalogue records: only
// what it counts for this machine lowers its pool's count.
TEST(LocalAttach, GivingBackFollowsTheRecordedHolder) {
    // Holding fields are written in the order serial, pool, product, machine, organization. For
    // example, in "moved to another machine" serial 7 is recorded for other, so its count stays at
    // 1 and its holding stays. In "an older one beside" only serial 8 is recorded, so serial 7
    // lowers the count from 2 to 1.
    struct Case {
        const char* name;
        int64_t consumed;                    // of 4001/1001 before
        std::vector<Holding> holdings;       // recorded before
        int64_t after;                       // consumed after the removal
        std::vector<std::string> remaining;  // holders' serials after
    } cases[] = {
        {"recorded for this machine", 1, {{"7", "4001", "1001", "me", "Demo"}}, 0, {}},
        {"moved to another machine", 1, {{"7", "4001", "1001", "other", "Demo"}}, 1, {"7"}},
        {"given back already", 0, {}, 0, {}},
        {"issued before holders were recorded", 1, {}, 0, {}},
        {"an older one beside a recorded one", 2, {{"8", "4001", "1001", "other", "Demo"}}, 1, {"8"}},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.state.registration = machine("me");
        findPoolProduct(f.catalogue, "4001", "1001")->consumed = c.consumed;
        f.catalogue.holdings = c.holdings;
        // The activation is built by hand with serial 7, the serial the recorded holdings refer
        // to.
        Activation held;
        held.serial = "7";
        held.poolId = "4001";
        held.productId = "1001";
        f.state.activations = {held};
        auto removed = removeActivations(f.state, &f.catalogue, [](const Activation&) { return true; });
        EXPECT_EQ(removed.size(), 1u) << c.name;
        EXPECT_EQ(f.consumed("4001", "1001"), c.after) << c.name;
        std::vector<std::string> remaining;
        for (const Holding& holding : f.catalogue.holdings) remaining.push_back(holding.serial);
        EXPECT_EQ(remaining, c.remaining) << c.name;
    }
}

TEST(LocalProducts, StatesFollowInstallationActivationAndTime) {
    Fixture f;
    ASSERT_TRUE(attachPool(f.state, f.catalogue, "4001", kNow, f.serial).attached);
    // os is a reference into activations. It stays valid only because nothing is attached after
    // this line.
    const Activation& os = f.state.activations.front();
    struct Case {
        const char* product;
        int64_t now;
        int32_t code;
    } cases[] = {
        {"1001", kNow, ProductState::Activated},
        {"1001", os.end, ProductState::Activated},  // the last second still counts
        {"1001", os.end + 1, ProductState::Expired},
        {"2001", kNow, ProductState::NotActivated},  // installed, not activated
        {"2002", kNow, ProductState::NotInstalled},  // known to the server
        {"3001", kNow, ProductState::NotInstalled},
        {"5555", kNow, ProductState::NotFound},
    };
    for (const Case& c : cases) {
        auto record = productView(f.state, f.catalogue, c.product, c.now);
        EXPECT_EQ(record.code, c.code) << c.product << " at " << c.now;
        EXPECT_EQ(record.id, c.product);
    }
    // Besides its code, the record carries the activation's serial, its end date as
    // licenseEndDate, and text parameters of the pool product.
    auto activated = productView(f.state, f.catalogue, "1001", kNow);
    EXPECT_EQ(activated.serial, os.serial);
    EXPECT_EQ(activated.licenseEndDate, os.end);
    EXPECT_EQ(activated.parameters.at("quantity"), "10");
    EXPECT_EQ(activated.parameters.at("consumed"), "4");
    EXPECT_EQ(activated.parameters.at("grade"), "medium");
    EXPECT_EQ(activated.parameters.at("support_id"), "KS-1001-STD");
    EXPECT_EQ(activated.parameters.at("version"), "3.2");
}

TEST(LocalProducts, PoolViews) {
    Fixture f;
    // With false, only the installed products are listed, all grouped under the single key "0".
    auto installed = poolsView(f.state, f.catalogue, false, kNow);
    ASSERT_EQ(installed.size(), 1u);
    ASSERT_EQ(installed.count("0"), 1u);
    EXPECT_EQ(installed["0"].size(), f.state.installed.size());

    ASSERT_TRUE(attachPool(f.state, f.catalogue, "4001", kNow, f.serial).attached);
    // With true, every pool of the catalogue is listed under its own id, each entry carrying the
    // product's state in that pool.
    auto pools = poolsView(f.state, f.catalogue, true, kNow);
    EXPECT_EQ(pools.size(), f.catalogue.pools.size());
    EXPECT_EQ(pools["4001"].front().code, ProductState::Activated);
    EXPECT_EQ(pools["4003"].front().code, ProductState::NotActivated);  // same product, other pool
    EXPECT_EQ(pools["4004"].front().code, ProductState::Expired);
}

// A folder of files with known contents.
struct Files {
    Files() {
        std::string pattern = (fs::temp_directory_path() / "kelmo-state-test-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
    }
    ~Files() { fs::remove_all(dir); }
    // The ofstream truncates, so each write replaces the whole file.
    void write(const std::string& name, const std::string& content) { std::ofstream(dir / name) << content; }
    std::string read(const std::string& name) const {
        if (!fs::exists(dir / name)) return "<none>";
        std::ifstream in(dir / name);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    fs::path dir;
};

// Files are read into a string sized by fstat; the cap holds whatever the
// size said, and a file longer than its size (as /proc's are, at 0) is
// still read to its end.
TEST(LocalFiles, AFileIsReadWholeWithinItsCap) {
    Files files;
    const std::size_t cap = 100000;
    struct Case {
        const char* name;
        std::size_t size;
        bool fits;
    };
    // A size of 70000 exceeds 65536, so a file that size cannot be read in a single 64 KiB piece.
    // A size of cap + 1 is the smallest refused.
    for (const Case& c : {Case{"empty", 0, true},
                          {"one byte", 1, true},
                          {"longer than a 64 KiB buffer", 70000, true},
                          {"at the cap", cap, true},
                          {"one byte past the cap", cap + 1, false}}) {
        std::string content(c.size, ' ');
        // The content cycles through a to z, so a lost, doubled or shifted piece changes the
        // compared text.
        for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>('a' + i % 26);
        files.write("file", content);
        auto read = readFileIfPresent(files.dir / "file", cap);
        if (c.fits) {
            ASSERT_TRUE(read.ok()) << c.name << ": " << read.error();
            ASSERT_TRUE(read.value()) << c.name;
            EXPECT_EQ(*read.value(), content) << c.name;
        } else {
            ASSERT_FALSE(read.ok()) << c.name;
            EXPECT_NE(read.error().find("larger than 100000 bytes"), std::string::npos) << read.error();
        }
    }
    // A missing file is not an error: the result is ok, holding an empty optional.
    auto missing = readFileIfPresent(files.dir / "none", cap);
    ASSERT_TRUE(missing.ok()) << missing.error();
    EXPECT_FALSE(missing.value());

    // This file of the test's own process reports a size of 0, yet its text begins "Name:" and
    // ends in a newline. Reading it whole shows the read runs to end of file, and the 16-byte cap
    // is enforced on the bytes actually read.
    const fs::path status = fs::path("/proc") / std::to_string(::getpid()) / "status";
    auto grown = readFileIfPresent(status, cap);
    ASSERT_TRUE(grown.ok()) << grown.error();
    ASSERT_TRUE(grown.value());
    EXPECT_EQ(grown.value()->rfind("Name:", 0), 0u) << *grown.value();
    EXPECT_EQ(grown.value()->back(), '\n');
    auto capped = readFileIfPresent(status, 16);
    ASSERT_FALSE(capped.ok());
    EXPECT_NE(capped.error().find("larger than 16 bytes"), std::string::npos) << capped.error();
}

// The check of these tests: every file of the scratch folder may be replayed.
std::string anyFile(const std::vector<FileChange>&) {
    return {};
}

// Together these name the crash point and how many more times it may be reached before the process
// dies.
const char* crashAt = nullptr;
int crashCount = 0;

void crashHook(const char* point) {
    // The point is compared by content, since its text is passed in. SIGKILL cannot be caught, so
    // no destructor or buffered write runs, as when a run is killed.
    if (std::string(point) == crashAt && --crashCount == 0) ::kill(::getpid(), SIGKILL);
}

TEST(LocalWrites, AKilledChangeLeavesTheOldOrTheNewFiles) {
    struct Case {
        const char* point;
        int occurrence;
        bool newAfterRecovery;
    } cases[] = {
        {"temporary-written", 1, false},  // the journal itself is not in place yet
        {"journal-written", 1, true},    {"temporary-written", 2, true},  // inside the first file's write
        {"file-replaced", 1, true},      {"temporary-written", 3, true}, {"file-replaced", 2, true},
    };
    for (const Case& c : cases) {
        Files files;
        files.write("a", "old a");
        files.write("b", "old b");
        files.write("c", "old c");
        std::vector<FileChange> changes = {
            {files.dir / "a", "new a"}, {files.dir / "b", "new b"}, {files.dir / "c", std::nullopt}};
        // The commit runs in a forked child so that the SIGKILL ends only the child. The parent
        // then recovers and checks the folder.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            crashAt = c.point;
            crashCount = c.occurrence;
            setCrashPointHook(crashHook);
            commitChanges(files.dir / "journal", changes);
            // _Exit ends the child without running gtest's or the test's exit code. The parent's
            // signal assertion then reports a case whose crash point was never reached.
            std::_Exit(0);  // not killed: the case is wrong
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.point << " " << c.occurrence;
        // Recovery must succeed whether or not the journal was in place when the child died.
        auto recovered = recoverJournal(files.dir / "journal", anyFile);
        ASSERT_TRUE(recovered.ok()) << recovered.error();
        std::string seen = files.read("a") + "|" + files.read("b") + "|" + files.read("c");
        EXPECT_EQ(seen, c.newAfterRecovery ? "new a|new b|<none>" : "old a|old b|old c")
            << c.point << " " << c.occurrence;
        // The journal is gone; a killed write's temporary file goes too.
        EXPECT_FALSE(fs::exists(files.dir / "journal"));
        removeStaleTemporaries(files.dir);
        std::size_t count = std::distance(fs::directory_iterator(files.dir), fs::directory_iterator());
        // After recovery and cleanup, only the data files stay. With the new files that is a and
        // b, since c was deleted, giving 2; with the old files it is a, b and c, giving 3.
        EXPECT_EQ(count, c.newAfterRecovery ? 2u : 3u) << c.point << " " << c.occurrence;
    }
}

// Each damaged journal must be refused with a message naming its path and the reason, and replay
// nothing. The journal file itself is kept, so a stays "old a".
TEST(LocalWrites, ADamagedJournalIsReportedNotReplayed) {
    struct Case {
        const char* name;
        std::string journal;
        const char* reason;
    } cases[] = {
        {"bad header", "kelmo-journal 9\nend\n", "not a journal of kelmo-subscription"},
        {"bad consumed change", "kelmo-journal 2\n2 1\n/ax\n+ 4001 1001 x\nend\n", "damaged journal entry"},
        {"truncated", "kelmo-journal 1\n9 5\n", "truncated journal"},
        {"relative path", "kelmo-journal 1\n1 3\naxyz\nend\n", "journal entry with a relative path"},
        {"bad number", "kelmo-journal 1\n1x 3\n/a\nend\n", "damaged journal entry"},
    };
    for (const Case& c : cases) {
        Files files;
        files.write("a", "old a");
        files.write("journal", c.journal);
        auto recovered = recoverJournal(files.dir / "journal", anyFile);
        ASSERT_FALSE(recovered.ok()) << c.name;
        EXPECT_EQ(recovered.error(), "The journal " + (files.dir / "journal").string() +
                                         " cannot be replayed: " + c.reason + "; move it away to continue")
            << c.name;
        EXPECT_EQ(files.read("a"), "old a") << c.name;
        EXPECT_TRUE(fs::exists(files.dir / "journal")) << c.name;
    }
}

// A shared catalogue's change is replayed as a change of its consumed
// counts: another root's change made after the crash stays, and a change
// already in place is not made twice.
TEST(LocalWrites, AReplayedCatalogueChangeKeepsOtherRootsChanges) {
    // Each catalogue text is the demo catalogue with only pool 4001's product 1001 count set, so
    // two texts differ in that count alone.
    auto withConsumed = [](int64_t consumed) {
        Catalogue catalogue = demoCatalogue(kNow);
        findPoolProduct(catalogue, "4001", "1001")->consumed = consumed;
        return serializeCatalogue(catalogue);
    };
    // The journal's catalogue entry carries a count of 4 and a change of +1. When replayed, 3
    // becomes 4, 4 stays 4 because the change is already in place, and 5 becomes 6 because another
    // root's later change is kept.
    struct Case {
        const char* name;
        int64_t onDisk;  // when the journal is replayed
        int64_t after;
    } cases[] = {
        {"not yet written", 3, 4},
        {"already written", 4, 4},
        {"changed by another root since", 5, 6},
    };
    for (const Case& c : cases) {
        Files files;
        files.write("catalogue.json", withConsumed(c.onDisk));
        files.write("journal", serializeJournal(
                                   {{files.dir / "state.json", "new state"},
                                    {files.dir / "catalogue.json", withConsumed(4), {{"4001", "1001", 1}}}}));
        auto recovered = recoverJournal(files.dir / "journal", anyFile);
        ASSERT_TRUE(recovered.ok()) << recovered.error();
        auto catalogue = parseCatalogue(files.read("catalogue.json"));
        ASSERT_TRUE(catalogue.ok()) << c.name;
        EXPECT_EQ(findPoolProduct(catalogue.value(), "4001", "1001")->consumed, c.after) << c.name;
        // The state file, which has no consumed changes, is replayed as its whole journaled text.
        EXPECT_EQ(files.read("state.json"), "new state") << c.name;
    }
    // The round trip keeps a negative change and the order of the changes.
    auto parsed = parseJournal(
        serializeJournal({FileChange{"/r/c.json", "x", {{"4001", "1001", -2}, {"4002", "7", 3}}}}));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    ASSERT_EQ(parsed.value().front().consumed.size(), 2u);
    EXPECT_EQ(parsed.value().front().consumed[0].by, -2);
    EXPECT_EQ(parsed.value().front().consumed[1].productId, "7");
}

// The holders a change records are replayed with it: a holder moved or given
// back by the change, and the other roots' holders recorded since, all stay.
TEST(LocalWrites, AReplayedCatalogueChangeKeepsItsHolders) {
    auto withHolders = [](const std::vector<Holding>& holdings) {
        Catalogue catalogue = demoCatalogue(kNow);
        catalogue.holdings = holdings;
        return serializeCatalogue(catalogue);
    };
    // moved is serial 5 after the change moves it from exporter to importer. givenBack is serial
    // 6, which the change removes. others is serial 9, recorded by another root.
    const Holding moved{"5", "4001", "1001", "importer", "Demo Corp"};
    const Holding givenBack{"6", "4002", "2001", "me", "Demo Corp"};
    const Holding others{"9", "4001", "1001", "third", ""};
    const Holding exported{"5", "4001", "1001", "exporter", "Demo Corp"};
    struct Case {
        const char* name;
        std::vector<Holding> onDisk;
        std::vector<std::string> after;  // serial and machine of each holder
    } cases[] = {
        {"not yet written", {exported, givenBack}, {"5 importer"}},
        {"already written", {moved}, {"5 importer"}},
        {"changed by another root since", {exported, givenBack, others}, {"9 third", "5 importer"}},
    };
    for (const Case& c : cases) {
        Files files;
        files.write("catalogue.json", withHolders(c.onDisk));
        // Each holder change pairs a serial with the holding it now has, or std::nullopt when the
        // change gives it back.
        files.write("journal", serializeJournal({{files.dir / "state.json", "new state"},
                                                 {files.dir / "catalogue.json",
                                                  withHolders({moved}),
                                                  {},
                                                  {{"5", moved}, {"6", std::nullopt}}}}));
        auto recovered = recoverJournal(files.dir / "journal", anyFile);
        ASSERT_TRUE(recovered.ok()) << recovered.error();
        auto catalogue = parseCatalogue(files.read("catalogue.json"));
        ASSERT_TRUE(catalogue.ok()) << c.name;
        std::vector<std::string> after;
        for (const Holding& holding : catalogue.value().holdings)
            after.push_back(holding.serial + " " + holding.machine);
        // After replay, serial 5 is held by importer and serial 6 is gone. In the last case
        // another root's serial 9 is kept, and it ends before the moved holder.
        EXPECT_EQ(after, c.after) << c.name;
        // The moved holder keeps its organization through the replay.
        EXPECT_EQ(findHolding(catalogue.value(), "5")->organization, "Demo Corp") << c.name;
    }
    // An empty organization and an empty optional written as {} both survive the round trip.
    auto parsed =
        parseJournal(serializeJournal({FileChange{"/r/c.json", "x", {}, {{"9", others}, {"6", {}}}}}));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    ASSERT_EQ(parsed.value().front().holders.size(), 2u);
    EXPECT_EQ(parsed.value().front().holders[0].holding->organization, "");
    EXPECT_EQ(parsed.value().front().holders[0].holding->machine, "third");
    EXPECT_FALSE(parsed.value().front().holders[1].holding.has_value());
    for (const char* damaged : {"= 9 4001 1001\n", "- \n", "- 9 9\n"}) {
        // The same journal text surrounds each damaged line, so only that line can make
        // parseJournal fail.
        std::string text = "kelmo-journal 3\n9 1\n/r/c.jsonx\n" + std::string(damaged) + "end\n";
        EXPECT_FALSE(parseJournal(text).ok()) << damaged;
    }
}

}  // namespace
