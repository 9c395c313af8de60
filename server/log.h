// The server's log: one line per event on standard error (which may be
// pointed at a file), with the time.
#pragma once

#include <optional>
#include <string>

namespace server {

// Writes "YYYY-MM-DDTHH:MM:SSZ kelmo-license-server: TEXT\n" in one write,
// so that lines of concurrent threads do not mix; control characters in TEXT,
// line feeds included, are escaped as \xNN. Never pass a secret.
void logLine(const std::string& text);

// TEXT in double quotes, its quotes and backslashes escaped with a
// backslash: a name chosen by a client cannot end its field early and
// forge the rest of the line (an address, another name).
std::string logQuoted(const std::string& text);

// Points standard error at FILE, appended to and created if need be (mode
// 0640 less the umask); called again, it reopens FILE, so that a log moved
// away by rotation is followed by a new one. An error message on failure,
// and standard error is left as it was.
[[nodiscard]] std::optional<std::string> openLogFile(const std::string& path);

}  // namespace server
