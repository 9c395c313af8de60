// State root, lock and atomic writes of the local service.
#include "storage/state_root.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/atomic_file.h"
#include "common/fd.h"
#include "formats/catalogue.h"
#include "messages/translate.h"

namespace localservice {
namespace {

CrashPointHook crashPointHook = nullptr;

void crashPoint(const char* point) {
    if (crashPointHook != nullptr) crashPointHook(point);
}

// msgid: a "{}: {}" message of the path and the system's reason.
std::string systemError(const char* msgid, const fs::path& path) {
    const std::string reason = std::strerror(errno);
    return tr(msgid, path.string(), reason);
}

// The state root of this process, opened once: its files are reached through this descriptor, never through
// the path again.
struct PinnedRoot {
    fs::path path;  // as rootPaths' files name their folder
    common::Fd fd;
};

PinnedRoot& pinnedRoot() {
    static PinnedRoot root;
    return root;
}

constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Why a directory of the state root cannot be trusted, or "".
std::string untrustedDirectory(const struct stat& info) {
    // TRANSLATORS: these complete "The folder PATH ..." and "The state root PATH ...".
    if (!S_ISDIR(info.st_mode)) return tr("is not a directory");
    if (info.st_uid != ::geteuid()) return tr("belongs to another user (uid {})", info.st_uid);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return tr("can be written by other users");
    return {};
}

// Opens (creating it if missing) the folder name inside parent without
// following a symbolic link, and requires it to be private to this user.
Outcome<common::Fd> openPrivateDirectoryAt(int parent, const std::string& name, const fs::path& path) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
        return Failure{systemError(N_("Cannot create {}: {}"), path)};
    common::Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | kOpenFlags));
    if (!dir.valid()) {
        if (errno == ELOOP || errno == ENOTDIR) {
            struct stat link {};
            if (::fstatat(parent, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
                return Failure{tr("The folder {} is a symbolic link; it is not followed", path.string())};
            return Failure{tr("The folder {} is not a directory", path.string())};
        }
        return Failure{systemError(N_("Cannot open {}: {}"), path)};
    }
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0) return Failure{systemError(N_("Cannot open {}: {}"), path)};
    if (std::string problem = untrustedDirectory(info); !problem.empty())
        return Failure{tr("The folder {} {}; it is not used", path.string(), problem)};
    // mkdir is filtered by the umask; the folder is private whatever it is.
    if ((info.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0)
        return Failure{systemError(N_("Cannot protect {}: {}"), path)};
    return dir;
}

// Where a file is: the descriptor of its folder and its name there. Files of
// the state root go through the pinned root; any
// other file (a catalogue elsewhere, an export) through its folder's path.
struct Place {
    common::Fd owned;  // the folder when it was opened for this file
    int dir = -1;
    std::string name;
    bool inRoot = false;
    bool missingFolder = false;  // the folder is not there, so neither is the file
};

Outcome<Place> place(const fs::path& path) {
    Place where;
    where.name = path.filename().string();
    const fs::path parent = path.parent_path();
    const PinnedRoot& root = pinnedRoot();
    if (root.fd.valid() && parent == root.path) {
        where.dir = root.fd.get();
        where.inRoot = true;
        return where;
    }
    where.owned =
        common::Fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!where.owned.valid() && (errno == ENOENT || errno == ENOTDIR)) {
        where.missingFolder = true;
        return where;
    }
    if (!where.owned.valid()) return Failure{systemError(N_("Cannot open {}: {}"), parent)};
    where.dir = where.owned.get();
    return where;
}

Outcome<Done> syncDirectory(int dir, const fs::path& path) {
    if (auto synced = common::syncDirectoryFd(dir); !synced.ok())
        return Failure{tr("Cannot flush the directory {}: {}", path.string(), synced.error())};
    return Done{};
}

// Whether a writer fsyncs the folders of the files it replaced or removed.
enum class FolderSync { Each, None };

Outcome<Done> removeFile(const fs::path& path, FolderSync sync = FolderSync::Each) {
    auto where = place(path);
    if (!where.ok()) return Failure{where.error()};
    if (where.value().missingFolder) return Done{};
    if (::unlinkat(where.value().dir, where.value().name.c_str(), 0) != 0 && errno != ENOENT)
        return Failure{systemError(N_("Cannot remove {}: {}"), path)};
    if (sync == FolderSync::None) return Done{};
    return syncDirectory(where.value().dir, path.parent_path());
}

