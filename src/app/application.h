// The root of the command tree and the executor of its commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>  // the whole library: App alone leaves the formatter and config vtables undefined

#include "app/options.h"
#include "app/version.h"
#include "commands/commands.h"

class Application : public CLI::App, public Commands {
   public:
    // Every subcommand in full: the completion generator and the tests walk
    // this tree.
    Application();
    // For one run: only the subcommands named among the words are built in
    // full, since building every option costs more at start-up than the rest
    // of a short command. The others are left out, or when a word may ask for
    // the root's help, kept bare: their name and description are all it shows
    // of them.
    explicit Application(const std::vector<std::string>& words);

    bool isJsonOutput() const override { return json; }

    // What -V prints, translated.
    static std::string versionText();
    // "-V" or "--version" and nothing else: answered before any tree is
    // built, since the parser would build one and then report the version by
    // throwing, most of such a run's cost.
    static bool asksOnlyForVersion(const std::vector<std::string>& words);

    // CLI11's exit, with its help, version and error texts made terminal-safe
    // (they echo what was typed); answers the library's status.
    int reportParseError(const CLI::ParseError& error);

    RegisterOptions registerOptions;
    UnregisterOptions unregisterOptions;
    AttachOptions attachOptions;
    StatusOptions statusOptions;
    ImportOptions importOptions;
    ExportOptions exportOptions;
    RemoveOptions removeOptions;
    ConfigOptions configOptions;
    ReposOptions reposOptions;
    bool verbose = false;
    bool json = false;
    int32_t result = 0;

   private:
    // Which subcommands are built in full: all of them, or those the words name.
    enum class Tree { Whole, ForWords };
    Application(Tree tree, const std::vector<std::string>& words);
    // The subcommand to build in full, or null when it is left out or bare.
    CLI::App* subcommandToBuild(std::string name, std::string description);

    bool everything_ = true;
    bool helpAsked_ = true;
    std::vector<std::string> words_;

    void addVerboseFlag(CLI::App* app);
    void addJsonFlag(CLI::App* app);
    void addRegister();
    void addUnregister();
    void addStatus();
    void addHealthCheck();
    void addAttach();
    void addClear();
    void addImport();
    void addExport();
    void addRemove();
    void addConfig();
    void addRepos();
};
