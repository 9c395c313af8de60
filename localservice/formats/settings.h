// The settings file: an INI file that administrators may edit by hand. It is
// read leniently, changed line by line (comments, blank lines and order stay),
// and checked against the settings the service knows.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace localservice {

using SettingAddress = std::pair<std::string, std::string>;  // (section, key)

enum class SettingType { Text, Url, Boolean, Integer, Path };

struct SettingSpec {
    const char* section;
    const char* key;
    SettingType type;
    const char* defaultValue;
    int64_t min;  // Integer only
    int64_t max;
};

const std::vector<SettingSpec>& knownSettings();
const SettingSpec* findSetting(const std::string& section, const std::string& key);

// "" when the value fits the setting, else why it does not.
std::string checkSettingValue(const SettingSpec& spec, const std::string& value);

bool parseBoolean(const std::string& value, bool& out);

struct IniEntry {
    std::size_t line;  // 1-based
    std::string section;
    std::string key;
    std::string value;
};

struct IniProblem {
    std::size_t line;  // 1-based; 0 for the file as a whole
    std::string message;
};

struct IniDocument {
    std::vector<IniEntry> entries;         // in file order
    std::vector<IniProblem> syntaxErrors;  // lines that are not INI
};

IniDocument parseIni(const std::string& text);

// The text with each (section, key) set to its value: an existing line is
// rewritten in place, a new key goes after its section's last setting, a new
// section goes at the end. Every other line stays byte for byte.
std::string applyIniChanges(const std::string& text, const std::map<SettingAddress, std::string>& changes);

// Every problem of the file: syntax errors, settings given twice, unknown
// settings and values of the wrong type, in line order.
std::vector<IniProblem> validateSettings(const IniDocument& document);

// The settings the file holds (the last one wins) over the defaults.
std::map<SettingAddress, std::string> effectiveSettings(const IniDocument& document);

// The commented settings file of a fresh state root.
std::string defaultSettingsText();

}  // namespace localservice
