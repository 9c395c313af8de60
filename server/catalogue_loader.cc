// The catalogue is parsed by the local service's own parser (one format,
// one parser); only the pools' "organization", which the offline service has
// no use for, is read here.
#include "catalogue_loader.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "catalogue.h"
#include "certificates.h"
#include "secrets.h"

namespace server {
namespace {

std::optional<CatalogueRecords> toRecords(const localservice::Catalogue& catalogue,
                                          const std::map<std::string, std::string>& organizations) {
    CatalogueRecords records;
    records.server = {catalogue.server.name,    catalogue.server.version, catalogue.server.apiVersion,
                      catalogue.server.started, catalogue.osProduct.id,   catalogue.osProduct.name};
    for (const localservice::User& user : catalogue.users)
        records.users.push_back({user.name, user.password, user.organization});
    for (const localservice::Pool& pool : catalogue.pools) {
        PoolRecord record{pool.id, pool.name, {}, {}};
        if (auto found = organizations.find(pool.id); found != organizations.end())
            record.organization = found->second;
        for (const localservice::PoolProduct& p : pool.products) {
            record.products.push_back(
                {p.id, p.name, p.quantity, p.consumed, p.supportId, p.grade, p.version, p.start, p.end});
        }
        records.pools.push_back(std::move(record));
    }
    for (const localservice::Repository& repository : catalogue.repositories) {
        RepositoryRecord record{repository.name,
                                repository.url,
                                repository.suite,
                                {repository.components.begin(), repository.components.end()},
                                {}};
        for (const auto& [field, words] : repository.options)
            record.options[field] = {words.begin(), words.end()};
        records.repositories.push_back(std::move(record));
    }
    return records;
}

void hashPasswords(CatalogueRecords& records, const std::map<std::string, std::string>& known) {
    for (UserAccount& user : records.users) {
        auto found = known.find(user.name);
        std::string password = std::move(user.passwordHash);
        user.passwordHash = found != known.end() && verifyPassword(found->second, password)
                                ? found->second
                                : hashPassword(password);
    }
}

}  // namespace

std::optional<CatalogueRecords> parseCatalogueRecords(const std::string& text, std::string& error) {
    auto parsed = localservice::parseCatalogue(text);
    if (!parsed.ok()) {
        error = parsed.error;
        return std::nullopt;
    }
    std::map<std::string, std::string> organizations;
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    const auto pools = document.find("pools");
    for (std::size_t i = 0; pools != document.end() && pools->is_array() && i < pools->size(); ++i) {
        const nlohmann::json& pool = (*pools)[i];
        auto organization = pool.find("organization");
        if (organization == pool.end()) continue;
        if (!organization->is_string() || !isCertificateValue(organization->get<std::string>())) {
            error = "pools[" + std::to_string(i) + "].organization: expected one line of text";
            return std::nullopt;
        }
        organizations[pool.at("id").get<std::string>()] = organization->get<std::string>();
    }
    return toRecords(parsed.value, organizations);
}

std::optional<CatalogueRecords> readCatalogueFile(const std::string& path,
                                                  const std::map<std::string, std::string>& known,
                                                  std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "Cannot read the catalogue " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > localservice::kMaxCatalogueBytes) {
            error = "The catalogue " + path + " is larger than " +
                    std::to_string(localservice::kMaxCatalogueBytes) + " bytes";
            return std::nullopt;
        }
    }
    if (in.bad()) {
        error = "Cannot read the catalogue " + path;
        return std::nullopt;
    }
    std::string problem;
    auto records = parseCatalogueRecords(text, problem);
    if (!records) {
        error = "The catalogue " + path + " cannot be read: " + problem;
        return std::nullopt;
    }
    hashPasswords(*records, known);
    return records;
}

CatalogueRecords demoCatalogueRecords(int64_t now, const std::map<std::string, std::string>& known) {
    CatalogueRecords records = *toRecords(localservice::demoCatalogue(now), {});
    hashPasswords(records, known);
    return records;
}

}  // namespace server
