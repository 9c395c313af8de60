// libarchive loaded on first use, so that only import and export pay for it and its chain of libraries.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

namespace localservice {

// Every libarchive function that activation_archive.cc calls: the loader
// looks up exactly these, and each pointer has the type of the declaration in
// the headers, so a signature cannot drift from the library's.
#define KELMO_ARCHIVE_FUNCTIONS(X)             \
    X(archive_error_string)                    \
    X(archive_read_new)                        \
    X(archive_read_free)                       \
    X(archive_read_support_filter_gzip)        \
    X(archive_read_support_format_tar)         \
    X(archive_read_open_fd)                    \
    X(archive_read_open_memory)                \
    X(archive_read_next_header)                \
    X(archive_read_data)                       \
    X(archive_write_new)                       \
    X(archive_write_free)                      \
    X(archive_write_add_filter_gzip)           \
    X(archive_write_set_format_pax_restricted) \
    X(archive_write_open_fd)                   \
    X(archive_write_header)                    \
    X(archive_write_data)                      \
    X(archive_write_close)                     \
    X(archive_entry_new)                       \
    X(archive_entry_free)                      \
    X(archive_entry_pathname)                  \
    X(archive_entry_filetype)                  \
    X(archive_entry_hardlink)                  \
    X(archive_entry_symlink)                   \
    X(archive_entry_size)                      \
    X(archive_entry_size_is_set)               \
    X(archive_entry_set_pathname)              \
    X(archive_entry_set_filetype)              \
    X(archive_entry_set_perm)                  \
    X(archive_entry_set_size)                  \
    X(archive_entry_set_mtime)

struct ArchiveLibrary {
#define KELMO_ARCHIVE_POINTER(name) decltype(&::name) name = nullptr;
    KELMO_ARCHIVE_FUNCTIONS(KELMO_ARCHIVE_POINTER)
#undef KELMO_ARCHIVE_POINTER
    // Empty once every function is found; else why the library cannot be used.
    std::string error;
};

// The library, loaded once per process (thread-safe); check `error` first.
const ArchiveLibrary& archiveLibrary();

}  // namespace localservice
