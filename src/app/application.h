// The root of the command tree and the executor of its commands.
#pragma once

#include <cstdint>

#include <CLI/CLI.hpp>  // the whole library: App alone leaves the formatter and config vtables undefined

#include "app/options.h"
#include "app/version.h"
#include "commands/commands.h"

class Application : public CLI::App, public Commands {
   public:
    Application();

    bool isJsonOutput() const override { return json; }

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
