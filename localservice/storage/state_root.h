// The state root of the local service: where it lives, the lock that
// serialises every change, and the writes that leave old or new, never torn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/lock_file.h"
#include "formats/catalogue.h"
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
    fs::path serverToken;  // the machine's API token at a network server
    fs::path serverKey;    // the network server's public key
    // The network server's previous keys and the ends of their grace periods.
    fs::path previousServerKeys;
    fs::path certificate;  // the repository access certificate
    fs::path log;          // failures of the service
};

RootPaths rootPaths(const fs::path& root);

// KELMO_SUBSCRIPTION_ROOT, else /var/lib/kelmo-subscription for root, else
// $XDG_STATE_HOME/kelmo-subscription or ~/.local/state/kelmo-subscription.
Outcome<fs::path> chooseStateRoot();

// Creates the state root (mode 0700) and its parents when missing, and opens
// it once without following a symbolic link; it must belong to the effective
// user and be writable by no one else. From then on every file of the root
// and of its sources.list.d is reached through that descriptor, opened
// without following links or blocking on a FIFO, and must be a regular file
// of the effective user.
Outcome<Done> openStateRoot(const fs::path& dir);
// The state root opened last, or an empty path.
const fs::path& openedStateRoot();

// Creates a folder of the state root (mode 0700) when missing, with the
// state root's rules; a folder elsewhere is created with its parents.
Outcome<Done> ensurePrivateDirectory(const fs::path& dir);

// An exclusive flock held for the object's lifetime.
using FileLock = common::LockFile;

// Locks the opened state root through its lock file `.lock`; a lock file
// that is not this user's regular file is refused with a message.
Outcome<FileLock> lockStateRoot(const RootPaths& paths);

// Whether the file exists, under the same rules as readFileIfPresent, without
// reading it.
Outcome<bool> fileIsPresent(const fs::path& path);

// The file's contents, std::nullopt when it does not exist; larger files
// than maxBytes are refused.
Outcome<std::optional<std::string>> readFileIfPresent(const fs::path& path, std::size_t maxBytes);

// Writes a temporary file beside path (mode 0600), fsyncs it, renames it into
// place and fsyncs the directory.
Outcome<Done> writeFileAtomic(const fs::path& path, const std::string& content);

// A change of a catalogue's consumed count.
struct ConsumedChange {
    std::string poolId;
    std::string productId;
    int64_t by = 0;
};

// A change of the machine a catalogue records as an activation's holder:
// the new holding, or std::nullopt when the activation was given back.
struct HolderChange {
    std::string serial;
    std::optional<Holding> holding;
};

// One file of a change: new contents, or std::nullopt to remove it. A
// catalogue that other roots may share also carries its change: a replay
// applies that to the catalogue as it is then (another root may have changed
// it since), unless the new contents are already in place.
struct FileChange {
    FileChange() = default;
    FileChange(fs::path changed, std::optional<std::string> newContent,
               std::vector<ConsumedChange> counts = {}, std::vector<HolderChange> holderChanges = {})
        : path(std::move(changed)),
          content(std::move(newContent)),
          consumed(std::move(counts)),
          holders(std::move(holderChanges)) {}

    fs::path path;
    std::optional<std::string> content;
    std::vector<ConsumedChange> consumed;
    std::vector<HolderChange> holders;
};

// Writes several files, each old or new after a crash (not all of them
// together: for files that a later run can write again, as seeds), synced
// together; their folder is not synced: files lost with their names in a
// crash are written again by the next run, and the next change made in
// that folder syncs it.
Outcome<Done> writeFilesTogether(const std::vector<FileChange>& changes);

// Applies changes of several files as one: they are first written to the
// journal, which recoverJournal replays after a crash.
Outcome<Done> commitChanges(const fs::path& journal, const std::vector<FileChange>& changes);

// Why a journal's changes may not be replayed (a file it may not write),
// or "".
using JournalCheck = std::function<std::string(const std::vector<FileChange>& changes)>;

// Finishes a change that a killed run left in the journal, once check has
// accepted every file it names; else the journal is reported as corrupt and
// nothing is written.
Outcome<Done> recoverJournal(const fs::path& journal, const JournalCheck& check);

// The files of the root that a change of several files may write, so may
// name in its journal: the state, the catalogue, the settings, the repository
// access certificate and the machine's credentials (token, repository
// credentials, server key). Sources files are APT's, written apart.
std::vector<fs::path> journalledRootFiles(const RootPaths& paths);

// Whether path is one of journalledRootFiles, named exactly.
bool isRootFile(const RootPaths& paths, const fs::path& path);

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
