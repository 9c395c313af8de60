// The root of the command tree: its flags, and the subcommands in help order.
#include "app/application.h"

#include <algorithm>
#include <sstream>

#include "app/help_labels.h"
#include "output/i18n.h"
#include "output/line_output.h"

namespace {

// "-h", "--help" and short flags run together ("-vh"): any word of that
// shape, which may also be a value, counts.
bool mayAskForHelp(const std::string& word) {
    if (word.rfind("--", 0) == 0) return word.rfind("--h", 0) == 0;
    return word.size() > 1 && word[0] == '-' && word.find('h') != std::string::npos;
}

}  // namespace

std::string Application::versionText() {
    return I18n("Version: {}", kVersion).str();
}

bool Application::asksOnlyForVersion(const std::vector<std::string>& words) {
    return words.size() == 1 && (words[0] == "-V" || words[0] == "--version");
}

Application::Application() : Application(Tree::Whole, {}) {}

Application::Application(const std::vector<std::string>& words) : Application(Tree::ForWords, words) {}

Application::Application(Tree tree, const std::vector<std::string>& words)
    : CLI::App(I18n("Console interface for kelmo-subscription system"), ""),
      everything_(tree == Tree::Whole),
      helpAsked_(tree == Tree::Whole || std::any_of(words.begin(), words.end(), mayAskForHelp)),
      words_(words) {
    require_subcommand(1);
    set_version_flag("-V, --version", versionText(), I18n("Display program version information and exit"));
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
    // Only help shows the translated labels and headings.
    if (helpAsked_) translateHelpScaffolding(*this);
}

CLI::App* Application::subcommandToBuild(std::string name, std::string description) {
    // A word that merely equals a name (an option's value) builds one
    // subcommand too many, never one too few.
    const bool named = everything_ || std::find(words_.begin(), words_.end(), name) != words_.end();
    if (!named && !helpAsked_) return nullptr;
    CLI::App* sub = add_subcommand(std::move(name), std::move(description));
    return named ? sub : nullptr;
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
