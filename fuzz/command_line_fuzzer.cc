// Fuzz target of the whole command line: argument vectors run in-process
// through Application, on the scripted service compiled into the fuzzer.
//
// The input is the argument vector without argv[0], words separated by NUL
// bytes. The script gives every operation answers with format braces, odd
// bytes, terminal controls, extreme dates and codes outside their
// enumerations, so the renderers run on hostile service data too. Text output
// and standard error must never carry a raw terminal control.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/application.h"
#include "fuzz_check.h"
#include "common/terminal_safe.h"

namespace {

// What the tool writes to std::cerr, read after every run.
std::stringstream errorText;
// Standard output goes to a memory file, read after every run.
int outputFd = -1;

constexpr size_t kMaxWords = 64;

const char* const kScript = R"({
  "registerClient": [{"code": 0, "message": "{} {:%Y} {0}", "parameters": {"{}": "{:%Y}", "k\u001b[31m": "\u0000\u00ff"}}],
  "unregisterClient": [{"code": -2147483648, "message": "{:>99999999}"}],
  "clientStatus": [{"code": 7, "message": "\u001b]0;title\u0007\u009b2J\u202e", "parameters": {"uuid": "{}{}{}\r\u2066"}}],
  "attach": [{"code": 2147483647, "activatedProductIds": ["{}", "", "\ud83d\ude00"], "message": "{:%Y}"}],
  "autoAttach": [{"code": 1, "attachResults": [{"code": 9, "activatedProductIds": ["1"], "message": "{"}]}],
  "remove": [{"code": 0, "serial": "{}", "id": "}", "licenseStartDate": -9223372036854775808, "licenseEndDate": 9223372036854775807}],
  "pools": [{"": [{"code": 5, "message": "{:%Y}"}], "0": [{"code": 0, "id": "1", "name": "{}", "licenseStartDate": 253402300800, "licenseEndDate": -1}], "{}": [{"code": 3, "licenseEndDate": 9223372036854775807}, {"code": -1, "name": "\u0000"}]}],
  "productStatus": [{"code": 5, "message": "{}", "name": "%s%n", "licenseStartDate": 9223372036854775807}],
  "keosProductStatus": [{"code": 2, "name": "{:%Y-%m}", "licenseEndDate": -9223372036854775808}],
  "exportData": [true, false],
  "import": [[{"code": 0, "id": "{}", "name": "\u0008\u007f"}, {"code": 42, "message": "{:%Y}"}]],
  "config": [{"code": 0, "values": [["{}", "{:%Y}", "\u001b[2J"], ["", "", ""]], "value": "{}"}, {"code": 3, "message": "{"}],
  "clear": [{"code": -7, "message": "{}"}],
  "healthCheck": [{"code": 1, "message": "\u0085\u061c\u200f", "parameters": {"{}": "{}", "uptime": "-1"}}],
  "removeByPool": [{"code": 1, "message": "{0:{1}}"}],
  "reposCommand": [{"code": 4, "repos": {"{}": {"url": "{:%Y}", "isEnabled": -1, "options": {"{}": ["{}"]}, "components": ["{}"]}}}],
  "reposGetCertificate": [{"code": 0, "message": "{}"}],
  "reposStatus": [{"code": 0, "repos": {"a": {"isEnabled": 1, "suite": "{}"}, "b\u001b": {"isEnabled": 12345}}}]
})";

char scriptPath[] = "/tmp/kelmo-fuzz-script-XXXXXX";
std::streambuf* originalCerrBuffer = nullptr;

// Runs at exit before errorText is destroyed (it was registered later than
// errorText was built), so std::cerr is never flushed into a dead buffer.
void cleanUp() {
    unlink(scriptPath);
    if (originalCerrBuffer != nullptr) std::cerr.rdbuf(originalCerrBuffer);
}

// Writes the script once and points the scripted service at it.
void installScript() {
    const int fd = mkstemp(scriptPath);
    if (fd < 0) std::abort();
    const std::string text(kScript);
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    close(fd);
    setenv("KELMO_SCRIPT", scriptPath, 1);
    unsetenv("KELMO_SCRIPT_LOG");
}

// Standard input is /dev/null, standard output a memory file (libFuzzer
// writes to standard error only); std::cerr is caught at the stream.
void catchOutput() {
    const int devNull = open("/dev/null", O_RDONLY);
    outputFd = memfd_create("kelmo-fuzz-stdout", 0);
    if (devNull < 0 || outputFd < 0) std::abort();
    dup2(devNull, STDIN_FILENO);
    dup2(outputFd, STDOUT_FILENO);
    close(devNull);
    originalCerrBuffer = std::cerr.rdbuf(errorText.rdbuf());
}

// What the run wrote to standard output; the file is emptied for the next.
std::string takeOutput() {
    std::fflush(stdout);
    std::string text;
    char buffer[65536];
    lseek(outputFd, 0, SEEK_SET);
    for (ssize_t got; (got = read(outputFd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    if (ftruncate(outputFd, 0) != 0) std::abort();
    lseek(STDOUT_FILENO, 0, SEEK_SET);
    return text;
}

std::string takeErrorText() {
    std::string text = errorText.str();
    errorText.str({});
    errorText.clear();
    return text;
}

bool steersNothing(const std::string& text) {
    return common::terminalSafePrefix(text) == text.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    installScript();
    catchOutput();
    std::atexit(cleanUp);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words{"kelmo-subscription"};
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            words.push_back(word);
            word.clear();
            if (words.size() > kMaxWords) return -1;  // not worth keeping in the corpus
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0) words.push_back(word);

    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    // A parse error goes through exit as in main. main would turn any other
    // exception into an error line, but on the scripted service nothing else
    // may throw: a user's braces reaching fmt, a bad substr, all are findings.
    bool json = false;
    try {
        // The tree main builds: only the subcommands the words name.
        Application app(std::vector<std::string>(words.begin() + 1, words.end()));
        try {
            app.parse(static_cast<int>(words.size()), argv.data());
        } catch (const CLI::ParseError& error) {
            app.reportParseError(error);
        }
        json = app.isJsonOutput();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "exception escaped the command: %s\n", error.what());
        std::abort();
    }
    // JSON keeps its exact bytes; everything else is for a terminal.
    const std::string output = takeOutput();
    FUZZ_REQUIRE(json || steersNothing(output));
    FUZZ_REQUIRE(steersNothing(takeErrorText()));
    return 0;
}
