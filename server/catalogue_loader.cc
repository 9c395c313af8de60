// The catalogue is parsed by the parser the local service uses (one format,
// one parser, in common/).
#include "catalogue_loader.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "common/catalogue.h"
#include "secrets.h"

namespace server {
namespace {

// The holders a catalogue file records (its "activations") are left out:
// they name the offline machines of that file, which this server does not
// know, and their activations stay counted in consumed as taken elsewhere.
CatalogueRecords toRecords(const common::Catalogue& catalogue) {
    // Passwords are copied in plain text into passwordHash; hashPasswords replaces them later.
    CatalogueRecords records;
    records.server = {catalogue.server.name,
                      catalogue.server.version,
                      catalogue.server.apiVersion,
                      catalogue.server.started,
                      catalogue.osProduct.id,
                      catalogue.osProduct.name,
                      catalogue.osProduct.recognisedBy.empty()
                          ? std::string()
                          : common::recognitionsJson(catalogue.osProduct.recognisedBy).dump()};
    for (const common::User& user : catalogue.users)
        records.users.push_back({user.name, user.password, user.organization});
    for (const common::Pool& pool : catalogue.pools) {
        // The empty braces are the products, which are filled in by the loop below.
        PoolRecord record{pool.id, pool.name, pool.organization, {}};
        for (const common::PoolProduct& p : pool.products) {
            record.products.push_back(
                {p.id, p.name, p.quantity, p.consumed, p.supportId, p.grade, p.version, p.start, p.end});
        }
        records.pools.push_back(std::move(record));
    }
    for (const common::Repository& repository : catalogue.repositories) {
        // The first empty braces are the options and the second the granting products; both are
        // filled in below.
        RepositoryRecord record{repository.name,
                                repository.url,
                                repository.suite,
                                {repository.components.begin(), repository.components.end()},
                                {},
                                repository.key,
                                repository.credentials,
                                {}};
        // The std::set sorts and de-duplicates the product ids before they are copied into
        // grantedBy.
        std::set<std::string> granting = common::grantingProducts(catalogue, repository);
        record.grantedBy = {granting.begin(), granting.end()};
        for (const auto& [field, words] : repository.options)
            record.options[field] = {words.begin(), words.end()};
        records.repositories.push_back(std::move(record));
    }
    return records;
}

// On entry passwordHash holds the plain password. It becomes the known hash when that hash
// verifies the password, and a fresh hash otherwise, for example for a new user or a changed
// password.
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

// The text is parsed twice: once by the common parser for the catalogue itself, and once as raw
// JSON for the server's "revision" field.
LoadedCatalogue parseCatalogueRecords(const std::string& text) {
    auto parsed = common::parseCatalogue(text);
    if (!parsed.ok()) return common::Unexpected<std::string>{parsed.error()};
    CatalogueRecords records = toRecords(parsed.value());
    // The server's own field, which the local service does not read: the
    // file's revision, compared with the one applied before.
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_object() && document.contains("revision")) {
        const nlohmann::json& revision = document["revision"];
        // Refuses non-integers, negative values, and unsigned values that do not fit int64_t, such
        // as 2^63, before get<int64_t> could wrap them.
        if (!revision.is_number_integer() || revision.get<int64_t>() < 0 ||
            (revision.is_number_unsigned() && revision.get<uint64_t>() > uint64_t{INT64_MAX}))
            return common::Unexpected<std::string>{"revision: expected a whole number, 0 or more"};
        records.revision = revision.get<int64_t>();
    }
    return records;
}

LoadedCatalogue readCatalogueFile(const std::string& path, const std::map<std::string, std::string>& known) {
    auto failed = [](std::string message) { return common::Unexpected<std::string>{std::move(message)}; };
    // Binary mode leaves the bytes untouched, so the checksum is taken over exactly the file's
    // contents.
    std::ifstream in(path, std::ios::binary);
    if (!in) return failed("Cannot read the catalogue " + path + ": " + std::strerror(errno));
    std::string text;
    char buffer[65536];
    // The gcount() test also covers the last, partial chunk, where read() fails but still
    // delivered bytes. The size check after each chunk stops reading at most one chunk past the
    // limit.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > common::kMaxCatalogueBytes) {
            return failed("The catalogue " + path + " is larger than " +
                          std::to_string(common::kMaxCatalogueBytes) + " bytes");
        }
    }
    // bad() tells a read error apart from the ordinary end of file that ends the loop.
    if (in.bad()) return failed("Cannot read the catalogue " + path);
    auto records = parseCatalogueRecords(text);
    if (!records) return failed("The catalogue " + path + " cannot be read: " + records.error());
    // The checksum is taken over the raw text before passwords are hashed, so the same file always
    // yields the same checksum.
    records.value().checksum = tokenHash(text);
    hashPasswords(records.value(), known);
    return records;
}

// The demo catalogue is built from `now`, and its passwords go through the same keep-or-hash step
// as a file's.
CatalogueRecords demoCatalogueRecords(int64_t now, const std::map<std::string, std::string>& known) {
    CatalogueRecords records = toRecords(common::demoCatalogue(now));
    hashPasswords(records, known);
    return records;
}

}  // namespace server
