// The repositories the subscription grants, as sources files.
#include "formats/repositories.h"
#include "messages/translate.h"
#include "operations/apt_files.h"
#include "operations/operation_support.h"
#include "service/kelmo_subscription.h"
#include "storage/log.h"
#include "storage/sources_files.h"

using namespace localservice;
using namespace KelmoSubscription;
using InterfaceCandidates::ConfigStatus;
using InterfaceCandidates::ServiceStatus;

namespace {

// The registration of this run stored the certificate its answer brought:
// asking the server again at once would only issue the same grants anew.
bool certificateCameWithRegistration(const Session& session, const Registration& registration) {
    // When takeRegistrationCertificate answers false for this uuid, the file on disk is not looked
    // at. A failed presence check counts as no certificate, so the caller issues a new one.
    if (!takeRegistrationCertificate(registration.uuid)) return false;
    auto present = fileIsPresent(session.paths.certificate);
    return present.ok() && present.value();
}

// A catalogue signs nothing: its certificate names the registration.
std::string catalogueCertificate(const Registration& registration, int64_t now) {
    // The certificate is plain "Key: value" lines. The token is 32 random bytes, which randomHex
    // writes as 64 hex digits. "Issued" is the session's clock in seconds.
    std::string certificate = "# Repository access certificate of kelmo-subscription; keep it private.\n";
    certificate += "Client-UUID: " + registration.uuid + "\n";
    certificate += "Organization: " + registration.organization + "\n";
    certificate += "Server: " + registration.serverUrl + "\n";
    certificate += "Issued: " + std::to_string(now) + "\n";
    certificate += "Token: " + randomHex(32) + "\n";
    return certificate;
}

}  // namespace

