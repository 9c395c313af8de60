// The server's log: one line per event on standard error, with the time.
#pragma once

#include <string>

namespace server {

// Writes "YYYY-MM-DDTHH:MM:SSZ kelmo-license-server: TEXT\n" in one write,
// so that lines of concurrent threads do not mix; control characters in TEXT,
// line feeds included, are escaped as \xNN. Never pass a secret.
void logLine(const std::string& text);

}  // namespace server
