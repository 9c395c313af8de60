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
    return withSession<PoolMap>(
        "pools", SessionNeeds::OpenRoot, poolFailure, [&](Session& session) -> PoolMap {
            if (available && !session.state.registration) {
                return poolFailure(
                    tr("This machine is not registered; the server's pools come with a registration"));
            }
            // The installed products' view works from the machine's own state
            // when a network server cannot be reached; the server's pools do not.
            auto server = configuredServerOrOffline(
                session, available ? WhenUnreachable::Fail : WhenUnreachable::ShowOffline);
            if (!server.ok()) return poolFailure(server.error());
            return poolsView(session.state, server.value(), available, session.now);
        });
}

ProductStatus productStatus(const std::string& productId) {
    return withSession<ProductStatus>(
        "productStatus", SessionNeeds::OpenRoot, productFailure, [&](Session& session) -> ProductStatus {
            auto server = configuredServerOrOffline(session, WhenUnreachable::ShowOffline);
            if (!server.ok()) return productFailure(server.error());
            return productView(session.state, server.value(), productId, session.now);
        });
}

namespace Keos {

ProductStatus productStatus() {
    return withSession<ProductStatus>(
        "Keos::productStatus", SessionNeeds::OpenRoot, productFailure,
        [&](Session& session) -> ProductStatus {
            auto server = configuredServerOrOffline(session, WhenUnreachable::ShowOffline);
            if (!server.ok()) return productFailure(server.error());
            const Catalogue& catalogue = server.value();
            return productView(session.state, catalogue, catalogue.osProduct.id, session.now);
        });
}

}  // namespace Keos

}  // namespace KelmoSubscription
