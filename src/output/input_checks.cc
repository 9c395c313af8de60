// Input checks: product IDs, exclusive option groups, archive names.
#include "output/input_checks.h"

#include <string_view>

#include <CLI/App.hpp>

#include "output/i18n.h"

std::string checkProductId(const std::string& value) {
    for (unsigned char c : value) {
        if (c < '0' || c > '9') return I18n("Invalid ID {}. Product ID must contain only digits", value);
    }
    return {};
}

void makeMutuallyExclusive(const std::vector<CLI::Option*>& options) {
    for (size_t i = 1; i < options.size(); ++i) {
        for (size_t j = 0; j < i; ++j) options[i]->excludes(options[j]);
    }
}

// The rule is the ECMAScript match of ".*\.tar\.gz$" over the whole path:
// ".*" stops at a line break, so a path holding "\n" or "\r" never matches.
// Written out by hand because std::regex recurses per character and overflows
// the stack on long paths.
std::string ensureTarGzExtension(const std::string& path) {
    static constexpr std::string_view suffix = ".tar.gz";
    const bool endsWithSuffix =
        path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    if (endsWithSuffix && path.find_first_of("\n\r") == std::string::npos) return path;
    return path + ".tar.gz";
}
