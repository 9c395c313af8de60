// Splitting of SECTION.KEY[=VALUE] specifications and trimming of blanks.
#include "commands/setting_argument.h"

#include <gtest/gtest.h>

namespace {

// Only space, CR, tab, LF and vertical tab count as blanks. A form feed is kept at either end and
// stops the trim, so a form feed between two spaces loses only the spaces.
TEST(TrimBlanks, RemovesTheFiveBlanksOnly) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"only blanks", " \r\t\n\v", ""},
        {"nothing to trim", "abc", "abc"},
        {"both ends", " \t abc \n", "abc"},
        {"inner blanks kept", "  a b\tc  ", "a b\tc"},
        {"vertical tab and CR", "\v\rx\r\v", "x"},
        {"form feed is not a blank", "\fx\f", "\fx\f"},
        {"form feed inside blanks", " \f ", "\f"},
    };
    for (const Case& c : cases) EXPECT_EQ(trimBlanks(c.input), c.expected) << c.name;
}

// One parse case. withValue says whether a value is asked for, and the expected section, key and
// value are checked only when wellFormed is true.
struct SpecCase {
    const char* name;
    std::string spec;
    bool withValue;
    bool wellFormed;
    std::string section;
    std::string key;
    std::string value;
};

// The first dot ends the section and the first equals sign starts the value, and each part is
// trimmed. "ab=c.d" fails because its only dot lies in the value, leaving no section.
TEST(ParseOptionSpec, SplitsSectionKeyAndValue) {
    const SpecCase cases[] = {
        {"read", "main.server", false, true, "main", "server", ""},
        {"blanks around every part", " net . timeout = 30 ", true, true, "net", "timeout", "30"},
        {"tabs and line ends around parts", "\tnet\n.\vtimeout\r=\t30\n", true, true, "net", "timeout", "30"},
        {"further dots stay in the key", "a.b.c", false, true, "a", "b.c", ""},
        {"later equals signs belong to the value", "a.b=c=d", true, true, "a", "b", "c=d"},
        {"empty value accepted", "a.b=", true, true, "a", "b", ""},
        {"blank value becomes empty", "a.b=   ", true, true, "a", "b", ""},
        {"dot in the value only", "ab=c.d", true, false, "", "", ""},
        {"no dot", "ab", false, false, "", "", ""},
        {"empty section", ".b", false, false, "", "", ""},
        {"blank section", " .b", false, false, "", "", ""},
        {"empty key", "a.", false, false, "", "", ""},
        {"empty spec", "", false, false, "", "", ""},
        {"value where none is allowed", "a.b=c", false, false, "", "", ""},
        {"no value where one is required", "a.b", true, false, "", "", ""},
        {"form feed is part of the key", "a.\fb", false, true, "a", "\fb", ""},
    };
    for (const SpecCase& c : cases) {
        std::string section;
        std::string key;
        std::string value;
        // A null value pointer means no value is allowed, so "a.b=c" then fails. With a pointer, a
        // spec without '=' fails instead.
        const bool ok = parseOptionSpec(c.spec, section, key, c.withValue ? &value : nullptr);
        EXPECT_EQ(ok, c.wellFormed) << c.name;
        // The outputs of a failed parse are left unchecked.
        if (!c.wellFormed) continue;
        EXPECT_EQ(section, c.section) << c.name;
        EXPECT_EQ(key, c.key) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
}

}  // namespace
