// Activation archives: tar.gz files of activation certificates, written
// atomically and read back with limits that no archive can get past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/outcome.h"
#include "formats/store.h"

namespace localservice {

// Certificates are small: 64 MiB is plenty for any archive, and an entry of
// more than 1 MiB is no certificate. Whatever the settings say, an import
// holds at most one entry's bytes and the activations read so far.
inline constexpr std::size_t kMaxImportBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxArchiveEntryBytes = std::size_t{1} << 20;

struct ArchiveLimits {
    std::size_t maxEntries = 1000;
    std::size_t maxBytes = std::size_t{16} << 20;  // uncompressed, at most kMaxImportBytes
};

// Writes the activations to a temporary file beside path and renames it into
// place, so a failure never leaves a partial archive under that name.
Outcome<Done> writeActivationArchive(const std::filesystem::path& path,
                                     const std::vector<Activation>& activations, int64_t now);

// Reads the activations of an archive; anything but a well-formed archive of
// this service (links, devices, absolute or ".." paths, foreign entries, too
// many entries or bytes) is refused as a whole.
Outcome<std::vector<Activation>> readActivationArchive(const std::filesystem::path& path,
                                                       const ArchiveLimits& limits);
Outcome<std::vector<Activation>> readActivationArchiveFromMemory(const std::string& bytes,
                                                                 const ArchiveLimits& limits);

}  // namespace localservice
