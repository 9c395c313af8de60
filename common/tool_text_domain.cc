// The locale set-up that a service library does when it is loaded: the tool
// itself neither sets the process locale nor binds its text domain.
#include <libintl.h>

#include <clocale>

#include "common/locale_directory.h"

namespace common {

namespace {

// setlocale() fails harmlessly for a locale that is not installed.
__attribute__((constructor)) void setUpToolTranslation() {
    std::setlocale(LC_ALL, "");
    if (!messagesAreTranslated()) return;
    bindtextdomain(kToolTextDomain, localeDirectory(kToolTextDomain).c_str());
    bind_textdomain_codeset(kToolTextDomain, "UTF-8");
}

}  // namespace

}  // namespace common
