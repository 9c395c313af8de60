// Database URLs of the command line: sqlite:///absolute/path.db and
// postgresql://... (libpq's URI form).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "database.h"

namespace server {

struct DatabaseUrl {
    Dialect dialect = Dialect::Sqlite;
    std::string location;  // the SQLite file, or the libpq connection URI
};

// The URL's parts, or an error message in `error`.
std::optional<DatabaseUrl> parseDatabaseUrl(const std::string& url, std::string& error);

// Opens a connection; a failure throws DbError with a message that names the
// database without its password.
std::unique_ptr<Database> openDatabase(const DatabaseUrl& url);

// The URL with any password replaced by "***", for messages and logs.
std::string redactedUrl(const std::string& url);

}  // namespace server
