// Product, activation and pool records for the tool.
#include "operations/products.h"
#include "common/text.h"
#include "messages/translate.h"

namespace localservice {
namespace {

using KelmoSubscription::Parameters;
using KelmoSubscription::ProductStatus;
namespace ProductState = KelmoSubscription::ProductState;

// An empty value leaves any earlier entry under the key untouched, so a later call overrides only
// with fields that are set.
void addIfSet(Parameters& parameters, const char* key, const std::string& value) {
    if (!value.empty()) parameters[key] = value;
}

// Quantity and consumed are always present, even when zero; the optional fields appear only when
// non-empty.
Parameters poolParameters(const PoolProduct& product) {
    Parameters parameters;
    parameters["quantity"] = std::to_string(product.quantity);
    parameters["consumed"] = std::to_string(product.consumed);
    addIfSet(parameters, "support_id", product.supportId);
    addIfSet(parameters, "grade", product.grade);
    addIfSet(parameters, "version", product.version);
    return parameters;
}

// Answers nullptr when the catalogue has no pool with this ID or the pool does not list the
// product; otherwise the pool's first entry for the product.
const PoolProduct* findOffer(const Catalogue& catalogue, const std::string& poolId,
                             const std::string& productId) {
    const Pool* pool = findPool(catalogue, poolId);
    if (pool == nullptr) return nullptr;
    for (const PoolProduct& product : pool->products) {
        if (product.id == productId) return &product;
    }
    return nullptr;
}

// The pool that would serve the product best: one with free activations and
// a running license, else any that offers it.
const PoolProduct* bestOffer(const Catalogue& catalogue, const std::string& productId, int64_t now) {
    // The first offer in catalogue order that is both free and running wins; failing that, the
    // first offer seen at all. Example: pool A with 5 of 5 consumed and pool B with 2 of 5 and end
    // >= now gives B; if B had ended too, A is returned. An end equal to now still counts as
    // running.
    const PoolProduct* any = nullptr;
    for (const Pool& pool : catalogue.pools) {
        for (const PoolProduct& product : pool.products) {
            if (product.id != productId) continue;
            if (product.consumed < product.quantity && product.end >= now) return &product;
            if (any == nullptr) any = &product;
        }
    }
    return any;
}

// Empty both when the product is not installed and when it is installed with an empty name;
// callers treat either as having no name.
std::string installedName(const MachineState& state, const std::string& productId) {
    for (const InstalledProduct& product : state.installed) {
        if (product.id == productId) return product.name;
    }
    return {};
}

}  // namespace

// An activation ending exactly at now is still Activated; only end < now is Expired. With a null
// catalogue, or no matching pool entry, the record has no pool parameters.
ProductStatus activationView(const Activation& activation, const Catalogue* catalogue, int64_t now) {
    ProductStatus record;
    record.code = activation.end < now ? ProductState::Expired : ProductState::Activated;
    record.id = activation.productId;
    record.name = activation.productName;
    record.serial = activation.serial;
    record.licenseStartDate = activation.start;
    record.licenseEndDate = activation.end;
    if (const PoolProduct* offer =
            catalogue ? findOffer(*catalogue, activation.poolId, activation.productId) : nullptr) {
        // This assignment replaces the whole map, so it must come before the activation's own
        // fields below, which then override the pool's values wherever they are set.
        record.parameters = poolParameters(*offer);
        if (record.name.empty()) record.name = offer->name;
    }
    addIfSet(record.parameters, "support_id", activation.supportId);
    addIfSet(record.parameters, "grade", activation.grade);
    addIfSet(record.parameters, "version", activation.version);
    record.parameters["pool_id"] = activation.poolId;
    if (record.code == ProductState::Expired) {
        record.message = tr("The activation {} of product {} expired on {}", activation.serial,
                            activation.productId, common::formatDate(activation.end));
    }
    return record;
}

namespace {

// Picks the activation with the greatest end, running or not; on equal ends the first one in state
// order is kept.
const Activation* latestActivation(const MachineState& state, const std::string& productId) {
    const Activation* latest = nullptr;
    for (const Activation& activation : state.activations) {
        if (activation.productId != productId) continue;
        if (latest == nullptr || activation.end > latest->end) latest = &activation;
    }
    return latest;
}

}  // namespace

// Among running activations (end >= now) the one ending last wins. Example: activations ending at
// now-1 and now+10 give the second; if both ended, the fallback returns the one ending at now-1,
// and activationView then marks it Expired.
const Activation* shownActivation(const MachineState& state, const std::string& productId, int64_t now) {
    if (!isInstalled(state, productId)) return nullptr;
    const Activation* current = nullptr;
    for (const Activation& activation : state.activations) {
        if (activation.productId != productId) continue;
        if (activation.end >= now && (current == nullptr || activation.end > current->end))
            current = &activation;
    }
    return current != nullptr ? current : latestActivation(state, productId);
}

ProductStatus productView(const MachineState& state, const Catalogue& catalogue, const std::string& productId,
                          int64_t now) {
    if (const Activation* shown = shownActivation(state, productId, now)) {
        ProductStatus record = activationView(*shown, &catalogue, now);
        // The installed product's name replaces the activation's name only when it is non-empty.
        if (std::string name = installedName(state, productId); !name.empty()) record.name = name;
        return record;
    }
    // Reaching here with the product installed means it has no activation at all, since
    // shownActivation would have found one; a product that is not installed may still have
    // activations.
    const Activation* latest = latestActivation(state, productId);
    const bool installed = isInstalled(state, productId);
    ProductStatus record;
    record.id = productId;
    record.name = installed ? installedName(state, productId) : productName(catalogue, productId);
    if (record.name.empty() && latest != nullptr) record.name = latest->productName;
    if (const PoolProduct* offer = bestOffer(catalogue, productId, now))
        record.parameters = poolParameters(*offer);
    if (installed) {
        record.code = ProductState::NotActivated;
        record.message = tr("Product {} is not activated", productId);
    } else if (knowsProduct(catalogue, productId) || latest != nullptr) {
        record.code = ProductState::NotInstalled;
        record.message = tr("Product {} is not installed on this machine", productId);
    } else {
        record.code = ProductState::NotFound;
        record.message =
            tr("Product {} is not known to the license server {}", productId, catalogue.server.name);
    }
    return record;
}

KelmoSubscription::PoolMap poolsView(const MachineState& state, const Catalogue& catalogue, bool available,
                                     int64_t now) {
    KelmoSubscription::PoolMap pools;
    // Key "0" holds one productView record for each installed product, in the state's order.
    if (!available) {
        KelmoSubscription::ProductList& installed = pools["0"];
        for (const InstalledProduct& product : state.installed) {
            installed.push_back(productView(state, catalogue, product.id, now));
        }
        return pools;
    }
    for (const Pool& pool : catalogue.pools) {
        // Pools sharing an ID in the catalogue append to the same list.
        KelmoSubscription::ProductList& products = pools[pool.id];
        for (const PoolProduct& product : pool.products) {
            const Activation* held = nullptr;
            for (const Activation& activation : state.activations) {
                // When several activations match the pool and the product, the last one in state
                // order is the one shown.
                if (activation.poolId == pool.id && activation.productId == product.id) held = &activation;
            }
            if (held != nullptr) {
                products.push_back(activationView(*held, &catalogue, now));
                continue;
            }
            ProductStatus record;
            record.id = product.id;
            record.name = product.name;
            record.parameters = poolParameters(product);
            record.licenseStartDate = product.start;
            record.licenseEndDate = product.end;
            // An ended license is reported as Expired ahead of installation, so an installed
            // product in an ended pool never shows NotActivated.
            if (product.end < now) {
                record.code = ProductState::Expired;
                record.message =
                    tr("The license of pool {} ended on {}", pool.id, common::formatDate(product.end));
            } else if (isInstalled(state, product.id)) {
                record.code = ProductState::NotActivated;
            } else {
                record.code = ProductState::NotInstalled;
            }
            products.push_back(std::move(record));
        }
    }
    return pools;
}

}  // namespace localservice
