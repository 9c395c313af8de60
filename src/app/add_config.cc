// The "config" subcommand.
#include "app/application.h"
#include "output/i18n.h"
#include "output/input_checks.h"

// Built only when subcommandToBuild returns it; the callback then runs one config operation,
// checking list, get, set and validate in that order.
void Application::addConfig() {
    CLI::App* sub = subcommandToBuild("config", I18n("Change settings in the configuration file"));
    if (sub == nullptr) return;
    // At least one option is required, but -j and -v count, so "config -j" still parses and
    // reaches the last branch, which lists the settings.
    sub->require_option();
    sub->callback([this] {
        const ConfigOptions& o = configOptions;
        if (o.list) {
            result = configList();
        } else if (!o.get.empty()) {
            result = configGet(o.get);
        } else if (!o.set.empty()) {
            result = configSet(o.set);
        } else if (o.validate) {
            result = configValidate();
        } else {
            result = configList();
        }
    });
    addJsonFlag(sub);
    addVerboseFlag(sub);
    CLI::Option* list = sub->add_flag("-l,--list", configOptions.list, I18n("Print all settings values"));
    CLI::Option* get =
        sub->add_option("-g,--get", configOptions.get, I18n("Get values"))->type_name("SECTION.KEY");
    CLI::Option* set =
        sub->add_option("-s,--set", configOptions.set, I18n("Set values"))->type_name("SECTION.KEY=VALUE");
    CLI::Option* validate = sub->add_flag("-a,--validate", configOptions.validate, I18n("Check config file"));
    // The four actions exclude each other, so at most one of the callback's first four branches
    // has input to act on.
    makeMutuallyExclusive({list, get, set, validate});
}
