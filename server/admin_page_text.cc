// The administrators' page's sentences and its numbers and dates.
#include "admin_page_text.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string_view>

namespace server {
namespace {

// Initialised by position: each string must stand in the order of PageText's fields, or every
// later label shifts to the wrong heading.
const PageText kEnglish{
    "en",
    "License server overview",
    "Figures as of",
    "Signed in as",
    "Sign out",
    "Sign in",
    "Sign in with an administrator token (kelmo-license-server admins add NAME).",
    "Administrator token",
    "Sign in",
    "This token is not known or was revoked.",
    "Too many failed sign-ins; try again in",
    "seconds",
    "Every organization and the server",
    "Pools",
    "Pool",
    "Name",
    "Product",
    "Quantity",
    "Consumed",
    "Free",
    "Machines",
    "Use",
    "Registered",
    "Seen in the last day",
    "Seen in the last week",
    "Seen in the last month",
    "Not seen for a month",
    "Activation keys",
    "Key",
    "Pools",
    "automatic",
    "Uses",
    "Allowed uses",
    "Expires",
    "State",
    "active",
    "revoked",
    "any number",
    "never",
    "Latest events",
    "Time",
    "By",
    "Action",
    "Object",
    "Detail",
    "None yet.",
};

// Same order and count as kEnglish; a string added to one table must be added at the same place
// here.
const PageText kGerman{
    "de",
    "Übersicht des Lizenzservers",
    "Zahlen vom",
    "Angemeldet als",
    "Abmelden",
    "Anmelden",
    "Melden Sie sich mit einem Administrator-Token an (kelmo-license-server admins add NAME).",
    "Administrator-Token",
    "Anmelden",
    "Dieses Token ist unbekannt oder wurde widerrufen.",
    "Zu viele fehlgeschlagene Anmeldungen; versuchen Sie es wieder in",
    "Sekunden",
    "Alle Organisationen und der Server",
    "Pools",
    "Pool",
    "Name",
    "Produkt",
    "Menge",
    "Verbraucht",
    "Frei",
    "Maschinen",
    "Nutzung",
    "Registriert",
    "Gesehen am letzten Tag",
    "Gesehen in der letzten Woche",
    "Gesehen im letzten Monat",
    "Seit einem Monat nicht gesehen",
    "Aktivierungsschlüssel",
    "Schlüssel",
    "Pools",
    "automatisch",
    "Verwendungen",
    "Erlaubte Verwendungen",
    "Läuft ab",
    "Zustand",
    "aktiv",
    "widerrufen",
    "beliebig viele",
    "nie",
    "Letzte Ereignisse",
    "Zeit",
    "Von",
    "Aktion",
    "Objekt",
    "Einzelheiten",
    "Noch keine.",
};

// Only spaces and tabs are stripped, at both ends.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The weight of one Accept-Language entry's "q=" parameter, 1 without it.
double weightOf(std::string_view parameters) {
    std::string_view p = trimmed(parameters);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') return 1.0;
    std::string number(p.substr(2));
    char* end = nullptr;
    double q = std::strtod(number.c_str(), &end);
    return end == number.c_str() || q < 0 ? 0.0 : q;
}

// OR-ing with 0x20 lowers ASCII letters, so primary must already be lowercase. "DE-ch" matches
// "de", while "deu" does not, because the tag must end or continue with '-'.
bool hasPrimaryTag(std::string_view tag, std::string_view primary) {
    if (tag.size() < primary.size()) return false;
    for (std::size_t i = 0; i < primary.size(); ++i)
        if ((tag[i] | 0x20) != primary[i]) return false;
    return tag.size() == primary.size() || tag[primary.size()] == '-';
}

}  // namespace

// Starting at weight 0 with a strict comparison means a language given with q=0 is never chosen.
// For example, "fr;q=0.9, de;q=0.8, en;q=0.8" gives German: fr is not spoken here, and en does not
// beat the equal weight before it. An empty header gives English.
PageLanguage languageFor(const std::string& acceptLanguage) {
    PageLanguage best = PageLanguage::English;
    double bestWeight = 0.0;
    std::string_view rest = acceptLanguage;
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        std::string_view entry = rest.substr(0, comma);
        // After the last entry, rest becomes empty and the loop ends.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        std::size_t semicolon = entry.find(';');
        std::string_view tag = trimmed(entry.substr(0, semicolon));
        // An entry without ';' weighs 1.
        double weight = semicolon == std::string_view::npos ? 1.0 : weightOf(entry.substr(semicolon + 1));
        std::optional<PageLanguage> spoken;
        if (hasPrimaryTag(tag, "de")) spoken = PageLanguage::German;
        if (hasPrimaryTag(tag, "en")) spoken = PageLanguage::English;
        // The first of equal weights wins: it stands first for a reason.
        if (spoken && weight > bestWeight) {
            best = *spoken;
            bestWeight = weight;
        }
    }
    return best;
}

// Any language other than German reads the English table.
const PageText& pageText(PageLanguage language) {
    return language == PageLanguage::German ? kGerman : kEnglish;
}

std::string formatNumber(int64_t value, PageLanguage language) {
    const char separator = language == PageLanguage::German ? '.' : ',';
    // The negation is done in unsigned arithmetic, so the most negative int64_t has a magnitude
    // too.
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    const std::string digits = std::to_string(magnitude);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A separator goes before each digit that has a multiple of three digits from there to the
        // end: "1234567" becomes "1,234,567", or "1.234.567" in German.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += separator;
        out += digits[i];
    }
    return value < 0 ? "-" + out : out;
}

std::string formatPercent(int64_t part, int64_t whole, PageLanguage language) {
    // The division truncates: 899 of 1000 gives 89. A whole of 0 or less gives 100 when anything
    // is consumed, otherwise 0. German puts a no-break space before the sign.
    int64_t percent = whole <= 0 ? (part > 0 ? 100 : 0) : part * 100 / whole;
    return formatNumber(percent, language) + (language == PageLanguage::German ? "\u00A0%" : "%");
}

// The time is always converted as UTC, whatever the server's zone. The English month names are
// fixed abbreviations; the German form is all digits, with the day padded to two digits.
std::string formatTime(int64_t seconds, PageLanguage language) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[64];
    if (language == PageLanguage::German) {
        std::snprintf(text, sizeof text, "%02d.%02d.%04d, %02d:%02d UTC", utc.tm_mday, utc.tm_mon + 1,
                      utc.tm_year + 1900, utc.tm_hour, utc.tm_min);
    } else {
        std::snprintf(text, sizeof text, "%s %d, %04d, %02d:%02d UTC", kMonths[utc.tm_mon], utc.tm_mday,
                      utc.tm_year + 1900, utc.tm_hour, utc.tm_min);
    }
    return text;
}

}  // namespace server
