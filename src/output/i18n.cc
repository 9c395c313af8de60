// The members of I18n; the service library sets the locale and binds the
// text domain when it is loaded (common/tool_text_domain.cc).
#include "output/i18n.h"

// gettext answers the empty message id with the catalogue's header, so an
// empty text (the description of some subcommands) is never looked up.
I18n::I18n(const char* msgid)
    : source_(msgid), translated_(*msgid != '\0' ? dgettext(kTextDomain, msgid) : "") {}

const std::string& I18n::str() const {
    return translated_;
}

I18n::operator const std::string&() const {
    return translated_;
}

I18n::operator const char*() const {
    return translated_.c_str();
}
