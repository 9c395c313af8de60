// Atomic replacement of a file.
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common {
namespace {

// Process-wide hook that setAtomicStepHook sets; while it is null, step() reports nothing.
StepHook stepHook = nullptr;

void step(const char* name) {
    if (stepHook != nullptr) stepHook(name);
}

// Reads errno at the moment of the call, so each failure path calls it straight after the failing
// system call, before anything else can overwrite errno.
std::string lastError() {
    return std::strerror(errno);
}

// A temporary file that is removed unless it was renamed into place, made
// with O_EXCL and O_NOFOLLOW inside the directory dirFd.
struct TemporaryFile {
    // Builds "." + target + "." + six random letters + suffix. For example, target "state.json"
    // with suffix ".tmp" gives something like ".state.json.Ab3xZ9.tmp". It makes up to 100
    // attempts and retries only when the name already exists. If getentropy or openat fails in any
    // other way, fd stays invalid and name stays empty, with errno left for the caller's
    // lastError().
    TemporaryFile(int dirFd, const std::string& target, const std::string& suffix) : dir(dirFd) {
        static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        for (int attempt = 0; attempt < 100; ++attempt) {
            unsigned char random[6];
            if (::getentropy(random, sizeof random) != 0) return;
            std::string candidate = "." + target + ".";
            // sizeof letters - 1 leaves out the terminating NUL, so each random byte picks one of
            // the 62 characters by modulo.
            for (unsigned char byte : random) candidate += letters[byte % (sizeof letters - 1)];
            candidate += suffix;
            fd = Fd(
                ::openat(dir, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd.valid()) {
                name = candidate;
                return;
            }
            // Any error other than an existing name would fail the same way on every retry, so the
            // loop stops.
            if (errno != EEXIST) return;
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    // Closes the descriptor first and then removes the file, unless the name was cleared after a
    // successful rename, in which case the placed file must stay.
    ~TemporaryFile() {
        fd = Fd();
        if (!name.empty()) ::unlinkat(dir, name.c_str(), 0);
    }
    int dir;
    Fd fd;
    std::string name;
};

// Each step records itself once done, so that a test sees a missing one.
bool syncFile(int fd) {
    if (::fsync(fd) != 0) return false;
    step("temporary-synced");
    return true;
}

bool renameFile(int dirFd, const std::string& from, const std::string& to) {
    if (::renameat(dirFd, from.c_str(), dirFd, to.c_str()) != 0) return false;
    step("renamed");
    return true;
}

}  // namespace

// Clears other.temporary_ so that the moved-from object's destructor does not unlink the file that
// this object now owns.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_(other.dir_),
      fd_(std::move(other.fd_)),
      temporary_(std::move(other.temporary_)),
      name_(std::move(other.name_)),
      target_(std::move(other.target_)) {
    other.temporary_.clear();
}

// discard() first removes any temporary file this object already held, since after the assignment
// nothing would refer to it.
StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        discard();
        dir_ = other.dir_;
        fd_ = std::move(other.fd_);
        temporary_ = std::move(other.temporary_);
        name_ = std::move(other.name_);
        target_ = std::move(other.target_);
        other.temporary_.clear();
    }
    return *this;
}

StagedFile::~StagedFile() {
    discard();
}

// Closes the descriptor and unlinks the temporary name if the file was never put in place; calling
// it again does nothing.
void StagedFile::discard() {
    fd_ = Fd();
    if (!temporary_.empty()) ::unlinkat(dir_, temporary_.c_str(), 0);
    temporary_.clear();
}

// A failure reports the temporary file's path, built from the target's directory, rather than the
// target.
Expected<Done, AtomicFailure> StagedFile::sync() {
    if (!syncFile(fd_.get()))
        return Unexpected<AtomicFailure>{{AtomicStep::Sync, target_.parent_path() / temporary_, lastError()}};
    return Done{};
}

// Does not fsync the directory. A caller that needs the rename to be durable calls syncDirectoryFd
// on dir_ afterwards. If the rename fails, the temporary file stays and is unlinked when this
// object is discarded or destroyed.
Expected<Done, AtomicFailure> StagedFile::putInPlace() {
    if (!renameFile(dir_, temporary_, name_))
        return Unexpected<AtomicFailure>{{AtomicStep::Rename, target_, lastError()}};
    temporary_.clear();
    fd_ = Fd();
    return Done{};
}

// Follows the same steps as writeAtomicallyAt up to the write, with no suffix. It then hands the
// descriptor and the name to a StagedFile instead of syncing and renaming.
Expected<StagedFile, AtomicFailure> stageFileAt(int dirFd, const std::string& name,
                                                const std::filesystem::path& target,
                                                const FileWriter& writer) {
    using Failure = Unexpected<AtomicFailure>;
    TemporaryFile temporary(dirFd, name, "");
    if (!temporary.fd.valid()) return Failure{{AtomicStep::Create, target, lastError()}};
    const std::filesystem::path temporaryPath = target.parent_path() / temporary.name;
    // The mode given to openat is reduced by the umask; fchmod sets exactly 0600 whatever the
    // umask is.
    if (::fchmod(temporary.fd.get(), 0600) != 0)
        return Failure{{AtomicStep::Write, temporaryPath, lastError()}};
    if (auto written = writer(temporary.fd.get()); !written.ok())
        return Failure{{AtomicStep::Write, temporaryPath, written.error()}};
    step("temporary-written");
    // Only a hint: the fsync that follows is what makes the data durable.
    ::sync_file_range(temporary.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    StagedFile staged;
    staged.dir_ = dirFd;
    staged.fd_ = std::move(temporary.fd);
    staged.name_ = name;
    staged.target_ = target;
    staged.temporary_ = std::move(temporary.name);
    // A moved-from string has no guaranteed value. Clearing it makes sure TemporaryFile's
    // destructor does not unlink the file the StagedFile now owns.
    temporary.name.clear();
    return staged;
}

// The writer keeps a reference to content, so the string must outlive every call of the returned
// writer. Partial writes continue from the offset already written, and EINTR retries the same
// write.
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

Expected<Done, std::string> syncDirectoryFd(int dirFd) {
    if (::fsync(dirFd) != 0) return Unexpected<std::string>{lastError()};
    step("directory-synced");
    return Done{};
}

// The order matters. The file is fsynced before the rename, so the target name never points at
// data that is not yet on disk. The directory is fsynced after the rename, so the rename itself
// survives a crash. A failure in the last step is reported even though the target has already been
// replaced.
Expected<Done, AtomicFailure> writeAtomicallyAt(int dirFd, const std::string& name,
                                                const std::filesystem::path& target, const FileWriter& writer,
                                                const std::string& suffix) {
    using Failure = Unexpected<AtomicFailure>;
    const std::filesystem::path dir = target.parent_path();
    TemporaryFile temporary(dirFd, name, suffix);
    if (!temporary.fd.valid()) return Failure{{AtomicStep::Create, target, lastError()}};
    const std::filesystem::path temporaryPath = dir / temporary.name;
    if (::fchmod(temporary.fd.get(), 0600) != 0)
        return Failure{{AtomicStep::Write, temporaryPath, lastError()}};
    if (auto written = writer(temporary.fd.get()); !written.ok())
        return Failure{{AtomicStep::Write, temporaryPath, written.error()}};
    step("temporary-written");
    if (!syncFile(temporary.fd.get())) return Failure{{AtomicStep::Sync, temporaryPath, lastError()}};
    // rename replaces a symbolic link named like the target; it never
    // writes through one.
    if (!renameFile(dirFd, temporary.name, name)) return Failure{{AtomicStep::Rename, target, lastError()}};
    // After the rename the temporary name no longer exists. Clearing it stops the destructor from
    // unlinking a name that some other file may have taken since.
    temporary.name.clear();
    if (auto synced = syncDirectoryFd(dirFd); !synced.ok())
        return Failure{{AtomicStep::SyncDirectory, dir, synced.error()}};
    return Done{};
}

Expected<Done, AtomicFailure> writeAtomically(const std::filesystem::path& target, const FileWriter& writer,
                                              const std::string& suffix) {
    const std::filesystem::path dir = target.parent_path();
    // For a bare file name such as "config.json", parent_path() is empty, so the current directory
    // is opened. The descriptor closes when d goes out of scope on return.
    const Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d.valid()) return Unexpected<AtomicFailure>{{AtomicStep::Create, target, lastError()}};
    return writeAtomicallyAt(d.get(), target.filename().string(), target, writer, suffix);
}

// Not synchronised: the hook is meant to be set before any atomic write runs.
void setAtomicStepHook(StepHook hook) {
    stepHook = hook;
}

}  // namespace common
