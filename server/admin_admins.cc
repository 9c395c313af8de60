// admins add|list|revoke: the tokens that open the administrators' page.
#include <iostream>

#include "admin_terminal.h"
#include "admin_time.h"
#include "admin_tokens.h"
#include "admin_verbs.h"
#include "secrets.h"

namespace server {

int adminsAdd(const AdminOptions& options) {
    const std::string& name = options.name;
    // Unlike user names, administrator names also refuse spaces, tabs and line breaks.
    if (name.empty() || name.size() > 255 || name.find_first_of(" \t\r\n") != std::string::npos)
        return refuse(kAdminBadValue, "An administrator's name is 1 to 255 bytes without spaces");
    int status = kAdminDone;
    auto db = openAdminDatabase(options, status);
    if (!db) return status;
    // Only tokenHash(token) is stored, so the plain token exists only in what this verb prints.
    std::string token = newAdminToken();
    if (addAdminToken(*db, name, tokenHash(token), adminActor(), currentTime()) == Outcome::Exists)
        return refuse(kAdminBadValue, "An administrator token is already named " + name);
    // In JSON mode the token is inside the document on standard output. Otherwise the notice goes
    // to standard error and only the token to standard output, so piping captures just the token.
    if (options.json) {
        std::cout << nlohmann::json{{"name", name}, {"token", token}}.dump(2) << "\n";
    } else {
        std::cerr << "The token of the administrator " << name
                  << " (shown once; sign in with it at /admin/login, or send it as a bearer):\n";
        std::cout << token << "\n";
    }
    return kAdminDone;
}

int adminsList(const AdminOptions& options) {
    int status = kAdminDone;
    auto db = openAdminDatabase(options, status);
    if (!db) return status;
    nlohmann::json admins = nlohmann::json::array();
    for (const AdminToken& token : listAdminTokens(*db))
        admins.push_back(
            {{"name", token.name},
             {"created", isoTime(token.created)},
             {"state", token.revoked == 0 ? "active" : "revoked"},
             {"revoked", token.revoked == 0 ? nlohmann::json() : nlohmann::json(isoTime(token.revoked))}});
    printList(std::cout, options.format(), "admins", {"name", "created", "state", "revoked"}, admins);
    return kAdminDone;
}

int adminsRevoke(const AdminOptions& options) {
    int status = kAdminDone;
    auto db = openAdminDatabase(options, status);
    if (!db) return status;
    if (revokeAdminToken(*db, options.name, adminActor(), currentTime()) == Outcome::Unknown)
        return refuse(kAdminUnknown, "No valid administrator token is named " + options.name);
    if (options.json)
        std::cout << nlohmann::json{{"name", options.name}, {"state", "revoked"}}.dump(2) << "\n";
    else
        std::cout << "Revoked the administrator token " << options.name << "\n";
    return kAdminDone;
}

}  // namespace server
