// Administrator tokens: the credential of the administrators' page, made and
// revoked by `admins add|list|revoke`, kept only as its SHA-256. Database
// failures are thrown as DbError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin_store.h"
#include "database.h"

namespace server {

// "kelmo-admin-" and 64 hex digits (256 random bits).
std::string newAdminToken();
bool isAdminToken(const std::string& text);

struct AdminToken {
    std::string name;
    int64_t created = 0;
    int64_t revoked = 0;  // 0 while it is valid
};

// Exists when the name is taken, also by a revoked token.
Outcome addAdminToken(Database& db, const std::string& name, const std::string& tokenHash,
                      const std::string& actor, int64_t now);
std::vector<AdminToken> listAdminTokens(Database& db);
// Unknown when no valid token has the name.
Outcome revokeAdminToken(Database& db, const std::string& name, const std::string& actor, int64_t now);
// The name of the valid token with this hash.
std::optional<std::string> adminByTokenHash(Database& db, const std::string& tokenHash);

}  // namespace server
