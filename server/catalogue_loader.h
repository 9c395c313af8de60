// A catalogue file (localservice/README.md's format) or the demo catalogue,
// made into the store's records with passwords hashed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "license_store.h"

namespace server {

// The catalogue's records; `error` is set when the file cannot be read or
// parsed. A password whose hash in `known` still verifies keeps that hash,
// so that loading the same file again changes nothing.
std::optional<CatalogueRecords> readCatalogueFile(const std::string& path,
                                                  const std::map<std::string, std::string>& known,
                                                  std::string& error);
CatalogueRecords demoCatalogueRecords(int64_t now, const std::map<std::string, std::string>& known);

// The records of catalogue text, passwords still in plain text in
// passwordHash; for the fuzz target and the tests.
std::optional<CatalogueRecords> parseCatalogueRecords(const std::string& text, std::string& error);

}  // namespace server
