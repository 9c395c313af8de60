// Credentials and switched-off sources in the package manager's tree.
#include "operations/apt_files.h"

#include <set>

#include "formats/apt_credentials.h"
#include "formats/repositories.h"
#include "storage/log.h"
#include "storage/sources_files.h"

namespace localservice {

// Only enabled sources files whose repository the catalogue marks as asking for credentials count.
// Their hosts are gathered in a set, so two repositories at one host give one entry.
Outcome<Done> refreshAptCredentials(const Session& session, const Catalogue& catalogue) {
    auto local = listSourcesFiles(session.apt.sources);
    if (!local.ok()) return Failure{local.error()};
    std::set<std::string> machines;
    for (const auto& [name, entry] : local.value()) {
        const Repository* offered = findRepository(catalogue, name);
        if (entry.enabled && offered != nullptr && offered->credentials)
            machines.insert(credentialsMachine(entry.url));
    }
    // The machine's credentials are read up to 4096 bytes; a missing file leaves credentials
    // empty.
    auto text = readFileIfPresent(session.paths.credentials, 4096);
    if (!text.ok()) return Failure{text.error()};
    std::optional<RepositoryCredentials> credentials;
    if (text.value()) credentials = parseRepositoryCredentials(*text.value());
    // Enabled repositories without machine credentials are only logged, and the file is then
    // removed below.
    if (!machines.empty() && !credentials) {
        logInfo("the machine holds no repository credentials (" + session.paths.credentials.string() +
                "); the repositories that ask for them will refuse it");
    }
    // The file is written only when there are both hosts and credentials; otherwise it is removed
    // if present.
    if (machines.empty() || !credentials) return removeFileIfPresent(session.apt.credentials);
    return writeCredentialsFile(session.apt.credentials, renderAptCredentials(machines, *credentials));
}

bool keyringReachable(const AptTree& tree, const std::string& repository) {
    return reachableByOthers(keyringPath(tree, repository));
}

// An empty key names nothing.
std::string signedByOf(const AptTree& tree, const std::string& repository, const std::string& key) {
    if (key.empty()) return {};
    // A key that is not armored text cannot be written into the file.
    if (keyringReachable(tree, repository) || !isEmbeddedKey(key))
        return keyringPath(tree, repository).string();
    // Only here is the armored key text itself returned.
    return key;
}

Outcome<Done> removeAptCredentials(const Session& session) {
    return removeFileIfPresent(session.apt.credentials);
}

// A null catalogue grants nothing, so every enabled sources file is switched off.
Outcome<std::vector<std::string>> disableUngrantedSources(const Session& session,
                                                          const Catalogue* catalogue) {
    auto local = listSourcesFiles(session.apt.sources);
    if (!local.ok()) return Failure{local.error()};
    std::vector<std::string> disabled;
    for (const auto& [name, entry] : local.value()) {
        // Files that are already disabled, and files the catalogue grants, are left unread.
        if (!entry.enabled || (catalogue != nullptr && findRepository(*catalogue, name) != nullptr)) continue;
        fs::path file = sourcesFilePath(session.apt, name);
        auto current = readFileIfPresent(file, kMaxSourcesBytes);
        if (!current.ok()) return Failure{current.error()};
        if (!current.value()) continue;  // removed meanwhile
        // A read or write failure returns at once; files switched off before it stay off, but
        // their names are not returned.
        if (auto written = writeReadableFile(file, setSourcesEnabled(*current.value(), false)); !written.ok())
            return Failure{written.error()};
        logInfo("disabled the repository " + name + " in " + file.string() +
                ": the subscription no longer grants it");
        disabled.push_back(name);
    }
    return disabled;
}

}  // namespace localservice
