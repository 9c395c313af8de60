// Loads libarchive with dlopen on the first import or export.
#include "formats/archive_library.h"

#include "common/dynamic_library.h"

namespace localservice {
namespace {

// Keeps the library open for the life of the process: the pointers in
// `functions` point into it.
struct Loaded {
    common::DynamicLibrary library{"libarchive.so.13"};
    ArchiveLibrary functions;
};

Loaded load() {
    Loaded loaded;
    ArchiveLibrary& f = loaded.functions;
    bool found = loaded.library.error().empty();
#define KELMO_ARCHIVE_LOOKUP(name) found = found && loaded.library.find(#name, f.name);
    KELMO_ARCHIVE_FUNCTIONS(KELMO_ARCHIVE_LOOKUP)
#undef KELMO_ARCHIVE_LOOKUP
    // A missing function leaves every pointer unset, so no caller can use
    // half a library.
    if (!found) {
        f = ArchiveLibrary{};
        f.error = loaded.library.error();
    }
    return loaded;
}

}  // namespace

const ArchiveLibrary& archiveLibrary() {
    static const Loaded loaded = load();
    return loaded.functions;
}

}  // namespace localservice
