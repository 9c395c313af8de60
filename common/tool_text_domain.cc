// The locale set-up that a service library does when it is loaded: the tool
// itself neither sets the process locale nor binds its text domain.
#include <libintl.h>

#include <clocale>

#include "common/locale_directory.h"

namespace common {

namespace {

// Only two categories follow the environment: LC_MESSAGES picks the
// catalogue and LC_CTYPE the characters. The others stay "C", so that no
// number, date or JSON text depends on the machine's locale, and loading
// them (a file each for C.UTF-8) would cost every command at start-up.
// setlocale() fails harmlessly for a locale that is not installed.
__attribute__((constructor)) void setUpToolTranslation() {
    std::setlocale(LC_CTYPE, "");
    std::setlocale(LC_MESSAGES, "");
    if (!messagesAreTranslated()) return;
    bindtextdomain(kToolTextDomain, localeDirectory(kToolTextDomain).c_str());
    bind_textdomain_codeset(kToolTextDomain, "UTF-8");
}

}  // namespace

}  // namespace common
