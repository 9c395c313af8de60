// Export and import of activation archives with libarchive.
#include "formats/activation_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "common/atomic_file.h"
#include "common/fd.h"
#include "formats/archive_library.h"
#include "formats/json_fields.h"
#include "messages/translate.h"

namespace localservice {
namespace {

// Every entry lives under this folder: the manifest, and one certificate per activation named
// "<serial>.json".
const std::string kFolder = "kelmo-activations";
const std::string kManifest = kFolder + "/manifest.json";
// Export writes this into the manifest's "format" field, and readEntries refuses any manifest
// where it differs.
const std::string kFormat = "kelmo-subscription-activations";

// libarchive is reached only through `lib`, loaded on first use (see
// archive_library.h); the deleters are its own free functions.
using Reader = std::unique_ptr<archive, decltype(ArchiveLibrary::archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(ArchiveLibrary::archive_write_free)>;
using Entry = std::unique_ptr<archive_entry, decltype(ArchiveLibrary::archive_entry_free)>;

// Gives the library's last error on this handle, or a translated fallback when the library reports
// none.
std::string archiveError(const ArchiveLibrary& lib, archive* a) {
    const char* text = lib.archive_error_string(a);
    return text != nullptr ? text : tr("unknown archive error");
}

// Writes one regular file with mode 0600 and mtime now. The size is declared in the header before
// any data goes in. A short write of the data counts as a failure.
Outcome<Done> addEntry(const ArchiveLibrary& lib, archive* writer, const std::string& name,
                       const std::string& content, int64_t now) {
    Entry entry(lib.archive_entry_new(), lib.archive_entry_free);
    lib.archive_entry_set_pathname(entry.get(), name.c_str());
    lib.archive_entry_set_filetype(entry.get(), AE_IFREG);
    lib.archive_entry_set_perm(entry.get(), 0600);
    lib.archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
    lib.archive_entry_set_mtime(entry.get(), now, 0);
    if (lib.archive_write_header(writer, entry.get()) != ARCHIVE_OK)
        return Failure{archiveError(lib, writer)};
    if (lib.archive_write_data(writer, content.data(), content.size()) !=
        static_cast<la_ssize_t>(content.size())) {
        return Failure{archiveError(lib, writer)};
    }
    return Done{};
}

// Why a path inside the archive is refused, or "".
std::string unsafePath(const std::string& name) {
    // Splits the name at '/' and refuses any part that is exactly "..". So "a/../b" is refused,
    // but "a/..b" passes, because that part has three characters. With start <= size, the empty
    // part after a final '/' is visited too, and then start moves past the end.
    if (name.empty()) return tr("an entry without a name");
    if (name[0] == '/') return tr("the entry \"{}\" has an absolute path", name);
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t stop = name.find('/', start);
        if (stop == std::string::npos) stop = name.size();
        if (name.compare(start, stop - start, "..") == 0 && stop - start == 2) {
            return tr("the entry \"{}\" leads out of the archive with \"..\"", name);
        }
        start = stop + 1;
    }
    return {};
}

// The hard link is tested first, because a hard-link entry may still report a regular file type.
std::string describeType(const ArchiveLibrary& lib, archive_entry* entry) {
    if (lib.archive_entry_hardlink(entry) != nullptr) return tr("a hard link");
    switch (lib.archive_entry_filetype(entry)) {
        case AE_IFLNK: return tr("a symbolic link");
        case AE_IFCHR: return tr("a character device");
        case AE_IFBLK: return tr("a block device");
        case AE_IFIFO: return tr("a named pipe");
        case AE_IFSOCK: return tr("a socket");
        default: return tr("not a regular file");
    }
}

// The name must be longer than "kelmo-activations/" plus ".json", so the middle has at least one
// character, and that middle must be digits. For "kelmo-activations/123.json" the middle is "123".
bool isCertificateName(const std::string& name) {
    const std::string prefix = kFolder + "/";
    const std::string suffix = ".json";
    if (name.size() <= prefix.size() + suffix.size()) return false;
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    return isDigits(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

std::string tooLarge(const std::string& name) {
    return tr("the entry \"{}\" is larger than {} bytes, too large for a certificate", name,
              kMaxArchiveEntryBytes);
}

Outcome<std::vector<Activation>> readEntries(const ArchiveLibrary& lib, archive* reader,
                                             ArchiveLimits limits) {
    // A caller's limit can lower the byte cap but never raise it above kMaxImportBytes.
    limits.maxBytes = std::min(limits.maxBytes, kMaxImportBytes);
    std::size_t entries = 0;
    std::size_t bytes = 0;
    bool sawManifest = false;
    // Stays -1 until a manifest is read. An archive with no manifest fails on sawManifest before
    // this value is compared.
    int64_t announced = -1;
    // Keyed by serial, so a repeated serial is caught. The result comes out in string order of
    // serial: "10" comes before "9".
    std::map<std::string, Activation> bySerial;
    for (;;) {
        archive_entry* entry = nullptr;
        int status = lib.archive_read_next_header(reader, &entry);
        if (status == ARCHIVE_EOF) break;
        // ARCHIVE_WARN is let through. Any other status but OK or EOF ends the read as damage.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return Failure{tr("it is damaged: {}", archiveError(lib, reader))};
        // Counted before any other check, so directory entries and the manifest count against
        // maxEntries too.
        if (++entries > limits.maxEntries) {
            return Failure{tr("it holds more than {} entries", limits.maxEntries)};
        }
        const char* rawName = lib.archive_entry_pathname(entry);
        std::string name = rawName != nullptr ? rawName : "";
        if (std::string problem = unsafePath(name); !problem.empty()) return Failure{problem};
        // The only directory allowed is the folder itself, with or without a trailing slash, and
        // it is skipped. A hard link marked as a directory goes on to the type check below.
        if (lib.archive_entry_filetype(entry) == AE_IFDIR && lib.archive_entry_hardlink(entry) == nullptr) {
            if (name != kFolder && name != kFolder + "/") {
                return Failure{tr("the entry \"{}\" does not belong to an activation archive", name)};
            }
            continue;
        }
        if (lib.archive_entry_filetype(entry) != AE_IFREG || lib.archive_entry_hardlink(entry) != nullptr ||
            lib.archive_entry_symlink(entry) != nullptr) {
            return Failure{tr("the entry \"{}\" is {}", name, describeType(lib, entry))};
        }
        if (name != kManifest && !isCertificateName(name)) {
            return Failure{tr("the entry \"{}\" does not belong to an activation archive", name)};
        }
        // The declared size is checked first, the bytes actually read again.
        // The second check is a defence only: libarchive already stops a
        // tar entry at its declared size, so no test can reach it; it stays
        // in case another format or a library change lets a header lie.
        if (lib.archive_entry_size_is_set(entry) && lib.archive_entry_size(entry) > 0 &&
            static_cast<uint64_t>(lib.archive_entry_size(entry)) > limits.maxBytes - bytes) {
            return Failure{tr("it holds more than {} bytes", limits.maxBytes)};
        }
        if (lib.archive_entry_size_is_set(entry) && lib.archive_entry_size(entry) > 0 &&
            static_cast<uint64_t>(lib.archive_entry_size(entry)) > kMaxArchiveEntryBytes) {
            return Failure{tooLarge(name)};
        }
        std::string content;
        char buffer[16384];
        for (;;) {
            // Reads the entry in 16 KiB chunks until 0, which marks the end of the entry. A
            // negative return means damage.
            la_ssize_t n = lib.archive_read_data(reader, buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) return Failure{tr("it is damaged: {}", archiveError(lib, reader))};
            // The subtractions cannot wrap. bytes grows only after n <= maxBytes - bytes, so it
            // never passes maxBytes. content grows only after the per-entry check, so it never
            // passes kMaxArchiveEntryBytes.
            if (static_cast<std::size_t>(n) > limits.maxBytes - bytes) {
                return Failure{tr("it holds more than {} bytes", limits.maxBytes)};
            }
            if (static_cast<std::size_t>(n) > kMaxArchiveEntryBytes - content.size())
                return Failure{tooLarge(name)};
            bytes += static_cast<std::size_t>(n);
            content.append(buffer, static_cast<std::size_t>(n));
        }
        // A second manifest is refused. The "activations" count is kept, to be compared after the
        // last entry.
        if (name == kManifest) {
            if (sawManifest) return Failure{tr("it holds two manifests")};
            sawManifest = true;
            // Errors in the manifest's fields and errors from the JSON library both become
            // failures of the archive.
            try {
                Json manifest = parseJsonText(content);
                requireObject(manifest, "manifest");
                if (stringField(manifest, "format", "manifest") != kFormat) {
                    return Failure{tr("its manifest is not one of an activation archive")};
                }
                announced = integerField(manifest, "activations", "manifest");
            } catch (const FieldError& error) {
                return Failure{tr("its manifest cannot be read: {}", error.message)};
            } catch (const Json::exception& error) {
                return Failure{tr("its manifest cannot be read: {}", error.what())};
            }
            continue;
        }
        auto certificate = parseActivationCertificate(content);
        if (!certificate.ok())
            return Failure{tr("the entry \"{}\" cannot be read: {}", name, certificate.error())};
        // The file name must match the serial inside: serial "42" must sit at
        // "kelmo-activations/42.json".
        std::string expected = kFolder + "/" + certificate.value().serial + ".json";
        if (name != expected)
            return Failure{tr("the entry \"{}\" holds the serial {}", name, certificate.value().serial)};
        // A tar file can carry two entries of the same name. emplace returns false for the second,
        // and the archive is refused.
        if (!bySerial.emplace(certificate.value().serial, certificate.value()).second) {
            return Failure{tr("the serial {} appears twice", certificate.value().serial)};
        }
    }
    // An archive without a manifest is refused, even when every certificate in it is sound.
    if (!sawManifest)
        return Failure{tr("it is not an activation archive of kelmo-subscription (no manifest)")};
    // The count must match exactly. A manifest announcing 3 over two certificates is refused.
    if (announced != static_cast<int64_t>(bySerial.size())) {
        return Failure{
            tr("its manifest announces {} activations but it holds {}", announced, bySerial.size())};
    }
    std::vector<Activation> activations;
    // The entries move out in map order, so the result is sorted by serial string.
    for (auto& [serial, activation] : bySerial) activations.push_back(std::move(activation));
    return activations;
}

// Only the gzip filter and the tar reader are enabled. Any other compression or format fails at
// open or at the first header.
Reader newReader(const ArchiveLibrary& lib) {
    Reader reader(lib.archive_read_new(), lib.archive_read_free);
    // Only what export writes: gzip-compressed tar.
    lib.archive_read_support_filter_gzip(reader.get());
    lib.archive_read_support_format_tar(reader.get());
    return reader;
}

}  // namespace

Outcome<Done> writeActivationArchive(const std::filesystem::path& path,
                                     const std::vector<Activation>& activations, int64_t now) {
    const ArchiveLibrary& lib = archiveLibrary();
    // A non-empty lib.error means the library could not be loaded, and it is reported before any
    // file is made.
    if (!lib.error.empty()) return Failure{tr("Cannot write {}: {}", path.string(), lib.error)};
    // The archive is written by libarchive into the temporary file.
    auto writeArchive = [&](int fd) -> common::Expected<Done, std::string> {
        Writer writer(lib.archive_write_new(), lib.archive_write_free);
        lib.archive_write_add_filter_gzip(writer.get());
        lib.archive_write_set_format_pax_restricted(writer.get());
        if (lib.archive_write_open_fd(writer.get(), fd) != ARCHIVE_OK)
            return Failure{archiveError(lib, writer.get())};
        Json manifest = {
            {"format", kFormat}, {"version", 1}, {"activations", activations.size()}, {"exported", now}};
        if (auto added = addEntry(lib, writer.get(), kManifest, manifest.dump(2) + "\n", now); !added.ok())
            return added;
        for (const Activation& activation : activations) {
            std::string name = kFolder + "/" + activation.serial + ".json";
            if (auto added =
                    addEntry(lib, writer.get(), name, serializeActivationCertificate(activation), now);
                !added.ok()) {
                return added;
            }
        }
        // Close writes the rest of the gzip stream and the archive trailer. Its result decides
        // success.
        if (lib.archive_write_close(writer.get()) != ARCHIVE_OK)
            return Failure{archiveError(lib, writer.get())};
        return Done{};
    };
    // The archive goes to a file beside path with the ".part" suffix. Each failing step picks its
    // own message below.
    auto written = common::writeAtomically(path, writeArchive, ".part");
    if (written.ok()) return Done{};
    const common::AtomicFailure& failure = written.error();
    switch (failure.step) {
        case common::AtomicStep::Create:
            return Failure{tr("Cannot create a file beside {}: {}", path.string(), failure.reason)};
        // The reason already names the archive error from writeArchive, so it is passed on without
        // the path.
        case common::AtomicStep::Write: return Failure{failure.reason};
        case common::AtomicStep::Sync:
        case common::AtomicStep::Rename:
        case common::AtomicStep::SyncDirectory:
            return Failure{tr("Cannot write {}: {}", failure.path.string(), failure.reason)};
    }
    // Reached only if the step holds a value outside the cases listed above.
    return Failure{tr("Cannot write {}", path.string())};
}

Outcome<std::vector<Activation>> readActivationArchive(const std::filesystem::path& path,
                                                       const ArchiveLimits& limits) {
    const ArchiveLibrary& lib = archiveLibrary();
    if (!lib.error.empty()) return Failure{tr("The archive {} cannot be read: {}", path.string(), lib.error)};
    // libarchive takes the descriptor but does not close it.
    const common::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return Failure{tr("Cannot open the archive {}: {}", path.string(), std::strerror(errno))};
    Reader reader = newReader(lib);
    // 65536 is the block size libarchive uses to read from the descriptor.
    if (lib.archive_read_open_fd(reader.get(), fd.get(), 65536) != ARCHIVE_OK) {
        return Failure{
            tr("The archive {} cannot be read: {}", path.string(), archiveError(lib, reader.get()))};
    }
    // limits is copied into readEntries, which clamps the copy and leaves the caller's value
    // untouched.
    auto activations = readEntries(lib, reader.get(), limits);
    if (!activations.ok())
        return Failure{tr("The archive {} is refused: {}", path.string(), activations.error())};
    return activations;
}

Outcome<std::vector<Activation>> readActivationArchiveFromMemory(const std::string& bytes,
                                                                 const ArchiveLimits& limits) {
    const ArchiveLibrary& lib = archiveLibrary();
    if (!lib.error.empty()) return Failure{tr("The archive cannot be read: {}", lib.error)};
    Reader reader = newReader(lib);
    // libarchive reads straight out of bytes, which must stay alive until readEntries has
    // returned. It does, since bytes outlives this whole function.
    if (lib.archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return Failure{tr("The archive cannot be read: {}", archiveError(lib, reader.get()))};
    }
    auto activations = readEntries(lib, reader.get(), limits);
    if (!activations.ok()) return Failure{tr("The archive is refused: {}", activations.error())};
    return activations;
}

}  // namespace localservice
