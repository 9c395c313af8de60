// Loads libarchive with dlopen on the first import or export.
#include "formats/archive_library.h"

#include "common/dynamic_library.h"

namespace localservice {

const ArchiveLibrary& archiveLibrary() {
    static const auto loaded = common::loadLibrary<ArchiveLibrary>(
        "libarchive.so.13", [](common::DynamicLibrary& library, ArchiveLibrary& table) {
            return KELMO_ARCHIVE_FUNCTIONS(KELMO_FIND_FUNCTION) true;
        });
    return loaded.functions;
}

}  // namespace localservice
