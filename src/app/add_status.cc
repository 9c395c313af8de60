// The "status" and "health" subcommands.
#include "app/application.h"
#include "output/i18n.h"
#include "output/input_checks.h"

// Builds "status"; the callback picks consumer, product OS, the product list, or, when no product
// id is given, the summary.
void Application::addStatus() {
    CLI::App* sub = subcommandToBuild(
        "status", I18n("Displaying information about the status of products and their activations"));
    if (sub == nullptr) return;
    sub->callback([this] {
        const StatusOptions& o = statusOptions;
        if (o.consumer) {
            result = statusConsumer();
        } else if (o.productOs) {
            result = statusProductOs();
        } else if (o.list) {
            // The available flag and pool id reach statusProducts only here, since both may appear
            // only together with --list.
            result = statusProducts(o.available, o.poolId);
        } else if (o.productId.empty()) {
            // Reached when none of the action options is given, for example "status -v".
            result = statusSummary();
        } else {
            // Only a product id that passed checkProductId gets here; a rejected one fails during
            // parsing.
            result = statusProduct(o.productId);
        }
    });
    addVerboseFlag(sub);
    CLI::Option* consumer = sub->add_flag("-c,--consumer", statusOptions.consumer,
                                          I18n("Host registration information on the license server"));
    CLI::Option* productOs =
        sub->add_flag("-o,--product-os", statusOptions.productOs, I18n("OS Kelmo activation information"));
    CLI::Option* productId =
        sub->add_option("-i,--product-id", statusOptions.productId, I18n("Product activation information"))
            ->type_name("ID");
    CLI::Option* list =
        sub->add_flag("-l,--list", statusOptions.list, I18n("Information about installed products"));
    CLI::Option* available =
        sub->add_flag("-a,--available", statusOptions.available, I18n("Information about all products"));
    CLI::Option* poolId =
        sub->add_option("-p,--pool-id", statusOptions.poolId,
                        I18n("Information from the license server about all products in the pool"))
            ->type_name("ID");
    addJsonFlag(sub);

    productId->check(checkProductId, "", "");
    // A pool id needs --available and --list, and --available needs --list, so "status -p ID"
    // alone is a parse error.
    poolId->needs(available);
    available->needs(list);
    poolId->needs(list);
    // Consumer, product OS, product id and list exclude each other, so the callback's order of
    // checks picks the single one given.
    makeMutuallyExclusive({consumer, productOs, productId, list});
}

// Builds "health", which has no options of its own besides -j and -v and always runs healthCheck.
void Application::addHealthCheck() {
    CLI::App* sub = subcommandToBuild("health", I18n("Check server health status"));
    if (sub == nullptr) return;
    sub->callback([this] { result = healthCheck(); });
    addJsonFlag(sub);
    addVerboseFlag(sub);
}
