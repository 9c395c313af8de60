// The administrators' page in the browser's language: its sentences in
// English and German, and numbers and dates written as that language writes
// them. The server has no message catalogue of its own; the page's few
// sentences live here, one table per language.
#pragma once

#include <cstdint>
#include <string>

namespace server {

enum class PageLanguage { English, German };

// The language of Accept-Language's preferred tag that the page speaks
// (by q-value, then order); English when it names none.
PageLanguage languageFor(const std::string& acceptLanguage);

struct PageText {
    const char* htmlLang;
    const char* title;
    const char* asOf;  // before the time of the figures
    const char* signedInAs;
    const char* signOut;
    const char* signInTitle;
    const char* signInExplained;
    const char* tokenLabel;
    const char* signIn;
    const char* wrongToken;
    const char* tooManyAttempts;  // before the seconds to wait
    const char* seconds;
    const char* everyOrganization;  // pools offered to every organization
    const char* pools;
    const char* pool;
    const char* poolName;
    const char* product;
    const char* quantity;
    const char* consumed;
    const char* free;
    const char* machines;
    const char* usage;
    const char* registered;
    const char* seenDay;
    const char* seenWeek;
    const char* seenMonth;
    const char* notSeenMonth;
    const char* keys;
    const char* keyName;
    const char* keyPools;
    const char* automatic;
    const char* uses;
    const char* maxUses;
    const char* expires;
    const char* state;
    const char* active;
    const char* revoked;
    const char* unbounded;
    const char* never;
    const char* events;
    const char* time;
    const char* actor;
    const char* action;
    const char* object;
    const char* detail;
    const char* nothing;
};

const PageText& pageText(PageLanguage language);

// 12345 as "12,345" or "12.345".
std::string formatNumber(int64_t value, PageLanguage language);
// consumed of quantity as a whole percentage: "93%" or "93 %".
std::string formatPercent(int64_t part, int64_t whole, PageLanguage language);
// Seconds since 1970 in UTC: "Dec 13, 2026, 05:27 UTC" or "13.12.2026, 05:27 UTC".
std::string formatTime(int64_t seconds, PageLanguage language);

}  // namespace server
