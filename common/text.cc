// Trimming, lower-casing and dates.
#include "text.h"

#include <ctime>

namespace common {

// Empty or all-blank text gives "". Otherwise the result runs from the first to the last
// non-blank: "  ab " with " " gives "ab".
std::string trim(const std::string& text, const char* blanks) {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string lowerAscii(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

std::string formatDate(int64_t seconds) {
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    // gmtime_r fails when the year does not fit in std::tm.
    if (gmtime_r(&time, &utc) == nullptr) return std::to_string(seconds);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
    return text;
}

}  // namespace common
