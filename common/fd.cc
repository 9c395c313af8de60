// The owned file descriptor.
#include "fd.h"

#include <unistd.h>

namespace common {

// A self-move is skipped, because closing first would then hand back the descriptor just closed.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

// Leaves -1 behind, so the destructor closes nothing.
int Fd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

}  // namespace common
