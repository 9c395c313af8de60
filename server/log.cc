// A single write(2) per line keeps the threads' lines whole; the tool's
// sanitizer escapes control characters, line feeds included, so that a
// logged value cannot forge a line or steer whoever reads the log.
#include "log.h"

#include <unistd.h>

#include <ctime>

#include "common/terminal_safe.h"

namespace server {

void logLine(const std::string& text) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line = std::string(stamp) + " kelmo-license-server: ";
    common::appendTerminalSafe(line, text, common::LineFeeds::Escape);
    line += '\n';
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written <= 0) return;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace server