// The message of a failed step of an atomic write.
std::string atomicFailureMessage(const common::AtomicFailure& failure) {
    const std::string& reason = failure.reason;
    switch (failure.step) {
        case common::AtomicStep::Create:
            return tr("Cannot create a temporary file for {}: {}", failure.path.string(), reason);
        case common::AtomicStep::Write:
        case common::AtomicStep::Sync: return tr("Cannot write {}: {}", failure.path.string(), reason);
        case common::AtomicStep::Rename: return tr("Cannot replace {}: {}", failure.path.string(), reason);
        case common::AtomicStep::SyncDirectory:
            return tr("Cannot flush the directory {}: {}", failure.path.string(), reason);
    }
    return tr("Cannot write {}", failure.path.string());
}

// Applies the changes in order, syncing them together: every new content is
// written beside its file first and its writeback started, then each is
// fsynced (the first fsync flushes them all, the others find their data
// written), renamed into place (or the file removed), and each folder
// fsynced once unless sync says otherwise. A crash leaves each file old or
// new, never torn; which of them are new is decided by the caller's
// journal, or does not matter (seeds).
Outcome<Done> applyTogether(const std::vector<FileChange>& changes, const char* afterEach,
                            FolderSync sync = FolderSync::Each) {
    std::vector<Place> places;
    places.reserve(changes.size());
    for (const FileChange& change : changes) {
        auto where = place(change.path);
        if (!where.ok()) return Failure{where.error()};
        if (where.value().missingFolder && change.content) {
            return Failure{
                tr("Cannot create a temporary file for {}: {}", change.path.string(), std::strerror(ENOENT))};
        }
        places.push_back(std::move(where.value()));
    }
    std::vector<common::StagedFile> staged(changes.size());
    std::vector<std::pair<int, fs::path>> folders;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (places[i].missingFolder) continue;
        const int dir = places[i].dir;
        const fs::path folder = changes[i].path.parent_path();
        if (std::none_of(folders.begin(), folders.end(),
                         [&folder](const auto& f) { return f.second == folder; }))
            folders.emplace_back(dir, folder);
        if (!changes[i].content) continue;
        auto written = common::stageFileAt(dir, places[i].name, changes[i].path,
                                           common::contentWriter(*changes[i].content));
        if (!written.ok()) return Failure{atomicFailureMessage(written.error())};
        staged[i] = std::move(written).value();
    }
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (!changes[i].content) continue;
        if (auto synced = staged[i].sync(); !synced.ok())
            return Failure{atomicFailureMessage(synced.error())};
    }
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (changes[i].content) {
            if (auto renamed = staged[i].putInPlace(); !renamed.ok())
                return Failure{atomicFailureMessage(renamed.error())};
        } else if (!places[i].missingFolder && ::unlinkat(places[i].dir, places[i].name.c_str(), 0) != 0 &&
                   errno != ENOENT) {
            return Failure{systemError(N_("Cannot remove {}: {}"), changes[i].path)};
        }
        if (afterEach != nullptr) crashPoint(afterEach);
    }
    if (sync == FolderSync::None) return Done{};
    for (const auto& [dir, path] : folders) {
        if (auto done = syncDirectory(dir, path); !done.ok()) return done;
    }
    return Done{};
}

Outcome<Done> applyChange(const FileChange& change) {
    if (change.content) return writeFileAtomic(change.path, *change.content);
    return removeFile(change.path);
}

// The holders a change recorded, applied to the catalogue as it is now.
void applyHolderChanges(Catalogue& catalogue, const std::vector<HolderChange>& changes) {
    for (const HolderChange& change : changes) {
        auto& holdings = catalogue.holdings;
        holdings.erase(std::remove_if(holdings.begin(), holdings.end(),
                                      [&](const Holding& one) { return one.serial == change.serial; }),
                       holdings.end());
        if (change.holding) holdings.push_back(*change.holding);
    }
}

