// INI parsing, line-preserving editing and validation of the settings file.
#include "formats/settings.h"

#include "common/text.h"
#include "formats/activation_archive.h"
#include "formats/text_lines.h"
#include "messages/translate.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace localservice {
namespace {

// Only space and tab count as blanks. A CR is stripped separately by withoutCarriageReturn, and
// only at the end of a line.
const char* const kBlanks = " \t";

std::string trim(const std::string& text) {
    return common::trim(text, kBlanks);
}

// ASCII letters, digits, '_', '-' and '.' only; an empty name is rejected. "server url" fails
// because of its space.
bool isName(const std::string& text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-' || c == '.';
    });
}

std::string withoutCarriageReturn(const std::string& line) {
    return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
}

enum class LineKind { Blank, Comment, Section, Setting, Invalid };

// problem is set only when kind is Invalid; name and value are left empty for Blank and Comment.
struct ParsedLine {
    LineKind kind = LineKind::Blank;
    std::string name;  // section or key
    std::string value;
    std::string problem;
};

ParsedLine parseLine(const std::string& raw) {
    ParsedLine parsed;
    // Removing the CR and blanks first lets indented lines and CRLF files parse like any others.
    std::string line = trim(withoutCarriageReturn(raw));
    if (line.empty()) return parsed;
    // A comment must start the line after indentation. "timeout = 30 # s" is a setting with the
    // value "30 # s".
    if (line[0] == '#' || line[0] == ';') {
        parsed.kind = LineKind::Comment;
        return parsed;
    }
    if (line[0] == '[') {
        parsed.kind = LineKind::Section;
        if (line.back() != ']') {
            parsed.kind = LineKind::Invalid;
            parsed.problem = tr("a section header must end with \"]\"");
            return parsed;
        }
        // Blanks inside the brackets are allowed: "[ server ]" names the section "server".
        parsed.name = trim(line.substr(1, line.size() - 2));
        if (!isName(parsed.name)) {
            parsed.kind = LineKind::Invalid;
            parsed.problem =
                tr("\"{}\" is not a section name (letters, digits, \"_\", \"-\", \".\")", parsed.name);
        }
        return parsed;
    }
    // The split is at the first '=', so values may themselves hold '=': "url = a=b" gives the
    // value "a=b". "url =" is a setting with an empty value.
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
        parsed.kind = LineKind::Invalid;
        parsed.problem = tr("expected \"[section]\", \"key = value\" or a comment");
        return parsed;
    }
    parsed.kind = LineKind::Setting;
    parsed.name = trim(line.substr(0, equals));
    parsed.value = trim(line.substr(equals + 1));
    // "= x" leaves an empty name, which isName rejects.
    if (!isName(parsed.name)) {
        parsed.kind = LineKind::Invalid;
        parsed.problem = tr("\"{}\" is not a key name (letters, digits, \"_\", \"-\", \".\")", parsed.name);
    }
    return parsed;
}

// Gives the wording used in value messages. The final return is reached only for a value outside
// the listed enumerators.
std::string typeName(SettingType type) {
    switch (type) {
        case SettingType::Text: return tr("text");
        case SettingType::Url: return tr("a URL");
        case SettingType::Boolean: return tr("a boolean (true or false)");
        case SettingType::Integer: return tr("a whole number");
        case SettingType::Path: return tr("an absolute path");
    }
    return tr("text");
}

}  // namespace

// Built once, on first call, as a function-local static. Fields are section, key, type, default,
// min and max, and min and max are 0 for types other than Integer.
const std::vector<SettingSpec>& knownSettings() {
    static const std::vector<SettingSpec> settings = {
        {"import", "max_bytes", SettingType::Integer, "16777216", 1024,
         static_cast<int64_t>(kMaxImportBytes)},
        {"import", "max_entries", SettingType::Integer, "1000", 1, 100000},
        {"logging", "file", SettingType::Boolean, "true", 0, 0},
        {"repos", "apt_root", SettingType::Path, "", 0, 0},
        {"server", "ca_file", SettingType::Text, "", 0, 0},
        {"server", "organization", SettingType::Text, "", 0, 0},
        {"server", "proxy", SettingType::Url, "", 0, 0},
        {"server", "timeout", SettingType::Integer, "30", 1, 600},
        {"server", "url", SettingType::Url, "", 0, 0},
    };
    return settings;
}

// Linear, case-sensitive scan. The pointer it returns points into the static vector, so it stays
// valid for the rest of the program.
const SettingSpec* findSetting(const std::string& section, const std::string& key) {
    for (const SettingSpec& spec : knownSettings()) {
        if (section == spec.section && key == spec.key) return &spec;
    }
    return nullptr;
}

// Matches in any case: "Yes" and "ON" are true, "Off" and "0" are false. Anything else returns
// false and leaves out unchanged.
bool parseBoolean(const std::string& value, bool& out) {
    const std::string lower = common::lowerAscii(value);
    if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") {
        out = true;
        return true;
    }
    if (lower == "false" || lower == "no" || lower == "off" || lower == "0") {
        out = false;
        return true;
    }
    return false;
}

