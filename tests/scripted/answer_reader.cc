// Field-by-field reading of the scripted records, tolerant of faulty scripts.
#include "answer_reader.h"

#include <algorithm>
#include <limits>

#include "script.h"

namespace scripted {

using nlohmann::json;

namespace {

// nlohmann keeps non-negative numbers unsigned and negative ones signed.
template <typename Int>
bool toInteger(const json& from, Int& to) {
    // Unsigned values are checked first against the target's maximum as uint64_t, because
    // nlohmann's is_number_integer is also true for unsigned numbers. Reading a large unsigned
    // value as int64_t could wrap. Example: 3000000000 into int32_t exceeds 2147483647, so the
    // function returns false and the field is left as it was.
    if (from.is_number_unsigned()) {
        const auto value = from.get<uint64_t>();
        if (value > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return false;
        to = static_cast<Int>(value);
        return true;
    }
    // Only negative values reach this branch, and both bounds are checked, so -1 fits int32_t. A
    // float such as 1.5 fails both tests and returns false.
    if (from.is_number_integer()) {
        const auto value = from.get<int64_t>();
        if (value < std::numeric_limits<Int>::min() || value > std::numeric_limits<Int>::max()) return false;
        to = static_cast<Int>(value);
        return true;
    }
    return false;
}

}  // namespace

// The report names the operation and the innermost key. Through reportOnce, only the first problem
// of a whole run is printed.
void AnswerReader::wrongType(const char* field) const {
    reportOnce("KELMO_SCRIPT: the answer of " + op_ + " has a value of the wrong type at \"" + field +
               "\"; the default is used");
}

bool AnswerReader::isObject(const json& from, const char* field) const {
    if (from.is_object()) return true;
    wrongType(field);
    return false;
}

bool AnswerReader::isArray(const json& from, const char* field) const {
    if (from.is_array()) return true;
    wrongType(field);
    return false;
}

// On a wrong type the target is left untouched, so it keeps the default value built by answerOf.
void AnswerReader::read(const json& from, bool& to, const char* field) const {
    if (from.is_boolean()) {
        to = from.get<bool>();
    } else {
        wrongType(field);
    }
}

void AnswerReader::read(const json& from, int32_t& to, const char* field) const {
    if (!toInteger(from, to)) wrongType(field);
}

void AnswerReader::read(const json& from, int64_t& to, const char* field) const {
    if (!toInteger(from, to)) wrongType(field);
}

void AnswerReader::read(const json& from, std::string& to, const char* field) const {
    if (from.is_string()) {
        to = from.get<std::string>();
    } else {
        wrongType(field);
    }
}

// Each member is read on its own: a non-string member is reported and skipped, while the other
// members are still copied. A key already present in to is overwritten.
void AnswerReader::read(const json& from, ks::Parameters& to, const char* field) const {
    if (!isObject(from, field)) return;
    for (const auto& [key, value] : from.items()) {
        if (value.is_string()) {
            to[key] = value.get<std::string>();
        } else {
            wrongType(field);
        }
    }
}

// The set collapses duplicate strings, and non-string elements are reported and skipped.
void AnswerReader::read(const json& from, std::set<std::string>& to, const char* field) const {
    if (!isArray(from, field)) return;
    for (const auto& element : from) {
        if (element.is_string()) {
            to.insert(element.get<std::string>());
        } else {
            wrongType(field);
        }
    }
}

// readKey passes the key itself as the field, so a report about a nested value names, for example,
// "code" rather than "answer".
void AnswerReader::read(const json& from, ks::ClientStatus& to, const char* field) const {
    if (!isObject(from, field)) return;
    readKey(from, "code", to.code);
    readKey(from, "message", to.message);
    readKey(from, "parameters", to.parameters);
}

void AnswerReader::read(const json& from, ks::ProductStatus& to, const char* field) const {
    if (!isObject(from, field)) return;
    readKey(from, "code", to.code);
    readKey(from, "message", to.message);
    readKey(from, "id", to.id);
    readKey(from, "name", to.name);
    readKey(from, "serial", to.serial);
    readKey(from, "parameters", to.parameters);
    readKey(from, "licenseStartDate", to.licenseStartDate);
    readKey(from, "licenseEndDate", to.licenseEndDate);
}

// emplace_back appends a default product before the element is read. An element that is not an
// object is reported but still leaves a default entry, so the positions of later elements are
// kept.
void AnswerReader::read(const json& from, ks::ProductList& to, const char* field) const {
    if (!isArray(from, field)) return;
    for (const auto& element : from) read(element, to.emplace_back(), field);
}

// to[poolId] creates the pool's entry before its products are read, so a pool whose value has the
// wrong type still appears, with an empty list.
void AnswerReader::read(const json& from, ks::PoolMap& to, const char* field) const {
    if (!isObject(from, field)) return;
    for (const auto& [poolId, products] : from.items()) read(products, to[poolId], field);
}

void AnswerReader::read(const json& from, ks::AttachStatus& to, const char* field) const {
    if (!isObject(from, field)) return;
    readKey(from, "code", to.code);
    readKey(from, "activatedProductIds", to.activatedProductIds);
    readKey(from, "message", to.message);
    readKey(from, "parameters", to.parameters);
}

// As with products, each element adds an entry even when reading it fails.
void AnswerReader::read(const json& from, std::vector<ks::AttachStatus>& to, const char* field) const {
    if (!isArray(from, field)) return;
    for (const auto& element : from) read(element, to.emplace_back(), field);
}

void AnswerReader::read(const json& from, ks::AutoAttachStatus& to, const char* field) const {
    if (!isObject(from, field)) return;
    readKey(from, "code", to.code);
    // attachResults is read through the vector overload, which calls back into the AttachStatus
    // overload for each element.
    readKey(from, "attachResults", to.attachResults);
    readKey(from, "message", to.message);
    readKey(from, "parameters", to.parameters);
}

void AnswerReader::read(const json& from, ic::ServiceStatus& to, const char* field) const {
    if (!isObject(from, field)) return;
    readKey(from, "code", to.code);
    readKey(from, "message", to.message);
    readKey(from, "parameters", to.parameters);
}

void AnswerReader::read(const json& from, ic::ConfigStatus& to, const char* field) const {
    if (!isObject(from, field)) return;
    readKey(from, "code", to.code);
    readKey(from, "values", to.values);
    readKey(from, "value", to.value);
    readKey(from, "message", to.message);
}

// ConfigStatus values: an array of [section, key, value] triples.
void AnswerReader::read(const json& from, std::map<ic::ConfigStatus::Address, std::string>& to,
                        const char* field) const {
    // Each element must be an array of exactly three strings. For example, ["main","org",""] sets
    // values[{"main","org"}] to "". A two-element array, or one holding a number, is reported and
    // skipped while the remaining triples are still read. A later triple with the same section and
    // key overwrites an earlier one.
    if (!isArray(from, field)) return;
    for (const auto& triple : from) {
        const bool isTriple =
            triple.is_array() && triple.size() == 3 &&
            std::all_of(triple.begin(), triple.end(), [](const json& part) { return part.is_string(); });
        if (!isTriple) {
            wrongType(field);
            continue;
        }
        to[{triple[0].get<std::string>(), triple[1].get<std::string>()}] = triple[2].get<std::string>();
    }
}

void AnswerReader::read(const json& from, ic::Repos::Status& to, const char* field) const {
    if (!isObject(from, field)) return;
    readKey(from, "code", to.code);
    readKey(from, "repos", to.repos);
    readKey(from, "message", to.message);
    readKey(from, "parameters", to.parameters);
}

void AnswerReader::read(const json& from, std::map<std::string, ic::Repos::Status::Info>& to,
                        const char* field) const {
    if (!isObject(from, field)) return;
    // to[name] creates the entry first, so a repository whose info is not an object stays listed
    // with default fields.
    for (const auto& [name, info] : from.items()) read(info, to[name], field);
}

void AnswerReader::read(const json& from, ic::Repos::Status::Info& to, const char* field) const {
    if (!isObject(from, field)) return;
    readKey(from, "url", to.url);
    readKey(from, "options", to.options);
    readKey(from, "isEnabled", to.isEnabled);
    readKey(from, "suite", to.suite);
    readKey(from, "components", to.components);
}

void AnswerReader::read(const json& from, std::map<std::string, std::set<std::string>>& to,
                        const char* field) const {
    if (!isObject(from, field)) return;
    // The same create-then-read pattern: a name whose value is not an array keeps an empty set.
    for (const auto& [name, values] : from.items()) read(values, to[name], field);
}

}  // namespace scripted
