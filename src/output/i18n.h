// A translated message: an English message id looked up in the text domain
// "kelmo-subscription", with arguments substituted after the lookup so that
// names, identifiers and service messages are never translated.
#pragma once

#include <libintl.h>

#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/locale_directory.h"

inline constexpr const char* kTextDomain = common::kToolTextDomain;

// Marks a message id that reaches I18n through a variable (a table, a choice),
// so that po/extract-messages finds it; it changes nothing at run time.
constexpr const char* N_(const char* msgid) {
    return msgid;
}

// Appends the arguments formatted into the translation; a translation that
// does not fit its arguments falls back to the message id, because a faulty
// catalogue must not end the run.
template <typename... Args>
void appendTranslated(fmt::memory_buffer& out, const char* translation, const char* msgid,
                      const Args&... args) {
    const size_t start = out.size();
    try {
        fmt::format_to(fmt::appender(out), fmt::runtime(translation), args...);
    } catch (const fmt::format_error&) {
        out.resize(start);
        fmt::format_to(fmt::appender(out), fmt::runtime(msgid), args...);
    }
}

class I18n {
   public:
    // Keeps the message id and its translation verbatim: "{}" survives, so the
    // result may serve as a format string.
    explicit I18n(const char* msgid);

    template <typename Arg, typename... Args>
    I18n(const char* msgid, const Arg& arg, const Args&... args)
        : source_(fmt::format(fmt::runtime(msgid), arg, args...)) {
        const char* translated = dgettext(kTextDomain, msgid);
        if (translated == msgid) {
            translated_ = source_;
            return;
        }
        fmt::memory_buffer out;
        appendTranslated(out, translated, msgid, arg, args...);
        translated_ = fmt::to_string(out);
    }

    const std::string& str() const;
    operator const std::string&() const;
    operator const char*() const;

   private:
    std::string source_;
    std::string translated_;
};
