// The search for a text domain's catalogues beside the library that holds this code.
#include "common/locale_directory.h"

#include <dlfcn.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifndef KELMO_LOCALEDIR
#define KELMO_LOCALEDIR "/usr/share/locale"
#endif
// The catalogue directory as seen from the installed library's directory.
#ifndef KELMO_LOCALEDIR_FROM_LIBDIR
#define KELMO_LOCALEDIR_FROM_LIBDIR "../share/locale"
#endif

namespace common {

namespace {

namespace fs = std::filesystem;

// The directory of the library file that holds this code.
fs::path ownDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&ownDirectory), &info) == 0 || info.dli_fname == nullptr)
        return {};
    std::error_code error;
    const fs::path file = fs::canonical(info.dli_fname, error);
    return error ? fs::path() : file.parent_path();
}

// Whether dir holds a catalogue of the text domain for some language. A bare
// directory named locale is not enough: /usr/lib/locale holds the system's
// compiled locales, and it sits one level above a multiarch library.
bool holdsCatalogue(const fs::path& dir, const char* domain) {
    const std::string catalogue = std::string(domain) + ".mo";
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        std::error_code missing;
        if (fs::is_regular_file(it->path() / "LC_MESSAGES" / catalogue, missing)) return true;
    }
    return false;
}

}  // namespace

bool messagesAreTranslated() {
    const char* messages = std::setlocale(LC_MESSAGES, nullptr);
    return messages != nullptr && std::strcmp(messages, "C") != 0 && std::strcmp(messages, "POSIX") != 0;
}

// A library in a build tree finds the catalogues that the build compiled
// beside it (locale/, or ../locale for the scripted library in scripted/),
// so the tool shows translations when run from the build tree. An installed
// library finds those of its own prefix, also when the tree was installed
// under DESTDIR or moved; the configured directory is the last resort.
std::string localeDirectory(const char* domain) {
    const fs::path own = ownDirectory();
    if (own.empty()) return KELMO_LOCALEDIR;
    for (const fs::path& candidate : {own / "locale", own.parent_path() / "locale"}) {
        if (holdsCatalogue(candidate, domain)) return candidate.string();
    }
    std::error_code error;
    const fs::path installed = fs::weakly_canonical(own / KELMO_LOCALEDIR_FROM_LIBDIR, error);
    if (!error && fs::is_directory(installed, error)) return installed.string();
    return KELMO_LOCALEDIR;
}

}  // namespace common
