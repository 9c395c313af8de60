// Repositories as the catalogue gave them, and those a machine's activations grant.
#include "license_store.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "store_rows.h"

namespace server {

using namespace store;

// Reads every catalogue repository sorted by name. The components and granted_by columns hold
// space-separated words. The credentials column is an integer flag, where any nonzero value reads
// as true.
std::vector<RepositoryRecord> repositories(Database& db) {
    std::vector<RepositoryRecord> list;
    for (const SqlRow& row :
         db.query("SELECT name, url, suite, components, options, signing_key, credentials, granted_by "
                  "FROM repositories ORDER BY name")) {
        // The options slot starts empty here because that column holds JSON and is filled by the
        // parse below.
        RepositoryRecord repository{toText(row[0]),
                                    toText(row[1]),
                                    toText(row[2]),
                                    splitWords(toText(row[3])),
                                    {},
                                    toText(row[5]),
                                    toInteger(row[6]) != 0,
                                    splitWords(toText(row[7]))};
        // With allow_exceptions set to false, malformed text yields a discarded value instead of
        // throwing, so a bad options column leaves the options empty. Only array-valued fields are
        // kept: {"arch":["amd64"],"x":1} keeps arch and drops x.
        nlohmann::json options = nlohmann::json::parse(toText(row[4]), nullptr, false);
        if (options.is_object()) {
            for (const auto& [field, words] : options.items()) {
                if (words.is_array()) repository.options[field] = words.get<std::vector<std::string>>();
            }
        }
        list.push_back(std::move(repository));
    }
    return list;
}

// Collects the product IDs of the machine's activations whose window holds `now` (both ends
// inclusive), then keeps each repository whose granted_by names at least one of them.
std::vector<RepositoryRecord> grantedRepositories(Database& db, const std::string& uuid, int64_t now) {
    // A pool taken away from the machine's organization by a catalogue edit
    // no longer grants anything, though its activations are still held.
    std::set<std::string> held;
    for (const SqlRow& row :
         db.query("SELECT DISTINCT a.product_id FROM activations a "
                  "JOIN machines m ON m.uuid = a.machine_uuid JOIN pools p ON p.id = a.pool_id "
                  "WHERE a.machine_uuid = $1 AND a.start_time <= $2 AND a.end_time >= $2 "
                  "AND (p.organization = '' OR p.organization = m.organization)",
                  {uuid, now}))
        held.insert(toText(row[0]));
    std::vector<RepositoryRecord> granted;
    // With no current activation nothing can match, so the catalogue is not read at all.
    if (held.empty()) return granted;
    // Records are moved out of the temporary list, which is not used again; the name order is
    // kept.
    for (RepositoryRecord& repository : repositories(db)) {
        if (std::any_of(repository.grantedBy.begin(), repository.grantedBy.end(),
                        [&](const std::string& id) { return held.count(id) != 0; }))
            granted.push_back(std::move(repository));
    }
    return granted;
}

}  // namespace server
