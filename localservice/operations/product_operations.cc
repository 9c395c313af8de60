// The pools and the products' status. A network server is asked only for
// what a view shows: the pools offering the products shown, or the listing
// page by page; while it is out of reach the products' views answer from the
// machine's own state, but a server that answers with a refusal fails them.
#include <algorithm>

#include "common/identifiers.h"
#include "messages/translate.h"
#include "operations/moved_activations.h"
#include "operations/operation_support.h"
#include "operations/products.h"
#include "service/kelmo_subscription.h"
#include "storage/log.h"

using namespace localservice;
using namespace KelmoSubscription;
using InterfaceCandidates::ConfigStatus;
using InterfaceCandidates::ServiceStatus;

namespace {

// Whether a status view also shows the server's operating-system product.
enum class OsProduct { Left, Shown };

bool freeAndRunning(const Pool& pool, const std::string& productId, int64_t now) {
    return std::any_of(pool.products.begin(), pool.products.end(), [&](const PoolProduct& product) {
        return product.id == productId && product.consumed < product.quantity && product.end >= now;
    });
}

// The pools a product's view needs: the pool of the activation it shows, else
// the first pool offering the product and the first with a free activation.
Outcome<std::vector<Pool>> offersOf(const NetworkServer& server, const MachineState& state,
                                    const std::string& productId, int64_t now) {
    std::vector<Pool> offers;
    PoolRequest request;
    request.productId = productId;
    if (const Activation* shown = shownActivation(state, productId, now)) request.poolId = shown->poolId;
    auto done = forEachPoolPage(server, request, [&](std::vector<Pool>& page) {
        for (Pool& pool : page) {
            const bool best = freeAndRunning(pool, productId, now);
            if (offers.empty() || best || !request.poolId.empty()) offers.push_back(std::move(pool));
            if (best && request.poolId.empty()) return Paging::Stop;
        }
        return Paging::Continue;
    });
    if (!done.ok()) return Failure{done.error()};
    return offers;
}

// The catalogue of a network server as the status of the products needs it;
// a server that answers first has the activations it no longer lists for
// this machine dropped, so that the view shows what the server knows.
Outcome<Catalogue> networkStatusCatalogue(Session& session, const Server& server,
                                          std::vector<std::string> productIds, OsProduct os) {
    auto health = checkHealth(server.network);
    if (!health.ok()) {
        if (health.error().reach == Reach::Reached) return Failure{health.error().message};
        logError(health.error().message);
        return offlineCatalogue(session, server.url);
    }
    Catalogue catalogue;
    catalogue.server = health.value().server;
    catalogue.osProduct = health.value().osProduct;
    followKeyRotation(session, server.network, health.value().publicKey);
    dropActivationsMovedAway(session, server.network);
    if (os == OsProduct::Shown) productIds.push_back(catalogue.osProduct.id);
    // The pools are the registered machines'; an unregistered one sees the
    // server's identity only.
    if (!session.state.registration) productIds.clear();
    for (const std::string& productId : productIds) {
        if (!common::isDigits(productId)) continue;  // no server knows it
        auto offers = offersOf(server.network, session.state, productId, session.now);
        if (!offers.ok()) return Failure{offers.error()};
        for (Pool& pool : offers.value()) {
            if (findPool(catalogue, pool.id) == nullptr) catalogue.pools.push_back(std::move(pool));
        }
    }
    // In the listing's order, so that the best offer is the server's first.
    std::sort(catalogue.pools.begin(), catalogue.pools.end(),
              [](const Pool& left, const Pool& right) { return poolIdBefore(left.id, right.id); });
    return catalogue;
}

// The server for a view: a catalogue file read whole; a network server asked
// nothing yet, since each view asks it only for what it shows.
Outcome<Server> openForView(const Session& session, const std::string& url) {
    auto kind = serverKind(url);
    if (!kind.ok()) return Failure{kind.error()};
    const bool network = kind.value() == ServerKind::Network;
    return openServer(session, url, ServerUse::Read, network ? kNeedNothing : kNeedInfo | kNeedPools);
}

// The catalogue the products' status is shown with: a catalogue file whole,
// a network server's answers for these products, or, while that server is
// out of reach (and on a machine never given a server), the machine's own.
Outcome<Catalogue> statusCatalogue(Session& session, std::vector<std::string> productIds, OsProduct os) {
    auto url = configuredServerUrl(session);
    if (!url.ok()) {
        if (!session.state.registration) return offlineCatalogue(session, "");
        return Failure{url.error()};
    }
    auto server = openForView(session, url.value());
    if (!server.ok()) return Failure{server.error()};
    if (server.value().kind != ServerKind::Network) {
        // The catalogue knows which machine holds what it issued: an
        // activation moved away leaves this machine before it is shown.
        dropActivationsMovedFromCatalogue(session, server.value());
        return std::move(server.value().catalogue);
    }
    return networkStatusCatalogue(session, server.value(), std::move(productIds), os);
}

std::vector<std::string> installedIds(const MachineState& state) {
    std::vector<std::string> ids;
    for (const InstalledProduct& product : state.installed) ids.push_back(product.id);
    return ids;
}

// The server's pools as the tool lists them, built page by page from a
// network server so that the listing is held once.
Outcome<PoolMap> availablePools(const Session& session) {
    auto url = configuredServerUrl(session);
    if (!url.ok()) return Failure{url.error()};
    auto server = openForView(session, url.value());
    if (!server.ok()) return Failure{server.error()};
    if (server.value().kind != ServerKind::Network)
        return poolsView(session.state, server.value().catalogue, true, session.now);
    PoolMap pools;
    Catalogue page;
    auto done = forEachPoolPage(server.value().network, {}, [&](std::vector<Pool>& pagePools) {
        page.pools = std::move(pagePools);
        for (auto& [poolId, products] : poolsView(session.state, page, true, session.now))
            pools[poolId] = std::move(products);
        return Paging::Continue;
    });
    if (!done.ok()) return Failure{done.error()};
    return pools;
}

}  // namespace

