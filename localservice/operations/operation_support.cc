// The failure builders and the steps several operations share.
#include "operations/operation_support.h"

#include <mutex>
#include <optional>

#include "messages/translate.h"
#include "operations/activations.h"
#include "remote/server_keys.h"
#include "storage/log.h"

using namespace KelmoSubscription;
using InterfaceCandidates::ConfigStatus;
using InterfaceCandidates::ServiceStatus;

namespace localservice {

// Logs the message, then answers ClientState::Error with that message and an empty last member.
ClientStatus clientFailure(const std::string& message) {
    logError(message);
    return {ClientState::Error, message, {}};
}

namespace {

// Holds the UUID of at most one noted registration, so a second note replaces the first; the mutex
// guards it because note and take reach it through one shared static.
struct RegistrationCertificate {
    std::mutex mutex;
    std::string uuid;
};

// Function-local static: it is built on first use and shared by noteRegistrationCertificate and
// takeRegistrationCertificate for the life of the process.
RegistrationCertificate& registrationCertificate() {
    static RegistrationCertificate noted;
    return noted;
}

}  // namespace

void noteRegistrationCertificate(const std::string& uuid) {
    RegistrationCertificate& noted = registrationCertificate();
    std::lock_guard<std::mutex> hold(noted.mutex);
    noted.uuid = uuid;
}

bool takeRegistrationCertificate(const std::string& uuid) {
    RegistrationCertificate& noted = registrationCertificate();
    std::lock_guard<std::mutex> hold(noted.mutex);
    // An empty UUID never matches, even against a note that is empty.
    const bool taken = !uuid.empty() && noted.uuid == uuid;
    // The note is cleared on every take, matching or not: after note("A"), take("B") answers
    // false, and a following take("A") also answers false.
    noted.uuid.clear();
    return taken;
}

ProductStatus productFailure(const std::string& message) {
    logError(message);
    ProductStatus record;
    record.code = ProductState::Error;
    record.message = message;
    return record;
}

AttachStatus attachFailure(const std::string& message) {
    logError(message);
    return {AttachState::Error, {}, message, {}};
}

ServiceStatus serviceFailure(const std::string& message) {
    logError(message);
    return {1, message, {}};
}

ConfigStatus configFailure(const std::string& message) {
    logError(message);
    ConfigStatus record;
    record.code = 1;
    record.message = message;
    return record;
}

Repos::Status reposFailure(const std::string& message) {
    logError(message);
    return {1, {}, message, {}};
}

PoolMap poolFailure(const std::string& message) {
    // One entry under the empty key, holding a single failed product record.
    return {{"", {productFailure(message)}}};  // productFailure logs it
}

Parameters registrationParameters(const Registration& registration) {
    return {{"uuid", registration.uuid},
            {"organization", registration.organization},
            {"server_url", registration.serverUrl},
            {"user", registration.user}};
}

// Call only with at least one activation, since front() on an empty vector is undefined; the
// product fields come from the first activation alone, while the message names every one, joined
// by "; ".
ProductStatus removalRecord(const std::vector<Activation>& removed, const std::string& what) {
    ProductStatus record;
    record.code = ProductState::NotActivated;
    const Activation& first = removed.front();
    record.id = first.productId;
    record.name = first.productName;
    record.serial = first.serial;
    record.licenseStartDate = first.start;
    record.licenseEndDate = first.end;
    record.parameters["pool_id"] = first.poolId;
    std::string list;
    for (const Activation& activation : removed) {
        if (!list.empty()) list += "; ";
        list += activation.productName.empty()
                    ? tr("serial number {} of product {} from pool {}", activation.serial,
                         activation.productId, activation.poolId)
                    : tr("serial number {} of product {} ({}) from pool {}", activation.serial,
                         activation.productId, activation.productName, activation.poolId);
    }
    record.message = tr("Removed {}: {}", what, list);
    return record;
}

Outcome<std::vector<Activation>> removeAndSave(Session& session,
                                               const std::function<bool(const Activation&)>& matches) {
    // Works on a copy of the state, so session.state is replaced only after the save succeeds, and
    // any earlier failure leaves it as it was.
    MachineState state = session.state;
    bool givesBack = false;
    // givesBack is true if any matching activation was consumed at a server, that is, has source
    // "attach".
    for (const Activation& activation : state.activations) {
        if (matches(activation) && activation.source == "attach") givesBack = true;
    }
    std::optional<Server> server;
    // The server is opened only when something is given back and the machine is registered; a
    // server that cannot be opened fails the call before any change.
    if (givesBack && state.registration) {
        auto loaded = openServer(session, state.registration->serverUrl, ServerUse::Change, kNeedNothing);
        if (!loaded.ok()) return Failure{loaded.error()};
        server = std::move(loaded.value());
    }
    // Only a Network server takes a return request; a Catalogue server is instead handed to
    // removeActivations below.
    if (server && server->kind == ServerKind::Network) {
        // The server gives them back first: a refusal changes nothing here.
        ReturnRequest request;
        for (const Activation& activation : state.activations) {
            if (matches(activation) && activation.source == "attach")
                request.serials.push_back(activation.serial);
        }
        auto returned = returnActivations(server->network, request);
        if (!returned.ok()) return Failure{returned.error()};
    }
    // The catalogue is passed only for a Catalogue server; in every other case removeActivations
    // gets nullptr.
    std::vector<Activation> removed = removeActivations(
        state, server && server->kind == ServerKind::Catalogue ? &server->catalogue : nullptr, matches);
    // When nothing matched, the empty list is answered without a save.
    if (removed.empty()) return removed;
    // The opened server, if any, goes to saveChanges with the new state; a failed save returns
    // before session.state is replaced.
    if (auto saved = saveChanges(session, state, server ? &*server : nullptr); !saved.ok()) {
        return Failure{saved.error()};
    }
    session.state = std::move(state);
    return removed;
}

// With nothing installed, osProduct keeps its default id and name, and the URL serves as the
// server's name.
Catalogue offlineCatalogue(const Session& session, const std::string& url) {
    Catalogue offline;
    offline.server.name = url;
    // The machine's operating system is the product it was installed with,
    // the first of its installed products.
    if (!session.state.installed.empty()) {
        offline.osProduct.id = session.state.installed.front().id;
        offline.osProduct.name = session.state.installed.front().name;
    }
    return offline;
}

Repos::Status::Info infoOf(const SourcesEntry& entry) {
    Repos::Status::Info info;
    info.url = entry.url;
    info.suite = entry.suite;
    info.components = entry.components;
    info.options = entry.options;
    info.isEnabled = entry.enabled ? 1 : 0;
    return info;
}

// A session that cannot be opened is answered with its own failure; an open one fails only when
// the state holds no registration.
Outcome<Session> registeredSession() {
    auto session = openSession();
    if (!session.ok()) return session;
    if (!session.value().state.registration) {
        return Failure{
            tr("This machine is not registered; the subscription's repositories come with a registration")};
    }
    return session;
}

void followKeyRotation(const Session& session, const NetworkServer& server, const std::string& announcedKey) {
    // Only the server this machine is registered with is followed; any other server returns at
    // once.
    if (!session.state.registration || session.state.registration->serverUrl != server.url) return;
    auto learned = learnRotatedKey(server, session.paths, announcedKey);
    if (!learned.ok()) {
        logError(learned.error());
    } else if (learned.value() == KeyLearning::Refreshed) {
        logInfo("the license server " + server.url + " signs with a new key: its keys were asked for again");
    }
}

void followCertificateKeys(const Session& session, const NetworkServer& server,
                           const std::vector<Activation>& issued) {
    // Uses the same registration check as followKeyRotation; known keys that cannot be read are
    // logged and end the call.
    if (!session.state.registration || session.state.registration->serverUrl != server.url) return;
    auto keys = knownServerKeys(server.url, session.paths);
    if (!keys.ok()) {
        logError(keys.error());
        return;
    }
    for (const Activation& activation : issued) {
        const std::string keyId = certificateKeyId(activation);
        // Activations whose certificate names no key, or only a key already known, are skipped.
        if (keyId.empty() || !namesUnknownKey(keys.value(), keyId)) continue;
        if (auto refreshed = refreshServerKeys(server, session.paths); !refreshed.ok()) {
            logError(refreshed.error());
        } else {
            logInfo("the license server " + server.url + " signs with the new key " + keyId +
                    ": its keys were asked for again");
        }
        // The keys are asked for at most once per call: the first unknown key ends the loop,
        // whether the refresh succeeded or not.
        return;
    }
}

}  // namespace localservice
