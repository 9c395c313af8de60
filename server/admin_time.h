// Times of the administration commands: "now" (with its test hook), ISO 8601
// UTC dates, and the durations and dates an administrator writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace server {

// Seconds since 1970; KELMO_LICENSE_SERVER_NOW (seconds since 1970) moves
// it, so that tests move time instead of sleeping.
int64_t currentTime();

// 2026-12-13T01:37:04Z; "-" for 0 (never).
std::string isoTime(int64_t seconds);

// 30d, 12h, 90m, 45s, 2w: seconds, or nothing when malformed.
std::optional<int64_t> parseDuration(const std::string& text);

// 2026-12-13 (midnight UTC) or 2026-12-13T01:37:04Z: seconds since 1970.
std::optional<int64_t> parseDate(const std::string& text);

// A DATE or a DURATION before now: the moment it names.
std::optional<int64_t> parseMoment(const std::string& text, int64_t now);

}  // namespace server
