// Splitting of the SECTION.KEY and SECTION.KEY=VALUE specifications of "config".
#include "commands/setting_argument.h"

#include "common/text.h"

namespace {

constexpr const char* kBlanks = " \r\t\n\v";

}  // namespace

std::string trimBlanks(const std::string& s) {
    return common::trim(s, kBlanks);
}

// Only the first '=' splits, so a value may itself hold '='; only the first '.' of the left side
// splits, so "a.b.c" gives section "a" and key "b.c". Example with a value required: " net . proxy
// = host:8080 " gives "net", "proxy" and "host:8080".
bool parseOptionSpec(const std::string& spec, std::string& section, std::string& key, std::string* value) {
    const size_t equals = spec.find('=');
    std::string left;
    if (equals == std::string::npos) {
        if (value != nullptr) return false;
        left = spec;
    } else {
        if (value == nullptr) return false;
        *value = trimBlanks(spec.substr(equals + 1));
        left = spec.substr(0, equals);
    }
    // Blanks are trimmed only after splitting, so " . key" fails on its empty section and "a. "
    // fails on its empty key.
    const size_t dot = left.find('.');
    if (dot == std::string::npos) return false;
    section = trimBlanks(left.substr(0, dot));
    key = trimBlanks(left.substr(dot + 1));
    return !section.empty() && !key.empty();
}
