// Messages in the administrator's language, for the code that the local
// service and the license server share: an English message id looked up in
// the local service's text domain, then its arguments (names, paths, numbers,
// the causes of other layers) filled in with fmt, so that they are never
// translated themselves. The license server sets no locale, so its messages
// stay their English ids, which its clients read back.
#pragma once

#include <string>
#include <vector>

#include <fmt/args.h>
#include <fmt/format.h>

namespace common {

inline constexpr const char* kServiceTextDomain = "kelmo-subscription-service";

// Marks a message id that reaches tr() through a variable (a table, a
// choice), so that po/extract-service-messages finds it; changes nothing.
constexpr const char* N_(const char* msgid) {
    return msgid;
}

// Binds the text domain to where its catalogues are, called once before the
// first look-up. The local service sets it when it is loaded; without one,
// gettext searches its default directory.
void setTextDomainBinder(void (*binder)());

// The translation of msgid, or msgid itself.
const char* translation(const char* msgid);

inline std::string tr(const char* msgid) {
    return translation(msgid);
}

// The translated fmt "{}" string filled in; a translation that does not fit
// its arguments falls back to the message id, because a faulty catalogue
// must not turn a failure into an exception.
template <typename Arg, typename... Args>
std::string tr(const char* msgid, const Arg& arg, const Args&... args) {
    const char* translated = translation(msgid);
    if (translated != msgid) {
        try {
            return fmt::format(fmt::runtime(translated), arg, args...);
        } catch (const fmt::format_error&) {
        }
    }
    return fmt::format(fmt::runtime(msgid), arg, args...);
}

// The same for arguments known only at run time (read out of a text).
inline std::string trArguments(const char* msgid, const std::vector<std::string>& arguments) {
    fmt::dynamic_format_arg_store<fmt::format_context> store;
    for (const std::string& argument : arguments) store.push_back(argument);
    const char* translated = translation(msgid);
    if (translated != msgid) {
        try {
            return fmt::vformat(translated, store);
        } catch (const fmt::format_error&) {
        }
    }
    return fmt::vformat(msgid, store);
}

}  // namespace common
