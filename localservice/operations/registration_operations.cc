// Registering, unregistering and the registration's status.
#include "operations/activations.h"
#include "operations/apt_files.h"
#include "operations/operation_support.h"
#include "operations/products.h"
#include "service/kelmo_subscription.h"
#include "storage/log.h"
#include "storage/sources_files.h"

using namespace localservice;
using namespace KelmoSubscription;
using InterfaceCandidates::ConfigStatus;
using InterfaceCandidates::ServiceStatus;

namespace KelmoSubscription {

ClientStatus registerClient(const std::string& user, const std::string& password,
                            const std::string& serverUrl, const std::string& organization, bool force) {
    return guarded<ClientStatus>(
        "registerClient",
        [&]() -> ClientStatus {
            auto session = openSession();
            if (!session.ok()) return clientFailure(session.error());
            MachineState state = session.value().state;
            if (state.registration && !force) {
                return clientFailure("This machine is already registered to " +
                                     state.registration->serverUrl + " as " + state.registration->uuid +
                                     "; register with force to replace it");
            }
            if (user.empty()) return clientFailure("A user name is needed to register");
            std::string url = serverUrl;
            if (url.empty()) {
                // The machine's old server does not choose the new one.
                std::string setting = session.value().effectiveSettings.at({"server", "url"});
                url = setting.empty() ? defaultServerUrl(session.value().paths) : setting;
            }
            auto server = loadServer(url, false);
            if (!server.ok()) return clientFailure(server.error());
            const User* account = nullptr;
            for (const User& candidate : server.value().catalogue.users) {
                if (candidate.name == user) account = &candidate;
            }
            if (account == nullptr || account->password != password) {
                logInfo("registration refused for the user " + user);
                return clientFailure("Wrong user name or password");
            }
            std::string wanted = organization.empty()
                                     ? session.value().effectiveSettings.at({"server", "organization"})
                                     : organization;
            if (!wanted.empty() && wanted != account->organization) {
                return clientFailure("The user " + user + " is not a member of the organization " + wanted);
            }
            std::string note;
            std::optional<Server> oldServer;
            if (state.registration) {
                // Re-registering gives the old registration's activations back.
                auto old = loadServer(state.registration->serverUrl, true);
                if (old.ok()) {
                    oldServer = std::move(old.value());
                } else {
                    note =
                        "; the activations of the old registration could not be given back: " + old.error();
                    logError(old.error());
                }
                removeActivations(state, oldServer ? &oldServer->catalogue : nullptr,
                                  [](const Activation& a) { return a.source == "attach"; });
            }
            Registration registration;
            registration.uuid = newUuid();
            registration.serverUrl = url;
            registration.organization = account->organization;
            registration.user = user;
            registration.registered = session.value().now;
            state.registration = registration;
            if (auto saved = saveChanges(session.value(), state, oldServer ? &*oldServer : nullptr);
                !saved.ok()) {
                return clientFailure(saved.error());
            }
            logInfo("registered as " + registration.uuid + " to " + url + " in the organization " +
                    registration.organization);
            return {ClientState::Registered,
                    "Registered to " + server.value().catalogue.server.name + " in the organization " +
                        registration.organization + note,
                    registrationParameters(registration)};
        },
        clientFailure);
}

ClientStatus unregisterClient(const std::string& serverUrl) {
    return guarded<ClientStatus>(
        "unregisterClient",
        [&]() -> ClientStatus {
            auto session = openSession();
            if (!session.ok()) return clientFailure(session.error());
            MachineState state = session.value().state;
            if (!state.registration) return clientFailure(kNotRegistered);
            if (!serverUrl.empty() && serverUrl != state.registration->serverUrl) {
                return clientFailure("This machine is registered to " + state.registration->serverUrl +
                                     ", not to " + serverUrl);
            }
            auto server = loadServer(state.registration->serverUrl, true);
            if (!server.ok()) return clientFailure(server.error());
            std::vector<Activation> removed =
                removeActivations(state, &server.value().catalogue, [](const Activation&) { return true; });
            std::string uuid = state.registration->uuid;
            state.registration.reset();
            if (auto saved = saveChanges(session.value(), state, &server.value(),
                                         {{session.value().paths.certificate, std::nullopt},
                                          {session.value().paths.credentials, std::nullopt}});
                !saved.ok()) {
                return clientFailure(saved.error());
            }
            // The registration is gone either way; APT must stop asking with it.
            if (auto swept = disableUngrantedSources(session.value(), nullptr); !swept.ok())
                logError(swept.error());
            if (auto removedCredentials = removeAptCredentials(session.value()); !removedCredentials.ok())
                logError(removedCredentials.error());
            logInfo("unregistered " + uuid + "; " + std::to_string(removed.size()) +
                    " activations given back");
            return {ClientState::NotRegistered,
                    "Unregistered " + uuid + " from " + server.value().catalogue.server.name + "; " +
                        std::to_string(removed.size()) + " activations given back",
                    {}};
        },
        clientFailure);
}

ClientStatus clientStatus() {
    return guarded<ClientStatus>(
        "clientStatus",
        []() -> ClientStatus {
            auto session = openSession();
            if (!session.ok()) return clientFailure(session.error());
            const auto& registration = session.value().state.registration;
            if (!registration) return {ClientState::NotRegistered, kNotRegistered, {}};
            return {ClientState::Registered, "", registrationParameters(*registration)};
        },
        clientFailure);
}

}  // namespace KelmoSubscription
