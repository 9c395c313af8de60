// Terminal echo control and the password entry of "register".
#include "commands/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "output/line_output.h"
#include "common/terminal_safe.h"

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

char inputBuffer[BUFSIZ];
bool inputBufferInUse = false;

}  // namespace

void useWipeableInputBuffer() {
    if (inputBufferInUse) return;
    inputBufferInUse = std::setvbuf(stdin, inputBuffer, _IOFBF, sizeof inputBuffer) == 0;
}

void wipeInputBuffer() {
    if (inputBufferInUse) explicit_bzero(inputBuffer, sizeof inputBuffer);
}

namespace {

// What the signal handlers need; RAII alone does not run when a signal ends
// or stops the process. Set before the handlers are installed.
termios savedAttributes{};
termios quietAttributes{};
volatile std::sig_atomic_t haveSavedAttributes = 0;
volatile std::sig_atomic_t entryActive = 0;
std::string promptShown;

// Signals whose default action ends the process: the terminal is restored,
// then the signal ends the process as it would have.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE};
// Signals whose default action stops the process.
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr size_t kHandledCount = std::size(kEndingSignals) + std::size(kStopSignals);

extern "C" void restoreTerminalAndReraise(int signal) {
    if (haveSavedAttributes) tcsetattr(STDIN_FILENO, TCSANOW, &savedAttributes);
    // SA_RESETHAND has put back the default action: let the signal end the
    // process as it would have.
    raise(signal);
}

extern "C" void stopWithTerminalRestored(int signal) {
    const int savedErrno = errno;
    if (haveSavedAttributes) tcsetattr(STDIN_FILENO, TCSANOW, &savedAttributes);
    struct sigaction byDefault {};
    struct sigaction ours {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(signal, &byDefault, &ours);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    // Stops here; returns once continued. The kernel does not stop an
    // orphaned process group: then this returns at once, and echo must go
    // off again all the same, which is why it is done here and not on SIGCONT.
    raise(signal);
    sigprocmask(SIG_BLOCK, &only, nullptr);
    sigaction(signal, &ours, nullptr);
    if (entryActive) {
        if (haveSavedAttributes) tcsetattr(STDIN_FILENO, TCSANOW, &quietAttributes);
        // The line typed so far went with the stop (the terminal flushes its
        // input on a signal character): ask again.
        const ssize_t written = write(STDOUT_FILENO, promptShown.data(), promptShown.size());
        (void)written;
    }
    errno = savedErrno;
}

// Echo off for its lifetime; echo back on when it ends, however it ends.
class EchoOffGuard {
   public:
    explicit EchoOffGuard(std::string prompt) {
        haveSavedAttributes = tcgetattr(STDIN_FILENO, &savedAttributes) == 0;
        quietAttributes = savedAttributes;
        quietAttributes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        promptShown = std::move(prompt);
        entryActive = 1;
        size_t slot = 0;
        for (const int signal : kEndingSignals)
            install(slot++, signal, restoreTerminalAndReraise, SA_RESETHAND);
        for (const int signal : kStopSignals) install(slot++, signal, stopWithTerminalRestored, SA_RESTART);
        setTerminalEcho(false);
    }
    ~EchoOffGuard() {
        entryActive = 0;
        setTerminalEcho(true);
        for (size_t slot = 0; slot < kHandledCount; ++slot) {
            if (installed_[slot]) sigaction(signals_[slot], &previous_[slot], nullptr);
        }
        haveSavedAttributes = 0;
    }
    EchoOffGuard(const EchoOffGuard&) = delete;
    EchoOffGuard& operator=(const EchoOffGuard&) = delete;

   private:
    // A signal that the tool was started with ignored stays ignored (nohup,
    // a background job of a shell without job control).
    void install(size_t slot, int signal, void (*handler)(int), int flags) {
        signals_[slot] = signal;
        if (sigaction(signal, nullptr, &previous_[slot]) != 0 || previous_[slot].sa_handler == SIG_IGN)
            return;
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = flags;
        // The handlers set the terminal, also from the background: with the
        // stop signals blocked there, that neither stops nor recurses.
        sigemptyset(&action.sa_mask);
        for (const int stop : kStopSignals) sigaddset(&action.sa_mask, stop);
        installed_[slot] = sigaction(signal, &action, nullptr) == 0;
    }

    int signals_[kHandledCount]{};
    struct sigaction previous_[kHandledCount] {};
    bool installed_[kHandledCount]{};
};

constexpr int kDelete = 127;

}  // namespace

Secret readPassword(const char* prompt) {
    Secret entry;
    const std::string shown = common::terminalSafe(prompt);
    {
        EchoOffGuard echoOff(shown);
        printBytes(shown);
        flushOutput();
        for (;;) {
            const int byte = std::getc(stdin);
            // End of input or a read error ends the entry like a line end.
            if (byte == EOF || byte == '\n' || byte == '\0') break;
            if (byte == kDelete) {
                if (!entry.empty()) {
                    printBytes("\b \b");
                    entry.pop_back();
                }
                continue;
            }
            entry.push_back(static_cast<char>(byte));
            printBytes("*");
        }
    }
    printBytes("\n");
    flushOutput();
    return entry;
}
