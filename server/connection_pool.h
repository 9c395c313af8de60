// A small pool of database connections shared by the worker threads. A
// connection given back is handed out again as it is: a lost PostgreSQL
// connection is reset by its next query, and a removed SQLite file is found by
// the per-request check (Database::usable), not by the pool.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "database.h"

namespace server {

class ConnectionPool {
   public:
    using Factory = std::function<std::unique_ptr<Database>()>;
    explicit ConnectionPool(Factory factory) : factory_(std::move(factory)) {}

    class Lease {
       public:
        Lease(ConnectionPool& pool, std::unique_ptr<Database> db) : pool_(pool), db_(std::move(db)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { pool_.giveBack(std::move(db_)); }
        Database& operator*() { return *db_; }
        Database* operator->() { return db_.get(); }

       private:
        ConnectionPool& pool_;
        std::unique_ptr<Database> db_;
    };

    // Throws DbError when no connection can be opened.
    Lease acquire();

   private:
    void giveBack(std::unique_ptr<Database> db);
    Factory factory_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Database>> idle_;
};

}  // namespace server
