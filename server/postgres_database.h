// The PostgreSQL connection through libpq, with text parameters.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "database.h"

namespace server {

class PostgresDatabase : public Database {
   public:
    explicit PostgresDatabase(const std::string& uri);
    SqlRows query(const std::string& sql, const std::vector<SqlValue>& params) override;
    void beginWrite() override;
    void commit() override;
    void rollback() override;
    Dialect dialect() const override { return Dialect::Postgres; }
    bool usable() override;

   private:
    struct Finish {
        void operator()(PGconn* connection) const { PQfinish(connection); }
    };
    void reconnectIfLost();
    const std::string& prepared(const std::string& sql);
    std::string uri_;
    std::unique_ptr<PGconn, Finish> connection_;
    // The store's statements are a fixed set: each is prepared (parsed and
    // planned) once per connection, by the name given here.
    std::unordered_map<std::string, std::string> statements_;
};

}  // namespace server
