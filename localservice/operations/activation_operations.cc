// Attaching pools and giving activations back.
#include <algorithm>
#include <iterator>
#include <optional>

#include "common/json_fields.h"
#include "messages/translate.h"
#include "operations/activations.h"
#include "operations/apt_files.h"
#include "operations/moved_activations.h"
#include "operations/operation_support.h"
#include "operations/products.h"
#include "remote/server_keys.h"
#include "service/kelmo_subscription.h"
#include "storage/log.h"

using namespace localservice;
using namespace KelmoSubscription;
using common::isDigits;
using InterfaceCandidates::ConfigStatus;
using InterfaceCandidates::ServiceStatus;

namespace {

// The server attaches the pool; its activations join the machine's state.
AttachResult attachFromNetwork(MachineState& state, const NetworkServer& server, const std::string& poolId) {
    // A pool the local state already holds is refused before the server is asked, naming the
    // serial number held.
    AttachResult result;
    for (const Activation& activation : state.activations) {
        if (activation.poolId == poolId) {
            result.message = tr("Pool {} is already attached to this machine (serial number {})", poolId,
                                activation.serial);
            return result;
        }
    }
    // A pool ID that is not all digits is refused without a request, with the same message as a
    // pool the server does not know.
    if (!isDigits(poolId)) {
        result.message = tr("Pool {} is not known to the license server {}", poolId, server.url);
        return result;
    }
    // The server's own error becomes the message; the state is changed only once the server has
    // issued the activations.
    auto issued = attachPool(server, poolId);
    if (!issued.ok()) {
        result.message = issued.error();
        return result;
    }
    // Every issued activation joins the state, and productIds is a set, so two activations of one
    // product count once.
    for (const IssuedActivation& one : issued.value()) {
        state.activations.push_back(one.activation);
        result.productIds.insert(one.activation.productId);
    }
    result.attached = true;
    return result;
}

// Whether the state holds an activation of the pool.
bool holdsPool(const MachineState& state, const std::string& poolId) {
    // Only the pool ID is compared, so any one of the pool's activations is enough.
    return std::any_of(state.activations.begin(), state.activations.end(),
                       [&](const Activation& activation) { return activation.poolId == poolId; });
}

// Attaches the first pool of the server that offers the product and can
// be attached; nothing when none can.
std::optional<AttachStatus> attachFirstPoolOffering(MachineState& state, Server& server,
                                                    const std::string& productId, int64_t now) {
    // Pools are tried in catalogue order. A pool that offers the product but cannot be attached is
    // skipped, and its message is dropped.
    for (const Pool& pool : server.catalogue.pools) {
        bool offers = false;
        for (const PoolProduct& offered : pool.products) offers = offers || offered.id == productId;
        if (!offers) continue;
        std::string poolId = pool.id;  // the catalogue changes below
        AttachResult result = server.kind == ServerKind::Network
                                  ? attachFromNetwork(state, server.network, poolId)
                                  : attachPool(state, server.catalogue, poolId, now, newSerial);
        // The status carries the pool ID under "pool_id", as attach() reports it.
        if (result.attached)
            return AttachStatus{AttachState::Attached, result.productIds, "", {{"pool_id", poolId}}};
    }
    return std::nullopt;
}

// The code and message of an automatic attach, from what is still missing.
void summarizeAutoAttach(AutoAttachStatus& status, const MachineState& state, int64_t now) {
    // The still-unactivated products are listed joined by ", ", for example "a, b".
    std::string missing;
    for (const InstalledProduct& product : state.installed) {
        if (!isActivated(state, product.id, now)) missing += (missing.empty() ? "" : ", ") + product.id;
    }
    // AllActivated wins even when nothing was attached in this run. NoAvailablePools means no
    // attach succeeded at all, and NotAllActivated means some did but products remain.
    if (missing.empty()) {
        status.code = AutoAttachState::AllActivated;
        status.message = tr("All installed products are activated");
    } else if (status.attachResults.empty()) {
        status.code = AutoAttachState::NoAvailablePools;
        status.message = tr("No pool with free activations for the products {}", missing);
    } else {
        status.code = AutoAttachState::NotAllActivated;
        status.message = tr("Not activated: {}", missing);
    }
}

}  // namespace

