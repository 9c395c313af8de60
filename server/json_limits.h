// Checks on a request body before any parsing work.
#pragma once

#include <cstddef>
#include <string_view>

namespace server {

inline constexpr std::size_t kMaxJsonDepth = 32;

// Whether arrays and objects nest no deeper than `maxDepth`; strings are
// skipped with their escapes, so brackets inside them do not count.
bool withinJsonDepth(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

}  // namespace server