namespace KelmoSubscription {

PoolMap pools(bool available) {
    return withSession<PoolMap>(
        "pools", SessionNeeds::OpenRoot, poolFailure, [&](Session& session) -> PoolMap {
            if (!available) {
                auto catalogue = statusCatalogue(session, installedIds(session.state), OsProduct::Left);
                if (!catalogue.ok()) return poolFailure(catalogue.error());
                return poolsView(session.state, catalogue.value(), false, session.now);
            }
            if (!session.state.registration) {
                return poolFailure(
                    tr("This machine is not registered; the server's pools come with a registration"));
            }
            // The server's pools cannot be shown without the server.
            auto listed = availablePools(session);
            if (!listed.ok()) return poolFailure(listed.error());
            return std::move(listed).value();
        });
}

ProductStatus productStatus(const std::string& productId) {
    return withSession<ProductStatus>(
        "productStatus", SessionNeeds::OpenRoot, productFailure, [&](Session& session) -> ProductStatus {
            auto catalogue = statusCatalogue(session, {productId}, OsProduct::Left);
            if (!catalogue.ok()) return productFailure(catalogue.error());
            return productView(session.state, catalogue.value(), productId, session.now);
        });
}

namespace Keos {

ProductStatus productStatus() {
    return withSession<ProductStatus>("Keos::productStatus", SessionNeeds::OpenRoot, productFailure,
                                      [&](Session& session) -> ProductStatus {
                                          auto catalogue = statusCatalogue(session, {}, OsProduct::Shown);
                                          if (!catalogue.ok()) return productFailure(catalogue.error());
                                          return productView(session.state, catalogue.value(),
                                                             catalogue.value().osProduct.id, session.now);
                                      });
}

}  // namespace Keos

}  // namespace KelmoSubscription
