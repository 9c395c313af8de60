// The sources files of the state root as they lie on disk.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "formats/outcome.h"
#include "formats/repositories.h"

namespace localservice {

// The repositories of the machine: every kelmo-NAME.sources file of the
// folder, by NAME; other files are the administrator's.
Outcome<std::map<std::string, SourcesEntry>> listSourcesFiles(const std::filesystem::path& dir);

}  // namespace localservice
