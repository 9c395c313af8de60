// The pool map's one special key, read in one place.
#pragma once

#include "service/kelmo_subscription.h"

// The pool "0" holds the installed products, listed without pools; nullptr
// when the map is one of pools.
inline const KelmoSubscription::ProductList* installedProducts(const KelmoSubscription::PoolMap& pools) {
    const auto installed = pools.find("0");
    return installed == pools.end() ? nullptr : &installed->second;
}
