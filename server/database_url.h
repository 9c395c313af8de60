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

// Where the database URL comes from, so that no password need be on a
// command line: --database, else --database-file (its first line), else the
// environment variable KELMO_LICENSE_DATABASE. Giving both options is an
// error; so is giving none of the three.
struct DatabaseSource {
    std::string option;  // --database
    std::string file;    // --database-file
};
constexpr const char* kDatabaseEnvironment = "KELMO_LICENSE_DATABASE";
std::optional<std::string> resolveDatabaseUrl(const DatabaseSource& source, std::string& error);
// Whether any of the three names a database (a command-line error if not).
bool databaseGiven(const DatabaseSource& source);

// The URL's parts, or an error message in `error`.
std::optional<DatabaseUrl> parseDatabaseUrl(const std::string& url, std::string& error);

// Opens a connection; a failure throws DbError with a message that names the
// database without its password.
std::unique_ptr<Database> openDatabase(const DatabaseUrl& url);

// The URL with any password replaced by "***", for messages and logs.
std::string redactedUrl(const std::string& url);

// A message about the database at `url` (libpq's own, which may quote the
// whole URL) with the URL and its password replaced as redactedUrl does.
std::string withoutPassword(const std::string& message, const std::string& url);

}  // namespace server