// A catalogue's change once more: its consumed and holder changes applied to
// the catalogue as it is now, unless the change's contents are already there.
Outcome<Done> replayChange(const FileChange& change) {
    if ((change.consumed.empty() && change.holders.empty()) || !change.content) return applyChange(change);
    auto current = readFileIfPresent(change.path, kMaxCatalogueBytes);
    if (!current.ok()) return Failure{current.error()};
    if (!current.value() || *current.value() == *change.content) return Done{};
    auto catalogue = parseCatalogue(*current.value());
    if (!catalogue.ok())
        return Failure{tr("The catalogue {} cannot be read: {}", change.path.string(), catalogue.error())};
    for (const ConsumedChange& consumed : change.consumed) {
        if (PoolProduct* product = findPoolProduct(catalogue.value(), consumed.poolId, consumed.productId))
            product->consumed = std::max<int64_t>(0, product->consumed + consumed.by);
    }
    applyHolderChanges(catalogue.value(), change.holders);
    return writeFileAtomic(change.path, serializeCatalogue(catalogue.value()));
}

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return home;
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return {};
}

}  // namespace

RootPaths rootPaths(const fs::path& root) {
    RootPaths paths;
    paths.root = root;
    paths.lock = root / ".lock";
    paths.journal = root / "journal";
    paths.state = root / "state.json";
    paths.catalogue = root / "catalogue.json";
    paths.settings = root / "kelmo-subscription.conf";
    paths.credentials = root / "repository-credentials";
    paths.serverToken = root / "server-token";
    paths.serverKey = root / "server-key.pub";
    paths.previousServerKeys = root / "server-keys-previous";
    paths.certificate = root / "repository-access.cert";
    paths.log = root / "service.log";
    return paths;
}

Outcome<fs::path> chooseStateRoot() {
    if (const char* chosen = std::getenv("KELMO_SUBSCRIPTION_ROOT"); chosen != nullptr && *chosen != '\0') {
        std::error_code error;
        fs::path absolute = fs::absolute(chosen, error);
        if (error) return Failure{tr("Cannot use the state root {}: {}", chosen, error.message())};
        return absolute;
    }
    if (::geteuid() == 0) return fs::path("/var/lib/kelmo-subscription");
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/') {
        return fs::path(xdg) / "kelmo-subscription";
    }
    std::string home = homeDirectory();
    if (home.empty())
        return Failure{tr("Cannot find a state root: neither XDG_STATE_HOME nor a home directory is set")};
    return fs::path(home) / ".local" / "state" / "kelmo-subscription";
}

const fs::path& openedStateRoot() {
    return pinnedRoot().path;
}

Outcome<Done> openStateRoot(const fs::path& dir) {
    pinnedRoot() = PinnedRoot{};
    std::error_code error;
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), error);
    if (error) return Failure{tr("Cannot create {}: {}", dir.parent_path().string(), error.message())};
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Failure{systemError(N_("Cannot create {}: {}"), dir)};
    common::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | kOpenFlags));
    if (!fd.valid()) {
        if (errno == ELOOP || errno == ENOTDIR) {
            struct stat link {};
            if (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
                return Failure{tr("The state root {} is a symbolic link; it is not followed", dir.string())};
            return Failure{tr("The state root {} is not a directory", dir.string())};
        }
        return Failure{systemError(N_("Cannot open the state root {}: {}"), dir)};
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return Failure{systemError(N_("Cannot open the state root {}: {}"), dir)};
    if (std::string problem = untrustedDirectory(info); !problem.empty()) {
        return Failure{tr("The state root {} {}; it is not used, as another user could steer this one",
                          dir.string(), problem)};
    }
    // mkdir is filtered by the umask; the root is private whatever it is.
    if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
        return Failure{systemError(N_("Cannot protect {}: {}"), dir)};
    pinnedRoot() = PinnedRoot{(dir / "state.json").parent_path(), std::move(fd)};
    return Done{};
}

Outcome<FileLock> lockStateRoot(const RootPaths& paths) {
    const PinnedRoot& root = pinnedRoot();
    if (!root.fd.valid() || paths.lock.parent_path() != root.path)
        return FileLock::acquire(paths.lock, common::LockTarget::File);
    auto lock = FileLock::acquireAt(root.fd.get(), paths.lock.filename().string(), paths.lock);
    if (!lock.ok()) return Failure{lock.error()};
    return std::move(lock.value());
}

Outcome<Done> ensurePrivateDirectory(const fs::path& dir) {
    const PinnedRoot& root = pinnedRoot();
    if (root.fd.valid() && dir.parent_path() == root.path) {
        auto opened = openPrivateDirectoryAt(root.fd.get(), dir.filename().string(), dir);
        if (!opened.ok()) return Failure{opened.error()};
        return Done{};
    }
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) return Failure{tr("Cannot create {}: {}", dir.string(), error.message())};
    return Done{};
}