std::string checkSettingValue(const SettingSpec& spec, const std::string& value) {
    std::string name = std::string(spec.section) + "." + spec.key;
    // Reading bytes as unsigned char lets UTF-8 bytes (0x80 and up) pass, while tab, CR and
    // newline, all below 0x20, are rejected.
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7f) return tr("{} cannot hold a line break or a control character", name);
    }
    // parseIni already trims the values it reads, so this check only rejects values that have not
    // been through it.
    if (value != trim(value)) return tr("{} cannot begin or end with a blank", name);
    switch (spec.type) {
        case SettingType::Text: return {};
        case SettingType::Path:
            // An empty Path is allowed and leaves the setting unset. Otherwise the value must
            // start with '/', so "etc/apt" fails.
            if (value.empty() || value[0] == '/') return {};
            return tr("{} takes {}, not \"{}\"", name, typeName(spec.type), value);
        case SettingType::Url:
            if (value.empty() || (value.find("://") != std::string::npos && value.find("://") > 0 &&
                                  value.find_first_of(" \t") == std::string::npos)) {
                return {};
            }
            // The example in the message is chosen by key: a proxy example for proxy, a catalogue
            // file URL for any other Url setting.
            return tr("{} takes {} such as {}, not \"{}\"", name, typeName(spec.type),
                      std::string(spec.key) == "proxy" ? "http://proxy:3128" : "file:///path/catalogue.json",
                      value);
        case SettingType::Boolean: {
            bool ignored = false;
            if (parseBoolean(value, ignored)) return {};
            return tr("{} takes {}, not \"{}\"", name, typeName(spec.type), value);
        }
        case SettingType::Integer: {
            // strtoll sets errno only on failure, so it is cleared first so that an old ERANGE
            // cannot show through.
            errno = 0;
            char* end = nullptr;
            // For empty input end stays null; value.empty() is tested first on the next line, so
            // *end is never read then.
            long long number = value.empty() ? 0 : std::strtoll(value.c_str(), &end, 10);
            // "30s" stops end at 's', and an out-of-range value sets ERANGE. A leading '+' is
            // rejected, though strtoll would take it.
            if (value.empty() || *end != '\0' || errno == ERANGE || value[0] == '+' || value[0] == ' ') {
                return tr("{} takes {}, not \"{}\"", name, typeName(spec.type), value);
            }
            // Both bounds count: for server.timeout "0" is rejected and "1" and "600" are
            // accepted.
            if (number < spec.min || number > spec.max) {
                return tr("{} takes a whole number from {} to {}, not {}", name, spec.min, spec.max, value);
            }
            return {};
        }
    }
    return {};
}

// A section lasts until the next valid header. An Invalid header does not change it, so settings
// below a bad header still count toward the previous section.
IniDocument parseIni(const std::string& text) {
    IniDocument document;
    bool endsWithNewline = true;
    std::vector<std::string> lines = splitLines(text, endsWithNewline);
    std::string section;
    bool inSection = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ParsedLine parsed = parseLine(lines[i]);
        switch (parsed.kind) {
            case LineKind::Blank:
            case LineKind::Comment: break;
            case LineKind::Section:
                section = parsed.name;
                inSection = true;
                break;
            case LineKind::Setting:
                // Settings before any header become syntax errors, not entries, so
                // effectiveSettings never sees them.
                if (!inSection) {
                    document.syntaxErrors.push_back(
                        {i + 1, tr("the setting \"{}\" is outside of a section", parsed.name)});
                } else {
                    document.entries.push_back({i + 1, section, parsed.name, parsed.value});
                }
                break;
            case LineKind::Invalid: document.syntaxErrors.push_back({i + 1, parsed.problem}); break;
        }
    }
    return document;
}

