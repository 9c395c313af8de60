// An exclusive flock held for the object's lifetime.
#pragma once

#include <filesystem>
#include <string>

#include "expected.h"
#include "fd.h"

namespace common {

// What a lock is taken on: a directory as it is, or a file made when missing.
enum class LockTarget { File, Directory };

class LockFile {
   public:
    LockFile() = default;

    // Waits up to timeoutSeconds, then gives up with a clear failure: a stuck
    // process must not make every later run hang. A directory is locked as
    // it is; a file is created (mode 0600) when missing.
    static Expected<LockFile, std::string> acquire(const std::filesystem::path& path, LockTarget target,
                                                   int timeoutSeconds = 60);

    // A lock file named name inside the directory dirFd (path names it in
    // failures). It must be a regular file of the effective user: a file
    // that another user owns would let that user block every run, and a
    // symbolic link or a FIFO is never opened as one.
    static Expected<LockFile, std::string> acquireAt(int dirFd, const std::string& name,
                                                     const std::filesystem::path& path,
                                                     int timeoutSeconds = 60);

   private:
    explicit LockFile(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;  // closing the last descriptor releases the flock
};

}  // namespace common
