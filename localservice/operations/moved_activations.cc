// Dropping the activations that the network server no longer lists for this
// machine, so that a machine whose activation was moved away stops showing it.
#include "operations/moved_activations.h"

#include <algorithm>
#include <functional>
#include <set>

#include "operations/activations.h"
#include "operations/apt_files.h"
#include "storage/log.h"

namespace localservice {
namespace {

// Only what this machine consumed at the server is the server's to confirm;
// an activation from an archive of a catalogue file is the machine's own.
bool consumedAtServer(const Activation& activation) {
    return activation.source == "attach";
}

// The sources of repositories that the server no longer grants this machine
// are switched off, as the server's checks will refuse them from now on.
void switchOffUngrantedSources(const Session& session, const NetworkServer& server) {
    auto repositories = fetchRepositories(server);
    if (!repositories.ok()) {
        logError(repositories.error());
        return;
    }
    Catalogue granted;
    granted.repositories = std::move(repositories.value());
    if (auto swept = disableUngrantedSources(session, &granted); !swept.ok()) logError(swept.error());
    if (auto refreshed = refreshAptCredentials(session, granted); !refreshed.ok())
        logError(refreshed.error());
}

// The catalogue's counterpart: the sources of repositories that the
// activations left no longer grant are switched off.
void switchOffUngrantedSources(const Session& session, const Catalogue& catalogue) {
    Catalogue granted;
    granted.repositories = repositoriesGrantedBy(catalogue, session.state.activations, session.now);
    if (auto swept = disableUngrantedSources(session, &granted); !swept.ok()) logError(swept.error());
    if (auto refreshed = refreshAptCredentials(session, granted); !refreshed.ok())
        logError(refreshed.error());
}

// Drops the activations that match from the state, saved at once.
std::vector<Activation> dropFromState(Session& session,
                                      const std::function<bool(const Activation&)>& matches) {
    MachineState state = session.state;
    std::vector<Activation> dropped = removeActivations(state, nullptr, matches);
    if (dropped.empty()) return {};
    if (auto saved = saveChanges(session, state, nullptr); !saved.ok()) {
        logError(saved.error());
        return {};
    }
    session.state = std::move(state);
    return dropped;
}

std::vector<std::string> serialsOf(const std::vector<Activation>& activations) {
    std::vector<std::string> serials;
    for (const Activation& activation : activations) serials.push_back(activation.serial);
    return serials;
}

}  // namespace

bool holdsServerActivations(const MachineState& state) {
    return state.registration &&
           std::any_of(state.activations.begin(), state.activations.end(), consumedAtServer);
}

std::vector<std::string> dropActivationsMovedAway(Session& session, const NetworkServer& server) {
    if (!holdsServerActivations(session.state)) return {};
    auto listed = fetchActivations(server);
    if (!listed.ok()) {
        // Out of reach or a refusal: the machine keeps what it holds.
        logError(listed.error());
        return {};
    }
    std::set<std::string> held;
    for (const IssuedActivation& one : listed.value()) held.insert(one.activation.serial);
    std::vector<Activation> dropped = dropFromState(session, [&](const Activation& activation) {
        return consumedAtServer(activation) && held.count(activation.serial) == 0;
    });
    for (const Activation& activation : dropped) {
        logEvent("dropped the activation " + activation.serial + " of product " + activation.productId +
                 " from pool " + activation.poolId +
                 ": the license server no longer lists it for this machine (moved to another machine or "
                 "taken back)");
    }
    if (dropped.empty()) return {};
    switchOffUngrantedSources(session, server);
    return serialsOf(dropped);
}

std::vector<std::string> dropActivationsMovedFromCatalogue(Session& session, const Server& server) {
    if (server.kind != ServerKind::Catalogue || !holdsServerActivations(session.state) ||
        session.state.registration->serverUrl != server.url)
        return {};
    const std::string machine = session.state.registration->uuid;
    std::vector<Activation> dropped = dropFromState(session, [&](const Activation& activation) {
        return consumedAtServer(activation) && !countedForMachine(server.catalogue, activation, machine);
    });
    for (const Activation& activation : dropped) {
        logEvent("dropped the activation " + activation.serial + " of product " + activation.productId +
                 " from pool " + activation.poolId +
                 ": the catalogue no longer records it for this machine (moved to another machine or given "
                 "back)");
    }
    if (dropped.empty()) return {};
    switchOffUngrantedSources(session, server.catalogue);
    return serialsOf(dropped);
}

}  // namespace localservice
