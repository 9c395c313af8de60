// The license server of the offline service: a catalogue file of users,
// pools with their products, the operating-system product, the repositories
// the subscription offers, and the server's identity.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/expected.h"

namespace common {

struct ServerInfo {
    std::string name;
    std::string version;
    std::string apiVersion;
    int64_t started = 0;  // seconds since 1970; the server's uptime counts from here
};

struct User {
    std::string name;
    std::string password;
    std::string organization;
};

struct PoolProduct {
    std::string id;
    std::string name;
    int64_t quantity = 0;
    int64_t consumed = 0;
    std::string supportId;
    std::string grade;  // "base", "medium" or "max"
    std::string version;
    int64_t start = 0;  // license start, seconds since 1970
    int64_t end = 0;    // license end
};

struct Pool {
    std::string id;
    std::string name;
    std::vector<PoolProduct> products;
    // The one organization a license server offers the pool to; "" offers
    // it to every organization (the offline service offers every pool).
    std::string organization;
};

// One way a product is recognised on a host that has no product file for
// it: every named field of /etc/os-release holds the value (as its whole
// value or one of its blank-separated words, so ID_LIKE=debian matches
// "ubuntu debian"), or, when package is set, that Debian package is
// installed as dpkg's status file says. A rule sets one of the two.
struct Recognition {
    std::map<std::string, std::string> osRelease;
    std::string package;
};

struct Product {
    std::string id;
    std::string name;
    std::vector<Recognition> recognisedBy;  // any one rule suffices
};

struct Repository {
    std::string name;
    std::string url;
    std::string suite;
    std::set<std::string> components;
    std::map<std::string, std::set<std::string>> options;  // further deb822 fields
    std::string key;           // armored OpenPGP public key of its Release files, or "" for APT's own keys
    bool credentials = false;  // the mirror asks for the machine's repository credentials
    // The products whose running activation grants the repository; empty
    // when the catalogue names none, and then the operating-system product
    // grants it (see grantingProducts).
    std::set<std::string> grantedBy;
};

// The machine that holds an activation the catalogue issued. A catalogue
// written before holders were recorded has none for its older activations:
// a pool's product then counts more consumed than recorded holders.
struct Holding {
    std::string serial;
    std::string poolId;
    std::string productId;
    std::string machine;  // the registration's UUID
    std::string organization;
};

struct Catalogue {
    ServerInfo server;
    std::vector<User> users;
    Product osProduct;
    std::vector<Pool> pools;
    std::vector<Repository> repositories;
    std::vector<Holding> holdings;  // in the order issued
};

inline constexpr std::size_t kMaxCatalogueBytes = std::size_t{16} << 20;

Expected<Catalogue, std::string> parseCatalogue(const std::string& text);
std::string serializeCatalogue(const Catalogue& catalogue);

// The catalogue a fresh state root is seeded with; its licenses run from a
// month before now to a year after (one pool has already ended).
Catalogue demoCatalogue(int64_t now);

const Pool* findPool(const Catalogue& catalogue, const std::string& id);
Pool* findPool(Catalogue& catalogue, const std::string& id);
PoolProduct* findPoolProduct(Catalogue& catalogue, const std::string& poolId, const std::string& productId);
const Holding* findHolding(const Catalogue& catalogue, const std::string& serial);
Holding* findHolding(Catalogue& catalogue, const std::string& serial);
// Whether every consumed activation of the pool's product has its holder
// recorded, so that a serial without a record is held by no machine.
bool holdersComplete(const Catalogue& catalogue, const std::string& poolId, const std::string& productId);
const Repository* findRepository(const Catalogue& catalogue, const std::string& name);
// The products that grant the repository: its own list, or the catalogue's
// operating-system product when it names none.
std::set<std::string> grantingProducts(const Catalogue& catalogue, const Repository& repository);
// The catalogue's repositories that one of the held products grants, in the
// catalogue's order.
std::vector<Repository> grantedRepositories(const Catalogue& catalogue,
                                            const std::set<std::string>& heldProducts);
// The product's name as the server knows it, or "" when it does not.
std::string productName(const Catalogue& catalogue, const std::string& productId);
bool knowsProduct(const Catalogue& catalogue, const std::string& productId);

// The "pools" and "repositories" arrays of a JSON document: a catalogue, or a
// license server's answer. They throw FieldError (common/json_fields.h).
std::vector<Pool> readPoolArray(const nlohmann::json& document);
std::vector<Repository> readRepositoryArray(const nlohmann::json& document);

// The "recognised_by" array of a product; reading throws FieldError.
std::vector<Recognition> readRecognitions(const nlohmann::json& array, const std::string& where);
nlohmann::json recognitionsJson(const std::vector<Recognition>& rules);

// Names that are safe as file names in sources.list.d/.
bool isRepositoryName(const std::string& name);
// An ASCII-armored OpenPGP public key block, alone (blanks around it aside).
bool isArmoredPublicKey(const std::string& text);
inline constexpr std::size_t kMaxRepositoryKeyBytes = std::size_t{64} << 10;

// deb822 field names that a catalogue may add to a repository.
bool isRepositoryOption(const std::string& name);

}  // namespace common
