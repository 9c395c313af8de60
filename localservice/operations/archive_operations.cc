// Moving activations between machines as archives.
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
    return guarded<ProductList>(
        "import",
        [&]() -> ProductList {
            auto session = openSession();
            if (!session.ok()) return failure(session.error());
            ArchiveLimits limits;
            limits.maxEntries =
                static_cast<std::size_t>(integerSetting(session.value(), "import", "max_entries"));
            limits.maxBytes =
                static_cast<std::size_t>(integerSetting(session.value(), "import", "max_bytes"));
            auto read = readActivationArchive(path, limits);
            if (!read.ok()) return failure(read.error());
            // Only certificates that this machine's server signed are taken,
            // and their values come from the signed text.
            auto url = configuredServerUrl(session.value());
            if (!url.ok()) return failure(url.error());
            auto key = serverPublicKey(url.value(), session.value().paths);
            if (!key.ok()) return failure(tr("The archive {} is refused: {}", path, key.error()));
            std::vector<Activation> activations;
            for (const Activation& received : read.value()) {
                auto verified = verifiedActivation(received, key.value());
                if (!verified.ok())
                    return failure(tr("The archive {} is refused: {}", path, verified.error()));
                activations.push_back(std::move(verified.value()));
            }
            MachineState state = session.value().state;
            for (const Activation& activation : activations) {
                bool present = false;
                for (const Activation& held : state.activations)
                    present = present || held.serial == activation.serial;
                if (!present) state.activations.push_back(activation);
            }
            if (auto saved = saveChanges(session.value(), state, nullptr); !saved.ok())
                return failure(saved.error());
            // Names and counts come from the server when it can be read.
            std::optional<Catalogue> catalogue;
            if (auto server = openServer(session.value(), url.value(), false, kNeedPools); server.ok())
                catalogue = server.value().catalogue;
            ProductList records;
            for (const Activation& activation : activations) {
                ProductStatus record =
                    activationView(activation, catalogue ? &*catalogue : nullptr, session.value().now);
                if (!isInstalled(state, activation.productId)) {
                    record.code = ProductState::NotInstalled;
                    record.message = tr("Product {} is not installed on this machine", activation.productId);
                }
                records.push_back(std::move(record));
            }
            logInfo("imported " + std::to_string(records.size()) + " activations from " + path);
            return records;
        },
        failure);
}

}  // namespace KelmoSubscription
