// Plain lines on standard output and standard error, made terminal-safe, and
// the check at the end that they all reached their files.
#include "output/line_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "output/i18n.h"
#include "common/terminal_safe.h"

namespace {

// The reason of the first failed write to standard output: a later flush of
// an emptied buffer succeeds and would leave none.
int outputError = 0;

void noteOutputError() {
    if (outputError == 0) outputError = errno != 0 ? errno : EIO;
}

void writeOut(std::string_view bytes) {
    if (bytes.empty()) return;
    errno = 0;
    // glibc's fwrite can report the whole count when its flush failed: the
    // error flag tells.
    const size_t written = std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    if (written != bytes.size() || std::ferror(stdout)) noteOutputError();
}

void writeErr(std::string_view bytes) {
    // std::cerr would flush standard output through its tie and lose the
    // reason of a failure there: flush it here first.
    flushOutput();
    std::cerr.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::cerr.flush();
}

}  // namespace

void flushOutput() {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) noteOutputError();
}

void printLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    common::appendTerminalSafe(line, text);
    line.push_back('\n');
    writeOut(line);
}

void printErrorLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    common::appendTerminalSafe(line, text);
    line.push_back('\n');
    writeErr(line);
}

void printText(std::string_view text) {
    if (common::terminalSafePrefix(text) == text.size()) {
        writeOut(text);
    } else {
        writeOut(common::terminalSafe(text));
    }
}

void printErrorText(std::string_view text) {
    writeErr(common::terminalSafe(text));
}

void printBytes(std::string_view bytes) {
    writeOut(bytes);
}

int finishOutput(int status) {
    flushOutput();
    std::cout.flush();
    if (outputError != 0 || std::ferror(stdout) || !std::cout) {
        const std::string reason = std::strerror(outputError != 0 ? outputError : EIO);
        printErrorLine(fmt::format("kelmo-subscription: {}", I18n("write error: {}", reason).str()));
        status = 1;
    }
    std::cerr.flush();
    if (!std::cerr || std::fflush(stderr) != 0 || std::ferror(stderr)) status = 1;
    return status;
}
