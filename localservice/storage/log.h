// The service's own log: lines on standard error while verbose logging is on,
// and failures (and changes the server made) kept in a log file of the state root.
#pragma once

#include <filesystem>
#include <string>

namespace localservice {

inline constexpr const char* kLogPrefix = "kelmo-subscription-service: ";

void setVerboseLogging(bool enabled);
// Failures are also appended here; an empty path keeps no file.
void setLogFile(const std::filesystem::path& path);

void logInfo(const std::string& line);
void logError(const std::string& line);
// A change nobody asked for on this machine (the server took something
// away): kept in the file like a failure, so that it can be traced later.
void logEvent(const std::string& line);

}  // namespace localservice
