// The "register" and "unregister" subcommands.
#include "app/application.h"
#include "commands/secret.h"
#include "output/i18n.h"

// Builds "register", whose callback hands every stored option to registerMachine after parsing has
// filled registerOptions.
void Application::addRegister() {
    CLI::App* sub = subcommandToBuild("register", I18n(""));
    if (sub == nullptr) return;
    sub->callback([this] {
        const RegisterOptions& o = registerOptions;
        // An empty username or password is passed on as it is; registerMachine then prompts for it
        // on the terminal unless JSON output is on.
        result = registerMachine(o.username, o.password, o.organization, o.serverUrl, o.force, o.autoAttach);
        // Runs only after registerMachine has returned, since the password must reach the service
        // first; it acts on the member itself, which o also refers to.
        wipeString(registerOptions.password);
    });
    addVerboseFlag(sub);
    addJsonFlag(sub);
    sub->add_option("-u,--username", registerOptions.username, I18n("User name on the server"))
        ->type_name("USER");
    sub->add_option("-p,--password", registerOptions.password, I18n("User password on the server"))
        ->type_name("PASSWD");
    sub->add_option("-o,--organization", registerOptions.organization, I18n("Organization of the machine"))
        ->type_name("ORG");
    sub->add_option("-s,--server-url", registerOptions.serverUrl, I18n("URL of the license server"))
        ->type_name("URL");
    // Both flags stay false unless given, and registerMachine reads them as is.
    sub->add_flag("-f,--force", registerOptions.force, I18n("Force reregister the machine"));
    sub->add_flag("-a,--auto-attach", registerOptions.autoAttach, I18n("Attach all installed products"));
}

void Application::addUnregister() {
    CLI::App* sub = subcommandToBuild("unregister", I18n("Unregister a machine from the license server"));
    if (sub == nullptr) return;
    // An empty server URL is passed on unchanged when -s is not given.
    sub->callback([this] { result = unregisterMachine(unregisterOptions.serverUrl); });
    addVerboseFlag(sub);
    addJsonFlag(sub);
    sub->add_option("-s,--server-url", unregisterOptions.serverUrl, I18n("URL of the license server"))
        ->type_name("URL");
}
