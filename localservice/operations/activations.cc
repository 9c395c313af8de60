// Attach and removal bookkeeping between the machine and the server.
#include "operations/activations.h"

#include <algorithm>

#include "common/text.h"
#include "messages/translate.h"
#include "operations/products.h"

namespace localservice {
namespace {

std::string machineOf(const MachineState& state) {
    return state.registration ? state.registration->uuid : std::string{};
}

// Gives an activation this machine consumed back to the catalogue: its
// holder record goes and its pool's product counts one fewer. One that the
// catalogue counts for another machine (moved by an import there) or for
// none (given back already) changes nothing.
void giveBack(Catalogue& catalogue, const Activation& activation, const std::string& machine) {
    if (!countedForMachine(catalogue, activation, machine)) return;
    auto& holdings = catalogue.holdings;
    holdings.erase(
        std::remove_if(holdings.begin(), holdings.end(),
                       [&](const Holding& holding) { return holding.serial == activation.serial; }),
        holdings.end());
    PoolProduct* product = findPoolProduct(catalogue, activation.poolId, activation.productId);
    if (product != nullptr && product->consumed > 0) --product->consumed;
}

}  // namespace

bool countedForMachine(const Catalogue& catalogue, const Activation& activation, const std::string& machine) {
    if (const Holding* holding = findHolding(catalogue, activation.serial))
        return holding->machine == machine;
    // Issued before holders were recorded: such an activation cannot be
    // told apart from the others while its product counts more consumed
    // than recorded holders, so it still counts as held.
    return !holdersComplete(catalogue, activation.poolId, activation.productId);
}

AttachResult attachPool(MachineState& state, Catalogue& catalogue, const std::string& poolId, int64_t now,
                        const std::function<std::string()>& newSerial) {
    AttachResult result;
    Pool* pool = findPool(catalogue, poolId);
    if (pool == nullptr) {
        result.message = tr("Pool {} is not known to the license server {}", poolId, catalogue.server.name);
        return result;
    }
    for (const Activation& activation : state.activations) {
        if (activation.poolId == poolId) {
            result.message = tr("Pool {} is already attached to this machine (serial number {})", poolId,
                                activation.serial);
            return result;
        }
    }
    if (pool->products.empty()) {
        result.message = tr("Pool {} offers no products", poolId);
        return result;
    }
    for (const PoolProduct& product : pool->products) {
        if (product.end < now) {
            result.message = tr("The license of product {} in pool {} expired on {}", product.id, poolId,
                                common::formatDate(product.end));
            return result;
        }
        if (product.consumed >= product.quantity) {
            result.message =
                tr("No free activations left in pool {}: product {} has {} of {} activations consumed",
                   poolId, product.id, product.consumed, product.quantity);
            return result;
        }
    }
    for (PoolProduct& product : pool->products) {
        Activation activation;
        do {
            activation.serial = newSerial();
        } while (std::any_of(state.activations.begin(), state.activations.end(),
                             [&](const Activation& other) { return other.serial == activation.serial; }) ||
                 findHolding(catalogue, activation.serial) != nullptr);
        activation.poolId = poolId;
        activation.productId = product.id;
        activation.productName = product.name;
        activation.start = product.start;
        activation.end = product.end;
        activation.supportId = product.supportId;
        activation.grade = product.grade;
        activation.version = product.version;
        activation.source = "attach";
        state.activations.push_back(activation);
        ++product.consumed;
        // The catalogue records its holder, so that an import elsewhere can
        // tell a held activation from one given back.
        if (state.registration) {
            catalogue.holdings.push_back({activation.serial, poolId, product.id, state.registration->uuid,
                                          state.registration->organization});
        }
        result.productIds.insert(product.id);
    }
    result.attached = true;
    return result;
}

std::vector<Activation> removeActivations(MachineState& state, Catalogue* server,
                                          const std::function<bool(const Activation&)>& matches) {
    std::vector<Activation> removed;
    std::vector<Activation> kept;
    const std::string machine = machineOf(state);
    for (Activation& activation : state.activations) {
        if (!matches(activation)) {
            kept.push_back(std::move(activation));
            continue;
        }
        if (server != nullptr && activation.source == "attach") giveBack(*server, activation, machine);
        removed.push_back(std::move(activation));
    }
    state.activations = std::move(kept);
    return removed;
}

bool isActivated(const MachineState& state, const std::string& productId, int64_t now) {
    return std::any_of(state.activations.begin(), state.activations.end(), [&](const Activation& activation) {
        return activation.productId == productId && activation.end >= now;
    });
}

}  // namespace localservice
