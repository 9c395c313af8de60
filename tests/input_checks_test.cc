// Product ID check, exclusive option groups and archive name completion.
#include "output/input_checks.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace {

// An accepted ID yields an empty string; any other yields the message with the raw value embedded.
// Only ASCII 0 to 9 pass, and an empty ID is accepted. Signs, blanks, a newline, braces and a
// non-ASCII digit are refused.
TEST(CheckProductId, DigitsOnly) {
    struct Case {
        std::string value;
        bool accepted;
    };
    const Case cases[] = {
        {"", true},     {"0", true},    {"0123456789", true}, {"12a", false},      {"-5", false},
        {" 12", false}, {"1 2", false}, {"12\n", false},      {"\xd9\xa3", false},  // an Arabic-Indic digit
                                                                                    // is not an ASCII digit
        {"{}", false},
    };
    for (const Case& c : cases) {
        const std::string expected =
            c.accepted ? "" : "Invalid ID " + c.value + ". Product ID must contain only digits";
        EXPECT_EQ(checkProductId(c.value), expected) << '"' << c.value << '"';
    }
}

std::set<CLI::Option*> excludesOf(CLI::Option* option) {
    // CLI11 keeps exclusions as a set of option pointers, so the comparisons below ignore order.
    return option->get_excludes();
}

TEST(MakeMutuallyExclusive, NoneOrOneOptionChangesNothing) {
    CLI::App app;
    CLI::Option* a = app.add_flag("-a");
    makeMutuallyExclusive({});
    // An empty list or a single option adds no exclusions.
    makeMutuallyExclusive({a});
    EXPECT_TRUE(excludesOf(a).empty());
}

TEST(MakeMutuallyExclusive, ThreeOptionsExcludeEachOther) {
    CLI::App app;
    CLI::Option* a = app.add_flag("-a");
    CLI::Option* b = app.add_flag("-b");
    CLI::Option* c = app.add_flag("-c");
    CLI::Option* d = app.add_flag("-d");
    // Every pair in the group excludes the other in both directions, and d, outside the group, is
    // untouched.
    makeMutuallyExclusive({a, b, c});
    EXPECT_EQ(excludesOf(a), (std::set<CLI::Option*>{b, c}));
    EXPECT_EQ(excludesOf(b), (std::set<CLI::Option*>{a, c}));
    EXPECT_EQ(excludesOf(c), (std::set<CLI::Option*>{a, b}));
    EXPECT_TRUE(excludesOf(d).empty());

    struct Case {
        std::vector<const char*> args;
        bool accepted;
    };
    // An option outside the group combines freely, while any two from the group make the parse
    // throw ExcludesError in either order.
    const Case cases[] = {
        {{"-a"}, true},        {{"-c", "-d"}, true},  {{"-a", "-b"}, false},
        {{"-c", "-a"}, false}, {{"-b", "-c"}, false},
    };
    for (const Case& row : cases) {
        // parse(argc, argv) skips argv[0], so a program name comes first.
        std::vector<const char*> argv{"tool"};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        if (row.accepted) {
            EXPECT_NO_THROW(app.parse(static_cast<int>(argv.size()), argv.data())) << row.args.size();
        } else {
            EXPECT_THROW(app.parse(static_cast<int>(argv.size()), argv.data()), CLI::ExcludesError)
                << row.args.size();
        }
    }
}

// The suffix is added unless the path already ends in lowercase ".tar.gz". The match is
// case-sensitive and looks only at the end, so "tar.gz" without a dot and "dir.tar.gz/file" both
// get it. Any newline in the path also gets it appended.
TEST(EnsureTarGzExtension, Cases) {
    struct Case {
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {"backup.tar.gz", "backup.tar.gz"},
        {".tar.gz", ".tar.gz"},
        {"backup", "backup.tar.gz"},
        {"backup.tar", "backup.tar.tar.gz"},
        {"backup.TAR.GZ", "backup.TAR.GZ.tar.gz"},
        {"", ".tar.gz"},
        {"tar.gz", "tar.gz.tar.gz"},
        {"dir.tar.gz/file", "dir.tar.gz/file.tar.gz"},
        {"a\nb.tar.gz", "a\nb.tar.gz.tar.gz"},
        {"b.tar.gz\n", "b.tar.gz\n.tar.gz"},
        {"\n.tar.gz", "\n.tar.gz.tar.gz"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ensureTarGzExtension(c.path), c.expected) << testing::PrintToString(c.path);
}

// Short paths against the regular expression the rule is defined by.
TEST(EnsureTarGzExtension, AgreesWithTheRegularExpression) {
    // In ECMAScript "." does not match \n or \r, so any path containing either one never matches,
    // and the suffix is added. For example, "a\nb.tar.gz" becomes "a\nb.tar.gz.tar.gz".
    const std::regex rule(R"(.*\.tar\.gz$)", std::regex::ECMAScript);
    const std::string pieces[] = {"", "a", ".", "tar", "gz", ".tar", ".gz", "\n", "\r", "/", "G"};
    // Eleven pieces taken three at a time give 1331 paths. ASSERT stops at the first disagreement.
    for (const auto& p1 : pieces) {
        for (const auto& p2 : pieces) {
            for (const auto& p3 : pieces) {
                const std::string path = p1 + p2 + p3;
                const std::string expected = std::regex_match(path, rule) ? path : path + ".tar.gz";
                ASSERT_EQ(ensureTarGzExtension(path), expected) << testing::PrintToString(path);
            }
        }
    }
}

TEST(EnsureTarGzExtension, MegabytePaths) {
    // The path is 1 << 20 = 1,048,576 characters long. The third check shows that a leading
    // newline still forces the suffix at that length.
    const std::string long_(1 << 20, 'x');
    EXPECT_EQ(ensureTarGzExtension(long_ + ".tar.gz"), long_ + ".tar.gz");
    EXPECT_EQ(ensureTarGzExtension(long_), long_ + ".tar.gz");
    EXPECT_EQ(ensureTarGzExtension("\n" + long_ + ".tar.gz"), "\n" + long_ + ".tar.gz.tar.gz");
}

}  // namespace
