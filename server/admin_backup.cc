// SQLite's backup API copies every page under one read snapshot, so writers
// of a running server never see a half-made copy nor are stopped for long.
#include "admin_backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace server {
namespace {

struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, Closer>;

Connection openFile(const std::string& path, int flags, std::string& error) {
    sqlite3* raw = nullptr;
    int code = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Connection db(raw);
    if (code != SQLITE_OK)
        error = "Cannot open " + path + ": " + (raw ? sqlite3_errmsg(raw) : "out of memory");
    return db;
}

}  // namespace

std::optional<std::string> backupSqlite(const std::string& database, const std::string& target) {
    // The copy holds password hashes: only its owner reads it, and an existing
    // file is never overwritten.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return "Cannot create " + target + ": " + std::strerror(errno);
    ::close(fd);
    std::string error;
    Connection source = openFile(database, SQLITE_OPEN_READONLY, error);
    Connection copy = error.empty() ? openFile(target, SQLITE_OPEN_READWRITE, error) : nullptr;
    if (!error.empty()) {
        ::unlink(target.c_str());
        return error;
    }
    sqlite3_busy_timeout(source.get(), 5000);
    sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source.get(), "main");
    if (backup == nullptr) {
        error = std::string("Cannot start the backup: ") + sqlite3_errmsg(copy.get());
        ::unlink(target.c_str());
        return error;
    }
    int code = SQLITE_OK;
    for (int attempt = 0; attempt < 100; ++attempt) {
        code = sqlite3_backup_step(backup, -1);
        if (code != SQLITE_BUSY && code != SQLITE_LOCKED) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    sqlite3_backup_finish(backup);
    if (code != SQLITE_DONE) {
        error = std::string("The backup failed: ") + sqlite3_errstr(code);
        copy.reset();
        ::unlink(target.c_str());
        return error;
    }
    return std::nullopt;
}

}  // namespace server
