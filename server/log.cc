// A single write(2) per line keeps the threads' lines whole; the tool's
// sanitizer escapes control characters, line feeds included, so that a
// logged value cannot forge a line or steer whoever reads the log.
#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

std::string logQuoted(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::optional<std::string> openLogFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return "Cannot open the log file " + path + ": " + std::strerror(errno);
    // dup2 swaps the descriptor in one step: a line written meanwhile by
    // another thread goes whole to the old file or the new one.
    int failed = ::dup2(fd, STDERR_FILENO) < 0 ? errno : 0;
    ::close(fd);
    if (failed != 0) return "Cannot write the log to " + path + ": " + std::strerror(failed);
    return std::nullopt;
}

}  // namespace server
