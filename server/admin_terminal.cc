// Prompts of the administration commands on the terminal they run on.
#include "admin_terminal.h"

#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace server {

// --yes answers before any terminal check, so scripts never block; without it the question is
// asked only when standard input and standard error are both terminals, else NoTerminal.
Confirmation confirm(const std::string& question, bool assumeYes) {
    if (assumeYes) return Confirmation::Yes;
    if (::isatty(STDIN_FILENO) == 0 || ::isatty(STDERR_FILENO) == 0) return Confirmation::NoTerminal;
    std::cerr << question << " [y/N] " << std::flush;
    std::string answer;
    // End of input counts as a refusal, and only "y", "Y" and "yes" agree, so "YES" or " y"
    // decline.
    if (!std::getline(std::cin, answer)) return Confirmation::Declined;
    return answer == "y" || answer == "Y" || answer == "yes" ? Confirmation::Yes : Confirmation::Declined;
}

std::optional<std::string> readPassword(const std::string& prompt) {
    std::string password;
    if (::isatty(STDIN_FILENO) != 0) {
        termios saved{};
        ::tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Echo goes off before the prompt shows, so that nothing typed after it is lost or echoed.
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::cerr << prompt << std::flush;
        bool read = static_cast<bool>(std::getline(std::cin, password));
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The Enter key was not echoed, so the newline is written here, after echo was restored
        // even when the read failed.
        std::cerr << "\n";
        if (!read) return std::nullopt;
    } else if (!std::getline(std::cin, password)) {
        return std::nullopt;
    }
    // An empty line counts as no password, from a terminal or a pipe alike.
    if (password.empty()) return std::nullopt;
    return password;
}

std::string adminActor() {
    const passwd* entry = ::getpwuid(::geteuid());
    // Without a passwd entry the numeric user id stands in, for example "admin 1001".
    return std::string("admin ") + (entry != nullptr ? entry->pw_name : std::to_string(::geteuid()));
}

}  // namespace server
