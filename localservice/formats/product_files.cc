// Reading product files, os-release and dpkg's status file.
#include "formats/product_files.h"

#include <optional>
#include <sstream>

#include "formats/json_fields.h"
#include "messages/translate.h"

namespace localservice {
namespace {

// Trims spaces, tabs and carriage returns from both ends; a line of only those characters becomes
// empty.
std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

bool isFieldName(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        // Only uppercase letters, digits and underscores are allowed, so a name such as "id" or
        // "ID " (with a space before '=') causes the line to be skipped.
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// A value of os-release: bare, or quoted; std::nullopt when the quoting is broken.
std::optional<std::string> osReleaseValue(const std::string& raw) {
    // An unquoted value, the empty one included, is returned unchanged.
    if (raw.empty() || (raw[0] != '"' && raw[0] != '\'')) return raw;
    const char quote = raw[0];
    std::string value;
    for (std::size_t i = 1; i < raw.size(); ++i) {
        const char c = raw[i];
        // The closing quote must be the last character: "\"a\"b" yields nullopt, and a value with
        // no closing quote falls through to the nullopt at the end.
        if (c == quote) return i + 1 == raw.size() ? std::optional<std::string>(value) : std::nullopt;
        // Backslash escapes apply only inside double quotes, so "\"a\\\"b\"" gives a"b, while
        // inside single quotes a backslash is kept literally.
        if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
            value += raw[++i];
            continue;
        }
        value += c;
    }
    return std::nullopt;
}

// A value matches when it equals the word as a whole or has it as one of its whitespace-separated
// words, so "debian ubuntu" holds "ubuntu".
bool holdsWord(const std::string& value, const std::string& word) {
    if (value == word) return true;
    std::istringstream words(value);
    for (std::string each; words >> each;) {
        if (each == word) return true;
    }
    return false;
}

}  // namespace

Outcome<ProductFile> parseProductFile(const std::string& text) {
    // Only FieldError and JSON exceptions become a Failure; any other exception passes through to
    // the caller.
    try {
        Json document = parseJsonText(text);
        requireObject(document, "");
        for (const auto& [key, value] : document.items()) {
            if (key != "id" && key != "name" && key != "version" && key != "architecture")
                fieldError(key, tr("unknown field"));
        }
        ProductFile product;
        product.id = digitsField(document, "id", "");
        product.name = lineField(document, "name", "");
        if (product.name.empty()) fieldError("name", tr("empty"));
        // Absent optional members stay empty; a present version may itself be empty, whereas a
        // present architecture must be a single word.
        if (findMember(document, "version") != nullptr) product.version = lineField(document, "version", "");
        if (findMember(document, "architecture") != nullptr) {
            product.architecture = lineField(document, "architecture", "");
            if (product.architecture.empty() || product.architecture.find(' ') != std::string::npos)
                fieldError("architecture",
                           tr("expected one word without blanks, not \"{}\"", product.architecture));
        }
        return product;
    } catch (const FieldError& error) {
        return Failure{error.what()};
    } catch (const Json::exception& error) {
        return Failure{error.what()};
    }
}

std::map<std::string, std::string> parseOsRelease(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#') continue;
        const auto equals = line.find('=');
        // The name ends at the first '=', so the value may itself contain '='. A later line with
        // the same name overwrites an earlier one, but a line with broken quoting is dropped and
        // leaves any earlier value in place.
        if (equals == std::string::npos) continue;
        const std::string name = line.substr(0, equals);
        if (!isFieldName(name)) continue;
        if (auto value = osReleaseValue(line.substr(equals + 1))) fields[name] = *value;
    }
    return fields;
}

std::set<std::string> installedPackages(const std::string& statusText, const std::set<std::string>& wanted) {
    std::set<std::string> found;
    std::string package;
    bool installed = false;
    // Closes one stanza: its package is recorded only if it is both installed and wanted, and the
    // state is reset so that no value carries over into the next stanza.
    auto finish = [&] {
        if (installed && wanted.count(package) != 0) found.insert(package);
        package.clear();
        installed = false;
    };
    std::istringstream lines(statusText);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            finish();
            continue;
        }
        if (line[0] == ' ' || line[0] == '\t') continue;  // a continuation line
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // The field keeps its colon, so "Package-Type:" cannot match "Package:".
        const std::string field = line.substr(0, colon + 1);  // with its colon
        const std::string value = trimmed(line.substr(colon + 1));
        if (field == "Package:") {
            package = value;
        } else if (field == "Status:") {
            std::istringstream words(value);
            std::string want, flag, state;
            // "install ok installed" sets installed, "deinstall ok config-files" does not, and a
            // Status with fewer than three words leaves state empty, which also counts as not
            // installed.
            words >> want >> flag >> state;
            installed = state == "installed";
        }
    }
    // The last stanza may lack a trailing blank line, so it is closed here as well.
    finish();
    return found;
}

bool recognises(const common::Recognition& rule, const std::map<std::string, std::string>& osRelease,
                const std::set<std::string>& packages) {
    // A package rule takes precedence and ignores the os-release fields; a rule with neither a
    // package nor any os-release field matches no host.
    if (!rule.package.empty()) return packages.count(rule.package) != 0;
    if (rule.osRelease.empty()) return false;
    // Every os-release pair must hold, so a single missing or different field rejects the host.
    for (const auto& [name, wanted] : rule.osRelease) {
        auto field = osRelease.find(name);
        if (field == osRelease.end() || !holdsWord(field->second, wanted)) return false;
    }
    return true;
}

}  // namespace localservice
