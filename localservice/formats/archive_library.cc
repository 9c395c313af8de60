// Loads libarchive with dlopen on the first import or export.
#include "formats/archive_library.h"
#include "messages/translate.h"

#include <dlfcn.h>

#include <memory>

namespace localservice {
namespace {

const char* const kSoname = "libarchive.so.13";

struct HandleCloser {
    void operator()(void* handle) const { ::dlclose(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::string loadError() {
    const char* text = ::dlerror();
    return tr("{} cannot be loaded: {}", kSoname, text != nullptr ? std::string(text) : tr("unknown error"));
}

// Keeps the handle for the life of the process: the pointers in `functions`
// point into it.
struct Loaded {
    Handle handle;
    ArchiveLibrary functions;
};

Loaded load() {
    Loaded loaded;
    loaded.handle.reset(::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL));
    if (!loaded.handle) {
        loaded.functions.error = loadError();
        return loaded;
    }
    ArchiveLibrary& f = loaded.functions;
    // A missing symbol leaves every pointer unset, so no caller can use half
    // a library.
#define KELMO_ARCHIVE_LOOKUP(name)                                                    \
    ::dlerror();                                                                      \
    f.name = reinterpret_cast<decltype(f.name)>(::dlsym(loaded.handle.get(), #name)); \
    if (f.name == nullptr) {                                                          \
        std::string error = loadError();                                              \
        loaded.functions = ArchiveLibrary{};                                          \
        loaded.functions.error = error;                                               \
        return loaded;                                                                \
    }
    KELMO_ARCHIVE_FUNCTIONS(KELMO_ARCHIVE_LOOKUP)
#undef KELMO_ARCHIVE_LOOKUP
    return loaded;
}

}  // namespace

const ArchiveLibrary& archiveLibrary() {
    static const Loaded loaded = load();
    return loaded.functions;
}

}  // namespace localservice
