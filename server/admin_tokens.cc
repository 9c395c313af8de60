// The administrator tokens' SQL, the same for SQLite and PostgreSQL.
#include "admin_tokens.h"

#include "secrets.h"
#include "store_rows.h"

namespace server {
namespace {
const std::string kPrefix = "kelmo-admin-";
}

std::string newAdminToken() {
    return kPrefix + newToken();
}

bool isAdminToken(const std::string& text) {
    // Only the prefix followed by exactly 64 lowercase hex digits passes; uppercase digits or any
    // extra character refuse the text.
    return text.size() == kPrefix.size() + 64 && text.compare(0, kPrefix.size(), kPrefix) == 0 &&
           text.find_first_not_of("0123456789abcdef", kPrefix.size()) == std::string::npos;
}

Outcome addAdminToken(Database& db, const std::string& name, const std::string& tokenHash,
                      const std::string& actor, int64_t now) {
    return store::inTransaction(db, [&]() {
        // The name check and the insert share one transaction, and revoked tokens are not filtered
        // out, so their names stay taken.
        if (!db.query("SELECT 1 FROM admin_tokens WHERE name = $1", {name}).empty()) return Outcome::Exists;
        db.query("INSERT INTO admin_tokens (name, token_hash, created, revoked) VALUES ($1, $2, $3, 0)",
                 {name, tokenHash, now});
        // The event carries the token's name, never its hash; organization "" marks it as the
        // server's own.
        recordEvent(db, {now, actor, "admin.add", name, "", ""});
        return Outcome::Done;
    });
}

std::vector<AdminToken> listAdminTokens(Database& db) {
    std::vector<AdminToken> tokens;
    // Only names and times are read; the hashes stay in the store.
    for (const SqlRow& row : db.query("SELECT name, created, revoked FROM admin_tokens ORDER BY name"))
        tokens.push_back({toText(row[0]), toInteger(row[1]), toInteger(row[2])});
    return tokens;
}

Outcome revokeAdminToken(Database& db, const std::string& name, const std::string& actor, int64_t now) {
    return store::inTransaction(db, [&]() {
        // The revoked = 0 condition makes a second revocation Unknown and keeps the first
        // revocation's time; the event is written only when a row changed.
        if (db.query("UPDATE admin_tokens SET revoked = $2 WHERE name = $1 AND revoked = 0 RETURNING name",
                     {name, now})
                .empty())
            return Outcome::Unknown;
        recordEvent(db, {now, actor, "admin.revoke", name, "", ""});
        return Outcome::Done;
    });
}

std::optional<std::string> adminByTokenHash(Database& db, const std::string& tokenHash) {
    // A revoked token's hash finds no row, so it names no administrator.
    SqlRows rows = db.query("SELECT name, token_hash FROM admin_tokens WHERE token_hash = $1 AND revoked = 0",
                            {tokenHash});
    // The index found the row; the comparison that decides is constant-time.
    if (rows.empty() || !sameSecret(toText(rows[0][1]), tokenHash)) return std::nullopt;
    return toText(rows[0][0]);
}

}  // namespace server
