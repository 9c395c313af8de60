// Replacing a file so that a crash leaves the old or the new one, never a
// torn one: a temporary file beside the target (mode 0600), written by the
// caller's writer, fsynced, renamed into place, and the directory fsynced.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "expected.h"
#include "fd.h"

namespace common {

// The step that failed, so that each caller can word its own message.
enum class AtomicStep { Create, Write, Sync, Rename, SyncDirectory };

struct AtomicFailure {
    AtomicStep step;
    std::filesystem::path path;  // the temporary file for Write and Sync, else the target or its directory
    std::string reason;          // strerror, or the writer's own message
};

// Writes the whole content to fd; on failure the reason (errno is read by
// the caller when the reason is empty).
using FileWriter = std::function<Expected<Done, std::string>(int fd)>;

// The temporary file is named ".NAME.XXXXXX" followed by suffix.
Expected<Done, AtomicFailure> writeAtomically(const std::filesystem::path& target, const FileWriter& writer,
                                              const std::string& suffix = "");

// The same inside the directory open as dirFd, so that nothing a path names
// can be swapped in between: name is one file name, target only names the
// file in failures. Neither the temporary file nor the target is followed
// when it is a symbolic link.
Expected<Done, AtomicFailure> writeAtomicallyAt(int dirFd, const std::string& name,
                                                const std::filesystem::path& target, const FileWriter& writer,
                                                const std::string& suffix = "");

// A file written under a temporary name beside its target and not yet in
// place: writeAtomicallyAt in parts, for a writer of several files that
// writes them all before it syncs any, so that their data goes to the disk
// together and the fsyncs after the first find little left to do. Removed
// unless put in place.
class StagedFile {
   public:
    StagedFile() = default;
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    // fsyncs the temporary file.
    Expected<Done, AtomicFailure> sync();
    // Renames the file over its target (never through a symbolic link).
    Expected<Done, AtomicFailure> putInPlace();

   private:
    friend Expected<StagedFile, AtomicFailure> stageFileAt(int dirFd, const std::string& name,
                                                           const std::filesystem::path& target,
                                                           const FileWriter& writer);
    void discard();

    int dir_ = -1;
    Fd fd_;
    std::string temporary_;  // "" once put in place
    std::string name_;
    std::filesystem::path target_;
};

// Writes the file's temporary (mode 0600) inside dirFd and starts its
// writeback, without waiting for it.
Expected<StagedFile, AtomicFailure> stageFileAt(int dirFd, const std::string& name,
                                                const std::filesystem::path& target,
                                                const FileWriter& writer);

// A writer of a string.
FileWriter contentWriter(const std::string& content);

// fsyncs a directory, so that a rename or removal in it is durable.
Expected<Done, std::string> syncDirectoryFd(int dirFd);

// Called with the name of each step once it is done ("temporary-written",
// "temporary-synced", "renamed", "directory-synced", the last also for
// syncDirectoryFd alone); tests use it to record the order and to kill a run
// between steps.
using StepHook = void (*)(const char* step);
void setAtomicStepHook(StepHook hook);

}  // namespace common
