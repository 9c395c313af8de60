// The answers of the KELMO_SCRIPT file, handed out one call at a time.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace scripted {

// The answer for the next call of op: the n-th call gets the n-th answer and
// the last one repeats. Null when the script does not name op (or names it
// with an empty array): the caller then answers the default.
const nlohmann::json* nextAnswer(const std::string& op);

// Writes text as one line on standard error, for the first problem of a run
// only, so a faulty script cannot flood the output that the tests compare.
void reportOnce(const std::string& text);

}  // namespace scripted
