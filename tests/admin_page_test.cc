// The administrators' page: the HTML escaper, the language and number
// formats, the request readers, the page built from hostile names, and the
// administrator tokens' store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "admin_page.h"
#include "admin_page_routes.h"
#include "admin_tokens.h"
#include "database_url.h"
#include "html_escape.h"
#include "schema.h"
#include "secrets.h"

namespace server {
namespace {

namespace fs = std::filesystem;

// The five HTML-significant characters become entities, and "&amp;" is escaped again to
// "&amp;amp;" so input is never read as an entity. Direction marks, overrides and isolates, C0 and
// C1 controls, and DEL are written as their code point between escaped angle brackets. Each byte
// that is not part of valid UTF-8 becomes one U+FFFD, so the overlong "\xc0\xbc" gives two
// replacement characters and never a '<'.
TEST(HtmlEscape, MeaningfulAndActingCharactersBecomeText) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain name-1.example", "plain name-1.example"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a\"b'c&d", "a&quot;b&#39;c&amp;d"},
        {"&amp;", "&amp;amp;"},
        // Direction overrides, isolates and marks show as their code points.
        {"abc\u202Etxt.exe", "abc&lt;U+202E&gt;txt.exe"},
        {"\u2066x\u2069", "&lt;U+2066&gt;x&lt;U+2069&gt;"},
        {"\u200F\u200E\u061C", "&lt;U+200F&gt;&lt;U+200E&gt;&lt;U+061C&gt;"},
        // Controls, C0 and C1, and DEL.
        {std::string("a\0b", 3), "a&lt;U+0000&gt;b"},
        {"line\nbreak\ttab\x1b[31m", "line&lt;U+000A&gt;break&lt;U+0009&gt;tab&lt;U+001B&gt;[31m"},
        {"\x7f\u0085", "&lt;U+007F&gt;&lt;U+0085&gt;"},
        // Letters of every script stay as they are.
        {"Zürich שלום 東京 😀", "Zürich שלום 東京 😀"},
        // Bytes that are not UTF-8 become U+FFFD, one per byte.
        {"a\xff"
         "b",
         "a\uFFFDb"},
        {"\xc0\xbc", "\uFFFD\uFFFD"},                      // an overlong '<'
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},            // a surrogate
        {"\xe2\x80", "\uFFFD\uFFFD"},                      // cut short
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"", ""},
    };
    // The input is streamed into the failure message so a failing case can be told apart.
    for (const Case& c : cases) EXPECT_EQ(escapeHtml(c.in), c.out) << c.in;
}

TEST(AdminPageText, LanguageFromAcceptLanguage) {
    struct Case {
        const char* header;
        PageLanguage language;
    } cases[] = {
        {"", PageLanguage::English},
        {"de", PageLanguage::German},
        {"de-DE,de;q=0.9,en;q=0.8", PageLanguage::German},
        {"en-US,en;q=0.9,de;q=0.8", PageLanguage::English},
        {"fr-FR, de;q=0.5, en;q=0.4", PageLanguage::German},
        {"en;q=0.3, DE-at;q=0.7", PageLanguage::German},
        {"dee, deu", PageLanguage::English},  // not the tag "de"
        {"fr, *;q=0.1", PageLanguage::English},
        {"de;q=0", PageLanguage::English},
        {"de;q=garbage", PageLanguage::English},
    };
    for (const Case& c : cases) EXPECT_EQ(languageFor(c.header), c.language) << c.header;
}

