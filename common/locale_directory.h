// Where the catalogues of a text domain are, for the library that holds this
// code: shared by the tool's text domain and the local service's own.
#pragma once

#include <string>

namespace common {

// The tool's text domain, which the service libraries bind when they are
// loaded: the tool sets no locale of its own.
inline constexpr const char* kToolTextDomain = "kelmo-subscription";

// Whether the process's message locale is one that gettext translates in:
// it translates nothing in the C locale (LANGUAGE is ignored there), so the
// search for catalogues is left out of such runs.
bool messagesAreTranslated();

// The locale directory to bind domain to: locale/ beside the library file or
// one folder up when it holds a catalogue of the domain (a build tree), else
// share/locale of the prefix the library is installed in, else the
// configured directory.
std::string localeDirectory(const char* domain);

}  // namespace common
