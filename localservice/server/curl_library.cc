// Loads libcurl with dlopen on the first request to a network server.
#include "server/curl_library.h"
#include "messages/translate.h"

#include <dlfcn.h>

#include <memory>

namespace localservice {
namespace {

const char* const kSoname = "libcurl.so.4";

struct HandleCloser {
    void operator()(void* handle) const { ::dlclose(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::string loadError() {
    const char* text = ::dlerror();
    return tr("{} cannot be loaded: {}", kSoname, text != nullptr ? std::string(text) : tr("unknown error"));
}

// Keeps the handle for the life of the process: the pointers point into it.
struct Loaded {
    Handle handle;
    CurlLibrary functions;
};

Loaded load() {
    Loaded loaded;
    loaded.handle.reset(::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL));
    if (!loaded.handle) {
        loaded.functions.error = loadError();
        return loaded;
    }
    CurlLibrary& f = loaded.functions;
    // A missing symbol leaves every pointer unset, so no caller can use half
    // a library.
#define KELMO_CURL_LOOKUP(name)                                                       \
    ::dlerror();                                                                      \
    f.name = reinterpret_cast<decltype(f.name)>(::dlsym(loaded.handle.get(), #name)); \
    if (f.name == nullptr) {                                                          \
        std::string error = loadError();                                              \
        loaded.functions = CurlLibrary{};                                             \
        loaded.functions.error = error;                                               \
        return loaded;                                                                \
    }
    KELMO_CURL_FUNCTIONS(KELMO_CURL_LOOKUP)
#undef KELMO_CURL_LOOKUP
    // Once, before any handle exists; the static initialisation of the caller
    // makes it happen on one thread.
    if (CURLcode code = f.curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        std::string error = tr("{} cannot be initialised: {}", kSoname, f.curl_easy_strerror(code));
        loaded.functions = CurlLibrary{};
        loaded.functions.error = error;
    }
    return loaded;
}

}  // namespace

const CurlLibrary& curlLibrary() {
    static const Loaded loaded = load();
    return loaded.functions;
}

}  // namespace localservice
