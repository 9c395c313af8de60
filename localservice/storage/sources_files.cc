// Reading the sources files of a folder.
#include "storage/sources_files.h"

#include "messages/translate.h"
#include "storage/apt_tree.h"
#include "storage/state_root.h"

namespace localservice {

Outcome<std::map<std::string, SourcesEntry>> listSourcesFiles(const std::filesystem::path& dir) {
    std::map<std::string, SourcesEntry> entries;
    std::error_code error;
    // A folder that does not exist yields an empty map, not a failure.
    if (!std::filesystem::exists(dir, error)) return entries;
    std::filesystem::directory_iterator it(dir, error);
    if (error) return Failure{tr("Cannot read {}: {}", dir.string(), error.message())};
    for (const auto& item : it) {
        const std::filesystem::path& path = item.path();
        std::string name = repositoryOfSourcesFile(path.filename().string());
        // Files that are not ours give "" from repositoryOfSourcesFile; they, and names that
        // isRepositoryName refuses, are skipped.
        if (!isRepositoryName(name)) continue;
        // Links and non-regular files are skipped rather than read.
        if (!item.is_regular_file(error) || item.is_symlink(error)) continue;
        auto text = readFileIfPresent(path, kMaxSourcesBytes);
        if (!text.ok()) return Failure{text.error()};
        // A file removed between listing and reading is simply left out.
        if (!text.value()) continue;  // removed meanwhile
        auto entry = parseSourcesFile(*text.value());
        // One sources file that cannot be parsed fails the whole listing.
        if (!entry.ok())
            return Failure{tr("The sources file {} cannot be read: {}", path.string(), entry.error())};
        entries[name] = entry.value();
    }
    return entries;
}

}  // namespace localservice