namespace InterfaceCandidates {

// Available lists the server's catalogue. Local, Enabled and Disabled list the sources files on
// disk. Any other value fails.
Repos::Status reposStatus(Repos::RepoListTypes listType) {
    return withSession<Repos::Status>(
        "reposStatus", SessionNeeds::Registration, reposFailure, [&](Session& session) -> Repos::Status {
            // This is read even for Available, because each offered repository's isEnabled comes
            // from the local file of the same name. A read failure aborts every list type.
            auto local = listSourcesFiles(session.apt.sources);
            if (!local.ok()) return reposFailure(local.error());
            Repos::Status status;
            if (listType == Repos::Available) {
                auto server = openServer(session, session.state.registration->serverUrl, ServerUse::Read,
                                         kNeedRepositories);
                if (!server.ok()) return reposFailure(server.error());
                // The loop below reads server.value().catalogue only after this call, so whatever
                // the call changes there shows in the answer.
                keepGrantedRepositories(server.value(), session.state.activations, session.now);
                for (const Repository& repository : server.value().catalogue.repositories) {
                    Repos::Status::Info info;
                    info.url = repository.url;
                    info.suite = repository.suite;
                    info.components = repository.components;
                    info.options = repository.options;
                    auto found = local.value().find(repository.name);
                    // There are three states: -1 when no local sources file has that name, 1 when
                    // it is enabled, 0 when it is disabled. For example, an offered repository
                    // with no local file reports -1.
                    info.isEnabled = found == local.value().end() ? -1 : (found->second.enabled ? 1 : 0);
                    status.repos[repository.name] = info;
                }
                return status;
            }
            // This check comes after the Available branch. An unknown value fails with its integer
            // shown in the message.
            if (listType != Repos::Local && listType != Repos::Enabled && listType != Repos::Disabled) {
                return reposFailure(tr("Unknown repository list {}", static_cast<int>(listType)));
            }
            // Local keeps every entry. Enabled skips the disabled ones, and Disabled skips the
            // enabled ones.
            for (const auto& [name, entry] : local.value()) {
                if (listType == Repos::Enabled && !entry.enabled) continue;
                if (listType == Repos::Disabled && entry.enabled) continue;
                status.repos[name] = infoOf(entry);
            }
            return status;
        });
}

// This enables or disables one repository. It writes the keyring before the sources file, then
// disables sources the server no longer grants, then refreshes APT credentials.
Repos::Status reposCommand(const std::string& name, Repos::Command command) {
    // A refusal still names the repository, as the one entry of repos.
    auto reposFailure = [&](const std::string& message) {
        Repos::Status status = ::reposFailure(message);
        Repos::Status::Info unknown;
        unknown.isEnabled = -1;
        status.repos[name] = unknown;
        return status;
    };
    return withSession<Repos::Status>(
        "reposCommand", SessionNeeds::Registration, reposFailure, [&](Session& session) -> Repos::Status {
            if (command != Repos::Enable && command != Repos::Disable) {
                return reposFailure(tr("Unknown repository command {}", static_cast<int>(command)));
            }
            bool enable = command == Repos::Enable;
            // The name is checked before it becomes part of a file path.
            if (!isRepositoryName(name)) return reposFailure(tr("There is no repository named \"{}\"", name));
            const Session& s = session;
            fs::path file = sourcesFilePath(s.apt, name);
            // An empty optional means no sources file exists. That case takes the else branch,
            // which makes a new file.
            auto current = readFileIfPresent(file, kMaxSourcesBytes);
            if (!current.ok()) return reposFailure(current.error());
            // The server's answer decides the keyring, the credentials and which
            // of our files it no longer grants.
            auto server = openServer(s, s.state.registration->serverUrl, ServerUse::Read, kNeedRepositories);
            if (!server.ok()) return reposFailure(server.error());
            keepGrantedRepositories(server.value(), s.state.activations, s.now);
            const Repository* offered = findRepository(server.value().catalogue, name);
            std::string text;
            // Disabling an existing file works even when the server no longer offers the
            // repository. Enabling one requires an offer, and the file must parse before it is
            // rewritten.
            if (current.value()) {
                if (auto parsed = parseSourcesFile(*current.value()); !parsed.ok()) {
                    return reposFailure(
                        tr("The sources file {} cannot be read: {}", file.string(), parsed.error()));
                }
                if (enable && offered == nullptr)
                    return reposFailure(tr("The subscription offers no repository named {}", name));
                text = setSourcesEnabled(*current.value(), enable);
            } else {
                if (offered == nullptr)
                    return reposFailure(tr("The subscription offers no repository named {}", name));
                if (!enable)
                    return reposFailure(tr("The repository {} is not in the local configuration", name));
                text = renderSourcesFile(*offered, true, signedByOf(s.apt, name, offered->key));
            }
            // The key goes first: a sources file naming a missing keyring fails APT.
            if (enable && offered != nullptr && !offered->key.empty() &&
                signedByOf(s.apt, name, offered->key) == keyringPath(s.apt, name).string()) {
                if (auto written = writeReadableFile(keyringPath(s.apt, name), offered->key); !written.ok())
                    return reposFailure(written.error());
            }
            if (auto written = writeReadableFile(file, text); !written.ok())
                return reposFailure(written.error());
            // The written text is parsed again to build the answer. A parse failure here still
            // leaves the file written.
            auto entry = parseSourcesFile(text);
            if (!entry.ok())
                return reposFailure(
                    tr("The sources file {} cannot be read: {}", file.string(), entry.error()));
            logInfo(std::string(enable ? "enabled" : "disabled") + " the repository " + name + " in " +
                    file.string());
            // These run after the write. A failure in either returns a refusal even though the
            // sources file has already changed.
            if (auto swept = disableUngrantedSources(s, &server.value().catalogue); !swept.ok())
                return reposFailure(swept.error());
            if (auto refreshed = refreshAptCredentials(s, server.value().catalogue); !refreshed.ok())
                return reposFailure(refreshed.error());
            Repos::Status status;
            // The answer holds only this repository, plus the path of its file.
            status.repos[name] = infoOf(entry.value());
            status.parameters["file"] = file.string();
            return status;
        });
}

// The certificate is reused when it came with this run's registration. Otherwise a network server
// issues one, or one is built locally. The answer then lists every local sources file.
Repos::Status reposGetCertificate() {
    return withSession<Repos::Status>(
        "reposGetCertificate", SessionNeeds::Registration, reposFailure,
        [&](Session& session) -> Repos::Status {
            const Session& s = session;
            const Registration& registration = *s.state.registration;
            if (certificateCameWithRegistration(s, registration)) {
                logInfo("the repository access certificate " + s.paths.certificate.string() +
                        " came with the registration");
            } else {
                std::string certificate;
                // If serverKind fails, the code falls into the else branch and builds a catalogue
                // certificate.
                if (auto kind = serverKind(registration.serverUrl);
                    kind.ok() && kind.value() == ServerKind::Network) {
                    // The server signs it; the machine stores it as given.
                    auto server = openServer(s, registration.serverUrl, ServerUse::Read, kNeedNothing);
                    if (!server.ok()) return reposFailure(server.error());
                    auto issued = fetchRepositoryCertificate(server.value().network);
                    if (!issued.ok()) return reposFailure(issued.error());
                    certificate = issued.value().file;
                } else {
                    certificate = catalogueCertificate(registration, s.now);
                }
                // Whatever certificate was stored at that path is replaced.
                if (auto written = writeFileAtomic(s.paths.certificate, certificate); !written.ok())
                    return reposFailure(written.error());
                logInfo("wrote the repository access certificate " + s.paths.certificate.string());
            }
            auto local = listSourcesFiles(s.apt.sources);
            if (!local.ok()) return reposFailure(local.error());
            Repos::Status status;
            // Every local sources file is listed, whether it is enabled or not.
            for (const auto& [name, entry] : local.value()) status.repos[name] = infoOf(entry);
            status.parameters["certificate"] = s.paths.certificate.string();
            return status;
        });
}

}  // namespace InterfaceCandidates
