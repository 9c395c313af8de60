// The administration subcommands of kelmo-license-server (machines, users, keys,
// pools, events, backup), acting on the database given by --database.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>

namespace server {

// Exit statuses of the administration commands (CLI11's for a bad command line).
enum AdminStatus : int {
    kAdminDone = 0,
    kAdminFailed = 1,        // the database cannot be used, or is of another schema
    kAdminBadValue = 2,      // a malformed date or duration, a refused quantity or name
    kAdminUnknown = 3,       // an unknown machine, user or pool
    kAdminNotConfirmed = 4,  // declined, or no terminal to ask and no --yes
};

// Once the command line is parsed: runs the administration command chosen
// and answers its exit status; empty when another command was chosen.
using AdminRun = std::shared_ptr<std::function<int()>>;

AdminRun addAdminCommands(CLI::App& app);

}  // namespace server
