// The SQLite connection: WAL journal, a busy timeout, foreign keys, and
// BEGIN IMMEDIATE for transactions that write.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "database.h"

namespace server {

class SqliteDatabase : public Database {
   public:
    explicit SqliteDatabase(const std::string& path);
    SqlRows query(const std::string& sql, const std::vector<SqlValue>& params) override;
    void beginWrite() override;
    Dialect dialect() const override { return Dialect::Sqlite; }
    bool usable() override;

   private:
    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    std::string path_;
    std::unique_ptr<sqlite3, Close> db_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace server
