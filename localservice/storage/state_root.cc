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

namespace localservice {
namespace {

CrashPointHook crashPointHook = nullptr;

void crashPoint(const char* point) {
    if (crashPointHook != nullptr) crashPointHook(point);
}

std::string systemError(const std::string& what, const fs::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

Outcome<Done> syncDirectory(const fs::path& dir) {
    if (auto synced = common::syncDirectory(dir); !synced.ok())
        return Failure{"Cannot flush the directory " + dir.string() + ": " + synced.error()};
    return Done{};
}

Outcome<Done> removeFile(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Failure{systemError("Cannot remove", path)};
    return syncDirectory(path.parent_path());
}

Outcome<Done> applyChange(const FileChange& change) {
    if (change.content) return writeFileAtomic(change.path, *change.content);
    return removeFile(change.path);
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
    paths.certificate = root / "repository-access.cert";
    paths.log = root / "service.log";
    return paths;
}

Outcome<fs::path> chooseStateRoot() {
    if (const char* chosen = std::getenv("KELMO_SUBSCRIPTION_ROOT"); chosen != nullptr && *chosen != '\0') {
        std::error_code error;
        fs::path absolute = fs::absolute(chosen, error);
        if (error)
            return Failure{"Cannot use the state root " + std::string(chosen) + ": " + error.message()};
        return absolute;
    }
    if (::geteuid() == 0) return fs::path("/var/lib/kelmo-subscription");
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/') {
        return fs::path(xdg) / "kelmo-subscription";
    }
    std::string home = homeDirectory();
    if (home.empty())
        return Failure{"Cannot find a state root: neither XDG_STATE_HOME nor a home directory is set"};
    return fs::path(home) / ".local" / "state" / "kelmo-subscription";
}

Outcome<Done> ensurePrivateDirectory(const fs::path& dir) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) return Failure{"The state root " + dir.string() + " is not a directory"};
        return Done{};
    }
    std::error_code error;
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), error);
    if (error) return Failure{"Cannot create " + dir.parent_path().string() + ": " + error.message()};
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Failure{systemError("Cannot create", dir)};
    // mkdir is filtered by the umask; the root is private whatever it is.
    if (::chmod(dir.c_str(), 0700) != 0) return Failure{systemError("Cannot protect", dir)};
    return Done{};
}

Outcome<std::optional<std::string>> readFileIfPresent(const fs::path& path, std::size_t maxBytes) {
    const common::Fd d(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!d.valid()) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return Failure{systemError("Cannot open", path)};
    }
    struct stat info {};
    if (::fstat(d.get(), &info) != 0) return Failure{systemError("Cannot read", path)};
    if (!S_ISREG(info.st_mode)) return Failure{"Cannot read " + path.string() + ": not a regular file"};
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(d.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Failure{systemError("Cannot read", path)};
        if (n == 0) break;
        if (content.size() + static_cast<std::size_t>(n) > maxBytes) {
            return Failure{"Cannot read " + path.string() + ": it is larger than " +
                           std::to_string(maxBytes) + " bytes"};
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(content));
}

Outcome<Done> writeFileAtomic(const fs::path& path, const std::string& content) {
    auto written = common::writeAtomically(path, common::contentWriter(content));
    if (written.ok()) return Done{};
    const common::AtomicFailure& failure = written.error();
    const std::string reason = ": " + failure.reason;
    switch (failure.step) {
        case common::AtomicStep::Create:
            return Failure{"Cannot create a temporary file for " + failure.path.string() + reason};
        case common::AtomicStep::Write:
        case common::AtomicStep::Sync: return Failure{"Cannot write " + failure.path.string() + reason};
        case common::AtomicStep::Rename: return Failure{"Cannot replace " + failure.path.string() + reason};
        case common::AtomicStep::SyncDirectory:
            return Failure{"Cannot flush the directory " + failure.path.string() + reason};
    }
    return Failure{"Cannot write " + path.string()};
}

std::string serializeJournal(const std::vector<FileChange>& changes) {
    std::string text = "kelmo-journal 1\n";
    for (const FileChange& change : changes) {
        std::string path = change.path.string();
        text += std::to_string(path.size()) + " " +
                (change.content ? std::to_string(change.content->size()) : std::string("-")) + "\n";
        text += path;
        if (change.content) text += *change.content;
        text += "\n";
    }
    text += "end\n";
    return text;
}

Outcome<std::vector<FileChange>> parseJournal(const std::string& text) {
    const std::string header = "kelmo-journal 1\n";
    if (text.compare(0, header.size(), header) != 0) return Failure{"not a journal of kelmo-subscription"};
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
        if (!readNumber(' ', pathSize)) return Failure{"damaged journal entry"};
        bool removal = text.compare(at, 2, "-\n") == 0;
        if (removal) {
            at += 2;
        } else if (!readNumber('\n', contentSize)) {
            return Failure{"damaged journal entry"};
        }
        if (pathSize == 0 || pathSize > text.size() - at || contentSize > text.size() - at - pathSize) {
            return Failure{"truncated journal"};
        }
        FileChange change;
        change.path = text.substr(at, pathSize);
        at += pathSize;
        if (!change.path.is_absolute()) return Failure{"journal entry with a relative path"};
        if (!removal) {
            change.content = text.substr(at, contentSize);
            at += contentSize;
        }
        if (at >= text.size() || text[at] != '\n') return Failure{"damaged journal entry"};
        ++at;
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
    for (const FileChange& change : changes) {
        if (auto applied = applyChange(change); !applied.ok()) return applied;
        crashPoint("file-replaced");
    }
    return removeFile(journal);
}

Outcome<Done> recoverJournal(const fs::path& journal) {
    auto text = readFileIfPresent(journal, std::size_t{1} << 30);
    if (!text.ok()) return Failure{text.error()};
    if (!text.value()) return Done{};
    auto changes = parseJournal(*text.value());
    if (!changes.ok()) {
        return Failure{"The journal " + journal.string() + " cannot be replayed: " + changes.error() +
                       "; move it away to continue"};
    }
    for (const FileChange& change : changes.value()) {
        if (auto applied = applyChange(change); !applied.ok()) return applied;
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
        if (suffix && item.is_regular_file(error) && !item.is_symlink(error)) ::unlink(item.path().c_str());
    }
}

void setCrashPointHook(CrashPointHook hook) {
    crashPointHook = hook;
    common::setAtomicStepHook(hook);
}

}  // namespace localservice
