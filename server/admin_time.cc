// Parsing and writing the administration commands' times, all in UTC.
#include "admin_time.h"

#include <cstdlib>
#include <ctime>

namespace server {

int64_t currentTime() {
    // The override counts only when the whole value is decimal digits and positive, so "12x" or
    // "0" fall back to the system clock.
    if (const char* moved = std::getenv("KELMO_LICENSE_SERVER_NOW"); moved != nullptr && *moved != '\0') {
        char* end = nullptr;
        long long value = std::strtoll(moved, &end, 10);
        if (*end == '\0' && value > 0) return value;
    }
    return static_cast<int64_t>(std::time(nullptr));
}

std::string isoTime(int64_t seconds) {
    // 0 means never, so it prints "-" rather than 1970-01-01T00:00:00Z.
    if (seconds == 0) return "-";
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::optional<int64_t> parseDuration(const std::string& text) {
    // At least one digit and a unit letter; at most 11 digits keeps stoll in range.
    if (text.size() < 2 || text.size() > 12) return std::nullopt;
    std::string digits = text.substr(0, text.size() - 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    int64_t unit = 0;
    switch (text.back()) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        case 'w': unit = 7 * 86400; break;
        default: return std::nullopt;
    }
    int64_t count = std::stoll(digits);
    // The century is divided by the unit so that count times unit cannot overflow; for "w" the
    // limit is 5228 weeks.
    if (count > 100LL * 366 * 86400 / unit) return std::nullopt;  // past a century is a slip
    // For example "30d" gives 30 × 86400 = 2592000 seconds.
    return count * unit;
}

std::optional<int64_t> parseDate(const std::string& text) {
    std::tm parts{};
    const char* end = nullptr;
    // The length picks the format: 10 characters is a date at midnight UTC, 20 ending in Z a full
    // time; any other text leaves end null.
    if (text.size() == 10) {
        end = strptime(text.c_str(), "%Y-%m-%d", &parts);
    } else if (text.size() == 20 && text.back() == 'Z') {
        end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    }
    if (end == nullptr || *end != '\0') return std::nullopt;
    // strptime takes 2026-02-31; a date written back differently did not exist.
    std::tm normal = parts;
    int64_t seconds = static_cast<int64_t>(timegm(&normal));
    // timegm rolls 31 February into March, so the day differs; a moment at or before
    // 1970-01-01T00:00:00Z is refused as well.
    if (normal.tm_mday != parts.tm_mday || normal.tm_mon != parts.tm_mon || seconds <= 0) return std::nullopt;
    return seconds;
}

std::optional<int64_t> parseMoment(const std::string& text, int64_t now) {
    // A duration is tried first and counts back from now: "2d" at now 1000000 gives 827200.
    if (auto duration = parseDuration(text)) return now - *duration;
    return parseDate(text);
}

}  // namespace server