// Thousands are grouped with a comma in English and a full stop in German, across the whole int64
// range including INT64_MIN. 2 of 3 gives 66, not 67, and German puts a no-break space before the
// sign. 0 of 0 gives 0% instead of a division by zero. Times are in UTC with seconds dropped, so
// 1797145624 shows as 07:07.
TEST(AdminPageText, NumbersPercentagesAndTimes) {
    struct Case {
        int64_t number;
        const char* english;
        const char* german;
    } numbers[] = {{0, "0", "0"},
                   {999, "999", "999"},
                   {1000, "1,000", "1.000"},
                   {10000, "10,000", "10.000"},
                   {1234567, "1,234,567", "1.234.567"},
                   {-1500, "-1,500", "-1.500"},
                   {INT64_MIN, "-9,223,372,036,854,775,808", "-9.223.372.036.854.775.808"}};
    for (const Case& c : numbers) {
        EXPECT_EQ(formatNumber(c.number, PageLanguage::English), c.english);
        EXPECT_EQ(formatNumber(c.number, PageLanguage::German), c.german);
    }
    EXPECT_EQ(formatPercent(9, 10, PageLanguage::English), "90%");
    EXPECT_EQ(formatPercent(2, 3, PageLanguage::German), "66\u00A0%");
    EXPECT_EQ(formatPercent(0, 0, PageLanguage::English), "0%");
    EXPECT_EQ(formatTime(1797145624, PageLanguage::English), "Dec 13, 2026, 07:07 UTC");
    EXPECT_EQ(formatTime(1797145624, PageLanguage::German), "13.12.2026, 07:07 UTC");
    EXPECT_EQ(formatTime(0, PageLanguage::German), "01.01.1970, 00:00 UTC");
}

// Only a cookie whose whole name matches counts: a prefix or suffix on the name, or a name without
// '=', gives an empty value. formField also matches whole names only, decodes percent escapes and
// turns '+' into a space. An escape that cannot be decoded, such as "%zz%4", is kept as written.
TEST(AdminPageRoutes, CookiesAndFormFields) {
    struct Cookie {
        const char* header;
        const char* value;
    } cookies[] = {
        {"__Host-kelmo-admin=abc", "abc"},
        {"a=1; __Host-kelmo-admin=abc; b=2", "abc"},
        {"x__Host-kelmo-admin=evil; __Host-kelmo-admin=good", "good"},
        {"__Host-kelmo-adminx=evil", ""},
        {"__Host-kelmo-admin", ""},
        {"", ""},
    };
    for (const Cookie& c : cookies) EXPECT_EQ(cookieValue(c.header, kAdminCookie), c.value) << c.header;
    struct Field {
        const char* body;
        const char* value;
    } fields[] = {
        {"token=kelmo-admin-00", "kelmo-admin-00"},
        {"other=1&token=a%2Bb+c", "a+b c"},
        {"xtoken=1&token=2", "2"},
        {"token=%zz%4", "%zz%4"},
        {"token", ""},
        {"", ""},
    };
    for (const Field& f : fields) EXPECT_EQ(formField(f.body, "token"), f.value) << f.body;
}