namespace KelmoSubscription {

AttachStatus attach(const std::string& poolId) {
    return withSession<AttachStatus>(
        "attach", SessionNeeds::OpenRoot, attachFailure, [&](Session& session) -> AttachStatus {
            // Attaching needs a registration, because the server URL comes from it.
            if (!session.state.registration) return attachFailure(tr(kNotRegistered));
            auto server =
                openServer(session, session.state.registration->serverUrl, ServerUse::Change, kNeedNothing);
            if (!server.ok()) return attachFailure(server.error());
            // A pool this machine seems to hold may have moved away: the
            // server says so before the attach is refused for it.
            if (server.value().kind == ServerKind::Network && holdsPool(session.state, poolId))
                dropActivationsMovedAway(session, server.value().network);
            // Activations moved away from the catalogue are dropped for both server kinds before
            // the attach is tried.
            dropActivationsMovedFromCatalogue(session, server.value());
            // All changes go to this copy, so any failure below returns before saveChanges and
            // leaves the session's state as it was.
            MachineState state = session.state;
            AttachResult result =
                server.value().kind == ServerKind::Network
                    ? attachFromNetwork(state, server.value().network, poolId)
                    : attachPool(state, server.value().catalogue, poolId, session.now, newSerial);
            if (!result.attached) return attachFailure(result.message);
            // New activations are signed before anything is saved; a signing failure aborts the
            // whole attach.
            if (auto signing = signNewActivations(state, server.value(), session.now); !signing.ok())
                return attachFailure(signing.error());
            // The server is passed along so that catalogue changes such as consumed counts and
            // holders are saved with the state.
            if (auto saved = saveChanges(session, state, &server.value()); !saved.ok()) {
                return attachFailure(saved.error());
            }
            // After the save, only the activations of this pool are handed on to have their
            // certificate keys followed; the outcome of that step is not checked.
            if (server.value().kind == ServerKind::Network) {
                std::vector<Activation> issued;
                std::copy_if(state.activations.begin(), state.activations.end(), std::back_inserter(issued),
                             [&](const Activation& activation) { return activation.poolId == poolId; });
                followCertificateKeys(session, server.value().network, issued);
            }
            logInfo("attached pool " + poolId);
            return {AttachState::Attached, result.productIds, "", {{"pool_id", poolId}}};
        });
}

// Any failure is logged and reported as NotAllActivated, with the message set.
AutoAttachStatus autoAttach() {
    auto failure = [](const std::string& message) -> AutoAttachStatus {
        logError(message);
        return {AutoAttachState::NotAllActivated, {}, message, {}};
    };
    return withSession<AutoAttachStatus>(
        "autoAttach", SessionNeeds::OpenRoot, failure, [&](Session& session) -> AutoAttachStatus {
            if (!session.state.registration) return failure(tr(kNotRegistered));
            // Having no installed products is its own code and is not logged as an error.
            if (session.state.installed.empty()) {
                return {AutoAttachState::NoInstalledProducts, {}, tr("There are no installed products"), {}};
            }
            auto server =
                openServer(session, session.state.registration->serverUrl, ServerUse::Change, kNeedPools);
            if (!server.ok()) return failure(server.error());
            // What moved away is attached anew where a pool allows.
            dropActivationsMovedFromCatalogue(session, server.value());
            MachineState state = session.state;
            int64_t now = session.now;
            AutoAttachStatus status;
            // isActivated reads the growing copy, so when a pool that is attached for product A
            // also offers product B, then B is skipped as already activated.
            for (const InstalledProduct& product : state.installed) {
                if (isActivated(state, product.id, now)) continue;
                if (auto attached = attachFirstPoolOffering(state, server.value(), product.id, now))
                    status.attachResults.push_back(std::move(*attached));
            }
            // When nothing was attached, nothing is signed or saved, and only the summary is
            // returned.
            if (!status.attachResults.empty()) {
                if (auto signing = signNewActivations(state, server.value(), now); !signing.ok())
                    return failure(signing.error());
                if (auto saved = saveChanges(session, state, &server.value()); !saved.ok())
                    return failure(saved.error());
            }
            // The summary is judged on the updated copy, after this run's attaches.
            summarizeAutoAttach(status, state, now);
            return status;
        });
}

ProductStatus remove(const std::string& serial) {
    return withSession<ProductStatus>(
        "remove", SessionNeeds::OpenRoot, productFailure, [&](Session& session) -> ProductStatus {
            // Serial numbers are compared exactly.
            auto removed = removeAndSave(session, [&](const Activation& a) { return a.serial == serial; });
            if (!removed.ok()) return productFailure(removed.error());
            // An empty removal means no activation has that serial number, and remove() fails in
            // that case.
            if (removed.value().empty())
                return productFailure(tr("There is no activation with the serial number {}", serial));
            logInfo("removed the activation " + serial);
            return removalRecord(removed.value(), tr("the activation"));
        });
}

}  // namespace KelmoSubscription

namespace InterfaceCandidates {

ServiceStatus clear() {
    return withSession<ServiceStatus>(
        "clear", SessionNeeds::OpenRoot, serviceFailure, [&](Session& session) -> ServiceStatus {
            // Every activation matches. Unlike remove(), finding none still succeeds, with a count
            // of 0.
            auto removed = removeAndSave(session, [](const Activation&) { return true; });
            if (!removed.ok()) return serviceFailure(removed.error());
            // The credentials file is removed only after the activations have been removed without
            // error.
            if (auto credentials = removeAptCredentials(session); !credentials.ok())
                return serviceFailure(credentials.error());
            logInfo("removed " + std::to_string(removed.value().size()) + " activations");
            // The count appears both in the message and under "removed" in the metadata.
            return {0,
                    tr("Removed {} activations", removed.value().size()),
                    {{"removed", std::to_string(removed.value().size())}}};
        });
}

KelmoSubscription::ProductStatus removeByPool(const std::string& poolId) {
    return withSession<ProductStatus>(
        "removeByPool", SessionNeeds::OpenRoot, productFailure, [&](Session& session) -> ProductStatus {
            // Every activation of the pool goes, which is one for each of the pool's products as
            // attach gives them.
            auto removed = removeAndSave(session, [&](const Activation& a) { return a.poolId == poolId; });
            if (!removed.ok()) return productFailure(removed.error());
            // A pool with no activations here is reported as a failure rather than as an empty
            // removal.
            if (removed.value().empty())
                return productFailure(tr("There is no activation from the pool {}", poolId));
            logInfo("removed the activations of pool " + poolId);
            return removalRecord(removed.value(), tr("the activations of pool {}", poolId));
        });
}

}  // namespace InterfaceCandidates
