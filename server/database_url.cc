// Choosing and opening the store's database from its URL.
#include "database_url.h"

#include "postgres_database.h"
#include "sqlite_database.h"

namespace server {

std::optional<DatabaseUrl> parseDatabaseUrl(const std::string& url, std::string& error) {
    const std::string sqlite = "sqlite://";
    if (url.compare(0, sqlite.size(), sqlite) == 0) {
        std::string path = url.substr(sqlite.size());
        if (path.empty() || path[0] != '/') {
            error = "The database URL " + url + " needs an absolute path: sqlite:///absolute/path.db";
            return std::nullopt;
        }
        return DatabaseUrl{Dialect::Sqlite, path};
    }
    if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) {
        return DatabaseUrl{Dialect::Postgres, url};
    }
    error = "The database URL " + redactedUrl(url) +
            " is not supported: use sqlite:///absolute/path.db or postgresql://...";
    return std::nullopt;
}

std::unique_ptr<Database> openDatabase(const DatabaseUrl& url) {
    if (url.dialect == Dialect::Sqlite) return std::make_unique<SqliteDatabase>(url.location);
    return std::make_unique<PostgresDatabase>(url.location);
}

std::string redactedUrl(const std::string& url) {
    // scheme://user:password@host/...: hide what lies between the user's ':' and '@'.
    std::string text = url;
    const auto npos = std::string::npos;
    if (std::size_t scheme = text.find("://"); scheme != npos) {
        std::size_t at = text.find('@', scheme + 3);
        std::size_t slash = text.find('/', scheme + 3);
        std::size_t colon = text.find(':', scheme + 3);
        if (at != npos && (slash == npos || at < slash) && colon != npos && colon < at) {
            text = text.substr(0, colon + 1) + "***" + text.substr(at);
        }
    }
    // libpq also takes the password as a query parameter.
    if (std::size_t password = text.find("password="); password != npos) {
        std::size_t end = text.find('&', password);
        text = text.substr(0, password + 9) + "***" + (end == npos ? "" : text.substr(end));
    }
    return text;
}

}  // namespace server
