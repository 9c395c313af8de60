// libcurl loaded on the first request, so that commands that never reach a
// network server do not map it and its TLS libraries at start-up.
#pragma once

// The type-checking macros would turn curl_easy_setopt into a macro that
// cannot be reached through a function pointer.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <string>

namespace localservice {

// Every libcurl function that http_client.cc calls; each pointer has the type
// of the declaration in the headers, so a signature cannot drift.
#define KELMO_CURL_FUNCTIONS(X) \
    X(curl_global_init)         \
    X(curl_easy_init)           \
    X(curl_easy_cleanup)        \
    X(curl_easy_reset)          \
    X(curl_easy_setopt)         \
    X(curl_easy_perform)        \
    X(curl_easy_getinfo)        \
    X(curl_easy_strerror)       \
    X(curl_slist_append)        \
    X(curl_slist_free_all)

struct CurlLibrary {
#define KELMO_CURL_POINTER(name) decltype(&::name) name = nullptr;
    KELMO_CURL_FUNCTIONS(KELMO_CURL_POINTER)
#undef KELMO_CURL_POINTER
    // Empty once every function is found and the library is initialised;
    // else why it cannot be used.
    std::string error;
};

// The library, loaded and initialised once per process (thread-safe); check
// `error` first.
const CurlLibrary& curlLibrary();

}  // namespace localservice