// The builder's output with the names of an attacker: none of them may
// leave its text, and every bar and figure must be what was given.
TEST(AdminPage, HostileNamesStayTextAndFiguresAreShown) {
    // The one string closes a script, breaks out of an attribute to open an img tag, and carries a
    // right-to-left override. It is used as an organization, a machine owner, an event actor and
    // an event organization.
    const std::string hostile = "<script>alert('x')</script>\"><img src=x onerror=alert(1)>\u202Eevil";
    Overview o;
    o.now = 1797145624;
    o.administrator = "root<b>";
    // Each pool is organization, pool id, name, product, quantity, consumed and machines. The
    // third pool has quantity 0 and nothing consumed.
    o.pools = {{hostile, "P<1>", "Pool \"one\"", "prod'1", 10000, 9000, 12},
               {hostile, "P2", "Pool two", "2", 10, 8, 8},
               {"", "shared", "Shared", "3", 0, 0, 0}};
    // The registered machines are 1234, and 1000 were seen in the last month. The "Not seen for a
    // month" row must therefore show 1234 - 1000 = 234.
    o.machines = {{hostile, 1234, 10, 700, 1000}};
    o.keys = {{"key\u2067x", hostile, {"P<1>"}, 5, 2, 0, false, o.now}};
    // The last field of an event is its organization. The first event belongs to the hostile
    // organization and the second, with "", to the server.
    o.events = {{o.now, "user " + hostile, "machine.remove", "m<1>", "1 activations returned", hostile},
                {o.now, "admin root", "admin.add", "alice", "", ""}};
    std::string page = overviewPage(o, PageLanguage::English);

    // The only elements are the builder's own.
    std::smatch tag;
    std::string rest = page;
    std::set<std::string> names;
    // Every element name that follows a '<' is collected. Escaped input shows as "&lt;", so any
    // element smuggled in through a name would add a name outside the expected set.
    while (std::regex_search(rest, tag, std::regex("<([a-zA-Z0-9!]+)"))) {
        names.insert(tag[1]);
        rest = tag.suffix();
    }
    EXPECT_EQ(names, (std::set<std::string>{"!DOCTYPE", "html", "head", "meta",  "title", "style",  "body",
                                            "header",   "h1",   "p",    "bdi",   "form",  "button", "main",
                                            "section",  "h2",   "h3",   "table", "thead", "tr",     "th",
                                            "tbody",    "td",   "svg",  "rect"}));
    // Neither the override nor the isolate may appear raw anywhere in the page; both must come out
    // in the U+ form.
    EXPECT_EQ(page.find("\u202E"), std::string::npos);
    EXPECT_EQ(page.find("\u2067"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&quot;&gt;&lt;img"),
              std::string::npos);
    EXPECT_NE(page.find("data-pool=\"P&lt;1&gt;\" data-product=\"prod&#39;1\""), std::string::npos);
    EXPECT_NE(page.find("root&lt;b&gt;"), std::string::npos);

    // 90 % consumed is red, 80 % is not; quantity 0 has nothing free.
    EXPECT_NE(page.find("class=\"pool nearly-exhausted\" data-pool=\"P&lt;1&gt;\""), std::string::npos);
    EXPECT_NE(page.find("class=\"pool\" data-pool=\"P2\""), std::string::npos);
    // A pool of quantity 0 has nothing free, so it is marked nearly exhausted even though nothing
    // was consumed.
    EXPECT_NE(page.find("class=\"pool nearly-exhausted\" data-pool=\"shared\""), std::string::npos);
    // Free is quantity minus consumed, 10,000 - 9,000 = 1,000, and every figure uses the English
    // grouping.
    EXPECT_NE(page.find("<td class=\"n quantity\">10,000</td><td class=\"n consumed\">9,000</td>"
                        "<td class=\"n free\">1,000</td><td class=\"n machines\">12</td>"),
              std::string::npos);
    EXPECT_NE(page.find("aria-label=\"90%\""), std::string::npos);
    EXPECT_NE(page.find("<rect class=\"used\" width=\"90.0\" height=\"12\" fill=\"#c62828\"/>"),
              std::string::npos);
    EXPECT_NE(page.find("<rect class=\"used\" width=\"80.0\" height=\"12\" fill=\"#2e7d32\"/>"),
              std::string::npos);
    // The buckets, and the machines not seen for a month.
    for (const char* row :
         {"data-bucket=\"registered\"><th>Registered</th><td class=\"n count\">1,234</td>",
          "data-bucket=\"day\"><th>Seen in the last day</th><td class=\"n count\">10</td>",
          "data-bucket=\"week\"><th>Seen in the last week</th><td class=\"n count\">700</td>",
          "data-bucket=\"month\"><th>Seen in the last month</th><td class=\"n count\">1,000</td>",
          "data-bucket=\"older\"><th>Not seen for a month</th><td class=\"n count\">234</td>"})
        EXPECT_NE(page.find(row), std::string::npos) << row;
    EXPECT_NE(page.find("<h2>Every organization and the server</h2>"), std::string::npos);

    // Each organization shows its own events; the server's stand with what
    // is offered to everyone.
    auto sectionOf = [&](const std::string& row) -> std::string {
        std::size_t at = page.find(row);
        if (at == std::string::npos) return "(missing)";
        const std::string marker = "<section class=\"organization\" data-organization=\"";
        std::size_t start = page.rfind(marker, at) + marker.size();
        return page.substr(start, page.find('"', start) - start);
    };
    // The attribute holds the escaped name, so the hostile organization's section is found by
    // escapeHtml of the same text.
    EXPECT_EQ(sectionOf("data-action=\"machine.remove\" data-object=\"m&lt;1&gt;\""), escapeHtml(hostile));
    // The event with an empty organization sits in the section whose attribute is empty.
    EXPECT_EQ(sectionOf("data-action=\"admin.add\" data-object=\"alice\""), "");
}

TEST(AdminPage, GermanPageAndSignInPage) {
    Overview o;
    o.now = 1797145624;
    o.administrator = "a";
    o.pools = {{"Org", "P", "Pool", "1", 12000, 100, 1}};
    // This page has no machines, keys or events, which is where the German "Noch keine." note for
    // an empty list is expected.
    std::string page = overviewPage(o, PageLanguage::German);
    EXPECT_NE(page.find("<html lang=\"de\">"), std::string::npos);
    EXPECT_NE(page.find("Zahlen vom 13.12.2026, 07:07 UTC"), std::string::npos);
    EXPECT_NE(page.find("<td class=\"n quantity\">12.000</td>"), std::string::npos);
    EXPECT_NE(page.find("<h3>Pools</h3>"), std::string::npos);
    EXPECT_NE(page.find("<p class=\"note\">Noch keine.</p>"), std::string::npos);

    // The wait of 1500 seconds is shown with the page's number format as 1,500, next to a form
    // that posts back to the sign-in path.
    std::string refused = signInPage(PageLanguage::English, SignInNotice::TooManyAttempts, 1500);
    EXPECT_NE(refused.find("try again in 1,500 seconds."), std::string::npos);
    EXPECT_NE(refused.find("<form method=\"post\" action=\"/admin/login\">"), std::string::npos);
    EXPECT_EQ(signInPage(PageLanguage::German, SignInNotice::None).find("class=\"refused\""),
              std::string::npos);
}

// default-src 'none' blocks scripts and everything else not named. The only style allowed is the
// one whose SHA-256 hash is given, and a SHA-256 digest in base64 is exactly 44 characters long.
// No "unsafe" keyword may appear anywhere in the policy.
TEST(AdminPage, PolicyAllowsOnlyThePagesOwnStyle) {
    const std::string& policy = pageSecurityPolicy();
    EXPECT_EQ(policy.find("unsafe"), std::string::npos);
    EXPECT_EQ(policy.find("script-src"), std::string::npos);  // default-src 'none' covers scripts
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
    std::smatch hash;
    ASSERT_TRUE(std::regex_search(policy, hash, std::regex("style-src 'sha256-([A-Za-z0-9+/=]{44})'")));
}

TEST(AdminTokens, AddFindRevoke) {
    // The folder name includes the process id so concurrent runs do not share a store. It is
    // emptied before use in case an earlier run left it behind.
    fs::path folder = fs::temp_directory_path() / ("kelmo-admin-tokens-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    {
        auto db = openDatabase({Dialect::Sqlite, (folder / "store.db").string()});
        ASSERT_EQ(migrate(*db), std::nullopt);
        std::string token = newAdminToken();
        EXPECT_TRUE(isAdminToken(token));
        // A token one character short is refused. So is the prefix followed by 64 'G' characters,
        // which shows the characters after the prefix come from an alphabet without 'G'.
        EXPECT_FALSE(isAdminToken(token.substr(1)));
        EXPECT_FALSE(isAdminToken("kelmo-admin-" + std::string(64, 'G')));
        EXPECT_EQ(addAdminToken(*db, "alice", tokenHash(token), "admin root", 100), Outcome::Done);
        // Only the hash is stored, and an administrator who already has a token gets Exists, even
        // with a different token.
        EXPECT_EQ(addAdminToken(*db, "alice", tokenHash(newAdminToken()), "admin root", 101),
                  Outcome::Exists);
        EXPECT_EQ(adminByTokenHash(*db, tokenHash(token)), "alice");
        EXPECT_EQ(adminByTokenHash(*db, tokenHash(newAdminToken())), std::nullopt);
        EXPECT_EQ(revokeAdminToken(*db, "alice", "admin root", 102), Outcome::Done);
        // After a revoke, alice has no active token left, so a second revoke reports Unknown.
        EXPECT_EQ(revokeAdminToken(*db, "alice", "admin root", 103), Outcome::Unknown);
        EXPECT_EQ(adminByTokenHash(*db, tokenHash(token)), std::nullopt);
        // A revoked token stays in the list with its revoke time, 102.
        auto listed = listAdminTokens(*db);
        ASSERT_EQ(listed.size(), 1U);
        EXPECT_EQ(listed[0].revoked, 102);
        // Events come newest first, so the revoke comes before the add.
        auto events = latestEvents(*db, "", 2);
        ASSERT_EQ(events.size(), 2U);
        EXPECT_EQ(events[0].action, "admin.revoke");
        EXPECT_EQ(events[1].action, "admin.add");
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace server
