// "repos": the four listings, switching one or all repositories, the certificate.
#include "commands/commands.h"
#include "commands/exit_status.h"
#include "output/i18n.h"
#include "output/json_renderer.h"
#include "output/repos_config_renderer.h"
#include "output/text_renderer.h"

namespace Repos = InterfaceCandidates::Repos;

// Calls the service once per name, in order, so results[i] belongs to names[i].
std::vector<Repos::Status> Commands::reposApply(const std::vector<std::string>& names,
                                                Repos::Command command) {
    std::vector<Repos::Status> results;
    results.reserve(names.size());
    for (const std::string& name : names) results.push_back(InterfaceCandidates::reposCommand(name, command));
    return results;
}

// Shared by the four listings; JSON prints the record as it is, and text is shaped by the listing
// type.
int32_t Commands::reposList(Repos::RepoListTypes type) {
    const Repos::Status status = InterfaceCandidates::reposStatus(type);
    if (isJsonOutput()) {
        printJsonReposStatus(status);
    } else {
        printReposList(status, type);
    }
    // An empty listing counts as a failure, even when the service succeeded.
    return status.code == 0 && !status.repos.empty() ? 0 : 1;
}

int32_t Commands::reposListLocal() {
    return reposList(Repos::Local);
}
int32_t Commands::reposListAvailable() {
    return reposList(Repos::Available);
}
int32_t Commands::reposListEnabled() {
    return reposList(Repos::Enabled);
}
int32_t Commands::reposListDisabled() {
    return reposList(Repos::Disabled);
}

int32_t Commands::reposSwitch(const std::string& name, Repos::Command command) {
    // A list of one name, so front always exists.
    const std::vector<Repos::Status> results = reposApply({name}, command);
    const Repos::Status& status = results.front();
    if (isJsonOutput()) {
        printJsonReposStatus(status);
    } else {
        printReposCommandResult(status, command);
    }
    return passedThrough(status.code, 1);
}

int32_t Commands::reposSwitchAll(Repos::Command command) {
    // The names to switch come from the local listing, so "all" means every local repository.
    const Repos::Status local = InterfaceCandidates::reposStatus(Repos::Local);
    if (local.code != 0) {
        // A failed or empty local listing gives 2 as both the JSON code and the exit status, apart
        // from the 1 for a failed switch.
        reportToolError(2, local.message);
        return 2;
    }
    if (local.repos.empty()) {
        reportToolError(2, I18n("There are no repositories available"));
        return 2;
    }
    std::vector<std::string> names;
    names.reserve(local.repos.size());
    // The names are the keys of the listing's entries.
    for (const auto& entry : local.repos) names.push_back(entry.first);

    const std::vector<Repos::Status> results = reposApply(names, command);
    if (isJsonOutput()) {
        printJsonReposResults(results);
    } else {
        printReposCommandResults(results, command);
    }
    // All results are printed first; any nonzero code then gives 1.
    for (const Repos::Status& status : results) {
        if (status.code != 0) return 1;
    }
    return 0;
}

// Asks the service for the certificate, the same call registerMachine makes after a successful
// registration.
int32_t Commands::reposUpdateCertificate() {
    const Repos::Status status = InterfaceCandidates::reposGetCertificate();
    if (isJsonOutput()) {
        printJsonReposStatus(status);
    } else {
        printReposStatus(status);
    }
    return passedThrough(status.code, 1);
}
