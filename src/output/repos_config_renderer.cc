// Text rendering of repository listings and switches and of settings results:
// results on standard output, service messages and notices on standard error.
#include "output/repos_config_renderer.h"

#include <string_view>

#include "output/i18n.h"
#include "output/line_output.h"
#include "output/text_renderer.h"

namespace {

using InterfaceCandidates::ConfigStatus;
using InterfaceCandidates::Repos::Command;
using InterfaceCandidates::Repos::RepoListTypes;

// The heading and the empty-list notice of one repository list type. Both are message ids marked
// with N_ only, and printReposList translates them through I18n when it prints.
struct ListTexts {
    const char* heading;
    const char* emptyNotice;
};

// Picks the texts for one of the four list types.
ListTexts listTexts(RepoListTypes type) {
    switch (type) {
        case RepoListTypes::Available:
            return {N_("Available repositories:"), N_("There are no available repositories")};
        case RepoListTypes::Enabled:
            return {N_("Enabled repositories:"), N_("There are no enabled repositories")};
        case RepoListTypes::Disabled:
            return {N_("Disabled repositories:"), N_("There are no disabled repositories")};
        case RepoListTypes::Local: return {N_("Local repositories:"), N_("There are no local repositories")};
    }
    // Reached only for a value outside the four named list types.
    return {"", ""};
}

// Writes one SECTION.KEY[="VALUE"] line per entry of status.values, in the map's order; each
// entry's address is a (section, key) pair. Taking the writer as a parameter lets List send these
// lines to standard output and Validate send them to standard error.
void writeSettingLines(const ConfigStatus& status, void (*write)(std::string_view)) {
    for (const auto& [address, value] : status.values)
        write(formatSettingLine(address.first, address.second, value));
}

// A settings report, one problem per line: the lines come from the settings
// file, whose values hold no line feed, so each is an error line of its own.
void printReportLines(std::string_view report) {
    // Prints each part up to a line feed as its own error line. Example: "a\nb" prints "a", drops
    // "a\n", then finds no line feed and prints "b". An empty report, or one that ends in a line
    // feed, still prints one empty last line.
    for (;;) {
        const std::size_t end = report.find('\n');
        printErrorLine(report.substr(0, end));
        if (end == std::string_view::npos) return;
        report.remove_prefix(end + 1);
    }
}

}  // namespace

// A failed call prints only the service message. An empty list prints only the notice, and both go
// to standard error, so standard output stays empty. Otherwise the heading comes first and the
// entries follow through printRepoEntries.
void printReposList(const InterfaceCandidates::Repos::Status& status, RepoListTypes type) {
    if (status.code != 0) {
        printErrorLine(status.message);
        return;
    }
    const ListTexts texts = listTexts(type);
    if (status.repos.empty()) {
        printErrorLine(I18n(texts.emptyNotice).str());
        return;
    }
    printLine(I18n(texts.heading).str());
    printRepoEntries(status.repos, type);
}

// Reports one switched repository: success goes to standard output, failure goes to standard error
// together with the service message.
void printReposCommandResult(const InterfaceCandidates::Repos::Status& status, Command command) {
    // The service returns the switched repository as the only entry; without
    // one the name stays empty.
    const std::string name = status.repos.empty() ? std::string() : status.repos.begin()->first;
    // Only Command::Enable counts as enabling; every other command is worded as disabling.
    const bool enable = command == Command::Enable;
    if (status.code == 0) {
        const std::string state = I18n(enable ? N_("enabled") : N_("disabled")).str();
        printLine(I18n("Repository {} was {}", name, state).str());
    } else {
        const std::string verb = I18n(enable ? N_("enable") : N_("disable")).str();
        printErrorLine(I18n("Error to {} repository {}: {}", verb, name, status.message).str());
    }
}

// Each result gets its own line, in the vector's order. writeErr flushes standard output before
// each error line, so successes and failures keep their relative order when both streams go to one
// terminal.
void printReposCommandResults(const std::vector<InterfaceCandidates::Repos::Status>& results,
                              Command command) {
    for (const auto& result : results) printReposCommandResult(result, command);
}

// Chooses per command what to show. Get prints nothing here, and Set and Validate print their
// report whatever the code.
void printConfigStatus(const ConfigStatus& status, ConfigStatus::Command command) {
    switch (command) {
        case ConfigStatus::Set: printReportLines(status.message); break;
        case ConfigStatus::Get: break;
        case ConfigStatus::Commit:
            if (status.code != 0) printReportLines(status.message);
            break;
        case ConfigStatus::List:
            writeSettingLines(status, printLine);
            if (status.code != 0) printReportLines(status.message);
            break;
        case ConfigStatus::Validate:
            printReportLines(status.message);
            // Validate lists the values after the report, on standard error like the report
            // itself.
            writeSettingLines(status, printErrorLine);
            break;
    }
}

// The reserve is the exact length, with 3 for the = and the two quotes. Example: "core", "debug"
// and value "1" give core.debug="1"; without a value the result is core.debug.
std::string formatSettingLine(const std::string& section, const std::string& key,
                              const std::optional<std::string>& value) {
    std::string line;
    line.reserve(section.size() + key.size() + (value ? value->size() + 3 : 0) + 1);
    line.append(section).append(".").append(key);
    if (value) line.append("=\"").append(*value).append("\"");
    return line;
}
