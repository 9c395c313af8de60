// Registering, unregistering and the registration's status.
#include <unistd.h>
#include "operations/activations.h"
#include "operations/apt_files.h"
#include "operations/operation_support.h"
#include "operations/products.h"
#include "service/kelmo_subscription.h"

#include "messages/translate.h"
#include "storage/log.h"
#include "storage/machine_credentials.h"
#include "storage/sources_files.h"

using namespace localservice;
using namespace KelmoSubscription;
using InterfaceCandidates::ConfigStatus;
using InterfaceCandidates::ServiceStatus;

namespace {

std::string machineName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// Re-registering gives the old registration's activations back: to a
// network server at once, to a catalogue with the change that is saved
// (oldServer). Answers a note for the message when that failed.
std::string giveBackOldRegistration(const Session& session, MachineState& state,
                                    std::optional<Server>& oldServer) {
    if (!state.registration) return {};
    std::string note;
    auto old = openServer(session, state.registration->serverUrl, ServerUse::Change, kNeedNothing);
    if (old.ok() && old.value().kind == ServerKind::Network) {
        if (auto gone = unregisterMachine(old.value().network); !gone.ok()) {
            note = tr("; the activations of the old registration could not be given back: {}", gone.error());
            logError(gone.error());
        }
    } else if (old.ok()) {
        oldServer = std::move(old.value());
    } else {
        note = tr("; the activations of the old registration could not be given back: {}", old.error());
        logError(old.error());
    }
    removeActivations(state, oldServer ? &oldServer->catalogue : nullptr,
                      [](const Activation& a) { return a.source == "attach"; });
    return note;
}

// The server's way of recognising its operating-system product, kept for
// the operations to come; the installed products follow it at once.
void rememberRecognition(const Session& session, MachineState& state, const Product& osProduct) {
    state.recognisedProducts.clear();
    if (!osProduct.recognisedBy.empty()) state.recognisedProducts.push_back(osProduct);
    refreshInstalledProducts(session.paths, state);
}

// The activations an activation key had the server attach join the state
// with the registration, as an attach's would. A server that did not send
// them with its answer is asked for them; a failure to read them leaves the
// registration standing: the machine holds them on the server either way.
void takeKeyActivations(const Session& session, const std::string& url, const ServerRegistration& given,
                        MachineState& state) {
    if (given.activations) {
        for (const IssuedActivation& one : *given.activations) state.activations.push_back(one.activation);
        return;
    }
    if (given.attachedPools == 0) return;
    auto held = fetchActivations(networkServer(url, session.effectiveSettings, given.token));
    if (!held.ok()) {
        logError(held.error());
        return;
    }
    for (const IssuedActivation& one : held.value()) state.activations.push_back(one.activation);
}

// What a registration needs beside the answer: the server's signing key,
// its operating-system product and its name. A current server sends them
// with the answer; an older one gives them to a health check.
struct ServerFacts {
    std::string name;
    Product osProduct;
    std::string publicKey;
};

ServerFacts serverFacts(const NetworkServer& server, const ServerRegistration& given,
                        const std::optional<ServerHealth>& health) {
    ServerFacts facts{given.serverName, given.osProduct.value_or(Product{}), given.publicKey};
    std::optional<ServerHealth> asked = health;
    if (!asked && (!given.osProduct || given.publicKey.empty())) {
        // Registered already: a failure here leaves a registration without
        // the key, whose certificates cannot be checked until it is known.
        if (auto fetched = fetchHealth(server); fetched.ok())
            asked = fetched.value();
        else
            logError(fetched.error());
    }
    if (!asked) return facts;
    if (facts.name.empty()) facts.name = asked->server.name;
    if (!given.osProduct) facts.osProduct = asked->osProduct;
    if (facts.publicKey.empty()) facts.publicKey = asked->publicKey;
    return facts;
}

// Registration at a network server: it checks the user and the organization,
// and with force replaces the machine's old registration there (giving back
// its activations) in the same step. A fresh machine makes one request.
ClientStatus registerToNetwork(const Session& session, const std::string& url, RegisterRequest request) {
    MachineState state = session.state;
    if (request.organization.empty())
        request.organization = session.effectiveSettings.at({"server", "organization"});
    request.machineName = machineName();
    // The old token goes along only to the server that issued it.
    const bool sameServer = state.registration && state.registration->serverUrl == url;
    auto token = readServerToken(session.paths);
    if (!token.ok()) return clientFailure(token.error());
    NetworkServer server = networkServer(url, session.effectiveSettings, sameServer ? token.value() : "");
    std::string note;
    std::optional<ServerHealth> health;
    if (state.registration && !sameServer) {
        // Another server's activations are given back there first, once
        // this one is known to answer.
        auto checked = fetchHealth(server);
        if (!checked.ok()) return clientFailure(checked.error());
        health = checked.value();
        std::optional<Server> oldServer;
        note = giveBackOldRegistration(session, state, oldServer);
        if (oldServer) {
            if (auto saved = saveChanges(session, state, &*oldServer); !saved.ok())
                return clientFailure(saved.error());
        }
    }
    auto answer = registerMachine(server, request);
    if (!answer.ok()) {
        logInfo("registration refused for the user " + request.user);
        return clientFailure(answer.error());
    }
    const ServerRegistration& given = answer.value();
    const ServerFacts facts = serverFacts(server, given, health);
    removeActivations(state, nullptr, [](const Activation& a) { return a.source == "attach"; });
    Registration registration;
    registration.uuid = given.uuid;
    registration.serverUrl = url;
    registration.organization = given.organization;
    registration.user = given.user;
    registration.registered = given.registered;
    state.registration = registration;
    takeKeyActivations(session, url, given, state);
    rememberRecognition(session, state, facts.osProduct);
    std::vector<FileChange> files =
        credentialFiles(session.paths, {given.token, given.uuid, given.repositorySecret, facts.publicKey});
    // The old registration's certificate goes; the new one, when it came
    // with the answer, is written in the same change.
    files.push_back({session.paths.certificate,
                     given.certificate ? std::optional<std::string>(given.certificate->file) : std::nullopt});
    if (auto saved = saveChanges(session, state, nullptr, files); !saved.ok())
        return clientFailure(saved.error());
    if (given.certificate) noteRegistrationCertificate(given.uuid);
    logInfo("registered as " + registration.uuid + " to " + url + " in the organization " +
            registration.organization);
    return {ClientState::Registered,
            tr("Registered to {} in the organization {}", facts.name, registration.organization) + note,
            registrationParameters(registration)};
}

// The registration is gone either way; APT must stop asking with it.
void stopAptAccess(const Session& session) {
    if (auto swept = disableUngrantedSources(session, nullptr); !swept.ok()) logError(swept.error());
    if (auto removed = removeAptCredentials(session); !removed.ok()) logError(removed.error());
}

ClientStatus unregisterFromNetwork(const Session& session, const Server& server) {
    MachineState state = session.state;
    auto returned = unregisterMachine(server.network);
    if (!returned.ok()) return clientFailure(returned.error());
    removeActivations(state, nullptr, [](const Activation&) { return true; });
    const std::string uuid = state.registration->uuid;
    state.registration.reset();
    std::vector<FileChange> files = forgetCredentialFiles(session.paths);
    files.push_back({session.paths.certificate, std::nullopt});
    if (auto saved = saveChanges(session, state, nullptr, files); !saved.ok())
        return clientFailure(saved.error());
    stopAptAccess(session);
    logInfo("unregistered " + uuid + "; " + std::to_string(returned.value().size()) +
            " activations given back");
    return {
        ClientState::NotRegistered,
        tr("Unregistered {} from {}; {} activations given back", uuid, server.url, returned.value().size()),
        {}};
}

// The server of a registration: the one asked for, else server.url; the
// machine's old server does not choose the new one.
Outcome<std::string> registrationUrl(const Session& session, const std::string& asked) {
    if (!asked.empty()) return asked;
    std::string setting = session.effectiveSettings.at({"server", "url"});
    if (!setting.empty()) return setting;
    return unconfiguredServerUrl(session);
}

// The catalogue's account of the user, when the password and the
// organization asked for (or set in server.organization) fit it.
Outcome<const User*> catalogueAccount(const Session& session, const Catalogue& catalogue,
                                      const RegisterRequest& request) {
    const User* account = nullptr;
    for (const User& candidate : catalogue.users) {
        if (candidate.name == request.user) account = &candidate;
    }
    if (account == nullptr || account->password != request.password) {
        logInfo("registration refused for the user " + request.user);
        return Failure{tr("Wrong user name or password")};
    }
    std::string wanted = request.organization.empty()
                             ? session.effectiveSettings.at({"server", "organization"})
                             : request.organization;
    if (!wanted.empty() && wanted != account->organization)
        return Failure{tr("The user {} is not a member of the organization {}", request.user, wanted)};
    return account;
}

ClientStatus registerToCatalogue(const Session& session, const std::string& url,
                                 const RegisterRequest& request) {
    if (auto seeded = seedRootCatalogue(session, url); !seeded.ok()) return clientFailure(seeded.error());
    auto server = loadServer(url, ServerUse::Read);
    if (!server.ok()) return clientFailure(server.error());
    auto account = catalogueAccount(session, server.value().catalogue, request);
    if (!account.ok()) return clientFailure(account.error());
    MachineState state = session.state;
    std::optional<Server> oldServer;
    std::string note = giveBackOldRegistration(session, state, oldServer);
    Registration registration;
    registration.uuid = newUuid();
    registration.serverUrl = url;
    registration.organization = account.value()->organization;
    registration.user = request.user;
    registration.registered = session.now;
    state.registration = registration;
    rememberRecognition(session, state, server.value().catalogue.osProduct);
    // A catalogue has no tokens: a network server's are forgotten.
    if (auto saved = saveChanges(session, state, oldServer ? &*oldServer : nullptr,
                                 forgetCredentialFiles(session.paths));
        !saved.ok()) {
        return clientFailure(saved.error());
    }
    logInfo("registered as " + registration.uuid + " to " + url + " in the organization " +
            registration.organization);
    return {ClientState::Registered,
            tr("Registered to {} in the organization {}", server.value().catalogue.server.name,
               registration.organization) +
                note,
            registrationParameters(registration)};
}

}  // namespace

