// The service's log: standard error only when asked (never standard output,
// which belongs to the tool), and a bounded file for failures.
#include "storage/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "common/fd.h"
#include "common/terminal_safe.h"

namespace localservice {
namespace {

bool verbose = false;
std::filesystem::path logFile;
constexpr off_t kMaxLogBytes = 1 << 20;

std::string timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

void appendToFile(const std::string& line) {
    if (logFile.empty()) return;
    struct stat info {};
    // One old generation is kept so that the file cannot grow without end.
    if (::lstat(logFile.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > kMaxLogBytes) {
        std::filesystem::path old = logFile;
        old += ".1";
        ::rename(logFile.c_str(), old.c_str());
    }
    // Not a link, not a FIFO that would hang the run, not another user's file.
    const common::Fd fd(
        ::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        return;
    // Names and messages come from catalogues and users: one event stays one
    // line, and nothing in it steers the terminal that shows the file.
    std::string text = timestamp() + " " + common::terminalSafe(line, common::LineFeeds::Escape) + "\n";
    ssize_t written = ::write(fd.get(), text.data(), text.size());
    (void)written;  // a log that cannot be written must not fail the operation
}

void toStandardError(const std::string& line) {
    if (!verbose) return;
    std::string text = std::string(kLogPrefix) + common::terminalSafe(line, common::LineFeeds::Escape) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void setVerboseLogging(bool enabled) {
    verbose = enabled;
}

void setLogFile(const std::filesystem::path& path) {
    logFile = path;
}

void logInfo(const std::string& line) {
    toStandardError(line);
}

void logError(const std::string& line) {
    toStandardError(line);
    appendToFile(line);
}

void logEvent(const std::string& line) {
    toStandardError(line);
    appendToFile(line);
}

}  // namespace localservice
