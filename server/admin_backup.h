// An online copy of a SQLite database while the server serves it.
#pragma once

#include <optional>
#include <string>

namespace server {

// Copies the SQLite file `database` to the new file `target` (mode 0600) as
// one consistent snapshot; answers an error message.
std::optional<std::string> backupSqlite(const std::string& database, const std::string& target);

}  // namespace server