namespace KelmoSubscription {

ClientStatus registerClient(const std::string& user, const std::string& password,
                            const std::string& serverUrl, const std::string& organization, bool force) {
    return withSession<ClientStatus>(
        "registerClient", SessionNeeds::RegisterAnywhere, clientFailure,
        [&](Session& session) -> ClientStatus {
            const std::optional<Registration>& current = session.state.registration;
            if (current && !force) {
                return clientFailure(
                    tr("This machine is already registered to {} as {}; register with force to replace it",
                       current->serverUrl, current->uuid));
            }
            if (user.empty()) return clientFailure(tr("A user name is needed to register"));
            // Refused here, not by the server: an empty password (a script in
            // JSON mode, which never prompts) would count toward the login slowdown.
            if (password.empty()) return clientFailure(tr("A password is needed to register"));
            auto url = registrationUrl(session, serverUrl);
            if (!url.ok()) return clientFailure(url.error());
            auto kind = serverKind(url.value());
            if (!kind.ok()) return clientFailure(kind.error());
            RegisterRequest request{user, password, organization, "", force};
            if (kind.value() == ServerKind::Network) return registerToNetwork(session, url.value(), request);
            return registerToCatalogue(session, url.value(), request);
        });
}

ClientStatus unregisterClient(const std::string& serverUrl) {
    return withSession<ClientStatus>(
        "unregisterClient", SessionNeeds::OpenRoot, clientFailure, [&](Session& session) -> ClientStatus {
            MachineState state = session.state;
            if (!state.registration) return clientFailure(tr(kNotRegistered));
            if (!serverUrl.empty() && serverUrl != state.registration->serverUrl) {
                return clientFailure(tr("This machine is registered to {}, not to {}",
                                        state.registration->serverUrl, serverUrl));
            }
            auto server = openServer(session, state.registration->serverUrl, ServerUse::Change, kNeedNothing);
            if (!server.ok()) return clientFailure(server.error());
            if (server.value().kind == ServerKind::Network)
                return unregisterFromNetwork(session, server.value());
            std::vector<Activation> removed =
                removeActivations(state, &server.value().catalogue, [](const Activation&) { return true; });
            std::string uuid = state.registration->uuid;
            state.registration.reset();
            if (auto saved = saveChanges(
                    session, state, &server.value(),
                    {{session.paths.certificate, std::nullopt}, {session.paths.credentials, std::nullopt}});
                !saved.ok()) {
                return clientFailure(saved.error());
            }
            stopAptAccess(session);
            logInfo("unregistered " + uuid + "; " + std::to_string(removed.size()) +
                    " activations given back");
            return {ClientState::NotRegistered,
                    tr("Unregistered {} from {}; {} activations given back", uuid,
                       server.value().catalogue.server.name, removed.size()),
                    {}};
        });
}

ClientStatus clientStatus() {
    return withSession<ClientStatus>(
        "clientStatus", SessionNeeds::OpenRoot, clientFailure, [&](Session& session) -> ClientStatus {
            const auto& registration = session.state.registration;
            if (!registration) return {ClientState::NotRegistered, tr(kNotRegistered), {}};
            return {ClientState::Registered, "", registrationParameters(*registration)};
        });
}

}  // namespace KelmoSubscription
