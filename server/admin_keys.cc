// keys add|list|revoke.
#include <iostream>

#include "activation_keys.h"
#include "admin_terminal.h"
#include "admin_time.h"
#include "admin_verbs.h"
#include "secrets.h"

namespace server {

int keysAdd(const AdminOptions& options) {
    ActivationKey key;
    key.name = options.name;
    key.organization = options.organization;
    key.pools = options.pools;
    // Fields are checked before the database is opened, so a refused value leaves it untouched.
    // The name must be 1 to 255 bytes with no space, tab, CR or LF, because it is also the user
    // name given at registration.
    if (key.name.empty() || key.name.size() > 255 || key.name.find_first_of(" \t\r\n") != std::string::npos)
        return refuse(kAdminBadValue, "A key's name is 1 to 255 bytes without spaces");
    if (!options.maxUses.empty()) {
        const std::string& text = options.maxUses;
        // A limit of 12 digits keeps std::stoll within int64 range, and the digits-only test rules
        // out signs and blanks. "0" or "000" parses to 0 and is refused, because a stored 0 is
        // what keys list shows as no limit.
        if (text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoll(text) == 0)
            return refuse(kAdminBadValue, "--max-uses takes a whole number of 1 or more, not " + text);
        // Parsing a second time is cheap, and by this point the text is known to be valid.
        key.maxUses = std::stoll(text);
    }
    if (!options.expires.empty()) {
        auto when = parseDate(options.expires);
        if (!when)
            return refuse(kAdminBadValue,
                          "Not a date (2026-12-31, 2026-12-31T08:00:00Z): " + options.expires);
        key.expires = *when;
    }
    int status = kAdminDone;
    auto db = openAdminDatabase(options, status);
    if (!db) return status;
    // Only tokenHash(secret) reaches addKey. The plain secret goes nowhere but the output below,
    // which is why the message says it is shown once.
    std::string secret = newKeySecret();
    std::string unknownPool;
    // When the result is Unknown, addKey fills unknownPool with the offending pool so that the
    // refusal can name it. Any outcome not handled here counts as success.
    switch (addKey(*db, key, tokenHash(secret), adminActor(), currentTime(), unknownPool)) {
        case Outcome::Unknown:
            return refuse(kAdminUnknown,
                          "Pool " + unknownPool + " is not offered to the organization " + key.organization);
        case Outcome::Exists: return refuse(kAdminBadValue, "An activation key is already named " + key.name);
        default: break;
    }
    if (options.json) {
        std::cout << nlohmann::json{{"name", key.name},
                                    {"organization", key.organization},
                                    {"secret", secret}}
                         .dump(2)
                  << "\n";
    } else {
        // The explanation goes to stderr and the secret alone to stdout, so capturing stdout
        // yields just the secret line.
        std::cerr << "The secret of the activation key " << key.name << " (shown once; register with -u "
                  << key.name << " and this secret as the password):\n";
        std::cout << secret << "\n";
    }
    return kAdminDone;
}

int keysList(const AdminOptions& options) {
    int status = kAdminDone;
    auto db = openAdminDatabase(options, status);
    if (!db) return status;
    nlohmann::json keys = nlohmann::json::array();
    for (const ActivationKey& key : listKeys(*db)) {
        std::string pools;
        // Text output joins pools with commas, so {"a","b"} becomes "a,b", and an empty list shows
        // as "auto". JSON output keeps the array as it is.
        for (const std::string& pool : key.pools) pools += (pools.empty() ? "" : ",") + pool;
        keys.push_back(
            {{"name", key.name},
             {"organization", key.organization},
             {"pools",
              options.json ? nlohmann::json(key.pools) : nlohmann::json(pools.empty() ? "auto" : pools)},
             {"uses", key.uses},
             {"max_uses", key.maxUses == 0 ? nlohmann::json() : nlohmann::json(key.maxUses)},
             {"expires", key.expires == 0 ? nlohmann::json() : nlohmann::json(isoTime(key.expires))},
             {"state", key.revoked ? "revoked" : "active"},
             {"created", isoTime(key.created)}});
    }
    printList(std::cout, options.format(), "keys",
              {"name", "organization", "pools", "uses", "max_uses", "expires", "state", "created"}, keys);
    return kAdminDone;
}

int keysRevoke(const AdminOptions& options) {
    int status = kAdminDone;
    auto db = openAdminDatabase(options, status);
    if (!db) return status;
    // Only an unknown name is refused. Any other outcome prints the key as revoked.
    if (revokeKey(*db, options.name, adminActor(), currentTime()) == Outcome::Unknown)
        return refuse(kAdminUnknown, "No activation key is named " + options.name);
    if (options.json)
        std::cout << nlohmann::json{{"name", options.name}, {"state", "revoked"}}.dump(2) << "\n";
    else
        std::cout << "Revoked the activation key " << options.name << "; its machines keep working\n";
    return kAdminDone;
}

}  // namespace server
