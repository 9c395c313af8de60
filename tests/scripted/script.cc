// Reads the KELMO_SCRIPT file once, on the first call, and counts the calls
// of each operation.
#include "script.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace scripted {
namespace {

using nlohmann::json;

// The names a script may use; a misspelt name would otherwise pass silently
// as "not named".
constexpr const char* kOperations[] = {"registerClient",
                                       "unregisterClient",
                                       "clientStatus",
                                       "attach",
                                       "autoAttach",
                                       "remove",
                                       "pools",
                                       "productStatus",
                                       "keosProductStatus",
                                       "exportData",
                                       "import",
                                       "config",
                                       "clear",
                                       "healthCheck",
                                       "removeByPool",
                                       "reposCommand",
                                       "reposGetCertificate",
                                       "reposStatus",
                                       "logVerbose"};

// The match is exact and case-sensitive against the kOperations table.
bool isOperation(const std::string& name) {
    return std::any_of(std::begin(kOperations), std::end(kOperations),
                       [&](const char* operation) { return name == operation; });
}

// answers maps each operation to its array of answers; calls counts the calls made so far under
// each operation name, including names the script leaves out.
struct Script {
    json answers = json::object();
    std::map<std::string, size_t> calls;
};

// False with errno set when the file cannot be opened or read to its end.
bool readFile(const char* path, std::string& text) {
    // The unique_ptr closes the file on every return path. The "e" mode flag is the glibc request
    // for close-on-exec.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "rbe"), &std::fclose);
    if (!file) return false;
    char buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, count);
    return !std::ferror(file.get());
}

// Every problem leaves the script empty or drops the one faulty entry, so the
// run goes on with default answers.
json load() {
    // An unset or empty variable is not a problem: it gives an empty script without any report.
    const char* path = std::getenv("KELMO_SCRIPT");
    if (path == nullptr || *path == '\0') return json::object();

    std::string text;
    if (!readFile(path, text)) {
        // errno here is the one left by fopen or fread inside readFile.
        reportOnce(std::string("cannot read KELMO_SCRIPT ") + path + ": " + std::strerror(errno));
        return json::object();
    }

    json script;
    try {
        script = json::parse(text);
    } catch (const json::exception& error) {
        reportOnce(std::string("malformed KELMO_SCRIPT ") + path + ": " + error.what());
        return json::object();
    }
    if (!script.is_object()) {
        reportOnce(std::string("malformed KELMO_SCRIPT ") + path + ": not a JSON object");
        return json::object();
    }
    // erase returns the following entry, so the iterator is advanced by hand only when an entry is
    // kept.
    for (auto entry = script.begin(); entry != script.end();) {
        if (!isOperation(entry.key())) {
            reportOnce("KELMO_SCRIPT names no operation \"" + entry.key() + "\"");
            entry = script.erase(entry);
        } else if (!entry->is_array()) {
            reportOnce("KELMO_SCRIPT: the answers of " + entry.key() + " are not an array");
            entry = script.erase(entry);
        } else {
            ++entry;
        }
    }
    return script;
}

Script& script() {
    // A function-local static runs load once, on the first call, so a later change to KELMO_SCRIPT
    // has no effect within the same run.
    static Script loaded{load(), {}};
    return loaded;
}

}  // namespace

// The post-increment gives a zero-based call index and counts the call even when op has no
// answers. Example: with answers [A, B], calls 0, 1 and 2 get A, B and B.
const json* nextAnswer(const std::string& op) {
    Script& current = script();
    const size_t call = current.calls[op]++;
    const auto answers = current.answers.find(op);
    // The empty array is rejected first, because size() - 1 on an empty array would wrap around to
    // the largest size_t.
    if (answers == current.answers.end() || answers->empty()) return nullptr;
    return &(*answers)[std::min(call, answers->size() - 1)];
}

void reportOnce(const std::string& text) {
    // The flag is static and set before printing, so every report after the first in the process
    // is dropped.
    static bool reported = false;
    if (reported) return;
    reported = true;
    std::fprintf(stderr, "kelmo scripted service: %s\n", text.c_str());
    // The flush puts the line out right away, so it survives a run that ends abruptly afterwards.
    std::fflush(stderr);
}

}  // namespace scripted
