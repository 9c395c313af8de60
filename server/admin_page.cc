// Builds the administrators' overview page and its sign-in page.
#include "admin_page.h"

#include <sodium.h>

#include <algorithm>
#include <set>

#include "common/signing.h"
#include "html_escape.h"

namespace server {
namespace {

// Events are read per organization, up to this many for each.
constexpr int64_t kLatestEvents = 25;

// The style is inline, and the security policy admits it only by its hash. Any change must
// therefore stay inside this one constant, which both pageStart and styleHash read.
const char* const kStyle =
    "body{font-family:sans-serif;margin:1.5em;color:#1a1a1a;background:#fff}"
    "header{display:flex;gap:1em;align-items:baseline;flex-wrap:wrap}"
    "h1{font-size:1.4em;margin:0}h2{font-size:1.2em;margin-top:1.6em;border-bottom:1px solid #ccc}"
    "h3{font-size:1em;margin:1em 0 .3em}"
    "table{border-collapse:collapse;margin-bottom:.5em}"
    "th,td{padding:.15em .6em;text-align:left;vertical-align:middle}"
    "td.n{text-align:right;font-variant-numeric:tabular-nums}"
    "thead th{border-bottom:1px solid #999}tbody tr:nth-child(even){background:#f4f4f4}"
    ".note{color:#555}.refused{color:#b00020}"
    "svg.bar{display:block}";

// kBarFull marks the pools that nearlyExhausted reports. kBarTrack is the unfilled remainder
// behind every bar.
const char* const kBarGood = "#2e7d32";
const char* const kBarFull = "#c62828";
const char* const kBarTrack = "#dddddd";

// Hashes exactly the bytes pageStart places inside <style> with SHA-256, encodes them in base64
// and quotes them as a CSP hash source. If the two ever differ, browsers drop the style.
std::string styleHash() {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(kStyle),
                       std::char_traits<char>::length(kStyle));
    return "'sha256-" + common::toBase64(digest, sizeof digest) + "'";
}

// A value from outside, escaped and isolated from the text around it.
std::string value(const std::string& text) {
    // bdi keeps right-to-left or mixed-direction values from reordering the labels around them,
    // and escapeHtml keeps them from adding markup.
    return "<bdi>" + escapeHtml(text) + "</bdi>";
}

// name becomes a second class beside "n", the right-aligned numeric style. It is not escaped, so
// only constant names are passed.
std::string numberCell(const char* name, int64_t number, PageLanguage language) {
    return std::string("<td class=\"n ") + name + "\">" + formatNumber(number, language) + "</td>";
}

// A bar of `part` out of `whole`, 100 units wide; its text alternative is
// the percentage.
std::string bar(int64_t part, int64_t whole, const char* colour, PageLanguage language) {
    // For example, 45 of 60 gives 75.0. A zero or negative whole draws a full bar if anything is
    // used and an empty one otherwise, and the clamp keeps overuse or negative parts within 0 to
    // 100.
    double width = whole <= 0 ? (part > 0 ? 100.0 : 0.0)
                              : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
    width = std::clamp(width, 0.0, 100.0);
    char rect[64];
    // The text is at most "100.0", so 64 bytes is ample.
    std::snprintf(rect, sizeof rect, "%.1f", width);
    // The viewBox is 100 units wide and preserveAspectRatio="none" stretches it to 160 pixels, so
    // the filled rect's width is the percentage itself.
    return std::string(
               "<svg class=\"bar\" width=\"160\" height=\"12\" viewBox=\"0 0 100 12\" "
               "preserveAspectRatio=\"none\" role=\"img\" aria-label=\"") +
           formatPercent(part, whole, language) + "\"><rect width=\"100\" height=\"12\" fill=\"" + kBarTrack +
           "\"/><rect class=\"used\" width=\"" + rect + "\" height=\"12\" fill=\"" + colour + "\"/></svg>";
}

std::string headerRow(const std::vector<const char*>& names) {
    std::string row = "<thead><tr>";
    for (const char* name : names) row += std::string("<th>") + name + "</th>";
    return row + "</tr></thead>";
}

void appendPools(std::string& out, const Overview& o, const std::string& organization,
                 PageLanguage language) {
    const PageText& t = pageText(language);
    std::string rows;
    // Only this organization's pools are shown, and the whole section is omitted when it has none.
    // The free column is derived as quantity minus consumed.
    for (const PoolUsage& p : o.pools) {
        if (p.organization != organization) continue;
        const bool full = nearlyExhausted(p.consumed, p.quantity);
        // The data attributes take escaped raw ids without bdi, since markup cannot go inside an
        // attribute.
        rows += "<tr class=\"pool" + std::string(full ? " nearly-exhausted" : "") + "\" data-pool=\"" +
                escapeHtml(p.poolId) + "\" data-product=\"" + escapeHtml(p.productId) + "\"><td>" +
                value(p.poolId) + "</td><td>" + value(p.poolName) + "</td><td>" + value(p.productId) +
                "</td>" + numberCell("quantity", p.quantity, language) +
                numberCell("consumed", p.consumed, language) +
                numberCell("free", p.quantity - p.consumed, language) +
                numberCell("machines", p.machines, language) + "<td>" +
                bar(p.consumed, p.quantity, full ? kBarFull : kBarGood, language) + "</td></tr>";
    }
    if (rows.empty()) return;
    out += std::string("<h3>") + t.pools + "</h3><table class=\"pools\">" +
           headerRow({t.pool, t.poolName, t.product, t.quantity, t.consumed, t.free, t.machines, t.usage}) +
           "<tbody>" + rows + "</tbody></table>";
}

void appendMachines(std::string& out, const MachineActivity& m, PageLanguage language) {
    const PageText& t = pageText(language);
    // The "older" bucket is derived; for example, 40 registered and 31 seen this month give 9.
    // Every bar is measured against the registered count.
    const struct {
        const char* bucket;
        const char* label;
        int64_t count;
    } buckets[] = {{"registered", t.registered, m.registered},
                   {"day", t.seenDay, m.seenDay},
                   {"week", t.seenWeek, m.seenWeek},
                   {"month", t.seenMonth, m.seenMonth},
                   {"older", t.notSeenMonth, m.registered - m.seenMonth}};
    out += std::string("<h3>") + t.machines + "</h3><table class=\"machines\"><tbody>";
    for (const auto& b : buckets) {
        out += std::string("<tr data-bucket=\"") + b.bucket + "\"><th>" + b.label + "</th>" +
               numberCell("count", b.count, language) + "<td>" +
               bar(b.count, m.registered, kBarGood, language) + "</td></tr>";
    }
    out += "</tbody></table>";
}

void appendKeys(std::string& out, const Overview& o, const std::string& organization, PageLanguage language) {
    const PageText& t = pageText(language);
    std::string rows;
    for (const ActivationKey& k : o.keys) {
        if (k.organization != organization) continue;
        std::string pools;
        // Pools are joined with ", ". An empty list shows the automatic label, and a maxUses or
        // expires of 0 shows the unbounded or never label.
        for (const std::string& pool : k.pools) pools += (pools.empty() ? "" : ", ") + value(pool);
        rows += "<tr class=\"key\" data-key=\"" + escapeHtml(k.name) + "\"><td>" + value(k.name) +
                "</td><td>" + (pools.empty() ? std::string(t.automatic) : pools) + "</td>" +
                numberCell("uses", k.uses, language) +
                (k.maxUses == 0 ? std::string("<td class=\"n max-uses\">") + t.unbounded + "</td>"
                                : numberCell("max-uses", k.maxUses, language)) +
                "<td>" + (k.expires == 0 ? std::string(t.never) : formatTime(k.expires, language)) +
                "</td><td>" + (k.revoked ? t.revoked : t.active) + "</td></tr>";
    }
    if (rows.empty()) return;
    out += std::string("<h3>") + t.keys + "</h3><table class=\"keys\">" +
           headerRow({t.keyName, t.keyPools, t.uses, t.maxUses, t.expires, t.state}) + "<tbody>" + rows +
           "</tbody></table>";
}

void appendEvents(std::string& out, const Overview& o, const std::string& organization,
                  PageLanguage language) {
    const PageText& t = pageText(language);
    std::string rows;
    for (const AuditEvent& e : o.events) {
        if (e.organization != organization) continue;
        rows += "<tr class=\"event\" data-action=\"" + escapeHtml(e.action) + "\" data-object=\"" +
                escapeHtml(e.object) + "\"><td>" + formatTime(e.time, language) + "</td><td>" +
                value(e.actor) + "</td><td>" + value(e.action) + "</td><td>" + value(e.object) + "</td><td>" +
                value(e.detail) + "</td></tr>";
    }
    // Unlike pools and keys, the events heading always appears, with a note in place of the table
    // when there are none.
    out += std::string("<h3>") + t.events + "</h3>";
    if (rows.empty()) {
        out += std::string("<p class=\"note\">") + t.nothing + "</p>";
        return;
    }
    out += "<table class=\"events\">" + headerRow({t.time, t.actor, t.action, t.object, t.detail}) +
           "<tbody>" + rows + "</tbody></table>";
}

// title is inserted unescaped, so callers pass only PageText strings.
std::string pageStart(PageLanguage language, const char* title) {
    return std::string("<!DOCTYPE html>\n<html lang=\"") + pageText(language).htmlLang +
           "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\">"
           "<meta name=\"referrer\" content=\"no-referrer\"><title>" +
           title + "</title><style>" + kStyle + "</style></head><body>";
}

// Every organization with a pool, a machine or a key, and "" (pools offered
// to everyone, the server's own events).
std::set<std::string> organizationsOf(const Overview& o) {
    // "" is always present, and std::set sorts it first, so the section for every organization
    // leads the page.
    std::set<std::string> organizations{""};
    for (const PoolUsage& p : o.pools) organizations.insert(p.organization);
    for (const MachineActivity& m : o.machines) organizations.insert(m.organization);
    for (const ActivationKey& k : o.keys) organizations.insert(k.organization);
    return organizations;
}

}  // namespace

