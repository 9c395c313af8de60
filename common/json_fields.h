// Strict reading of JSON documents: each helper names the field and its place
// in the document when the value is missing or of the wrong kind.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/identifiers.h"
#include "common/presence.h"
#include "common/translate.h"

namespace common {

using Json = nlohmann::json;

// Thrown inside a parser only; the parser turns it into a Failure with
// message, which is whole: what() ends at a NUL that a quoted value carried.
struct FieldError : std::runtime_error {
    explicit FieldError(const std::string& text) : std::runtime_error(text), message(text) {}
    std::string message;
};

[[noreturn]] inline void fieldError(const std::string& where, const std::string& what) {
    throw FieldError(where + ": " + what);
}

inline std::string childPath(const std::string& where, const std::string& key) {
    return where.empty() ? key : where + "." + key;
}

inline std::string itemPath(const std::string& where, std::size_t index) {
    return where + "[" + std::to_string(index) + "]";
}

inline const Json& requireObject(const Json& value, const std::string& where) {
    if (!value.is_object()) fieldError(where.empty() ? tr("document") : where, tr("expected an object"));
    return value;
}

// By length and bytes: a plain C string would be measured again at each
// comparison of the object's ordered keys.
inline const Json* findMember(const Json& object, std::string_view key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

inline const Json& requireMember(const Json& object, const char* key, const std::string& where) {
    const Json* member = findMember(object, key);
    if (member == nullptr) fieldError(childPath(where, key), tr("missing"));
    return *member;
}

inline std::string readString(const Json& value, const std::string& where) {
    if (!value.is_string()) fieldError(where, tr("expected a string"));
    return value.get<std::string>();
}

inline std::string stringField(const Json& object, const char* key, const std::string& where,
                               Presence presence = Presence::Required) {
    const Json* member = findMember(object, key);
    if (member == nullptr) {
        if (presence == Presence::Required) fieldError(childPath(where, key), tr("missing"));
        return {};
    }
    // The field's path is made only for an error: a document has thousands of fields.
    if (!member->is_string()) fieldError(childPath(where, key), tr("expected a string"));
    return member->get<std::string>();
}

inline int64_t integerField(const Json& object, const char* key, const std::string& where,
                            Presence presence = Presence::Required) {
    const Json* member = findMember(object, key);
    if (member == nullptr) {
        if (presence == Presence::Required) fieldError(childPath(where, key), tr("missing"));
        return 0;
    }
    if (!member->is_number_integer()) fieldError(childPath(where, key), tr("expected a whole number"));
    if (member->is_number_unsigned() && member->get<uint64_t>() > uint64_t{INT64_MAX}) {
        fieldError(childPath(where, key), tr("number out of range"));
    }
    return member->get<int64_t>();
}

// Product and pool IDs and serial numbers: strings of digits.
inline std::string digitsField(const Json& object, const char* key, const std::string& where) {
    std::string value = stringField(object, key, where);
    if (!isDigits(value))
        fieldError(childPath(where, key), tr("expected a string of digits, not \"{}\"", value));
    return value;
}

inline const Json& arrayField(const Json& object, const char* key, const std::string& where) {
    const Json& member = requireMember(object, key, where);
    if (!member.is_array()) fieldError(childPath(where, key), tr("expected an array"));
    return member;
}

// Parses JSON text; a syntax error names its line and column.
inline Json parseJsonText(const std::string& text) {
    try {
        return Json::parse(text);
    } catch (const Json::parse_error& error) {
        std::size_t line = 1, column = 1;
        std::size_t stop = std::min<std::size_t>(error.byte == 0 ? 0 : error.byte - 1, text.size());
        for (std::size_t i = 0; i < stop; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        std::string what = error.what();
        // nlohmann prefixes its own error number and position; keep the reason.
        if (auto at = what.find(": "); at != std::string::npos) what = what.substr(at + 2);
        throw FieldError(tr("line {}, column {}: {}", line, column, what));
    }
}

// A short description of a value for an error message: dumping a nested
// value would recurse as deep as the document.
inline std::string describeValue(const Json& value) {
    if (value.is_primitive()) return value.dump();
    return value.is_array() ? tr("an array") : tr("an object");
}

// Text that may go into a one-line field: no line breaks or other controls.
inline bool isSingleLine(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

inline std::string lineField(const Json& object, const char* key, const std::string& where,
                             Presence presence = Presence::Required) {
    std::string value = stringField(object, key, where, presence);
    if (!isSingleLine(value))
        fieldError(childPath(where, key), tr("contains a line break or a control character"));
    return value;
}

}  // namespace common
