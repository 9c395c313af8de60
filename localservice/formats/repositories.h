// Repositories of the machine: deb822 sources files for the package manager,
// written from the catalogue's offer and switched with their "Enabled" field.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "formats/catalogue.h"
#include "formats/outcome.h"

namespace localservice {

struct SourcesEntry {
    std::string url;
    std::string suite;
    std::set<std::string> components;
    std::map<std::string, std::set<std::string>> options;
    bool enabled = true;
};

inline constexpr std::size_t kMaxSourcesBytes = std::size_t{1} << 20;

// The sources file of an offered repository; signedBy names its keyring,
// or is the armored key itself, written into the file as a multi-line field
// ("" for none: APT's own keys apply).
std::string renderSourcesFile(const Repository& repository, bool enabled, const std::string& signedBy = "");

// Whether a Signed-By value is an armored key rather than a keyring's path.
bool isEmbeddedKey(const std::string& signedBy);

// Reads the first stanza of a deb822 sources file; a key embedded in
// Signed-By is listed as the one option value "embedded-key".
Outcome<SourcesEntry> parseSourcesFile(const std::string& text);

// The text with the first stanza's "Enabled" field set (added when missing);
// every other line stays as it was.
std::string setSourcesEnabled(const std::string& text, bool enabled);

}  // namespace localservice
