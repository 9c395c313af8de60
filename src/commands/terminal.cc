// Terminal echo control and the password entry of "register".
#include "commands/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>

void setTerminalEcho(bool on) {
    termios attributes{};
    tcgetattr(STDIN_FILENO, &attributes);
    if (on) {
        attributes.c_lflag |= ECHO;
    } else {
        attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &attributes);
}

namespace {

// What a signal handler needs to put the terminal back; RAII alone does not
// run when a signal ends the process.
termios savedAttributes{};
volatile std::sig_atomic_t haveSavedAttributes = 0;

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restoreTerminalAndReraise(int signal) {
    if (haveSavedAttributes) tcsetattr(STDIN_FILENO, TCSANOW, &savedAttributes);
    // SA_RESETHAND has put back the default action: let the signal end the
    // process as it would have.
    raise(signal);
}

// Echo off for its lifetime; echo back on when it ends, however it ends.
class EchoOffGuard {
   public:
    EchoOffGuard() {
        haveSavedAttributes = tcgetattr(STDIN_FILENO, &savedAttributes) == 0;
        struct sigaction action {};
        action.sa_handler = restoreTerminalAndReraise;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(kFatalSignals); ++i)
            sigaction(kFatalSignals[i], &action, &previous_[i]);
        setTerminalEcho(false);
    }
    ~EchoOffGuard() {
        setTerminalEcho(true);
        for (size_t i = 0; i < std::size(kFatalSignals); ++i)
            sigaction(kFatalSignals[i], &previous_[i], nullptr);
        haveSavedAttributes = 0;
    }
    EchoOffGuard(const EchoOffGuard&) = delete;
    EchoOffGuard& operator=(const EchoOffGuard&) = delete;

   private:
    struct sigaction previous_[std::size(kFatalSignals)]{};
};

constexpr int kDelete = 127;

}  // namespace

std::string readPassword(const char* prompt) {
    std::string entry;
    {
        EchoOffGuard echoOff;
        std::cout << prompt << std::flush;
        for (;;) {
            const int byte = std::getc(stdin);
            // End of input or a read error ends the entry like a line end.
            if (byte == EOF || byte == '\n' || byte == '\0') break;
            if (byte == kDelete) {
                if (!entry.empty()) {
                    std::cout << "\b \b";
                    entry.pop_back();
                }
                continue;
            }
            entry.push_back(static_cast<char>(byte));
            std::cout << '*';
        }
    }
    std::cout << '\n' << std::flush;
    return entry;
}
