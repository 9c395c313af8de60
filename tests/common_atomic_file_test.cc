// Unit tests of the shared file layer: every writer goes through write,
// fsync, rename and directory fsync in that order, and a result holds a value
// or an error, never both.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "common/atomic_file.h"
#include "common/expected.h"
#include "formats/activation_archive.h"
#include "storage/state_root.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> steps;

void recordStep(const char* step) {
    steps.emplace_back(step);
}

struct ScratchDir {
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "kelmo-atomic-test-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~ScratchDir() { fs::remove_all(path); }
    fs::path path;
};

const std::vector<std::string> kOneFile = {"temporary-written", "temporary-synced", "renamed",
                                           "directory-synced"};

std::vector<std::string> repeated(int times, const std::vector<std::string>& between) {
    std::vector<std::string> all;
    for (int i = 0; i < times; ++i) {
        all.insert(all.end(), kOneFile.begin(), kOneFile.end());
        if (i < static_cast<int>(between.size())) all.push_back(between[static_cast<std::size_t>(i)]);
    }
    return all;
}

TEST(AtomicFile, EveryWriterSyncsItsFilesBeforeItRenamesThem) {
    struct Case {
        const char* writer;
        std::function<bool(const fs::path& dir)> write;
        std::vector<std::string> order;
    };
    localservice::Activation activation;
    activation.serial = "1";
    activation.poolId = "4001";
    activation.productId = "1001";
    activation.start = 1700000000;
    activation.end = 1800000000;
    activation.grade = "medium";
    const Case cases[] = {
        {"state file",
         [](const fs::path& dir) { return localservice::writeFileAtomic(dir / "state.json", "{}\n").ok(); },
         kOneFile},
        {"export",
         [&](const fs::path& dir) {
             return localservice::writeActivationArchive(dir / "out.tar.gz", {activation}, 0).ok();
         },
         kOneFile},
        // The journal, then both files written, both synced, both renamed
        // and their folder synced once, which is the journal's: its removal
        // is made durable by the next change there.
        {"change of two files",
         [](const fs::path& dir) {
             return localservice::commitChanges(dir / "journal", {{dir / "a", "new a"}, {dir / "b", "new b"}})
                 .ok();
         },
         [] {
             auto order = repeated(1, {"journal-written"});
             for (const char* step : {"temporary-written", "temporary-written", "temporary-synced",
                                      "temporary-synced", "renamed", "file-replaced", "renamed",
                                      "file-replaced", "directory-synced"})
                 order.push_back(step);
             return order;
         }()},
        // A file in another folder: both folders synced, then the journal's
        // removal too, as a later change of that file would not sync it.
        {"change of files in two folders",
         [](const fs::path& dir) {
             fs::create_directory(dir / "other");
             return localservice::commitChanges(dir / "journal",
                                                {{dir / "a", "new a"}, {dir / "other" / "b", "new b"}})
                 .ok();
         },
         [] {
             auto order = repeated(1, {"journal-written"});
             for (const char* step :
                  {"temporary-written", "temporary-written", "temporary-synced", "temporary-synced",
                   "renamed", "file-replaced", "renamed", "file-replaced", "directory-synced",
                   "directory-synced", "directory-synced"})
                 order.push_back(step);
             return order;
         }()},
        // Seeds: both written, both synced, then renamed; their folder is
        // not synced, as a seed lost with its name is seeded again.
        {"two files together",
         [](const fs::path& dir) {
             return localservice::writeFilesTogether({{dir / "a", "new a"}, {dir / "b", "new b"}}).ok();
         },
         {"temporary-written", "temporary-written", "temporary-synced", "temporary-synced", "renamed",
          "renamed"}},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        steps.clear();
        localservice::setCrashPointHook(recordStep);
        const bool written = c.write(dir.path);
        localservice::setCrashPointHook(nullptr);
        ASSERT_TRUE(written) << c.writer;
        EXPECT_EQ(steps, c.order) << c.writer;
    }
}

TEST(Expected, HoldsAValueOrAnErrorNeverBoth) {
    using Result = common::Expected<int, std::string>;
    const Result value = 7;
    const Result error = common::Unexpected<std::string>{"broken"};
    EXPECT_TRUE(value.ok());
    EXPECT_EQ(value.value(), 7);
    EXPECT_THROW(value.error(), std::bad_variant_access);
    EXPECT_FALSE(error.ok());
    EXPECT_EQ(error.error(), "broken");
    EXPECT_THROW(error.value(), std::bad_variant_access);
    // An empty message is still a failure.
    EXPECT_FALSE((Result{common::Unexpected<std::string>{""}}.ok()));
}

}  // namespace
