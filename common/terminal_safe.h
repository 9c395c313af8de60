// Text that the tool did not write itself, made unable to steer the terminal
// or the log it ends up in: one sanitizer for text output, standard error and
// the service's log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// A log keeps one event on one line, so there a line feed is escaped too.
enum class LineFeeds { Keep, Escape };

// Line feed (unless escaped) and tab stay as they are. Other C0 controls,
// DEL and C1 controls (U+0080 to U+009F, and a stray byte 0x80 to 0x9F that
// is no part of a UTF-8 sequence) become "\xNN"; the BiDi controls (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) become "\u{NNNN}".
// Everything else, other invalid UTF-8 included, is kept byte for byte.
std::string terminalSafe(std::string_view text, LineFeeds lineFeeds = LineFeeds::Keep);
void appendTerminalSafe(std::string& out, std::string_view text, LineFeeds lineFeeds = LineFeeds::Keep);

// The length of the longest start of text that terminalSafe leaves as it is:
// text.size() when there is nothing to escape.
size_t terminalSafePrefix(std::string_view text, LineFeeds lineFeeds = LineFeeds::Keep);

}  // namespace common
