// The "repos" subcommand.
#include "app/application.h"
#include "output/i18n.h"
#include "output/input_checks.h"

// Builds "repos"; the callback runs the first action whose option was set, in the order enable,
// enable-all, disable, disable-all, list, update-cert.
void Application::addRepos() {
    using InterfaceCandidates::Repos::Command;
    CLI::App* sub = subcommandToBuild("repos", I18n("Subscribing repositories configuration"));
    if (sub == nullptr) return;
    sub->callback([this] {
        const ReposOptions& o = reposOptions;
        if (!o.enable.empty()) {
            result = reposSwitch(o.enable, Command::Enable);
        } else if (o.enableAll) {
            result = reposSwitchAll(Command::Enable);
        } else if (!o.disable.empty()) {
            result = reposSwitch(o.disable, Command::Disable);
        } else if (o.disableAll) {
            result = reposSwitchAll(Command::Disable);
        } else if (o.list) {
            // Filters are read only under --list, with available winning over enabled and enabled
            // over disabled.
            if (o.available) {
                result = reposListAvailable();
            } else if (o.enabled) {
                result = reposListEnabled();
            } else if (o.disabled) {
                result = reposListDisabled();
            } else {
                result = reposListLocal();
            }
        } else if (o.updateCert) {
            result = reposUpdateCertificate();
        } else {
            // No require_option here, so a bare "repos", or one with only -j or -v, lists the
            // local repositories.
            result = reposListLocal();
        }
    });
    addJsonFlag(sub);
    addVerboseFlag(sub);
    // Options are bound to the members through this reference; the callback reads the same members
    // after parsing.
    ReposOptions& o = reposOptions;
    CLI::Option* enable =
        sub->add_option("-e,--enable", o.enable, I18n("Enable the repository by name"))->type_name("REPO");
    CLI::Option* enableAll =
        sub->add_flag("-n,--enable-all", o.enableAll, I18n("Enable all available repositories"));
    CLI::Option* disable =
        sub->add_option("-d,--disable", o.disable, I18n("Disable the repository by name"))->type_name("REPO");
    CLI::Option* disableAll =
        sub->add_flag("-i,--disable-all", o.disableAll, I18n("Disable all available repositories"));
    CLI::Option* list =
        sub->add_flag("-l,--list", o.list, I18n("List of local repositories: connected and disconnected"));
    CLI::Option* available =
        sub->add_flag("-a,--available", o.available, I18n("List of available network repositories"));
    CLI::Option* enabled = sub->add_flag("--enabled", o.enabled, I18n("List of enabled repositories"));
    CLI::Option* disabled = sub->add_flag("--disabled", o.disabled, I18n("List of disabled repositories"));
    // Each listing filter needs --list, so "repos --enabled" on its own is a parse error rather
    // than a silent local listing.
    available->needs(list);
    enabled->needs(list);
    disabled->needs(list);
    CLI::Option* updateCert =
        sub->add_flag("-u,--update-cert", o.updateCert, I18n("Update repository access certificate"));
    // At most one filter per run, so the callback's order of checks never hides a second filter.
    makeMutuallyExclusive({available, enabled, disabled});
    // One action per run; the filters are not in this set because they go with --list.
    makeMutuallyExclusive({enable, enableAll, disable, disableAll, list, updateCert});
}
