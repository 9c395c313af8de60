// Dropping the activations that the network server no longer lists for this
// machine, so that a machine whose activation was moved away stops showing it.
#include "operations/moved_activations.h"

#include <algorithm>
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
    MachineState state = session.state;
    std::vector<Activation> dropped = removeActivations(state, nullptr, [&](const Activation& activation) {
        return consumedAtServer(activation) && held.count(activation.serial) == 0;
    });
    if (dropped.empty()) return {};
    if (auto saved = saveChanges(session, state, nullptr); !saved.ok()) {
        logError(saved.error());
        return {};
    }
    session.state = std::move(state);
    std::vector<std::string> serials;
    for (const Activation& activation : dropped) {
        logEvent("dropped the activation " + activation.serial + " of product " + activation.productId +
                 " from pool " + activation.poolId +
                 ": the license server no longer lists it for this machine (moved to another machine or "
                 "taken back)");
        serials.push_back(activation.serial);
    }
    switchOffUngrantedSources(session, server);
    return serials;
}

}  // namespace localservice
