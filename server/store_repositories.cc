// Repositories as the catalogue gave them.
#include "license_store.h"

#include <nlohmann/json.hpp>

#include "store_rows.h"

namespace server {

using namespace store;

std::vector<RepositoryRecord> repositories(Database& db) {
    std::vector<RepositoryRecord> list;
    for (const SqlRow& row :
         db.query("SELECT name, url, suite, components, options, signing_key, credentials FROM repositories "
                  "ORDER BY name")) {
        RepositoryRecord repository{
            toText(row[0]), toText(row[1]),        toText(row[2]), splitWords(toText(row[3])), {},
            toText(row[5]), toInteger(row[6]) != 0};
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

}  // namespace server
