// The library half of I18n, linked into both service libraries, and the
// locale set-up that the libraries do when they are loaded.
#include "output/i18n.h"

#include <clocale>

#include "output/locale_directory.h"

namespace {

// The tool sets no locale of its own; the service library does it on load.
// setlocale() fails harmlessly for a locale that is not installed.
__attribute__((constructor)) void setUpTranslation() {
    std::setlocale(LC_ALL, "");
    if (!messagesAreTranslated()) return;
    bindtextdomain(kTextDomain, localeDirectory(kTextDomain).c_str());
    bind_textdomain_codeset(kTextDomain, "UTF-8");
}

}  // namespace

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
