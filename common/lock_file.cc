// The flock with a bounded wait.
#include "lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/translate.h"

namespace common {

namespace {

Expected<Done, std::string> waitForLock(int fd, const std::filesystem::path& path, int timeoutSeconds) {
    using Failure = Unexpected<std::string>;
    // A steady clock is used, so a change of the wall clock during the wait neither shortens nor
    // lengthens it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    auto pause = std::chrono::milliseconds(1);
    // LOCK_NB makes flock return at once with EWOULDBLOCK while another open file holds the lock.
    // The loop therefore polls, which lets the deadline be checked between tries instead of
    // blocking in the kernel.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // An interrupted call is retried like a busy lock; any other errno ends the wait at once
        // with its message.
        if (errno != EWOULDBLOCK && errno != EINTR)
            return Failure{tr("Cannot lock {}: {}", path.string(), std::strerror(errno))};
        // The deadline is checked only after a failed try, so a timeout of 0 still makes one
        // attempt.
        if (std::chrono::steady_clock::now() >= deadline) {
            return Failure{
                tr("Another run of kelmo-subscription has held the lock {} for over {} seconds; "
                   "try again later",
                   path.string(), timeoutSeconds)};
        }
        std::this_thread::sleep_for(pause);
        // The pause doubles from 1 ms to a cap of 50 ms: 1, 2, 4, 8, 16, 32, 50, 50, ... This
        // keeps a short hold cheap and a long one from spinning.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return Done{};
}

}  // namespace

Expected<LockFile, std::string> LockFile::acquire(const std::filesystem::path& path, LockTarget target,
                                                  int timeoutSeconds) {
    using Failure = Unexpected<std::string>;
    // A directory is opened read-only with O_DIRECTORY, so a path that is not a directory fails
    // here. A file is opened read-write and created when missing. O_NOFOLLOW refuses a symbolic
    // link as the last component. O_CLOEXEC keeps a spawned program from inheriting the
    // descriptor, and with it the flock.
    const int flags = O_CLOEXEC | (target == LockTarget::Directory ? (O_RDONLY | O_DIRECTORY)
                                                                   : (O_RDWR | O_CREAT | O_NOFOLLOW));
    Fd fd(::open(path.c_str(), flags, 0600));
    if (!fd.valid()) return Failure{tr("Cannot open the lock {}: {}", path.string(), std::strerror(errno))};
    if (auto locked = waitForLock(fd.get(), path, timeoutSeconds); !locked.ok())
        return Failure{locked.error()};
    // The lock stays held as long as the returned object owns this descriptor.
    return LockFile(std::move(fd));
}

Expected<LockFile, std::string> LockFile::acquireAt(int dirFd, const std::string& name,
                                                    const std::filesystem::path& path, int timeoutSeconds) {
    using Failure = Unexpected<std::string>;
    // Read-only is enough for flock; a lock that this user cannot open is
    // looked at without opening it, to say whose it is.
    Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    // Saved at once because the stat calls below may overwrite errno. It is reported only when the
    // entry turns out to be this user's regular file and still could not be opened.
    const int openError = errno;
    struct stat info {};
    // When open worked, fstat checks the very file that was opened. Otherwise fstatat with
    // AT_SYMLINK_NOFOLLOW inspects the entry without following a link, so a link is reported as
    // not a regular file.
    const bool examined = fd.valid() ? ::fstat(fd.get(), &info) == 0
                                     : ::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (!examined) return Failure{tr("Cannot open the lock {}: {}", path.string(), std::strerror(errno))};
    if (!S_ISREG(info.st_mode))
        return Failure{tr("The lock {} is not a regular file; remove it", path.string())};
    // Compared with the effective uid, the same identity that created the file when it was
    // missing.
    if (info.st_uid != ::geteuid()) {
        return Failure{
            tr("The lock {} belongs to another user (uid {}), who could block every run; remove it",
               path.string(), info.st_uid)};
    }
    if (!fd.valid())
        return Failure{tr("Cannot open the lock {}: {}", path.string(), std::strerror(openError))};
    if (auto locked = waitForLock(fd.get(), path, timeoutSeconds); !locked.ok())
        return Failure{locked.error()};
    return LockFile(std::move(fd));
}

}  // namespace common
