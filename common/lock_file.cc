// The flock with a bounded wait.
#include "lock_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace common {

Expected<LockFile, std::string> LockFile::acquire(const std::filesystem::path& path, bool isDirectory,
                                                  int timeoutSeconds) {
    using Failure = Unexpected<std::string>;
    const int flags = O_CLOEXEC | (isDirectory ? (O_RDONLY | O_DIRECTORY) : (O_RDWR | O_CREAT | O_NOFOLLOW));
    Fd fd(::open(path.c_str(), flags, 0600));
    if (!fd.valid()) return Failure{"Cannot open the lock " + path.string() + ": " + std::strerror(errno)};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    auto pause = std::chrono::milliseconds(1);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return Failure{"Cannot lock " + path.string() + ": " + std::strerror(errno)};
        if (std::chrono::steady_clock::now() >= deadline) {
            return Failure{"Another run of kelmo-subscription has held the lock " + path.string() +
                           " for over " + std::to_string(timeoutSeconds) + " seconds; try again later"};
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return LockFile(std::move(fd));
}

}  // namespace common
