// What the administration commands ask a person: a confirmation and a
// password, on a terminal only; scripts answer with --yes and a pipe.
#pragma once

#include <optional>
#include <string>

namespace server {

enum class Confirmation { Yes, Declined, NoTerminal };
// `question` on standard error, answered on standard input; --yes skips it.
Confirmation confirm(const std::string& question, bool assumeYes);

// A password from a no-echo prompt on a terminal, else the first line of
// standard input; nothing when none was given.
std::optional<std::string> readPassword(const std::string& prompt);

// The person running the command, for the audit trail: "admin LOGIN".
std::string adminActor();

}  // namespace server
