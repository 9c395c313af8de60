// The SQLite connection: WAL journal, a busy timeout, foreign keys, and
// BEGIN IMMEDIATE for transactions that write.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "database.h"

namespace server {

class SqliteDatabase : public Database {
   public:
    explicit SqliteDatabase(const std::string& path);
    ~SqliteDatabase() override;
    SqlRows query(const std::string& sql, const std::vector<SqlValue>& params) override;
    void beginWrite() override;
    void commit() override;
    void rollback() override;
    Dialect dialect() const override { return Dialect::Sqlite; }
    bool usable() override;

   private:
    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    struct Finalize {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    sqlite3_stmt* prepared(const std::string& sql);

    std::string path_;
    std::unique_ptr<sqlite3, Close> db_;
    // The store's statements are a fixed set: each is prepared once.
    std::unordered_map<std::string, std::unique_ptr<sqlite3_stmt, Finalize>> statements_;
    // Held from BEGIN IMMEDIATE to COMMIT or ROLLBACK (see the .cc).
    std::unique_lock<std::mutex> writing_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace server
