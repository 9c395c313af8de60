// Loads libcurl with dlopen on the first request to a network server.
#include "remote/curl_library.h"

#include "common/dynamic_library.h"
#include "messages/translate.h"

namespace localservice {
namespace {

const char* const kSoname = "libcurl.so.4";

common::LoadedLibrary<CurlLibrary> load() {
    auto loaded =
        common::loadLibrary<CurlLibrary>(kSoname, [](common::DynamicLibrary& library, CurlLibrary& table) {
            return KELMO_CURL_FUNCTIONS(KELMO_FIND_FUNCTION) true;
        });
    CurlLibrary& f = loaded.functions;
    if (!f.error.empty()) return loaded;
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
    static const auto loaded = load();
    return loaded.functions;
}

}  // namespace localservice
