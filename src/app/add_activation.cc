// The "attach", "clear", "import", "export" and "remove" subcommands.
#include "app/application.h"
#include "output/i18n.h"

// Each builder returns early when subcommandToBuild gives null, registering no options or
// callback.
void Application::addAttach() {
    CLI::App* sub = subcommandToBuild("attach", I18n(""));
    if (sub == nullptr) return;
    // The callback runs after parsing, so attachOptions.poolId already holds the parsed value.
    sub->callback([this] { result = attachPool(attachOptions.poolId); });
    addJsonFlag(sub);
    addVerboseFlag(sub);
    // Being required, a missing -p makes the parser reject the command line before the callback
    // runs.
    sub->add_option("-p,--pool-id", attachOptions.poolId, I18n("Pool ID for activation"))
        ->type_name("ID")
        ->required();
}

void Application::addClear() {
    CLI::App* sub = subcommandToBuild("clear", I18n("Removing all local product activations"));
    if (sub == nullptr) return;
    sub->callback([this] { result = clearActivations(); });
    addJsonFlag(sub);
    addVerboseFlag(sub);
}

void Application::addImport() {
    CLI::App* sub = subcommandToBuild("import", I18n("Importing the activation archive"));
    if (sub == nullptr) return;
    sub->callback([this] { result = importArchive(importOptions.file); });
    sub->add_option("-f,--file", importOptions.file, I18n("Archive .tar.gz with files for activation"))
        ->type_name("FILE")
        ->required();
    addJsonFlag(sub);
    addVerboseFlag(sub);
}

void Application::addExport() {
    CLI::App* sub = subcommandToBuild("export", I18n("Export system's data to tar.gz archive"));
    if (sub == nullptr) return;
    // productIds stays empty when no -i is given, which the help text describes as exporting
    // everything.
    sub->callback([this] { result = exportArchive(exportOptions.file, exportOptions.productIds); });
    addJsonFlag(sub);
    addVerboseFlag(sub);
    sub->add_option("-f,--file", exportOptions.file, I18n("Destination path for export data"))
        ->type_name("PATH")
        ->required();
    // The option binds to a vector, so -i may be repeated to collect several product IDs.
    sub->add_option("-i,--product-id", exportOptions.productIds,
                    I18n("Product IDs. Leave empty to export everything"));
}

void Application::addRemove() {
    CLI::App* sub = subcommandToBuild("remove", I18n("Remove product activation"));
    if (sub == nullptr) return;
    // When both are given, the serial wins and only removeBySerial runs.
    sub->callback([this] {
        if (!removeOptions.serial.empty()) {
            result = removeBySerial(removeOptions.serial);
        } else if (!removeOptions.poolId.empty()) {
            result = removeByPool(removeOptions.poolId);
        }
    });
    addJsonFlag(sub);
    addVerboseFlag(sub);
    // Neither -s nor -p is required alone; when both are empty, the callback leaves result
    // unchanged.
    sub->add_option("-s,--serial", removeOptions.serial, I18n("Entitlement certificate serial number"))
        ->type_name("SERIAL");
    sub->add_option("-p,--pool-id", removeOptions.poolId, I18n("ID of the pool that the product belongs to"))
        ->type_name("POOLID");
    // require_option with no arguments makes the parser demand at least one option on this
    // subcommand.
    sub->require_option();
}
