// SQLite through its C interface, with prepared statements bound by number.
#include "sqlite_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server {
namespace {

// SQLite lets one writer in at a time. Writers of this process queue on
// this mutex instead of in SQLite's busy handler, which sleeps up to 100 ms
// between tries and so made the slowest attaches wait far longer than the
// work ahead of them. Other processes still meet the busy timeout; the
// database alone keeps the counts right either way.
std::mutex& processWriteLock() {
    static std::mutex lock;
    return lock;
}

DbFailure failureOf(int code) {
    switch (code & 0xff) {
        case SQLITE_CONSTRAINT: return DbFailure::Constraint;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return DbFailure::Retry;
        case SQLITE_CANTOPEN:
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
        case SQLITE_IOERR:
        case SQLITE_READONLY: return DbFailure::Gone;
        default: return DbFailure::Other;
    }
}

// The database holds password hashes and the fleet: a new file is made
// 0600 before SQLite opens it, and SQLite gives its -wal and -shm files the
// database's mode. An existing file keeps the mode it has.
void createPrivately(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

}  // namespace

SqliteDatabase::SqliteDatabase(const std::string& path) : path_(path) {
    createPrivately(path);
    sqlite3* raw = nullptr;
    int code = sqlite3_open_v2(path.c_str(), &raw,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    db_.reset(raw);
    if (code != SQLITE_OK) {
        std::string message = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(code);
        throw DbError(DbFailure::Gone, "Cannot open the database " + path + ": " + message);
    }
    sqlite3_extended_result_codes(raw, 1);
    // Waits for another writer (another worker or process) instead of failing at once.
    sqlite3_busy_timeout(raw, 5000);
    try {
        query("PRAGMA journal_mode = WAL", {});
        query("PRAGMA synchronous = NORMAL", {});
        query("PRAGMA foreign_keys = ON", {});
    } catch (const DbError& error) {
        throw DbError(error.kind, "Cannot open the database " + path + ": " + error.what());
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        device_ = info.st_dev;
        inode_ = info.st_ino;
    }
}

SqliteDatabase::~SqliteDatabase() {
    statements_.clear();  // finalized before the connection closes
}

sqlite3_stmt* SqliteDatabase::prepared(const std::string& sql) {
    auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second.get();
    sqlite3_stmt* raw = nullptr;
    int code = sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, Finalize> statement(raw);
    if (code != SQLITE_OK) throw DbError(failureOf(code), sqlite3_errmsg(db_.get()));
    return statements_.emplace(sql, std::move(statement)).first->second.get();
}

SqlRows SqliteDatabase::query(const std::string& sql, const std::vector<SqlValue>& params) {
    sqlite3_stmt* raw = prepared(sql);
    ++roundTrips_;
    // Ready for the next use, whatever happens to this one.
    struct Reset {
        sqlite3_stmt* statement;
        ~Reset() {
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
        }
    } reset{raw};
    int code = SQLITE_OK;
    for (std::size_t i = 0; i < params.size(); ++i) {
        std::string name = "$" + std::to_string(i + 1);
        int index = sqlite3_bind_parameter_index(raw, name.c_str());
        if (index == 0) continue;  // the statement does not use this parameter
        const SqlValue& value = params[i];
        if (std::holds_alternative<int64_t>(value)) {
            code = sqlite3_bind_int64(raw, index, std::get<int64_t>(value));
        } else if (std::holds_alternative<std::string>(value)) {
            const std::string& text = std::get<std::string>(value);
            code =
                sqlite3_bind_text(raw, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        } else {
            code = sqlite3_bind_null(raw, index);
        }
        if (code != SQLITE_OK) throw DbError(failureOf(code), sqlite3_errmsg(db_.get()));
    }
    SqlRows rows;
    while ((code = sqlite3_step(raw)) == SQLITE_ROW) {
        int columns = sqlite3_column_count(raw);
        SqlRow row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int column = 0; column < columns; ++column) {
            if (sqlite3_column_type(raw, column) == SQLITE_NULL) {
                row.emplace_back(std::nullopt);
            } else {
                const auto* text = sqlite3_column_text(raw, column);
                row.emplace_back(std::string(reinterpret_cast<const char*>(text),
                                             static_cast<std::size_t>(sqlite3_column_bytes(raw, column))));
            }
        }
        rows.push_back(std::move(row));
    }
    if (code != SQLITE_DONE) throw DbError(failureOf(code), sqlite3_errmsg(db_.get()));
    return rows;
}

void SqliteDatabase::beginWrite() {
    writing_ = std::unique_lock<std::mutex>(processWriteLock());
    try {
        query("BEGIN IMMEDIATE", {});
    } catch (...) {
        writing_.unlock();
        throw;
    }
}

void SqliteDatabase::commit() {
    query("COMMIT", {});
    if (writing_.owns_lock()) writing_.unlock();
}

void SqliteDatabase::rollback() {
    try {
        query("ROLLBACK", {});
    } catch (const DbError&) {
        // No transaction is open any more (SQLite rolled back by itself).
    }
    if (writing_.owns_lock()) writing_.unlock();
}

bool SqliteDatabase::usable() {
    // A removed or replaced file would go on working through the open
    // descriptor; the path is what the operator sees.
    struct stat info {};
    return ::stat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_;
}

}  // namespace server
