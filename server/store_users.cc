// The users: an account as the store holds it.
#include "license_store.h"

#include "store_rows.h"

namespace server {

using namespace store;

std::optional<UserAccount> findUser(Database& db, const std::string& name) {
    SqlRows rows = db.query(
        "SELECT name, password_hash, organization FROM users WHERE name = $1 AND disabled = 0", {name});
    if (rows.empty()) return std::nullopt;
    return UserAccount{toText(rows[0][0]), toText(rows[0][1]), toText(rows[0][2])};
}

}  // namespace server
