// The KELMO_SCRIPT_LOG file: one JSON line per service call.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace scripted {

// Appends {"op":op,"args":args} as one line and flushes it; does nothing when
// KELMO_SCRIPT_LOG is not set.
void logCall(const std::string& op, const nlohmann::json& args);

// The line that logCall writes, without its line end.
std::string callLine(const std::string& op, const nlohmann::json& args);

}  // namespace scripted
