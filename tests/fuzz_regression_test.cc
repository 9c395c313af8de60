// Regression tests of what the fuzz targets found (inputs kept under
// fuzz/regressions/, replayed by scripts/fuzz): each case in its smallest form.
#include <gtest/gtest.h>

#include <string>

#include "formats/repositories.h"

using namespace localservice;

namespace {

// sources: a line of blanks ends a stanza for the reader, but switching
// "Enabled" took it for a continuation of the old value and removed it, which
// joined the next stanza to the first: the file no longer read.
TEST(FuzzRegression, SwitchingEnabledKeepsALineOfBlanksBetweenStanzas) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"spaces", "Types: deb\nURIs: http://a\nSuites: s\nEnabled: yes\n  \nu\n"},
        {"tab and CR",
         "Types: deb\r\nURIs: http://a\r\nSuites: s\r\nEnabled: yes\r\n\t\r\nTypes: deb-src\r\n"},
        {"found by the fuzzer",
         "T\xf9"
         "d:\nURIs:\xab.k\r)\nSuites:lm24\r\nEnabled: yes\r\n \nu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(parseSourcesFile(c.text).ok());
        for (const bool enabled : {false, true}) {
            const std::string changed = setSourcesEnabled(c.text, enabled);
            const auto again = parseSourcesFile(changed);
            ASSERT_TRUE(again.ok()) << again.error() << "\n" << changed;
            EXPECT_EQ(again.value().enabled, enabled);
            // Everything after the first stanza stays as it was.
            const std::string tail = c.text.substr(c.text.find("yes") + 3);
            EXPECT_EQ(changed.substr(changed.size() - tail.size()), tail);
        }
    }
}

// A continuation of the old value still goes with it.
TEST(FuzzRegression, SwitchingEnabledStillDropsTheOldValuesContinuation) {
    const std::string text =
        "Types: deb\nURIs: http://a\nSuites: s\nEnabled: yes\n  maybe\n\nTypes: deb-src\n";
    EXPECT_EQ(setSourcesEnabled(text, false),
              "Types: deb\nURIs: http://a\nSuites: s\nEnabled: no\n\nTypes: deb-src\n");
}

}  // namespace
