// Exit statuses made of the service's codes.
#pragma once

#include <cstdint>

// An exit status keeps only 8 bits, and from 104 on the statuses are the
// command line's: a code above this one cannot be passed through unchanged.
inline constexpr int32_t kHighestPassedCode = 103;

// The code itself when a status can carry it; otherwise the operation's
// generic failure status, so that no code reads as success or as a
// command-line error. The record, and so what is shown, keeps the code.
constexpr int32_t passedThrough(int32_t code, int32_t failure) {
    return code >= 0 && code <= kHighestPassedCode ? code : failure;
}
