// The PostgreSQL connection through libpq, with text parameters.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>

#include "database.h"

namespace server {

class PostgresDatabase : public Database {
   public:
    explicit PostgresDatabase(const std::string& uri);
    SqlRows query(const std::string& sql, const std::vector<SqlValue>& params) override;
    void beginWrite() override;
    Dialect dialect() const override { return Dialect::Postgres; }
    bool usable() override;

   private:
    struct Finish {
        void operator()(PGconn* connection) const { PQfinish(connection); }
    };
    void reconnectIfLost();
    std::string uri_;
    std::unique_ptr<PGconn, Finish> connection_;
};

}  // namespace server
