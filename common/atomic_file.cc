// Atomic replacement of a file.
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fd.h"

namespace common {
namespace {

StepHook stepHook = nullptr;

void step(const char* name) {
    if (stepHook != nullptr) stepHook(name);
}

std::string lastError() {
    return std::strerror(errno);
}

// A temporary file that is removed unless it was renamed into place.
struct TemporaryFile {
    TemporaryFile(const std::filesystem::path& target, const std::string& suffix) {
        std::string pattern =
            (target.parent_path() / ("." + target.filename().string() + ".XXXXXX" + suffix)).string();
        fd = Fd(::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
        if (fd.valid()) path = pattern;
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        fd = Fd();
        if (!path.empty()) ::unlink(path.c_str());
    }
    Fd fd;
    std::filesystem::path path;
};

// Each step records itself once done, so that a test sees a missing one.
bool syncFile(int fd) {
    if (::fsync(fd) != 0) return false;
    step("temporary-synced");
    return true;
}

bool renameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
    step("renamed");
    return true;
}

}  // namespace

FileWriter contentWriter(const std::string& content) {
    return [&content](int fd) -> Expected<Done, std::string> {
        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Unexpected<std::string>{lastError()};
            done += static_cast<std::size_t>(n);
        }
        return Done{};
    };
}

Expected<Done, std::string> syncDirectory(const std::filesystem::path& dir) {
    const Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d.valid() || ::fsync(d.get()) != 0) return Unexpected<std::string>{lastError()};
    step("directory-synced");
    return Done{};
}

Expected<Done, AtomicFailure> writeAtomically(const std::filesystem::path& target, const FileWriter& writer,
                                              const std::string& suffix) {
    using Failure = Unexpected<AtomicFailure>;
    TemporaryFile temporary(target, suffix);
    if (!temporary.fd.valid()) return Failure{{AtomicStep::Create, target, lastError()}};
    if (::fchmod(temporary.fd.get(), 0600) != 0)
        return Failure{{AtomicStep::Write, temporary.path, lastError()}};
    if (auto written = writer(temporary.fd.get()); !written.ok())
        return Failure{{AtomicStep::Write, temporary.path, written.error()}};
    step("temporary-written");
    if (!syncFile(temporary.fd.get())) return Failure{{AtomicStep::Sync, temporary.path, lastError()}};
    if (!renameFile(temporary.path, target)) return Failure{{AtomicStep::Rename, target, lastError()}};
    temporary.path.clear();
    if (auto synced = syncDirectory(target.parent_path()); !synced.ok())
        return Failure{{AtomicStep::SyncDirectory, target.parent_path(), synced.error()}};
    return Done{};
}

void setAtomicStepHook(StepHook hook) {
    stepHook = hook;
}

}  // namespace common
