// What the machine's products look like to the tool: product records built
// from the machine's state and the server's catalogue at a given time.
#pragma once

#include <cstdint>
#include <string>

#include "formats/catalogue.h"
#include "formats/store.h"
#include "service/kelmo_subscription.h"

namespace localservice {

// The activation a product's status shows: the installed product's running
// activation that ends last, else its latest; nullptr when the product is
// not installed or has none.
const Activation* shownActivation(const MachineState& state, const std::string& productId, int64_t now);

// The product's status on this machine: Activated, Expired, NotActivated,
// NotInstalled or NotFound.
KelmoSubscription::ProductStatus productView(const MachineState& state, const Catalogue& catalogue,
                                             const std::string& productId, int64_t now);

// One activation as a product record (Activated, or Expired once it ended).
KelmoSubscription::ProductStatus activationView(const Activation& activation, const Catalogue* catalogue,
                                                int64_t now);

// The installed products under "0", or the server's pools by pool ID.
KelmoSubscription::PoolMap poolsView(const MachineState& state, const Catalogue& catalogue, bool available,
                                     int64_t now);

}  // namespace localservice
