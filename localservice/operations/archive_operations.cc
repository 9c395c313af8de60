// Moving activations between machines as archives.
#include <algorithm>

#include "common/activation_certificate.h"
#include "formats/activation_archive.h"
#include "formats/activation_signature.h"
#include "messages/translate.h"
#include "operations/activations.h"
#include "operations/operation_support.h"
#include "operations/products.h"
#include "remote/server_keys.h"
#include "service/kelmo_subscription.h"
#include "storage/log.h"

using namespace localservice;
using namespace KelmoSubscription;
using InterfaceCandidates::ConfigStatus;
using InterfaceCandidates::ServiceStatus;

namespace {

// Checks the certificate with the server's key it names: the current key,
// or a previous one within its grace period.
Outcome<Activation> verifiedWithKeys(const Activation& received, const std::vector<TrustedKey>& keys,
                                     int64_t now) {
    auto certificate = common::parseActivationCertificate(received.certificate);
    // An unreadable or unsigned certificate is refused by the usual check.
    if (!certificate.ok()) return verifiedActivation(received, keys.front().key);
    auto key = keyForCertificate(keys, certificate.value().keyId, now);
    if (!key.ok()) {
        return Failure{tr("the certificate of product {} (serial number {}) is refused: {}",
                          received.productId, received.serial, key.error())};
    }
    return verifiedActivation(received, key.value());
}

// A network server moves the activations to this machine before they are
// taken, all or none, and answers them signed for it: the machine that
// exported them loses them there, and one the server no longer has (given
// back, or taken back when its machine registered anew) is refused.
Outcome<std::vector<Activation>> takeOver(const Session& session, const NetworkServer& server,
                                          const std::vector<Activation>& activations,
                                          std::vector<TrustedKey>& keys) {
    auto moved = transferActivations(server, activations);
    if (!moved.ok()) return Failure{moved.error()};
    for (const IssuedActivation& issued : moved.value()) {
        // Rotated since the keys were read: learn the new one.
        if (!namesUnknownKey(keys, certificateKeyId(issued.activation))) continue;
        auto refreshed = refreshServerKeys(server, session.paths);
        if (!refreshed.ok()) return Failure{refreshed.error()};
        keys = std::move(refreshed.value());
        break;
    }
    std::vector<Activation> taken;
    for (const IssuedActivation& issued : moved.value()) {
        // The same check as for the archive: only what the server signed counts.
        auto verified = verifiedWithKeys(issued.activation, keys, session.now);
        if (!verified.ok()) return Failure{verified.error()};
        Activation activation = std::move(verified.value());
        activation.source = "attach";  // held here now, given back to the server on removal
        taken.push_back(std::move(activation));
    }
    return taken;
}

// Where the archive's activations come from when the server is a catalogue
// file: moved to this machine, already its own, or copies.
struct CatalogueTakeOver {
    std::vector<Activation> activations;
    bool moved = false;  // the catalogue records a new holder
};

// A catalogue file moves the activations to this machine under its lock, all
// or none, as a network server does: each must still be recorded as held by
// a machine of this machine's organization, and becomes this machine's, to
// be signed for it. An activation issued before the catalogue recorded
// holders (its product counts more consumed than recorded holders) cannot
// be checked and is taken as a copy, not counted, as before.
Outcome<CatalogueTakeOver> takeOverFromCatalogue(const MachineState& state, Catalogue& catalogue,
                                                 const std::vector<Activation>& activations) {
    CatalogueTakeOver result;
    for (const Activation& received : activations) {
        Holding* holding = findHolding(catalogue, received.serial);
        if (holding == nullptr) {
            if (holdersComplete(catalogue, received.poolId, received.productId)) {
                return Failure{
                    tr("The activation with the serial number {} is not known to the license server "
                       "{}; it was given back or taken back",
                       received.serial, catalogue.server.name)};
            }
            result.activations.push_back(received);
            continue;
        }
        if (!state.registration) return Failure{tr(kNotRegistered)};
        const Registration& machine = *state.registration;
        if (holding->organization != machine.organization) {
            return Failure{tr("The activation with the serial number {} belongs to another organization",
                              received.serial)};
        }
        auto held = std::find_if(state.activations.begin(), state.activations.end(),
                                 [&](const Activation& a) { return a.serial == received.serial; });
        if (holding->machine == machine.uuid && held != state.activations.end()) {
            result.activations.push_back(*held);  // this machine's already
            continue;
        }
        // An archive made before the activation moved on to another machine
        // is stale: only the certificate of its holder moves it.
        auto certificate = common::parseActivationCertificate(received.certificate);
        if (holding->machine != machine.uuid &&
            (!certificate.ok() || certificate.value().machine != holding->machine)) {
            return Failure{
                tr("The activation with the serial number {} has moved to another machine since "
                   "its certificate was issued",
                   received.serial)};
        }
        // A machine holds one activation of a pool's product, as attach gives it.
        for (const Activation& other : state.activations) {
            if (other.poolId == received.poolId && other.productId == received.productId &&
                other.serial != received.serial) {
                return Failure{tr("Pool {} is already attached to this machine (serial number {})",
                                  received.poolId, other.serial)};
            }
        }
        holding->machine = machine.uuid;
        Activation moved = received;
        moved.source = "attach";    // held here now, given back to the catalogue on removal
        moved.certificate.clear();  // signed anew for this machine
        moved.signature.clear();
        result.activations.push_back(std::move(moved));
        result.moved = true;
    }
    return result;
}

}  // namespace

