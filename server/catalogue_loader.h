// A catalogue file (localservice/README.md's format) or the demo catalogue,
// made into the store's records with passwords hashed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/expected.h"
#include "license_store.h"

namespace server {

// The catalogue's records, or why the file cannot be read or parsed.
using LoadedCatalogue = common::Expected<CatalogueRecords, std::string>;

// A password whose hash in `known` still verifies keeps that hash, so that
// loading the same file again changes nothing.
[[nodiscard]] LoadedCatalogue readCatalogueFile(const std::string& path,
                                                const std::map<std::string, std::string>& known);
CatalogueRecords demoCatalogueRecords(int64_t now, const std::map<std::string, std::string>& known);

// The records of catalogue text, passwords still in plain text in
// passwordHash; for the fuzz target and the tests.
[[nodiscard]] LoadedCatalogue parseCatalogueRecords(const std::string& text);

}  // namespace server
