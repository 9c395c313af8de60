// "status" in its five views and "health": reads only, codes passed through.
#include "commands/commands.h"
#include "commands/exit_status.h"
#include "output/i18n.h"
#include "output/json_renderer.h"
#include "output/text_renderer.h"

namespace ks = KelmoSubscription;
namespace ic = InterfaceCandidates;

namespace {

// 2 when there is nothing to list, 1 when a product is not activated, else 0.
int32_t poolsStatus(const ks::PoolMap& pools) {
    // The first product that is not activated ends the scan with 1. A map whose pools all have
    // empty product lists counts as having nothing to list, just like an empty map.
    bool anyProduct = false;
    for (const auto& [poolId, products] : pools) {
        for (const ks::ProductStatus& product : products) {
            if (product.code != ks::ProductState::Activated) return 1;
            anyProduct = true;
        }
    }
    return anyProduct ? 0 : 2;
}

}  // namespace

int32_t Commands::statusConsumer() {
    const ks::ClientStatus client = ks::clientStatus();
    if (isJsonOutput()) {
        printJsonClientStatus(client);
    } else {
        printClientStatus(client);
    }
    return passedThrough(client.code, 1);
}

int32_t Commands::statusProductOs() {
    const ks::ProductStatus product = ks::Keos::productStatus();
    if (isJsonOutput()) {
        printJsonProductStatus(product);
    } else {
        printProductStatus(product, false);
    }
    return passedThrough(product.code, ks::ProductState::Error);
}

int32_t Commands::statusProduct(const std::string& productId) {
    const ks::ProductStatus product = ks::productStatus(productId);
    if (isJsonOutput()) {
        printJsonProductStatus(product);
    } else {
        printProductStatus(product, false);
    }
    return passedThrough(product.code, ks::ProductState::Error);
}

int32_t Commands::statusSummary() {
    // The product view runs even when the client view failed, and in text output a rule line
    // separates the two. Any non-zero code from either view becomes 1, so a 2 from one of them is
    // not passed on.
    const int32_t client = statusConsumer();
    if (!isJsonOutput()) printRule();
    const int32_t product = statusProductOs();
    return client == 0 && product == 0 ? 0 : 1;
}

int32_t Commands::statusProducts(bool available, const std::string& poolId) {
    // A pool ID is only accepted together with the available listing; otherwise this returns 2
    // without printing anything.
    if (!available && !poolId.empty()) return 2;
    const ks::PoolMap pools = ks::pools(available);
    if (pools.empty()) {
        reportToolError(2, I18n("The list of available pools is empty"));
        return 2;
    }
    // The empty pool ID marks an error entry from the service. It is checked before anything is
    // printed, so an error is never listed as a pool.
    if (const auto failure = pools.find(""); failure != pools.end()) {
        // An error entry should carry one record with the reason; without it
        // there is still an error to report, never a record to read.
        if (failure->second.empty()) {
            reportToolError(2, I18n("The license server reported an error without a message"));
        } else {
            reportToolError(2, failure->second.front().message);
        }
        return 2;
    }
    // Without a pool ID the whole map is printed, and the exit code is judged over every pool.
    if (poolId.empty()) {
        if (isJsonOutput()) {
            printJsonPools(pools);
        } else {
            printPools(pools);
        }
        return poolsStatus(pools);
    }
    const auto pool = pools.find(poolId);
    if (pool == pools.end()) {
        reportToolError(2, I18n("Pool with ID {} is not found", poolId));
        return 2;
    }
    // The chosen pool is copied into a one-entry map so that the same printers and poolsStatus
    // serve it. A pool with no products therefore gives 2.
    const ks::PoolMap single{*pool};
    if (isJsonOutput()) {
        printJsonPools(single);
    } else {
        printPools(single);
    }
    return poolsStatus(single);
}

int32_t Commands::healthCheck() {
    const ic::ServiceStatus health = ic::healthCheck();
    if (isJsonOutput()) {
        printJsonServiceStatus(health);
    } else {
        printServiceStatus(health, I18n("Server health status"));
    }
    return passedThrough(health.code, 1);
}