// Each change rescans the lines, so lines inserted by earlier changes are seen by later ones.
// Changes are applied in map order, sorted by section and then key.
std::string applyIniChanges(const std::string& text, const std::map<SettingAddress, std::string>& changes) {
    bool endsWithNewline = true;
    std::vector<std::string> lines = splitLines(text, endsWithNewline);
    // Empty input gets a trailing newline, so the text produced ends its last line.
    if (lines.empty()) endsWithNewline = true;
    // CRLF is judged from the first line alone. Lines that are added or rewritten get the same
    // trailing CR.
    bool crlf = !lines.empty() && !lines.front().empty() && lines.front().back() == '\r';
    std::string lineEnd = crlf ? "\r" : "";
    for (const auto& [address, value] : changes) {
        const auto& [section, key] = address;
        std::string current;
        bool inSection = false;
        std::size_t settingLine = 0, sectionEnd = 0;  // 1-based; 0 = none
        for (std::size_t i = 0; i < lines.size(); ++i) {
            ParsedLine parsed = parseLine(lines[i]);
            if (parsed.kind == LineKind::Section) {
                current = parsed.name;
                inSection = true;
                // A header alone sets sectionEnd, so a key added to an empty section goes just
                // below its header.
                if (current == section) sectionEnd = i + 1;
            } else if (parsed.kind == LineKind::Setting && inSection && current == section) {
                // If the section appears in more than one block, the last block's position wins,
                // since later lines overwrite sectionEnd and settingLine.
                sectionEnd = i + 1;
                if (parsed.name == key) settingLine = i + 1;
            }
        }
        if (settingLine != 0) {
            // The last occurrence is the one in force; keep its indentation
            // and its line end.
            std::string& line = lines[settingLine - 1];
            // The line is a setting, so it has a non-blank character and find_first_not_of does
            // not return npos. Spacing around '=' is normalised to " = ".
            std::string indent = line.substr(0, line.find_first_not_of(kBlanks));
            bool hadCr = !line.empty() && line.back() == '\r';
            line = indent + key + " = " + value + (hadCr ? "\r" : "");
        } else if (sectionEnd != 0) {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd),
                         key + " = " + value + lineEnd);
        } else {
            if (!lines.empty() && !endsWithNewline) endsWithNewline = true;
            // A blank separator line goes before a new section unless the file already ends with a
            // blank line.
            if (!lines.empty() && !trim(withoutCarriageReturn(lines.back())).empty())
                lines.push_back(lineEnd);
            lines.push_back("[" + section + "]" + lineEnd);
            lines.push_back(key + " = " + value + lineEnd);
            endsWithNewline = true;
        }
    }
    return joinLines(lines, endsWithNewline);
}

// Starts from the syntax errors. A repeated key is reported at its later line, quoting the first.
// An unknown setting skips the type check.
std::vector<IniProblem> validateSettings(const IniDocument& document) {
    std::vector<IniProblem> problems = document.syntaxErrors;
    std::map<SettingAddress, std::size_t> seen;
    for (const IniEntry& entry : document.entries) {
        std::string name = entry.section + "." + entry.key;
        if (auto found = seen.find({entry.section, entry.key}); found != seen.end()) {
            problems.push_back({entry.line, tr("{} is set again (first on line {}); the last value is used",
                                               name, found->second)});
        } else {
            seen[{entry.section, entry.key}] = entry.line;
        }
        const SettingSpec* spec = findSetting(entry.section, entry.key);
        if (spec == nullptr) {
            problems.push_back({entry.line, tr("unknown setting {}", name)});
            continue;
        }
        if (std::string problem = checkSettingValue(*spec, entry.value); !problem.empty()) {
            problems.push_back({entry.line, problem});
        }
    }
    std::stable_sort(problems.begin(), problems.end(),
                     [](const IniProblem& a, const IniProblem& b) { return a.line < b.line; });
    return problems;
}

// Defaults go in first, then entries overwrite them in file order, so the last entry wins. Unknown
// settings are included too, and no value is type-checked here.
std::map<SettingAddress, std::string> effectiveSettings(const IniDocument& document) {
    std::map<SettingAddress, std::string> values;
    for (const SettingSpec& spec : knownSettings()) values[{spec.section, spec.key}] = spec.defaultValue;
    for (const IniEntry& entry : document.entries) values[{entry.section, entry.key}] = entry.value;
    return values;
}

// Holds every known setting with its default, except repos.apt_root, whose empty default applies
// through effectiveSettings.
std::string defaultSettingsText() {
    return "# Settings of the kelmo-subscription service.\n"
           "# Change them with \"kelmo-subscription config -s SECTION.KEY=VALUE\" or by hand;\n"
           "# \"kelmo-subscription config -a\" checks this file.\n"
           "\n"
           "[server]\n"
           "# License server for \"register\" without -s: https://HOST for a license\n"
           "# server, file:///path/catalogue.json for a catalogue, or empty for the\n"
           "# catalogue of the state root.\n"
           "url =\n"
           "# Organization for \"register\" without -o; empty for the user's own.\n"
           "organization =\n"
           "# Seconds a request to a license server may take, from 1 to 600.\n"
           "timeout = 30\n"
           "# CA certificates (PEM) that the license server's certificate is checked\n"
           "# against; empty for the system's CA store.\n"
           "ca_file =\n"
           "# Proxy for the license server, such as http://proxy:3128; empty for the\n"
           "# https_proxy, http_proxy and no_proxy environment variables.\n"
           "proxy =\n"
           "\n"
           "[logging]\n"
           "# Keep the service's failures in service.log of the state root.\n"
           "file = true\n"
           "\n"
           "[import]\n"
           "# Largest activation archive that \"import\" accepts: entries and bytes.\n"
           "max_entries = 1000\n"
           "max_bytes = 16777216\n";
}

}  // namespace localservice
