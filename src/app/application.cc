// The root of the command tree: its flags, and the subcommands in help order.
#include "app/application.h"

#include <algorithm>
#include <sstream>

#include "app/help_labels.h"
#include "output/i18n.h"
#include "output/line_output.h"

Application::Application() : Application(true, {}) {}

Application::Application(const std::vector<std::string>& words) : Application(false, words) {}

Application::Application(bool everything, const std::vector<std::string>& words)
    : CLI::App(I18n("Console interface for kelmo-subscription system"), ""),
      everything_(everything),
      words_(words) {
    require_subcommand(1);
    set_version_flag("-V, --version", I18n("Version: {}", kVersion).str(),
                     I18n("Display program version information and exit"));
    // Before any subcommand: each copies the root's help flag when created.
    get_help_ptr()->description(I18n("Print this help message and exit"));
    addVerboseFlag(this);
    addJsonFlag(this);

    addRegister();
    addUnregister();
    addAttach();
    addStatus();
    addClear();
    addImport();
    addExport();
    addRemove();
    addConfig();
    addRepos();
    addHealthCheck();
    translateHelpScaffolding(*this);
}

bool Application::buildsInFull(const CLI::App* sub) const {
    // A word that merely equals a name (an option's value) builds one
    // subcommand too many, never one too few.
    return everything_ || std::find(words_.begin(), words_.end(), sub->get_name()) != words_.end();
}

void Application::addVerboseFlag(CLI::App* app) {
    if (app == nullptr) return;
    app->add_flag("-v,--verbose", verbose, I18n("Enable verbose output"));
    app->parse_complete_callback([this] { InterfaceCandidates::logVerbose(verbose); });
}

void Application::addJsonFlag(CLI::App* app) {
    if (app == nullptr) return;
    app->add_flag("-j,--json", json, I18n("Use JSON output format"));
}

int Application::reportParseError(const CLI::ParseError& error) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = exit(error, out, err);
    printText(out.str());
    printErrorText(err.str());
    return status;
}
