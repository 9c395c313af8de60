// The terminal sanitizer: what it escapes, what it keeps byte for byte.
#include "common/terminal_safe.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One sanitizer case: the input and the exact bytes expected back.
struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(TerminalSafe, EscapesWhatSteersATerminalAndKeepsTheRest) {
    const Case cases[] = {
        {"empty", "", ""},
        {"plain text and braces", "Pool {} %s ~", "Pool {} %s ~"},
        {"line feed and tab kept", "a\tb\nc", "a\tb\nc"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"carriage return overwrites a line", "ok\rforged", "ok\\x0dforged"},
        {"backspace, bell, form feed, vertical tab", "\b\a\f\v", "\\x08\\x07\\x0c\\x0b"},
        {"clear screen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
        {"OSC 52 writes the clipboard", "\x1b]52;c;cm0gLXJm\x07", "\\x1b]52;c;cm0gLXJm\\x07"},
        {"OSC 0 retitles the window", "\x1b]0;title\x1b\\", "\\x1b]0;title\\x1b\\"},
        {"unit separator, last C0", "\x1f", "\\x1f"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1 CSI as UTF-8",
         "\xc2\x9b"
         "2J",
         "\\x9b2J"},
        {"C1 first and last", "\xc2\x80\xc2\x9f", "\\x80\\x9f"},
        {"next line U+0085", "a\xc2\x85z", "a\\x85z"},
        {"no-break space is no control", "\xc2\xa0", "\xc2\xa0"},
        {"right-to-left override U+202E", "file\xe2\x80\xaetxt.exe", "file\\u{202e}txt.exe"},
        {"embeddings and overrides U+202A to U+202D", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
         "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
        {"marks U+200E, U+200F and U+061C", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c",
         "\\u{200e}\\u{200f}\\u{061c}"},
        {"isolates U+2066 to U+2069", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
        {"neighbours of the BiDi controls kept", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b",
         "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b"},
        {"letters of every length kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"invalid bytes 0xA0 to 0xFF kept", "\xff\xfe\xc3(", "\xff\xfe\xc3("},
        {"stray 0x9B is CSI to an 8-bit terminal",
         "a\x9b"
         "2J",
         "a\\x9b2J"},
        {"continuation without a lead", "\x80\xbf", "\\x80\xbf"},
        {"overlong C1", "\xc1\x9b", "\xc1\\x9b"},
        {"overlong three bytes", "\xe0\x82\x9b", "\xe0\\x82\\x9b"},
        {"surrogate", "\xed\xa0\x80", "\xed\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\xf4\\x90\\x80\\x80"},
        {"cut at the end", "ok\xe2\x80", "ok\xe2\\x80"},
        {"cut by a control", "\xe2\x80\x1b[m", "\xe2\\x80\\x1b[m"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(common::terminalSafe(c.input), c.expected);
        // The safe prefix covers the whole input exactly when the sanitizer returns the input
        // unchanged.
        EXPECT_EQ(common::terminalSafePrefix(c.input) == c.input.size(), c.input == c.expected);
        // What is escaped is plain ASCII, so a second pass changes nothing.
        EXPECT_EQ(common::terminalSafe(c.expected), c.expected);
    }
}

// With LineFeeds::Escape a line feed is escaped too, so a value cannot start a new log line. A tab
// is still kept.
TEST(TerminalSafe, ALogLineEscapesLineFeedsToo) {
    const Case cases[] = {
        {"forged event", "no pool x\n2024-01-01T00:00:00Z forged",
         "no pool x\\x0a2024-01-01T00:00:00Z forged"},
        {"tab kept", "a\tb", "a\tb"},
        {"CR LF", "a\r\n", "a\\x0d\\x0a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(common::terminalSafe(c.input, common::LineFeeds::Escape), c.expected);
    }
}

// The prefix is a count of bytes. After the two bytes of é the next character is U+202E, which
// must be escaped, so the result is 2. A line feed ends the prefix only under LineFeeds::Escape.
TEST(TerminalSafe, PrefixEndsAtTheFirstCharacterToEscape) {
    EXPECT_EQ(common::terminalSafePrefix("ab\x1b"
                                 "c"),
              2u);
    EXPECT_EQ(common::terminalSafePrefix("\xc3\xa9\xe2\x80\xae"), 2u);
    EXPECT_EQ(common::terminalSafePrefix("a\nb"), 3u);
    EXPECT_EQ(common::terminalSafePrefix("a\nb", common::LineFeeds::Escape), 1u);
}

// The escaped text is added after the existing contents, which stay as they were.
TEST(TerminalSafe, AppendKeepsWhatIsAlreadyThere) {
    std::string out = "kelmo-subscription: ";
    common::appendTerminalSafe(out, "\x1b[31mred");
    EXPECT_EQ(out, "kelmo-subscription: \\x1b[31mred");
}

}  // namespace
