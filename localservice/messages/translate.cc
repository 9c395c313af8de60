// Binds the service's text domain for every message looked up in it, the
// shared code's (locks, keys, the catalogue) as well as the service's own.
#include <libintl.h>

#include "common/translate.h"
#include "common/locale_directory.h"

namespace localservice {

namespace {

// Bound on the first message rather than when the library is loaded: most
// runs answer without a message of the service. The library's load has set
// the locale by then.
void bindServiceDomain() {
    if (!common::messagesAreTranslated()) return;
    bindtextdomain(common::kServiceTextDomain, common::localeDirectory(common::kServiceTextDomain).c_str());
    bind_textdomain_codeset(common::kServiceTextDomain, "UTF-8");
}

// Only the binder is set on load: a message of the shared code may be the
// first of a run, built before any of the service's own.
__attribute__((constructor)) void registerServiceDomain() {
    common::setTextDomainBinder(&bindServiceDomain);
}

}  // namespace

}  // namespace localservice
