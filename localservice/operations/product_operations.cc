// The pools and the products' status.
#include "messages/translate.h"
#include "operations/operation_support.h"
#include "operations/products.h"
#include "service/kelmo_subscription.h"
#include "storage/log.h"

using namespace localservice;
using namespace KelmoSubscription;
using InterfaceCandidates::ConfigStatus;
using InterfaceCandidates::ServiceStatus;

namespace KelmoSubscription {

PoolMap pools(bool available) {
    return guarded<PoolMap>(
        "pools",
        [&]() -> PoolMap {
            auto session = openSession();
            if (!session.ok()) return poolFailure(session.error());
            if (available && !session.value().state.registration) {
                return poolFailure(
                    tr("This machine is not registered; the server's pools come with a registration"));
            }
            // The installed products' view works from the machine's own state
            // when a network server cannot be reached; the server's pools do not.
            auto server = configuredServerOrOffline(session.value(), !available);
            if (!server.ok()) return poolFailure(server.error());
            return poolsView(session.value().state, server.value(), available, session.value().now);
        },
        poolFailure);
}

ProductStatus productStatus(const std::string& productId) {
    return guarded<ProductStatus>(
        "productStatus",
        [&]() -> ProductStatus {
            auto session = openSession();
            if (!session.ok()) return productFailure(session.error());
            auto server = configuredServerOrOffline(session.value(), true);
            if (!server.ok()) return productFailure(server.error());
            return productView(session.value().state, server.value(), productId, session.value().now);
        },
        productFailure);
}

namespace Keos {

ProductStatus productStatus() {
    return guarded<ProductStatus>(
        "Keos::productStatus",
        []() -> ProductStatus {
            auto session = openSession();
            if (!session.ok()) return productFailure(session.error());
            auto server = configuredServerOrOffline(session.value(), true);
            if (!server.ok()) return productFailure(server.error());
            const Catalogue& catalogue = server.value();
            return productView(session.value().state, catalogue, catalogue.osProduct.id, session.value().now);
        },
        productFailure);
}

}  // namespace Keos

}  // namespace KelmoSubscription
