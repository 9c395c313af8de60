// Reading and writing the catalogue of the offline license server.
#include "common/catalogue.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "common/json_fields.h"
#include "common/text.h"
#include "common/translate.h"

namespace common {
namespace {

// deb822 values are blank-separated words, so a word holds no blank.
bool isWord(const std::string& text) {
    // Rejects control characters, space and DEL. Bytes from 0x80 up pass because c is unsigned, so
    // a UTF-8 word counts as one word.
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

// fieldError ends the parse; parseCatalogue catches the FieldError and returns its message, so the
// return below is reached only for a valid word.
std::string wordField(const Json& object, const char* key, const std::string& where) {
    std::string value = stringField(object, key, where);
    if (!isWord(value))
        fieldError(childPath(where, key), tr("expected one word without blanks, not \"{}\"", value));
    return value;
}

// Duplicates collapse silently and the words come out sorted. For example, ["main", "contrib",
// "main"] gives {contrib, main}, which serializeCatalogue writes back in that order.
std::set<std::string> wordSet(const Json& array, const std::string& where) {
    if (!array.is_array()) fieldError(where, tr("expected an array"));
    std::set<std::string> words;
    for (std::size_t i = 0; i < array.size(); ++i) {
        std::string word = readString(array[i], itemPath(where, i));
        if (!isWord(word))
            fieldError(itemPath(where, i), tr("expected one word without blanks, not \"{}\"", word));
        words.insert(word);
    }
    return words;
}

// os-release field names: upper-case letters, digits and underscores.
bool isOsReleaseField(const std::string& name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Debian package names: lower-case letters, digits and + - . (two or more).
bool isPackageName(const std::string& name) {
    if (name.size() < 2 || !((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9')))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
}

// Unknown keys are refused. Within os_release, each field name is checked, each value must be one
// word, and at least one field must be given.
Recognition readRecognition(const Json& rule, const std::string& where) {
    requireObject(rule, where);
    Recognition recognition;
    for (const auto& [key, value] : rule.items()) {
        if (key == "package") {
            recognition.package = readString(value, childPath(where, key));
            if (!isPackageName(recognition.package))
                fieldError(childPath(where, key),
                           tr("expected a Debian package name, not \"{}\"", recognition.package));
        } else if (key == "os_release") {
            const std::string fields = childPath(where, key);
            requireObject(value, fields);
            for (const auto& [name, wanted] : value.items()) {
                if (!isOsReleaseField(name))
                    fieldError(fields, tr("expected an os-release field name, not \"{}\"", name));
                std::string text = readString(wanted, childPath(fields, name));
                if (!isWord(text))
                    fieldError(childPath(fields, name),
                               tr("expected one word without blanks, not \"{}\"", text));
                recognition.osRelease[name] = text;
            }
            if (recognition.osRelease.empty()) fieldError(fields, tr("names no field"));
        } else {
            fieldError(childPath(where, key), tr("unknown field"));
        }
    }
    // Requires exactly one kind of rule. {} leaves both empty, and a rule giving both a package
    // and os_release leaves both set; either way the two empty() results are equal and the rule is
    // refused.
    if (recognition.package.empty() == recognition.osRelease.empty())
        fieldError(where, tr("expected either \"package\" or \"os_release\""));
    return recognition;
}

// recognised_by may be left out, which leaves recognisedBy empty; serializeCatalogue then leaves
// it out too.
Product readProduct(const Json& document, const char* key) {
    const Json& os = requireObject(requireMember(document, key, ""), key);
    Product product;
    product.id = digitsField(os, "id", key);
    product.name = lineField(os, "name", key);
    if (const Json* rules = findMember(os, "recognised_by"); rules != nullptr)
        product.recognisedBy = readRecognitions(*rules, childPath(key, "recognised_by"));
    return product;
}

ServerInfo readServer(const Json& document) {
    const std::string where = "server";
    const Json& server = requireObject(requireMember(document, "server", ""), where);
    ServerInfo info;
    info.name = lineField(server, "name", where);
    info.version = lineField(server, "version", where);
    info.apiVersion = lineField(server, "api_version", where);
    info.started = integerField(server, "started", where, Presence::Optional);
    return info;
}

// Names are compared byte for byte against every earlier user, so the check grows with the square
// of the number of users.
std::vector<User> readUsers(const Json& document) {
    const Json& users = arrayField(document, "users", "");
    std::vector<User> result;
    for (std::size_t i = 0; i < users.size(); ++i) {
        std::string where = itemPath("users", i);
        requireObject(users[i], where);
        User user{lineField(users[i], "name", where), stringField(users[i], "password", where),
                  lineField(users[i], "organization", where)};
        if (user.name.empty()) fieldError(childPath(where, "name"), tr("empty user name"));
        for (const User& other : result) {
            if (other.name == user.name)
                fieldError(childPath(where, "name"), tr("user \"{}\" twice", user.name));
        }
        result.push_back(std::move(user));
    }
    return result;
}

// Both counts must be zero or more, and grade may be empty or one of the three levels. A license
// with end equal to start is accepted; only end before start is refused.
PoolProduct readPoolProduct(const Json& value, const std::string& where) {
    requireObject(value, where);
    PoolProduct product;
    product.id = digitsField(value, "id", where);
    product.name = lineField(value, "name", where);
    product.quantity = integerField(value, "quantity", where);
    product.consumed = integerField(value, "consumed", where);
    if (product.quantity < 0) fieldError(childPath(where, "quantity"), tr("negative"));
    if (product.consumed < 0) fieldError(childPath(where, "consumed"), tr("negative"));
    product.supportId = lineField(value, "support_id", where, Presence::Optional);
    product.grade = stringField(value, "grade", where, Presence::Optional);
    if (!product.grade.empty() && product.grade != "base" && product.grade != "medium" &&
        product.grade != "max") {
        fieldError(childPath(where, "grade"),
                   tr("expected \"base\", \"medium\" or \"max\", not \"{}\"", product.grade));
    }
    product.version = lineField(value, "version", where, Presence::Optional);
    product.start = integerField(value, "start", where);
    product.end = integerField(value, "end", where);
    if (product.end < product.start)
        fieldError(childPath(where, "end"), tr("the license ends before it starts"));
    return product;
}

// Pool IDs are checked through a hash set because a catalogue can be large. Product IDs are
// checked only within their own pool, so the same product may appear in several pools.
std::vector<Pool> readPools(const Json& document) {
    const Json& pools = arrayField(document, "pools", "");
    std::vector<Pool> result;
    std::unordered_set<std::string> seen;  // a catalogue may hold 100,000 pools
    for (std::size_t i = 0; i < pools.size(); ++i) {
        std::string where = itemPath("pools", i);
        requireObject(pools[i], where);
        Pool pool;
        pool.id = digitsField(pools[i], "id", where);
        // "0" and "" have fixed meanings in the pool view of the tool.
        if (pool.id == "0") fieldError(childPath(where, "id"), tr("the pool ID 0 is reserved"));
        pool.name = lineField(pools[i], "name", where, Presence::Optional);
        pool.organization = lineField(pools[i], "organization", where, Presence::Optional);
        if (!seen.insert(pool.id).second) fieldError(childPath(where, "id"), tr("pool {} twice", pool.id));
        const Json& products = arrayField(pools[i], "products", where);
        for (std::size_t j = 0; j < products.size(); ++j) {
            PoolProduct product = readPoolProduct(products[j], itemPath(childPath(where, "products"), j));
            for (const PoolProduct& other : pool.products) {
                if (other.id == product.id) {
                    fieldError(itemPath(childPath(where, "products"), j), tr("product {} twice", product.id));
                }
            }
            pool.products.push_back(std::move(product));
        }
        result.push_back(std::move(pool));
    }
    return result;
}

// The values a repository option may take.
enum class OptionValues {
    Words,    // names such as architectures or languages
    Switch,   // yes or no
    ByHash,   // yes, no or force
    Path,     // one relative path below the suite's folder
    TrueOnly  // a check of APT that may only be asked for, never turned off
};

// The deb822 options a repository may set: what narrows what APT fetches,
// never what weakens its checks. A server must not turn those off, so every
// other option is refused, and a date check takes only a true value.
const std::map<std::string, OptionValues>& allowedOptions() {
    static const std::map<std::string, OptionValues> allowed = {
        {"architectures", OptionValues::Words},
        {"languages", OptionValues::Words},
        {"targets", OptionValues::Words},
        {"pdiffs", OptionValues::Switch},
        {"by-hash", OptionValues::ByHash},
        {"inrelease-path", OptionValues::Path},
        {"check-valid-until", OptionValues::TrueOnly},
        {"check-date", OptionValues::TrueOnly},
    };
    return allowed;
}

// A word is at most 128 characters and may not start with "-" or "/". For a path, wrapping it in
// slashes catches ".." as any component. For example, "a/../b" becomes "/a/../b/" and ".." becomes
// "/../", so both are refused, while "a..b" passes.
bool isOptionWord(const std::string& word, bool path) {
    if (word.empty() || word.size() > 128 || word[0] == '-' || word[0] == '/') return false;
    if (path && ("/" + word + "/").find("/../") != std::string::npos) return false;
    return std::all_of(word.begin(), word.end(), [path](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-' || (path && c == '/');
    });
}

// For Words an empty set passes, since all_of holds on nothing. The other kinds compare in lower
// case, so "YES" counts as yes. Path checks the original spelling, because isOptionWord already
// allows both cases.
bool fitsOption(OptionValues kind, const std::set<std::string>& values) {
    if (kind == OptionValues::Words) {
        return std::all_of(values.begin(), values.end(),
                           [](const std::string& word) { return isOptionWord(word, false); });
    }
    if (values.size() != 1) return false;
    const std::string word = common::lowerAscii(*values.begin());
    switch (kind) {
        case OptionValues::Switch: return word == "yes" || word == "no";
        case OptionValues::ByHash: return word == "yes" || word == "no" || word == "force";
        case OptionValues::Path: return isOptionWord(*values.begin(), true);
        case OptionValues::TrueOnly: return word == "yes" || word == "true";
        case OptionValues::Words: break;
    }
    return false;
}

// Why a repository may not set the option to these values, or "".
std::string refusedOption(const std::string& key, const std::set<std::string>& values) {
    static const std::set<std::string> weakening = {"trusted", "allow-insecure", "allow-weak",
                                                    "allow-downgrade-to-insecure", "signed-by"};
    const std::string name = common::lowerAscii(key);
    if (weakening.count(name) != 0) return tr("a repository may not weaken APT's signature checks");
    auto allowed = allowedOptions().find(name);
    if (allowed == allowedOptions().end()) return tr("not an option that a repository may set");
    if (fitsOption(allowed->second, values)) return {};
    if (allowed->second == OptionValues::TrueOnly)
        return tr("a repository may not turn off APT's check of the release date");
    return tr("not a value that a repository may give this option");
}

// Product IDs; an empty list would grant the repository to nobody, which
// leaving it out of the catalogue says more plainly.
std::set<std::string> readGrants(const Json& array, const std::string& where) {
    if (!array.is_array()) fieldError(where, tr("expected an array"));
    if (array.empty()) fieldError(where, tr("names no product"));
    std::set<std::string> products;
    for (std::size_t i = 0; i < array.size(); ++i) {
        std::string id = readString(array[i], itemPath(where, i));
        if (!isDigits(id))
            fieldError(itemPath(where, i), tr("expected a product ID of digits, not \"{}\"", id));
        products.insert(id);
    }
    return products;
}

// A grant by a product the catalogue does not know would silently grant
// nothing, as a mistyped ID would.
void checkGrants(const Catalogue& catalogue) {
    for (std::size_t i = 0; i < catalogue.repositories.size(); ++i) {
        for (const std::string& id : catalogue.repositories[i].grantedBy) {
            if (!knowsProduct(catalogue, id)) {
                fieldError(childPath(itemPath("repositories", i), "granted_by"),
                           tr("the catalogue has no product {}", id));
            }
        }
    }
}

// Names must be unique within the catalogue. An option key must first pass isRepositoryOption (its
// form, and not a reserved field) and then refusedOption (its value). Keys are stored as spelled,
// although both checks compare them in lower case.
std::vector<Repository> readRepositories(const Json& document) {
    const Json& repositories = arrayField(document, "repositories", "");
    std::vector<Repository> result;
    for (std::size_t i = 0; i < repositories.size(); ++i) {
        std::string where = itemPath("repositories", i);
        const Json& value = requireObject(repositories[i], where);
        Repository repository;
        repository.name = stringField(value, "name", where);
        if (!isRepositoryName(repository.name)) {
            fieldError(childPath(where, "name"),
                       tr("\"{}\" is not a repository name (letters, digits, \".\", \"_\", \"-\")",
                          repository.name));
        }
        for (const Repository& other : result) {
            if (other.name == repository.name)
                fieldError(childPath(where, "name"), tr("{} twice", repository.name));
        }
        repository.url = wordField(value, "url", where);
        repository.suite = wordField(value, "suite", where);
        repository.components =
            wordSet(requireMember(value, "components", where), childPath(where, "components"));
        if (const Json* options = findMember(value, "options")) {
            std::string optionsWhere = childPath(where, "options");
            requireObject(*options, optionsWhere);
            for (const auto& [key, values] : options->items()) {
                if (!isRepositoryOption(key)) {
                    fieldError(childPath(optionsWhere, key), tr("not an option that a repository may set"));
                }
                repository.options[key] = wordSet(values, childPath(optionsWhere, key));
                if (std::string problem = refusedOption(key, repository.options[key]); !problem.empty())
                    fieldError(childPath(optionsWhere, key), problem);
            }
        }
        if (const Json* key = findMember(value, "key")) {
            repository.key = readString(*key, childPath(where, "key"));
            if (!isArmoredPublicKey(repository.key))
                fieldError(childPath(where, "key"), tr("not an armored OpenPGP public key block"));
        }
        if (const Json* credentials = findMember(value, "credentials")) {
            if (!credentials->is_boolean()) fieldError(childPath(where, "credentials"), tr("true or false"));
            // A boolean false is accepted and stored as false, the same as leaving the field out.
            repository.credentials = credentials->get<bool>();
        }
        if (const Json* grantedBy = findMember(value, "granted_by"))
            repository.grantedBy = readGrants(*grantedBy, childPath(where, "granted_by"));
        result.push_back(std::move(repository));
    }
    return result;
}

// The "activations" member is optional; without it the list is empty. Each serial may appear only
// once.
std::vector<Holding> readHoldings(const Json& document) {
    std::vector<Holding> result;
    const Json* holdings = findMember(document, "activations");
    if (holdings == nullptr) return result;
    if (!holdings->is_array()) fieldError("activations", tr("expected an array"));
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < holdings->size(); ++i) {
        const std::string where = itemPath("activations", i);
        const Json& value = requireObject((*holdings)[i], where);
        Holding holding;
        holding.serial = digitsField(value, "serial", where);
        holding.poolId = digitsField(value, "pool", where);
        holding.productId = digitsField(value, "product", where);
        holding.machine = wordField(value, "machine", where);
        holding.organization = lineField(value, "organization", where);
        if (!seen.insert(holding.serial).second)
            fieldError(childPath(where, "serial"), tr("serial {} twice", holding.serial));
        result.push_back(std::move(holding));
    }
    return result;
}

// Writes every field, including empty support_id, grade and version, so each pool product always
// carries all nine keys.
Json toJson(const PoolProduct& product) {
    return Json{{"id", product.id},
                {"name", product.name},
                {"quantity", product.quantity},
                {"consumed", product.consumed},
                {"support_id", product.supportId},
                {"grade", product.grade},
                {"version", product.version},
                {"start", product.start},
                {"end", product.end}};
}

}  // namespace

bool isRepositoryName(const std::string& name) {
    if (name.empty() || name.size() > 128 || name[0] == '.' || name[0] == '-') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

// Besides the size limit and the printable-ASCII rule, the trimmed text must start with the BEGIN
// line and end with the END line. It must also contain BEGIN only at its start and END only at its
// end, so exactly one block with at least one character between the markers is accepted.
bool isArmoredPublicKey(const std::string& text) {
    static const std::string begin = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
    static const std::string end = "-----END PGP PUBLIC KEY BLOCK-----";
    if (text.size() > kMaxRepositoryKeyBytes) return false;
    // The key becomes a file that APT reads: printable ASCII lines only.
    bool printable = std::all_of(text.begin(), text.end(), [](char c) {
        return c == '\n' || c == '\r' || c == '\t' || (c >= ' ' && c <= '~');
    });
    std::string block = common::trim(text, " \t\r\n");
    return printable && block.size() > begin.size() + end.size() &&
           block.compare(0, begin.size(), begin) == 0 &&
           block.compare(block.size() - end.size(), end.size(), end) == 0 &&
           block.find(begin, 1) == std::string::npos && block.find(end) == block.size() - end.size();
}

// Only letters, digits and "-" are allowed, up to 64 characters. The reserved check is done in
// lower case, so "Types" is refused as well.
bool isRepositoryOption(const std::string& name) {
    // The fields that the service writes itself cannot be overridden.
    static const std::set<std::string> reserved = {"types", "uris", "suites", "components", "enabled"};
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!fits) return false;
    }
    return reserved.count(common::lowerAscii(name)) == 0;
}

// Public entry points for the readers that are otherwise kept internal to this file.
std::vector<Pool> readPoolArray(const Json& document) {
    return readPools(document);
}

std::vector<Repository> readRepositoryArray(const Json& document) {
    return readRepositories(document);
}

std::vector<Recognition> readRecognitions(const Json& array, const std::string& where) {
    if (!array.is_array()) fieldError(where, tr("expected an array"));
    std::vector<Recognition> rules;
    for (std::size_t i = 0; i < array.size(); ++i)
        rules.push_back(readRecognition(array[i], itemPath(where, i)));
    return rules;
}

// The inverse of readRecognition: a rule whose package is set is written as a package rule, and
// any other rule is written as an os_release rule.
Json recognitionsJson(const std::vector<Recognition>& rules) {
    Json array = Json::array();
    for (const Recognition& rule : rules) {
        if (!rule.package.empty())
            array.push_back({{"package", rule.package}});
        else
            array.push_back({{"os_release", rule.osRelease}});
    }
    return array;
}

// A missing "format" is accepted; any value other than 1 is refused. The readers run in order and
// the first FieldError ends the parse with its message. Json exceptions, from the text itself or
// from a type read, are returned as their what() text.
Expected<Catalogue, std::string> parseCatalogue(const std::string& text) {
    try {
        Json document = parseJsonText(text);
        requireObject(document, "");
        if (const Json* format = findMember(document, "format"); format != nullptr && *format != 1) {
            fieldError("format", tr("unsupported catalogue format {}", describeValue(*format)));
        }
        Catalogue catalogue;
        catalogue.server = readServer(document);
        catalogue.users = readUsers(document);
        catalogue.osProduct = readProduct(document, "os_product");
        catalogue.pools = readPools(document);
        catalogue.repositories = readRepositories(document);
        catalogue.holdings = readHoldings(document);
        checkGrants(catalogue);
        return catalogue;
    } catch (const FieldError& error) {
        return Unexpected<std::string>{error.message};
    } catch (const Json::exception& error) {
        return Unexpected<std::string>{error.what()};
    }
}

// server.started and each pool's name are always written. The output is indented by two spaces and
// ends with a newline.
std::string serializeCatalogue(const Catalogue& catalogue) {
    Json document;
    document["format"] = 1;
    document["server"] = {{"name", catalogue.server.name},
                          {"version", catalogue.server.version},
                          {"api_version", catalogue.server.apiVersion},
                          {"started", catalogue.server.started}};
    document["users"] = Json::array();
    for (const User& user : catalogue.users) {
        document["users"].push_back(
            {{"name", user.name}, {"password", user.password}, {"organization", user.organization}});
    }
    document["os_product"] = {{"id", catalogue.osProduct.id}, {"name", catalogue.osProduct.name}};
    // Written only when given, so that catalogues without rules keep their bytes.
    if (!catalogue.osProduct.recognisedBy.empty())
        document["os_product"]["recognised_by"] = recognitionsJson(catalogue.osProduct.recognisedBy);
    document["pools"] = Json::array();
    for (const Pool& pool : catalogue.pools) {
        Json products = Json::array();
        for (const PoolProduct& product : pool.products) products.push_back(toJson(product));
        Json entry = {{"id", pool.id}, {"name", pool.name}, {"products", products}};
        // Written only when given, so that catalogues without it keep their bytes.
        if (!pool.organization.empty()) entry["organization"] = pool.organization;
        document["pools"].push_back(std::move(entry));
    }
    document["repositories"] = Json::array();
    for (const Repository& repository : catalogue.repositories) {
        Json options = Json::object();
        // Each option's value set becomes a JSON array, in sorted order.
        for (const auto& [key, values] : repository.options) options[key] = values;
        Json entry = {{"name", repository.name},
                      {"url", repository.url},
                      {"suite", repository.suite},
                      {"components", repository.components},
                      {"options", options}};
        // Written only when set, so that catalogues without them stay as they were.
        if (!repository.key.empty()) entry["key"] = repository.key;
        if (repository.credentials) entry["credentials"] = true;
        if (!repository.grantedBy.empty()) entry["granted_by"] = repository.grantedBy;
        document["repositories"].push_back(std::move(entry));
    }
    // Written only when some activation has its holder recorded, so that
    // older catalogues keep their bytes.
    if (!catalogue.holdings.empty()) {
        Json holdings = Json::array();
        for (const Holding& holding : catalogue.holdings) {
            holdings.push_back({{"serial", holding.serial},
                                {"pool", holding.poolId},
                                {"product", holding.productId},
                                {"machine", holding.machine},
                                {"organization", holding.organization}});
        }
        document["activations"] = std::move(holdings);
    }
    return document.dump(2) + "\n";
}

const Pool* findPool(const Catalogue& catalogue, const std::string& id) {
    for (const Pool& pool : catalogue.pools) {
        if (pool.id == id) return &pool;
    }
    return nullptr;
}

// Shares the const search; the const_cast only gives back the mutability that the caller's
// non-const catalogue already has.
Pool* findPool(Catalogue& catalogue, const std::string& id) {
    return const_cast<Pool*>(findPool(static_cast<const Catalogue&>(catalogue), id));
}

PoolProduct* findPoolProduct(Catalogue& catalogue, const std::string& poolId, const std::string& productId) {
    Pool* pool = findPool(catalogue, poolId);
    if (pool == nullptr) return nullptr;
    for (PoolProduct& product : pool->products) {
        if (product.id == productId) return &product;
    }
    return nullptr;
}

const Holding* findHolding(const Catalogue& catalogue, const std::string& serial) {
    for (const Holding& holding : catalogue.holdings) {
        if (holding.serial == serial) return &holding;
    }
    return nullptr;
}

Holding* findHolding(Catalogue& catalogue, const std::string& serial) {
    return const_cast<Holding*>(findHolding(static_cast<const Catalogue&>(catalogue), serial));
}

// True when the recorded holdings for this pool and product number at least the consumed count.
// For example, consumed 3 with 2 holdings gives false. An unknown pool or product also gives true.
bool holdersComplete(const Catalogue& catalogue, const std::string& poolId, const std::string& productId) {
    const Pool* pool = findPool(catalogue, poolId);
    if (pool == nullptr) return true;  // nothing of it can be held
    int64_t recorded = 0;
    for (const Holding& holding : catalogue.holdings)
        recorded += holding.poolId == poolId && holding.productId == productId ? 1 : 0;
    for (const PoolProduct& product : pool->products) {
        if (product.id == productId) return product.consumed <= recorded;
    }
    return true;
}

const Repository* findRepository(const Catalogue& catalogue, const std::string& name) {
    for (const Repository& repository : catalogue.repositories) {
        if (repository.name == name) return &repository;
    }
    return nullptr;
}

// A repository without granted_by is granted only by the OS product.
std::set<std::string> grantingProducts(const Catalogue& catalogue, const Repository& repository) {
    if (!repository.grantedBy.empty()) return repository.grantedBy;
    return {catalogue.osProduct.id};
}

// Returns copies, in catalogue order, of the repositories that any held product grants.
std::vector<Repository> grantedRepositories(const Catalogue& catalogue,
                                            const std::set<std::string>& heldProducts) {
    std::vector<Repository> granted;
    for (const Repository& repository : catalogue.repositories) {
        std::set<std::string> granting = grantingProducts(catalogue, repository);
        if (std::any_of(granting.begin(), granting.end(),
                        [&](const std::string& id) { return heldProducts.count(id) != 0; }))
            granted.push_back(repository);
    }
    return granted;
}

// The OS product is checked first, then the pools in order, so the first pool listing the ID gives
// the name. An unknown ID gives "".
std::string productName(const Catalogue& catalogue, const std::string& productId) {
    if (catalogue.osProduct.id == productId) return catalogue.osProduct.name;
    for (const Pool& pool : catalogue.pools) {
        for (const PoolProduct& product : pool.products) {
            if (product.id == productId) return product.name;
        }
    }
    return {};
}

// Searches the same places in the same order as productName, but only reports whether the ID is
// found.
bool knowsProduct(const Catalogue& catalogue, const std::string& productId) {
    if (catalogue.osProduct.id == productId) return true;
    for (const Pool& pool : catalogue.pools) {
        for (const PoolProduct& product : pool.products) {
            if (product.id == productId) return true;
        }
    }
    return false;
}

}  // namespace common