bool nearlyExhausted(int64_t consumed, int64_t quantity) {
    // True from 90% use upward: 9 of 10 gives 90 >= 90, while 8 of 10 gives 80 < 90. A quantity of
    // 0 counts as nearly exhausted even when unused.
    return consumed * 10 >= quantity * 9;
}

const std::string& pageSecurityPolicy() {
    // Built once on first use. Only the hashed style may load, with no scripts, images, base URL
    // or framing, and forms may post only to this origin.
    static const std::string policy = "default-src 'none'; style-src " + styleHash() +
                                      "; img-src 'none'; form-action 'self'; frame-ancestors 'none'; "
                                      "base-uri 'none'";
    return policy;
}

Overview readOverview(Database& db, int64_t now, const std::string& administrator) {
    Overview o;
    o.now = now;
    o.administrator = administrator;
    o.pools = poolUsage(db);
    o.machines = machineActivity(db, now);
    o.keys = listKeys(db);
    // Events are fetched for the organizations found in pools, machines and keys, plus "", up to
    // kLatestEvents each.
    for (const std::string& organization : organizationsOf(o)) {
        std::vector<AuditEvent> events = latestEvents(db, organization, kLatestEvents);
        o.events.insert(o.events.end(), events.begin(), events.end());
    }
    return o;
}

