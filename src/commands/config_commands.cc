// "config": list, get, set (with one final commit) and validate settings.
#include "commands/commands.h"
#include "commands/exit_status.h"
#include "commands/setting_argument.h"
#include "output/i18n.h"
#include "output/json_renderer.h"
#include "output/line_output.h"
#include "output/repos_config_renderer.h"
#include "output/text_renderer.h"

namespace ic = InterfaceCandidates;
using Command = ic::ConfigStatus::Command;

namespace {

// A value-initialized address, passed where the command names no section or key.
const ic::ConfigStatus::Address kNoAddress{};

}  // namespace

int32_t Commands::configList() {
    const ic::ConfigStatus status = ic::config(Command::List, kNoAddress, "");
    if (isJsonOutput()) {
        printJsonConfigStatus(status);
    } else {
        printConfigStatus(status, Command::List);
    }
    // The service code becomes the exit status when it fits between 0 and 103, otherwise 1.
    return passedThrough(status.code, 1);
}

int32_t Commands::configValidate() {
    const ic::ConfigStatus status = ic::config(Command::Validate, kNoAddress, "");
    if (isJsonOutput()) {
        printJsonConfigStatus(status);
    } else {
        printConfigStatus(status, Command::Validate);
    }
    return passedThrough(status.code, 1);
}

// Each spec is handled on its own: a failure is reported and skipped, later specs are still
// printed, and any failure makes the exit status 1.
int32_t Commands::configGet(const std::vector<std::string>& specs) {
    bool anyFailed = false;
    for (const std::string& spec : specs) {
        std::string section;
        std::string key;
        // No value slot is passed, since a get spec is SECTION.KEY without a value.
        if (!parseOptionSpec(spec, section, key, nullptr)) {
            reportToolError(1, I18n("Incorrect option \"{}\"", spec));
            anyFailed = true;
            continue;
        }
        ic::ConfigStatus status = ic::config(Command::Get, {section, key}, "");
        if (status.code != 0) {
            // The service's message is replaced by the tool's own, while its code is kept as the
            // JSON error code.
            status.message = I18n("Cannot get option \"{}\"", spec).str();
            reportToolError(status.code, status.message);
            anyFailed = true;
            continue;
        }
        if (isJsonOutput()) {
            printJsonConfigStatus(status);
        } else {
            printLine(formatSettingLine(section, key, status.value));
        }
    }
    return anyFailed ? 1 : 0;
}

// Accepted sets print nothing; each failure is printed, and a single commit follows when at least
// one set was accepted.
int32_t Commands::configSet(const std::vector<std::string>& specs) {
    bool anyAccepted = false;
    bool anyFailed = false;
    for (const std::string& spec : specs) {
        // Default-constructed, it is filled with code 1 when the spec does not parse.
        ic::ConfigStatus status;
        std::string section;
        std::string key;
        std::string value;
        if (!parseOptionSpec(spec, section, key, &value)) {
            status.code = 1;
            status.message = I18n("Incorrect option \"{}\"", spec).str();
        } else {
            status = ic::config(Command::Set, {section, key}, value);
            if (status.code == 0) {
                anyAccepted = true;
                // Skips the failure flag and the printing, so an accepted set stays silent until
                // the commit.
                continue;
            }
            status.message = I18n("Cannot set option \"{}\"", spec).str();
        }
        anyFailed = true;
        if (isJsonOutput()) {
            printJsonConfigStatus(status);
        } else {
            printConfigStatus(status, Command::Set);
        }
    }
    // Accepted values are only pending until the commit writes them.
    if (anyAccepted) {
        const ic::ConfigStatus commit = ic::config(Command::Commit, kNoAddress, "");
        if (isJsonOutput()) {
            printJsonConfigStatus(commit);
        } else {
            printConfigStatus(commit, Command::Commit);
        }
        // A failed commit gives 2 over any per-spec failure: with one bad spec of three, the
        // status is 2 when the commit fails and 1 when it succeeds.
        if (commit.code != 0) return 2;
    }
    // With no spec accepted, no commit is tried and the status is 1 if any spec failed.
    return anyFailed ? 1 : 0;
}
