// The host's own account of what is installed: product files, the
// os-release file and dpkg's status file, read from their text.
#pragma once

#include <map>
#include <set>
#include <string>

#include "formats/catalogue.h"
#include "formats/outcome.h"

namespace localservice {

// One product file of a products.d folder: a JSON object with "id" (digits)
// and "name", and optionally "version" and "architecture"; any other member
// is refused, so that a typing error is not silently ignored.
struct ProductFile {
    std::string id;
    std::string name;
    std::string version;
    std::string architecture;
};

inline constexpr std::size_t kMaxProductFileBytes = std::size_t{64} << 10;

Outcome<ProductFile> parseProductFile(const std::string& text);

// The fields of an os-release file: KEY=VALUE lines, the value bare or
// quoted with " or ' (backslash escapes inside double quotes); comments,
// blank lines and lines that are not assignments are skipped, as the
// format asks of its readers.
std::map<std::string, std::string> parseOsRelease(const std::string& text);

// Which of the wanted packages dpkg's status file shows installed (the
// third word of Status is "installed").
std::set<std::string> installedPackages(const std::string& statusText, const std::set<std::string>& wanted);

// Whether the host matches the rule.
bool recognises(const common::Recognition& rule, const std::map<std::string, std::string>& osRelease,
                const std::set<std::string>& packages);

}  // namespace localservice
