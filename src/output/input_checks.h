// Small checks and adjustments of user input, applied before anything reaches
// the service.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class Option;
}

// Empty when the value is all ASCII digits (or empty), else the error text.
std::string checkProductId(const std::string& value);

// Makes every option of the list exclude every other one.
void makeMutuallyExclusive(const std::vector<CLI::Option*>& options);

// The archive path to use: unchanged when it ends in ".tar.gz", else with it appended.
std::string ensureTarGzExtension(const std::string& path);
