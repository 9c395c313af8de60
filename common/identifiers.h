// The shapes of the identifiers both the local service and the license server
// hand out or accept: strings of digits (pool, product and serial numbers) and
// lowercase version-4 UUIDs.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// Product and pool IDs and serial numbers: 1 to `maxDigits` ASCII digits.
bool isDigits(std::string_view text, std::size_t maxDigits = 64);

// A UUID as both sides write it: 8-4-4-4-12 lowercase hex digits.
bool isUuid(std::string_view text);

// 16 random bytes as a version-4 (random) UUID in that form; the caller
// chooses the random source.
std::string uuidFromRandomBytes(std::array<unsigned char, 16> bytes);

}  // namespace common