namespace {

// A file opened for reading, with the size it had when opened.
struct PresentFile {
    common::Fd fd;
    std::size_t size = 0;
};

// The file opened for reading under the root's rules (no link followed, no
// FIFO waited on, a regular file of this user), or an invalid Fd when it does
// not exist.
Outcome<PresentFile> openIfPresent(const fs::path& path) {
    auto where = place(path);
    if (!where.ok()) return Failure{where.error()};
    if (where.value().missingFolder) return PresentFile{};
    // O_NONBLOCK: a FIFO planted under a file's name must not hang the run.
    common::Fd d(::openat(where.value().dir, where.value().name.c_str(), O_RDONLY | kOpenFlags));
    if (!d.valid()) {
        if (errno == ENOENT) return PresentFile{};
        if (errno == ELOOP) return Failure{tr("Cannot read {}: it is a symbolic link", path.string())};
        return Failure{systemError(N_("Cannot open {}: {}"), path)};
    }
    struct stat info {};
    if (::fstat(d.get(), &info) != 0) return Failure{systemError(N_("Cannot read {}: {}"), path)};
    if (!S_ISREG(info.st_mode)) return Failure{tr("Cannot read {}: not a regular file", path.string())};
    if (where.value().inRoot && info.st_uid != ::geteuid()) {
        return Failure{tr("Cannot read {}: it belongs to another user (uid {})", path.string(), info.st_uid)};
    }
    return PresentFile{std::move(d), static_cast<std::size_t>(info.st_size)};
}

}  // namespace

Outcome<bool> fileIsPresent(const fs::path& path) {
    auto opened = openIfPresent(path);
    if (!opened.ok()) return Failure{opened.error()};
    return opened.value().fd.valid();
}

