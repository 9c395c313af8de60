// Writes the call log line by line, so a test can read the calls of a run that
// ended in any way, even by a signal.
#include "call_log.h"

#include <cstdlib>
#include <fstream>

#include "script.h"

namespace scripted {

std::string callLine(const std::string& op, const nlohmann::json& args) {
    // Control characters become JSON escapes, so a line never breaks; bytes
    // that are not UTF-8 become U+FFFD instead of failing the dump.
    const auto dump = [](const nlohmann::json& value) {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    // Built by hand so that "op" comes first, as a reader expects.
    return "{\"op\":" + dump(op) + ",\"args\":" + dump(args) + "}";
}

void logCall(const std::string& op, const nlohmann::json& args) {
    const char* path = std::getenv("KELMO_SCRIPT_LOG");
    if (path == nullptr || *path == '\0') return;
    std::ofstream log(path, std::ios::app | std::ios::binary);
    log << callLine(op, args) << '\n' << std::flush;
    if (!log) reportOnce(std::string("cannot write KELMO_SCRIPT_LOG ") + path);
}

}  // namespace scripted
