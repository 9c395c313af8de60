// The subscription's files in the package manager's tree.
#include "storage/apt_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/atomic_file.h"
#include "messages/translate.h"
#include "storage/state_root.h"

namespace localservice {
namespace {

namespace fs = std::filesystem;

// The trailing slash is needed because aptTree compares it with (stateRoot /
// "").lexically_normal(), which keeps a trailing separator: "/var/lib/kelmo-subscription" becomes
// "/var/lib/kelmo-subscription/" and matches.
const char* const kSystemStateRoot = "/var/lib/kelmo-subscription/";
const char* const kPrefix = "kelmo-";
const char* const kSourcesSuffix = ".sources";

// Whether path lies strictly below the opened state root.
bool insideStateRoot(const fs::path& path) {
    const fs::path& root = openedStateRoot();
    if (root.empty()) return false;
    // The comparison is by path components. With root /a/b, the path /a/b/apt leaves rootEnd at
    // the end and pathAt on "apt", so it counts as inside. The path /a/b itself leaves pathAt at
    // its end, so it does not. With no state root opened, nothing counts as inside, so no link is
    // refused.
    auto [rootEnd, pathAt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return rootEnd == root.end() && pathAt != path.end();
}

// Creates the folder and its parents (0755) when missing; a file in the way
// is refused. Links above the state root are followed (a development root may
// lie under a linked home, and /etc/apt belongs to root); a link inside the
// state root is refused, so the tree under ROOT/apt is never steered elsewhere.
Outcome<Done> ensureDirectory(const fs::path& dir) {
    fs::path built;
    // The path is rebuilt one component at a time, so each ancestor is checked, or made, before
    // the next one.
    for (const fs::path& part : dir) {
        built /= part;
        struct stat info {};
        // lstat runs only inside the state root; above it, the stat below follows links.
        if (insideStateRoot(built) && ::lstat(built.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
            return Failure{tr("The folder {} is a symbolic link; it is not followed", built.string())};
        if (::stat(built.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) return Failure{tr("Cannot use {}: not a directory", built.string())};
            continue;
        }
        // A stat failure other than ENOENT is reported. EEXIST from mkdir is accepted, because
        // another process may have made the folder meanwhile.
        if (errno != ENOENT || (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST))
            return Failure{tr("Cannot create the directory {}: {}", built.string(), std::strerror(errno))};
    }
    return Done{};
}

Outcome<Done> writeWithMode(const fs::path& path, const std::string& content, mode_t mode) {
    if (auto made = ensureDirectory(path.parent_path()); !made.ok()) return made;
    common::FileWriter write = common::contentWriter(content);
    // The mode is set on the descriptor before any content is written, so the file's mode does not
    // depend on the umask.
    auto written = common::writeAtomically(path, [&](int fd) -> common::Expected<common::Done, std::string> {
        if (::fchmod(fd, mode) != 0) return common::Unexpected<std::string>{std::strerror(errno)};
        return write(fd);
    });
    if (written.ok()) return Done{};
    return Failure{tr("Cannot write {}: {}", written.error().path.string(), written.error().reason)};
}

}  // namespace

AptTree aptTree(const fs::path& stateRoot, const std::string& setting) {
    // The setting wins whenever it is non-empty. For example, stateRoot
    // /home/u/.local/state/kelmo-subscription with no setting gives the top
    // /home/u/.local/state/kelmo-subscription/apt.
    fs::path top = !setting.empty()                                          ? fs::path(setting)
                   : (stateRoot / "").lexically_normal() == kSystemStateRoot ? fs::path("/")
                                                                             : stateRoot / "apt";
    fs::path etc = top / "etc" / "apt";
    return {top, etc / "sources.list.d", etc / "keyrings", etc / "auth.conf.d" / "kelmo-subscription.conf"};
}

fs::path sourcesFilePath(const AptTree& tree, const std::string& repository) {
    return tree.sources / (kPrefix + repository + kSourcesSuffix);
}

fs::path keyringPath(const AptTree& tree, const std::string& repository) {
    return tree.keyrings / (kPrefix + repository + ".asc");
}

bool reachableByOthers(const fs::path& path) {
    // Folders that cannot be stat'ed, such as those still to be made, do not stop the walk.
    for (fs::path folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) == 0 && (info.st_mode & S_IXOTH) == 0) return false;
        // parent_path of "/" is "/" again, so without this break the loop would never end on an
        // absolute path.
        if (folder == folder.root_path()) break;
    }
    return true;
}

std::string repositoryOfSourcesFile(const std::string& fileName) {
    const std::string prefix = kPrefix;
    const std::string suffix = kSourcesSuffix;
    // The name must be longer than the prefix plus the suffix, so NAME has at least one character:
    // "kelmo-.sources" gives "".
    if (fileName.size() <= prefix.size() + suffix.size() || fileName.compare(0, prefix.size(), prefix) != 0 ||
        fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0)
        return {};
    return fileName.substr(prefix.size(), fileName.size() - prefix.size() - suffix.size());
}

Outcome<Done> writeReadableFile(const fs::path& path, const std::string& content) {
    return writeWithMode(path, content, 0644);
}

Outcome<Done> writeCredentialsFile(const fs::path& path, const std::string& content) {
    return writeWithMode(path, content, 0600);
}

Outcome<Done> removeFileIfPresent(const fs::path& path) {
    // ENOENT counts as success, so removing a file twice is not an error.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return Failure{tr("Cannot remove {}: {}", path.string(), std::strerror(errno))};
    return Done{};
}

}  // namespace localservice