Outcome<std::optional<std::string>> readFileIfPresent(const fs::path& path, std::size_t maxBytes) {
    auto opened = openIfPresent(path);
    if (!opened.ok()) return Failure{opened.error()};
    const PresentFile file = std::move(opened).value();
    if (!file.fd.valid()) return std::optional<std::string>{};
    const auto tooLarge = [&] {
        return Failure{tr("Cannot read {}: it is larger than {} bytes", path.string(), maxBytes)};
    };
    if (file.size > maxBytes) return tooLarge();
    // Read straight into a string of the size fstat gave, one byte more to
    // see the end; a file that grows meanwhile is still read to its end.
    std::string content(file.size + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == content.size()) {
            if (used > maxBytes) return tooLarge();
            content.resize(std::min(content.size() * 2, maxBytes + 1));
        }
        ssize_t n = ::read(file.fd.get(), content.data() + used, content.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Failure{systemError(N_("Cannot read {}: {}"), path)};
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    content.resize(used);
    return std::optional<std::string>(std::move(content));
}

Outcome<Done> writeFileAtomic(const fs::path& path, const std::string& content) {
    auto where = place(path);
    if (!where.ok()) return Failure{where.error()};
    if (where.value().missingFolder) {
        return Failure{tr("Cannot create a temporary file for {}: {}", path.string(), std::strerror(ENOENT))};
    }
    auto written = common::writeAtomicallyAt(where.value().dir, where.value().name, path,
                                             common::contentWriter(content));
    if (written.ok()) return Done{};
    return Failure{atomicFailureMessage(written.error())};
}

Outcome<Done> writeFilesTogether(const std::vector<FileChange>& changes) {
    return applyTogether(changes, nullptr, FolderSync::None);
}

std::string serializeJournal(const std::vector<FileChange>& changes) {
    // Format 2 adds the consumed changes: "+ POOL PRODUCT BY" lines after an
    // entry; format 3 the holder changes: "= SERIAL POOL PRODUCT MACHINE
    // ORGANIZATION" (the organization the rest of the line) and "- SERIAL".
    // Formats 1 and 2, which lack them, are still read; format 2 is written
    // while no holder changed, so that an older build can still replay it.
    const bool holders = std::any_of(changes.begin(), changes.end(),
                                     [](const FileChange& change) { return !change.holders.empty(); });
    std::string text = holders ? "kelmo-journal 3\n" : "kelmo-journal 2\n";
    for (const FileChange& change : changes) {
        std::string path = change.path.string();
        text += std::to_string(path.size()) + " " +
                (change.content ? std::to_string(change.content->size()) : std::string("-")) + "\n";
        text += path;
        if (change.content) text += *change.content;
        text += "\n";
        for (const ConsumedChange& consumed : change.consumed)
            text +=
                "+ " + consumed.poolId + " " + consumed.productId + " " + std::to_string(consumed.by) + "\n";
        for (const HolderChange& holder : change.holders) {
            if (!holder.holding) {
                text += "- " + holder.serial + "\n";
                continue;
            }
            const Holding& held = *holder.holding;
            text += "= " + held.serial + " " + held.poolId + " " + held.productId + " " + held.machine + " " +
                    held.organization + "\n";
        }
    }
    text += "end\n";
    return text;
}

namespace {

// One "= ..." or "- SERIAL" line of a journal at `at`, which moves past it.
std::optional<HolderChange> parseHolderLine(const std::string& text, std::size_t& at) {
    const bool given = text[at] == '=';
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    const std::string line = text.substr(at + 2, end - at - 2);
    at = end + 1;
    HolderChange change;
    if (!given) {
        if (line.empty() || line.find(' ') != std::string::npos) return std::nullopt;
        change.serial = line;
        return change;
    }
    std::vector<std::string> words;
    std::size_t from = 0;
    while (words.size() < 4) {
        const std::size_t space = line.find(' ', from);
        if (space == std::string::npos || space == from) return std::nullopt;
        words.push_back(line.substr(from, space - from));
        from = space + 1;
    }
    change.serial = words[0];
    change.holding = Holding{words[0], words[1], words[2], words[3], line.substr(from)};
    return change;
}

}  // namespace

Outcome<std::vector<FileChange>> parseJournal(const std::string& text) {
    const std::string header = "kelmo-journal 1\n";
    const bool withConsumed = text.compare(0, header.size(), "kelmo-journal 2\n") == 0 ||
                              text.compare(0, header.size(), "kelmo-journal 3\n") == 0;
    if (!withConsumed && text.compare(0, header.size(), header) != 0)
        return Failure{tr("not a journal of kelmo-subscription")};
    std::vector<FileChange> changes;
    std::size_t at = header.size();
    auto readNumber = [&](char end, std::size_t& out) {
        std::size_t stop = text.find(end, at);
        if (stop == std::string::npos || stop == at || stop - at > 18) return false;
        out = 0;
        for (std::size_t i = at; i < stop; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            out = out * 10 + static_cast<std::size_t>(text[i] - '0');
        }
        at = stop + 1;
        return true;
    };
    for (;;) {
        if (text.compare(at, std::string::npos, "end\n") == 0) return changes;
        std::size_t pathSize = 0, contentSize = 0;
        if (!readNumber(' ', pathSize)) return Failure{tr("damaged journal entry")};
        bool removal = text.compare(at, 2, "-\n") == 0;
        if (removal) {
            at += 2;
        } else if (!readNumber('\n', contentSize)) {
            return Failure{tr("damaged journal entry")};
        }
        if (pathSize == 0 || pathSize > text.size() - at || contentSize > text.size() - at - pathSize) {
            return Failure{tr("truncated journal")};
        }
        FileChange change;
        change.path = text.substr(at, pathSize);
        at += pathSize;
        if (!change.path.is_absolute()) return Failure{tr("journal entry with a relative path")};
        if (!removal) {
            change.content = text.substr(at, contentSize);
            at += contentSize;
        }
        if (at >= text.size() || text[at] != '\n') return Failure{tr("damaged journal entry")};
        ++at;
        while (withConsumed && text.compare(at, 2, "+ ") == 0) {
            at += 2;
            ConsumedChange consumed;
            std::size_t by = 0;
            const std::size_t poolEnd = text.find(' ', at);
            if (poolEnd == std::string::npos || poolEnd == at) return Failure{tr("damaged journal entry")};
            consumed.poolId = text.substr(at, poolEnd - at);
            at = poolEnd + 1;
            const std::size_t productEnd = text.find(' ', at);
            if (productEnd == std::string::npos || productEnd == at)
                return Failure{tr("damaged journal entry")};
            consumed.productId = text.substr(at, productEnd - at);
            at = productEnd + 1;
            const bool negative = text.compare(at, 1, "-") == 0;
            if (negative) ++at;
            if (!readNumber('\n', by)) return Failure{tr("damaged journal entry")};
            consumed.by = negative ? -static_cast<int64_t>(by) : static_cast<int64_t>(by);
            change.consumed.push_back(std::move(consumed));
        }
        while (withConsumed && (text.compare(at, 2, "= ") == 0 || text.compare(at, 2, "- ") == 0)) {
            auto holder = parseHolderLine(text, at);
            if (!holder) return Failure{tr("damaged journal entry")};
            change.holders.push_back(std::move(*holder));
        }
        changes.push_back(std::move(change));
    }
}

Outcome<Done> commitChanges(const fs::path& journal, const std::vector<FileChange>& changes) {
    if (changes.size() == 1) return applyChange(changes.front());
    if (changes.empty()) return Done{};
    // Once the journal is in place the change is decided: a run killed after
    // this point is finished by the next one.
    if (auto written = writeFileAtomic(journal, serializeJournal(changes)); !written.ok()) return written;
    crashPoint("journal-written");
    // The files are synced together, and all of them before the journal goes.
    if (auto applied = applyTogether(changes, "file-replaced"); !applied.ok()) return applied;
    const fs::path folder = journal.parent_path();
    const bool besideJournal =
        std::all_of(changes.begin(), changes.end(),
                    [&folder](const FileChange& change) { return change.path.parent_path() == folder; });
    // Beside its files, the removal needs no sync of its own: any later
    // change of those files syncs this folder, removal included, and a
    // journal that a crash brings back before then finds its files as it
    // would write them.
    return removeFile(journal, besideJournal ? FolderSync::None : FolderSync::Each);
}

std::vector<fs::path> journalledRootFiles(const RootPaths& paths) {
    return {paths.state,       paths.catalogue,   paths.settings,  paths.certificate,
            paths.credentials, paths.serverToken, paths.serverKey, paths.previousServerKeys};
}

bool isRootFile(const RootPaths& paths, const fs::path& path) {
    const std::vector<fs::path> files = journalledRootFiles(paths);
    return std::find(files.begin(), files.end(), path) != files.end();
}

Outcome<Done> recoverJournal(const fs::path& journal, const JournalCheck& check) {
    auto text = readFileIfPresent(journal, std::size_t{1} << 30);
    if (!text.ok()) return Failure{text.error()};
    if (!text.value()) return Done{};
    auto changes = parseJournal(*text.value());
    std::string problem = changes.ok() ? check(changes.value()) : changes.error();
    if (!problem.empty()) {
        return Failure{
            tr("The journal {} cannot be replayed: {}; move it away to continue", journal.string(), problem)};
    }
    for (const FileChange& change : changes.value()) {
        if (auto applied = replayChange(change); !applied.ok()) return applied;
    }
    return removeFile(journal);
}

void removeStaleTemporaries(const fs::path& dir) {
    std::error_code error;
    for (const auto& item : fs::directory_iterator(dir, error)) {
        std::string name = item.path().filename().string();
        // ".NAME.XXXXXX": the pattern of TemporaryFile, and nothing else.
        if (name.size() < 9 || name[0] != '.' || name[name.size() - 7] != '.') continue;
        bool suffix = std::all_of(name.end() - 6, name.end(),
                                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
        if (!suffix) continue;
        auto where = place(item.path());
        if (!where.ok() || where.value().missingFolder) return;
        struct stat info {};
        if (::fstatat(where.value().dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode))
            ::unlinkat(where.value().dir, name.c_str(), 0);
    }
}

void setCrashPointHook(CrashPointHook hook) {
    crashPointHook = hook;
    common::setAtomicStepHook(hook);
}

}  // namespace localservice
