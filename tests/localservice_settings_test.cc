// Unit tests of the local service's settings file: in-place editing that
// keeps everything else, validation messages and value checks.
#include <gtest/gtest.h>

#include "formats/settings.h"

using namespace localservice;

namespace {

// changes maps each (section, key) address to its new value, and after is the exact text expected
// back, byte for byte.
struct EditCase {
    const char* name;
    std::string before;
    std::map<SettingAddress, std::string> changes;
    std::string after;
};

TEST(LocalSettingsEdit, ChangesOnlyTheLinesOfChangedSettings) {
    // The cases fix the editing rules. A changed key rewrites only its last line as "key = value",
    // keeping indentation and line end. A new key follows its section's last setting, before
    // trailing comments. A missing section is appended after a blank line, with no blank line in
    // an empty file.
    const EditCase cases[] = {
        {"rewrites the line in place, comments stay",
         "# top\n[server]\n# the url\nurl = file:///a\n\n; other\n[import]\nmax_entries = 5\n",
         {{{"server", "url"}, "file:///b"}},
         "# top\n[server]\n# the url\nurl = file:///b\n\n; other\n[import]\nmax_entries = 5\n"},
        {"keeps indentation of the rewritten line",
         "[server]\n   url=x://y\n",
         {{{"server", "url"}, "z://w"}},
         "[server]\n   url = z://w\n"},
        {"new key goes after the section's last setting",
         "[server]\nurl = a://b\n# trailing comment\n\n[logging]\nfile = true\n",
         {{{"server", "organization"}, "Demo"}},
         "[server]\nurl = a://b\norganization = Demo\n# trailing comment\n\n[logging]\nfile = true\n"},
        {"new key of a section without settings goes after its header",
         "[server]\n# nothing yet\n",
         {{{"server", "url"}, "a://b"}},
         "[server]\nurl = a://b\n# nothing yet\n"},
        {"new section is appended after a blank line",
         "# only a comment\n",
         {{{"import", "max_entries"}, "9"}},
         "# only a comment\n\n[import]\nmax_entries = 9\n"},
        {"empty file", "", {{{"logging", "file"}, "false"}}, "[logging]\nfile = false\n"},
        {"a file without a final line end stays so",
         "[logging]\nfile = true",
         {{{"logging", "file"}, "no"}},
         "[logging]\nfile = no"},
        {"CRLF lines keep their line ends",
         "[logging]\r\nfile = true\r\n",
         {{{"logging", "file"}, "no"}},
         "[logging]\r\nfile = no\r\n"},
        {"a key given twice: the last one, which is in force, changes",
         "[a]\nk = 1\nk = 2\n",
         {{{"a", "k"}, "3"}},
         "[a]\nk = 1\nk = 3\n"},
        {"a repeated section: the setting is found in either",
         "[a]\nx = 1\n[b]\ny = 2\n[a]\nk = 1\n",
         {{{"a", "k"}, "5"}, {{"b", "y"}, "6"}},
         "[a]\nx = 1\n[b]\ny = 6\n[a]\nk = 5\n"},
        {"a key of the same name in another section is left alone",
         "[a]\nk = 1\n[b]\nk = 2\n",
         {{{"b", "k"}, "9"}},
         "[a]\nk = 1\n[b]\nk = 9\n"},
    };
    for (const EditCase& c : cases) {
        // Because whole texts are compared, any extra, lost or reordered character, including a
        // final newline or a CR, fails the case.
        EXPECT_EQ(applyIniChanges(c.before, c.changes), c.after) << c.name;
    }
}

// Every known setting is set on the default text, and the result must still validate cleanly. The
// edit must also give each value back through effectiveSettings and keep the line count and the
// default comments.
TEST(LocalSettingsEdit, DefaultFileSurvivesEveryKnownSettingBeingSet) {
    std::string text = defaultSettingsText();
    std::map<SettingAddress, std::string> changes = {{{"server", "url"}, "file:///srv/c.json"},
                                                     {{"server", "organization"}, "Demo"},
                                                     {{"logging", "file"}, "false"},
                                                     {{"import", "max_entries"}, "7"},
                                                     {{"import", "max_bytes"}, "4096"}};
    std::string edited = applyIniChanges(text, changes);
    IniDocument document = parseIni(edited);
    EXPECT_TRUE(validateSettings(document).empty());
    // effectiveSettings yields a map of every setting's value in force, defaults included, so
    // operator[] finds each changed address.
    auto values = effectiveSettings(document);
    for (const auto& [address, value] : changes) EXPECT_EQ(values[address], value) << address.second;
    // Same number of lines: only values changed, every comment is still there.
    EXPECT_EQ(std::count(edited.begin(), edited.end(), '\n'), std::count(text.begin(), text.end(), '\n'));
    // A comment of the default text is looked up verbatim to show the edit rewrote values without
    // dropping comment lines.
    EXPECT_NE(edited.find("# Keep the service's failures in service.log"), std::string::npos);
}

// The problems must come back in line order with 1-based line numbers, one per faulty line. Both a
// duplicate key and a bad value are reported, while the value in force stays the last one.
TEST(LocalSettingsValidate, ReportsEveryProblemWithItsLine) {
    std::string text =
        "stray = 1\n"         // 1: outside a section
        "[server]\n"          // 2
        "url = not a url\n"   // 3: wrong type
        "colour = blue\n"     // 4: unknown
        "just words\n"        // 5: syntax
        "[import\n"           // 6: syntax
        "[import]\n"          // 7
        "max_entries = 0\n"   // 8: out of range
        "max_entries = 10\n"  // 9: twice
        "max_bytes = lots\n"  // 10: not a number
        "[logging]\n"         // 11
        "file = maybe\n";     // 12: not a boolean
    // Syntax errors found by parseIni and value problems found by validateSettings come back
    // together in one list.
    std::vector<IniProblem> problems = validateSettings(parseIni(text));
    std::vector<std::pair<std::size_t, std::string>> expected = {
        {1, "the setting \"stray\" is outside of a section"},
        {3, "server.url takes a URL such as file:///path/catalogue.json, not \"not a url\""},
        {4, "unknown setting server.colour"},
        {5, "expected \"[section]\", \"key = value\" or a comment"},
        {6, "a section header must end with \"]\""},
        {8, "import.max_entries takes a whole number from 1 to 100000, not 0"},
        {9, "import.max_entries is set again (first on line 8); the last value is used"},
        {10, "import.max_bytes takes a whole number, not \"lots\""},
        {12, "logging.file takes a boolean (true or false), not \"maybe\""},
    };
    // The count is asserted first so the loop below never indexes past the end of problems.
    ASSERT_EQ(problems.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(problems[i].line, expected[i].first) << i;
        EXPECT_EQ(problems[i].message, expected[i].second) << i;
    }
}

TEST(LocalSettingsValidate, ReadsWhatItCanAroundErrors) {
    // The single garbage line becomes one syntax error. Reading goes on past it, so the settings
    // before and after it are both kept.
    IniDocument document = parseIni("; note\n[server]\n# note\nurl = a://b\ngarbage\norganization = Demo\n");
    ASSERT_EQ(document.syntaxErrors.size(), 1u);
    auto values = effectiveSettings(document);
    EXPECT_EQ(values[SettingAddress("server", "url")], "a://b");
    EXPECT_EQ(values[SettingAddress("server", "organization")], "Demo");
    // import.max_entries appears nowhere in the text, so its default of 1000 is in force.
    EXPECT_EQ(values[SettingAddress("import", "max_entries")], "1000");  // default
}

// The cases fix each type's bounds. An empty url or proxy is accepted, but a set one needs a
// scheme before "://". The organization must be one line without leading space. Booleans take
// words such as yes or OFF but not 2. Numbers are bare digits within range, with no sign, suffix
// or overflow.
TEST(LocalSettingsValues, AcceptsAndRefusesByType) {
    struct Case {
        const char* section;
        const char* key;
        const char* value;
        bool accepted;
    } cases[] = {
        {"server", "url", "", true},
        {"server", "url", "file:///tmp/c.json", true},
        {"server", "url", "https://license.example", true},
        {"server", "url", "/tmp/c.json", false},
        {"server", "url", "://x", false},
        {"server", "organization", "Any Text", true},
        {"server", "organization", "two\nlines", false},
        {"server", "organization", " padded", false},
        {"logging", "file", "yes", true},
        {"logging", "file", "OFF", true},
        {"logging", "file", "2", false},
        {"import", "max_entries", "100000", true},
        {"import", "max_entries", "100001", false},
        {"import", "max_entries", "-5", false},
        {"import", "max_entries", "+5", false},
        {"import", "max_entries", "5x", false},
        {"import", "max_bytes", "99999999999999999999", false},
        {"import", "max_bytes", "67108864", true},
        {"import", "max_bytes", "67108865", false},
        {"import", "max_bytes", "1073741824", false},
        {"server", "timeout", "1", true},
        {"server", "timeout", "600", true},
        {"server", "timeout", "0", false},
        {"server", "timeout", "601", false},
        {"server", "proxy", "", true},
        {"server", "proxy", "http://proxy:3128", true},
        {"server", "proxy", "proxy:3128", false},
        {"server", "ca_file", "/etc/ssl/kelmo-ca.pem", true},
        {"server", "ca_file", "", true},
    };
    for (const Case& c : cases) {
        // findSetting returns a null pointer for an unknown address, so the assert keeps the
        // dereference below from crashing the test run.
        const SettingSpec* spec = findSetting(c.section, c.key);
        ASSERT_NE(spec, nullptr) << c.key;
        // checkSettingValue returns an empty string to accept a value and a message to refuse it.
        EXPECT_EQ(checkSettingValue(*spec, c.value).empty(), c.accepted)
            << c.section << "." << c.key << "=" << c.value;
    }
    // An unknown key in a known section still finds no spec.
    EXPECT_EQ(findSetting("server", "nothing"), nullptr);
}

}  // namespace
