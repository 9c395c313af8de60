// Small text helpers shared by the formats. Each format has its own set of
// blanks (an INI value stops at spaces and tabs, a deb822 field also drops a
// carriage return, a command-line spec any white space), so the set is a
// parameter rather than a guess.
#pragma once

#include <cstdint>
#include <string>

namespace common {

// text without leading and trailing characters of blanks.
std::string trim(const std::string& text, const char* blanks);

// ASCII upper-case letters lowered; every other byte kept, whatever the locale.
std::string lowerAscii(std::string text);

// The UTC day of a Unix time, "YYYY-MM-DD" (the number itself when out of range).
std::string formatDate(int64_t seconds);

}  // namespace common