std::string overviewPage(const Overview& o, PageLanguage language) {
    const PageText& t = pageText(language);
    std::set<std::string> organizations = organizationsOf(o);
    // Event organizations are added too, so events that name an organization with no pool, machine
    // or key still get a section.
    for (const AuditEvent& e : o.events) organizations.insert(e.organization);

    std::string out = pageStart(language, t.title);
    // This is only a size guess, to cut down reallocations while appending.
    out.reserve(4096 + o.pools.size() * 900 + o.keys.size() * 300);
    out += std::string("<header><h1>") + t.title + "</h1><p class=\"note\">" + t.asOf + " " +
           formatTime(o.now, language) + " · " + t.signedInAs + " " + value(o.administrator) +
           "</p><form method=\"post\" action=\"/admin/logout\"><button type=\"submit\">" + t.signOut +
           "</button></form></header><main>";
    for (const std::string& organization : organizations) {
        out += "<section class=\"organization\" data-organization=\"" + escapeHtml(organization) + "\"><h2>" +
               (organization.empty() ? std::string(t.everyOrganization) : value(organization)) + "</h2>";
        appendPools(out, o, organization, language);
        // Only the first MachineActivity matching the organization is drawn.
        auto machines = std::find_if(o.machines.begin(), o.machines.end(), [&](const MachineActivity& m) {
            return m.organization == organization;
        });
        if (machines != o.machines.end()) appendMachines(out, *machines, language);
        appendKeys(out, o, organization, language);
        appendEvents(out, o, organization, language);
        out += "</section>";
    }
    out += "</main></body></html>\n";
    return out;
}

std::string signInPage(PageLanguage language, SignInNotice notice, int64_t waitSeconds) {
    const PageText& t = pageText(language);
    std::string out = pageStart(language, t.signInTitle);
    out += std::string("<main><h1>") + t.signInTitle + "</h1><p class=\"note\">" + t.signInExplained + "</p>";
    // waitSeconds appears only with TooManyAttempts, and the two notices never show together.
    if (notice == SignInNotice::WrongToken)
        out += std::string("<p class=\"refused\">") + t.wrongToken + "</p>";
    if (notice == SignInNotice::TooManyAttempts)
        out += std::string("<p class=\"refused\">") + t.tooManyAttempts + " " +
               formatNumber(waitSeconds, language) + " " + t.seconds + ".</p>";
    // The password-type field masks the token, and current-password lets browsers fill it from a
    // saved sign-in.
    out += std::string("<form method=\"post\" action=\"/admin/login\"><label>") + t.tokenLabel +
           " <input type=\"password\" name=\"token\" autocomplete=\"current-password\" required></label> "
           "<button type=\"submit\">" +
           t.signIn + "</button></form></main></body></html>\n";
    return out;
}

}  // namespace server