namespace KelmoSubscription {

bool exportData(const std::string& path, const std::set<std::string>& productIds) {
    return guarded<bool>(
        "exportData",
        [&]() -> bool {
            auto session = openSession();
            if (!session.ok()) {
                logError(session.error());
                return false;
            }
            std::vector<Activation> chosen;
            for (const Activation& activation : session.value().state.activations) {
                if (productIds.empty() || productIds.count(activation.productId) != 0)
                    chosen.push_back(activation);
            }
            for (const std::string& id : productIds) {
                bool held = false;
                for (const Activation& activation : chosen) held = held || activation.productId == id;
                if (!held) {
                    logError(
                        tr("Export to {} failed: product {} has no activation on this machine", path, id));
                    return false;
                }
            }
            if (chosen.empty()) {
                logError(tr("Export to {} failed: there are no activations to export", path));
                return false;
            }
            auto written = writeActivationArchive(path, chosen, session.value().now);
            if (!written.ok()) {
                logError(tr("Export to {} failed: {}", path, written.error()));
                return false;
            }
            logInfo("exported " + std::to_string(chosen.size()) + " activations to " + path);
            return true;
        },
        [](const std::string&) { return false; });
}

ProductList import(const std::string& path) {
    auto failure = [](const std::string& message) -> ProductList { return {productFailure(message)}; };
    return withSession<ProductList>(
        "import", SessionNeeds::OpenRoot, failure, [&](Session& session) -> ProductList {
            ArchiveLimits limits;
            limits.maxEntries = static_cast<std::size_t>(integerSetting(session, "import", "max_entries"));
            limits.maxBytes = static_cast<std::size_t>(integerSetting(session, "import", "max_bytes"));
            auto read = readActivationArchive(path, limits);
            if (!read.ok()) return failure(read.error());
            // Only certificates that this machine's server signed are taken,
            // and their values come from the signed text.
            auto url = configuredServerUrl(session);
            if (!url.ok()) return failure(url.error());
            auto keys = knownServerKeys(url.value(), session.paths);
            if (!keys.ok()) return failure(tr("The archive {} is refused: {}", path, keys.error()));
            // A network server is asked for its keys first: it may have
            // rotated them, and a previous key's grace period may be over.
            std::optional<Server> server;
            if (auto kind = serverKind(url.value()); kind.ok() && kind.value() == ServerKind::Network) {
                if (!session.state.registration || session.state.registration->serverUrl != url.value())
                    return failure(tr("The archive {} is refused: {}", path, tr(kNotRegistered)));
                auto opened = openServer(session, url.value(), ServerUse::Change, kNeedNothing);
                if (!opened.ok()) return failure(tr("The archive {} is refused: {}", path, opened.error()));
                server = std::move(opened.value());
                auto refreshed = refreshServerKeys(server->network, session.paths);
                if (!refreshed.ok())
                    return failure(tr("The archive {} is refused: {}", path, refreshed.error()));
                keys = std::move(refreshed.value());
            } else if (kind.ok()) {
                // A catalogue file is locked while its holders are checked and moved.
                auto opened = openServer(session, url.value(), ServerUse::Change, kNeedNothing);
                if (!opened.ok()) return failure(tr("The archive {} is refused: {}", path, opened.error()));
                server = std::move(opened.value());
            }
            std::vector<Activation> activations;
            for (const Activation& received : read.value()) {
                auto verified = verifiedWithKeys(received, keys.value(), session.now);
                if (!verified.ok())
                    return failure(tr("The archive {} is refused: {}", path, verified.error()));
                activations.push_back(std::move(verified.value()));
            }
            MachineState state = session.state;
            bool catalogueMoved = false;
            if (server && server->kind == ServerKind::Network) {
                auto moved = takeOver(session, server->network, activations, keys.value());
                if (!moved.ok()) return failure(tr("The archive {} is refused: {}", path, moved.error()));
                activations = std::move(moved.value());
            } else if (server) {
                auto moved = takeOverFromCatalogue(state, server->catalogue, activations);
                if (!moved.ok()) return failure(tr("The archive {} is refused: {}", path, moved.error()));
                activations = std::move(moved.value().activations);
                catalogueMoved = moved.value().moved;
            }
            for (const Activation& activation : activations) {
                auto held = std::find_if(state.activations.begin(), state.activations.end(),
                                         [&](const Activation& a) { return a.serial == activation.serial; });
                if (held == state.activations.end()) {
                    state.activations.push_back(activation);
                } else if (activation.source == "attach") {
                    *held = activation;  // the server's certificate for this machine replaces the old one
                }
            }
            if (catalogueMoved) {
                if (auto signing = signNewActivations(state, *server, session.now); !signing.ok())
                    return failure(signing.error());
                // The records show the certificates signed for this machine.
                for (Activation& activation : activations) {
                    for (const Activation& held : state.activations) {
                        if (held.serial == activation.serial) activation = held;
                    }
                }
            }
            // The catalogue is written only when a holder moved, with the
            // machine's state, as one change.
            if (auto saved = saveChanges(session, state, catalogueMoved ? &*server : nullptr); !saved.ok())
                return failure(saved.error());
            // Names and counts come from the server when it can be read.
            std::optional<Catalogue> catalogue;
            if (auto reading = openServer(session, url.value(), ServerUse::Read, kNeedPools); reading.ok())
                catalogue = reading.value().catalogue;
            ProductList records;
            for (const Activation& activation : activations) {
                ProductStatus record =
                    activationView(activation, catalogue ? &*catalogue : nullptr, session.now);
                if (!isInstalled(state, activation.productId)) {
                    record.code = ProductState::NotInstalled;
                    record.message = tr("Product {} is not installed on this machine", activation.productId);
                }
                records.push_back(std::move(record));
            }
            logInfo("imported " + std::to_string(records.size()) + " activations from " + path);
            return records;
        });
}

}  // namespace KelmoSubscription
