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
    std::vector<SqlRows> queries(const std::vector<SqlStatement>& statements) override;
    std::vector<SqlRows> commitAfter(const std::vector<SqlStatement>& statements) override;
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
    DbError errorOf(const PGresult* result) const;
    const std::string& prepared(const std::string& sql);
    // Sends a pending BEGIN, the statements and `ending` ("" for none) in one
    // pipeline, and reads every answer.
    std::vector<SqlRows> pipeline(const std::vector<SqlStatement>& statements, const char* ending);
    std::string uri_;
    std::unique_ptr<PGconn, Finish> connection_;
    // The store's statements are a fixed set: each is prepared (parsed and
    // planned) once per connection, by the name given here.
    std::unordered_map<std::string, std::string> statements_;
    // A write transaction's BEGIN waits to go out with its first statement.
    bool beginPending_ = false;
};

}  // namespace server
