#include "messages/translate.h"

#include <libintl.h>

#include <mutex>

#include "output/locale_directory.h"

namespace localservice {

namespace {

// Bound on the first message rather than when the library is loaded: most
// runs answer without a message of the service. The library's load has set
// the locale by then.
void bindServiceDomain() {
    if (!messagesAreTranslated()) return;
    bindtextdomain(kServiceTextDomain, localeDirectory(kServiceTextDomain).c_str());
    bind_textdomain_codeset(kServiceTextDomain, "UTF-8");
}

}  // namespace

// gettext answers the empty message id with the catalogue's header.
const char* translation(const char* msgid) {
    if (*msgid == '\0') return msgid;
    static std::once_flag bound;
    std::call_once(bound, bindServiceDomain);
    return dgettext(kServiceTextDomain, msgid);
}

}  // namespace localservice
