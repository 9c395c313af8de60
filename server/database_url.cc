// Choosing and opening the store's database from its URL.
#include "database_url.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "postgres_database.h"
#include "sqlite_database.h"

namespace server {

bool databaseGiven(const DatabaseSource& source) {
    const char* environment = std::getenv(kDatabaseEnvironment);
    return !source.option.empty() || !source.file.empty() || (environment != nullptr && *environment != '\0');
}

std::optional<std::string> resolveDatabaseUrl(const DatabaseSource& source, std::string& error) {
    if (!source.option.empty() && !source.file.empty()) {
        error = "Give the database either with --database or with --database-file, not both";
        return std::nullopt;
    }
    if (!source.option.empty()) return source.option;
    if (!source.file.empty()) {
        std::ifstream in(source.file);
        if (!in) {
            error = "Cannot read the database file " + source.file + ": " + std::strerror(errno);
            return std::nullopt;
        }
        std::string line;
        std::getline(in, line);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (line.empty()) {
            error = "The database file " + source.file + " does not start with a database URL";
            return std::nullopt;
        }
        return line;
    }
    if (const char* value = std::getenv(kDatabaseEnvironment); value != nullptr && *value != '\0') {
        return std::string(value);
    }
    error = std::string("No database: give --database, --database-file or the environment variable ") +
            kDatabaseEnvironment;
    return std::nullopt;
}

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

namespace {

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
    if (what.empty()) return;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

std::string percentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The password as the URL spells it: between the user's ':' and the '@', and
// any password= parameter.
std::vector<std::string> passwordsOf(const std::string& url) {
    std::vector<std::string> found;
    const auto npos = std::string::npos;
    if (std::size_t scheme = url.find("://"); scheme != npos) {
        std::size_t at = url.find('@', scheme + 3);
        std::size_t slash = url.find('/', scheme + 3);
        std::size_t colon = url.find(':', scheme + 3);
        if (at != npos && (slash == npos || at < slash) && colon != npos && colon < at)
            found.push_back(url.substr(colon + 1, at - colon - 1));
    }
    for (std::size_t at = url.find("password="); at != npos; at = url.find("password=", at + 1)) {
        std::size_t end = url.find_first_of("& ", at);
        found.push_back(url.substr(at + 9, end == npos ? npos : end - at - 9));
    }
    return found;
}

}  // namespace

std::string withoutPassword(const std::string& message, const std::string& url) {
    std::string text = message;
    replaceAll(text, url, redactedUrl(url));
    for (const std::string& password : passwordsOf(url)) {
        replaceAll(text, password, "***");
        replaceAll(text, percentDecoded(password), "***");
    }
    return text;
}

}  // namespace server
