// The state root of the local service: where it lives, the lock that
// serialises every change, and the writes that leave old or new, never torn.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/lock_file.h"
#include "formats/outcome.h"

namespace localservice {

namespace fs = std::filesystem;

// The files of one state root.
struct RootPaths {
    fs::path root;
    fs::path lock;         // flock target of every operation
    fs::path journal;      // a change of several files in flight
    fs::path state;        // the machine's registration, products, activations
    fs::path catalogue;    // the seeded demo license server
    fs::path settings;     // the INI settings file
    fs::path credentials;  // the machine's repository credentials, "ID SECRET"
    fs::path certificate;  // the repository access certificate
    fs::path log;          // failures of the service
};

RootPaths rootPaths(const fs::path& root);

// KELMO_SUBSCRIPTION_ROOT, else /var/lib/kelmo-subscription for root, else
// $XDG_STATE_HOME/kelmo-subscription or ~/.local/state/kelmo-subscription.
Outcome<fs::path> chooseStateRoot();

// Creates the directory (mode 0700) and its parents when missing.
Outcome<Done> ensurePrivateDirectory(const fs::path& dir);

// An exclusive flock held for the object's lifetime.
using FileLock = common::LockFile;

// The file's contents, std::nullopt when it does not exist; larger files
// than maxBytes are refused.
Outcome<std::optional<std::string>> readFileIfPresent(const fs::path& path, std::size_t maxBytes);

// Writes a temporary file beside path (mode 0600), fsyncs it, renames it into
// place and fsyncs the directory.
Outcome<Done> writeFileAtomic(const fs::path& path, const std::string& content);

// One file of a change: new contents, or std::nullopt to remove it.
struct FileChange {
    fs::path path;
    std::optional<std::string> content;
};

// Applies changes of several files as one: they are first written to the
// journal, which recoverJournal replays after a crash.
Outcome<Done> commitChanges(const fs::path& journal, const std::vector<FileChange>& changes);

// Finishes a change that a killed run left in the journal.
Outcome<Done> recoverJournal(const fs::path& journal);

// Removes the temporary files (".NAME.XXXXXX") that a killed write left in
// dir. Only safe under the lock of the folder's writers.
void removeStaleTemporaries(const fs::path& dir);

// The journal's text form and its parser (length-prefixed, binary safe).
std::string serializeJournal(const std::vector<FileChange>& changes);
Outcome<std::vector<FileChange>> parseJournal(const std::string& text);

// Called at named points of a write ("temporary-written", "temporary-synced",
// "renamed", "directory-synced" of every atomic file, then "journal-written",
// "file-replaced"); tests use it to kill a run at each of them.
using CrashPointHook = void (*)(const char* point);
void setCrashPointHook(CrashPointHook hook);

}  // namespace localservice
