#include "common/translate.h"

#include <libintl.h>

#include <atomic>
#include <mutex>

namespace common {

namespace {

std::atomic<void (*)()> textDomainBinder{nullptr};

}  // namespace

void setTextDomainBinder(void (*binder)()) {
    textDomainBinder.store(binder);
}

// gettext answers the empty message id with the catalogue's header.
const char* translation(const char* msgid) {
    if (*msgid == '\0') return msgid;
    static std::once_flag bound;
    std::call_once(bound, [] {
        if (void (*bind)() = textDomainBinder.load()) bind();
    });
    return dgettext(kServiceTextDomain, msgid);
}

}  // namespace common
