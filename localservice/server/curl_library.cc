// Loads libcurl with dlopen on the first request to a network server.
#include "server/curl_library.h"

#include "common/dynamic_library.h"
#include "messages/translate.h"

namespace localservice {
namespace {

const char* const kSoname = "libcurl.so.4";

// Keeps the library open for the life of the process: the pointers point
// into it.
struct Loaded {
    common::DynamicLibrary library{kSoname};
    CurlLibrary functions;
};

Loaded load() {
    Loaded loaded;
    CurlLibrary& f = loaded.functions;
    bool found = loaded.library.error().empty();
#define KELMO_CURL_LOOKUP(name) found = found && loaded.library.find(#name, f.name);
    KELMO_CURL_FUNCTIONS(KELMO_CURL_LOOKUP)
#undef KELMO_CURL_LOOKUP
    // A missing function leaves every pointer unset, so no caller can use
    // half a library.
    if (!found) {
        f = CurlLibrary{};
        f.error = loaded.library.error();
        return loaded;
    }
    // Once, before any handle exists; the static initialisation of the caller
    // makes it happen on one thread.
    if (CURLcode code = f.curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        std::string error = tr("{} cannot be initialised: {}", kSoname, f.curl_easy_strerror(code));
        f = CurlLibrary{};
        f.error = error;
    }
    return loaded;
}

}  // namespace

const CurlLibrary& curlLibrary() {
    static const Loaded loaded = load();
    return loaded.functions;
}

}  // namespace localservice
