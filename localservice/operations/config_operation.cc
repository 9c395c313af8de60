// Reading, changing and validating the settings.
#include <map>

#include "messages/translate.h"
#include "operations/operation_support.h"
#include "service/kelmo_subscription.h"
#include "storage/log.h"

using namespace localservice;
using namespace KelmoSubscription;
using InterfaceCandidates::ConfigStatus;
using InterfaceCandidates::ServiceStatus;

namespace {

// Pending settings: the tool sends Set once per item, then one Commit, in
// the same process.
std::map<SettingAddress, std::string>& pendingSettings() {
    // Function-local static, so the queue outlives each call to config(): a later Set of the same
    // address replaces the earlier value, and only a successful Commit empties it.
    static std::map<SettingAddress, std::string> pending;
    return pending;
}

// Joins section and key with a dot for messages, so {"net", "proxy"} reads "net.proxy".
std::string settingName(const SettingAddress& address) {
    return address.first + "." + address.second;
}

// Needs no session: the value is checked against the setting's spec and only queued, so the file
// stays untouched until Commit, and the answer holds just this one address.
ConfigStatus setSetting(const SettingAddress& address, const std::string& value) {
    const SettingSpec* spec = findSetting(address.first, address.second);
    if (spec == nullptr) return configFailure(tr("Unknown setting {}", settingName(address)));
    if (std::string problem = checkSettingValue(*spec, value); !problem.empty())
        return configFailure(problem);
    pendingSettings()[address] = value;
    ConfigStatus record;
    record.values[address] = value;
    return record;
}

// Reads the session's effective settings, so a value queued by Set but not yet committed is not
// seen here.
ConfigStatus getSetting(const Session& s, const SettingAddress& address) {
    if (findSetting(address.first, address.second) == nullptr) {
        return configFailure(tr("Unknown setting {}", settingName(address)));
    }
    ConfigStatus record;
    // at() throws std::out_of_range for a known setting that is absent from effectiveSettings, and
    // guarded() in config() turns that into an internal-error record.
    record.value = s.effectiveSettings.at(address);
    record.values[address] = record.value;
    return record;
}

ConfigStatus listSettings(const Session& s) {
    ConfigStatus record;
    record.values = s.effectiveSettings;
    // Syntax errors do not hide the values: every effective setting is still listed, alongside
    // code 1 and the message.
    if (!s.settings.syntaxErrors.empty()) {
        record.code = 1;
        record.message = tr("The settings file {} has errors; see \"config -a\"", s.paths.settings.string());
    }
    return record;
}

ConfigStatus validateSettingsFile(const Session& s) {
    const std::string file = s.paths.settings.string();
    ConfigStatus record;
    // Values come from the file's own entries, not the effective settings, so a key repeated in
    // the file keeps the value of its last entry.
    for (const IniEntry& entry : s.settings.entries) record.values[{entry.section, entry.key}] = entry.value;
    std::vector<IniProblem> problems = validateSettings(s.settings);
    if (problems.empty()) {
        record.message = tr("The settings file {} is valid", file);
        return record;
    }
    record.code = 1;
    for (const IniProblem& problem : problems) {
        // Problems are joined one per line as file:line: message, with no newline before the
        // first.
        record.message += (record.message.empty() ? "" : "\n") + file + ":" + std::to_string(problem.line) +
                          ": " + problem.message;
    }
    return record;
}

// Every pending value in one write that changes only their lines.
ConfigStatus commitSettings(const Session& s) {
    const std::string file = s.paths.settings.string();
    ConfigStatus record;
    std::map<SettingAddress, std::string>& pending = pendingSettings();
    // An empty queue counts as a success: code stays at its default and only the message says so.
    if (pending.empty()) {
        record.message = tr("There are no changed settings to write");
        return record;
    }
    // A file with syntax errors is not rewritten and the queue is kept, so a Commit made after the
    // file is fixed still writes it.
    if (!s.settings.syntaxErrors.empty()) {
        const IniProblem& first = s.settings.syntaxErrors.front();
        return configFailure(
            tr("The settings file {} is not changed: line {}: {}", file, first.line, first.message));
    }
    // Reads at most 1 << 20 = 1,048,576 bytes; when the read yields no text, value_or("") applies
    // the changes to empty text.
    auto text = readFileIfPresent(s.paths.settings, std::size_t{1} << 20);
    if (!text.ok()) return configFailure(text.error());
    std::string updated = applyIniChanges(text.value().value_or(""), pending);
    if (auto written = writeFileAtomic(s.paths.settings, updated); !written.ok()) {
        return configFailure(written.error());
    }
    // The queue is copied into the answer before it is cleared; every earlier failure returns with
    // the queue intact.
    record.values = pending;
    pending.clear();
    logInfo("settings written to " + file);
    return record;
}

}  // namespace

namespace InterfaceCandidates {

ConfigStatus config(ConfigStatus::Command command, const ConfigStatus::Address& address,
                    const std::string& value) {
    // Set runs before any session is opened, and unknown commands are refused before that too, so
    // the default branch below is reached only by Commit.
    return guarded<ConfigStatus>(
        "config",
        [&]() -> ConfigStatus {
            if (command == ConfigStatus::Set) return setSetting(address, value);
            if (command != ConfigStatus::Get && command != ConfigStatus::Commit &&
                command != ConfigStatus::List && command != ConfigStatus::Validate) {
                return configFailure(tr("Unknown settings command {}", static_cast<int>(command)));
            }
            auto session = openSession();
            if (!session.ok()) return configFailure(session.error());
            switch (command) {
                case ConfigStatus::Get: return getSetting(session.value(), address);
                case ConfigStatus::List: return listSettings(session.value());
                case ConfigStatus::Validate: return validateSettingsFile(session.value());
                default: return commitSettings(session.value());
            }
        },
        configFailure);
}

}  // namespace InterfaceCandidates
