// A connection to the server's SQL database: the one seam between the store's
// SQL, written once, and SQLite or PostgreSQL underneath.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace server {

using SqlValue = std::variant<std::nullptr_t, int64_t, std::string>;
using SqlRow = std::vector<std::optional<std::string>>;
using SqlRows = std::vector<SqlRow>;

enum class DbFailure {
    Other,
    Constraint,  // a unique or check constraint refused the change
    Retry,       // lock contention or a serialization failure: run the transaction again
    Gone,        // the connection or the database file is lost
};

struct DbError : std::runtime_error {
    DbFailure kind;
    DbError(DbFailure failure, const std::string& message) : std::runtime_error(message), kind(failure) {}
};

enum class Dialect { Sqlite, Postgres };

struct SqlStatement {
    std::string sql;
    std::vector<SqlValue> params;
};

class Database {
   public:
    virtual ~Database() = default;
    // Runs one statement with parameters written $1, $2, ... in order of
    // first use; throws DbError.
    virtual SqlRows query(const std::string& sql, const std::vector<SqlValue>& params = {}) = 0;
    // Runs the statements in order and gives each one's rows; PostgreSQL
    // sends them together, in one round trip. The first failure throws and
    // the rest do not run.
    virtual std::vector<SqlRows> queries(const std::vector<SqlStatement>& statements);
    // Runs the statements, then commits; PostgreSQL sends all of it in one
    // round trip, so that rows the statements lock are held only while the
    // server runs them. A failure throws before anything is committed and
    // leaves the transaction to be rolled back.
    virtual std::vector<SqlRows> commitAfter(const std::vector<SqlStatement>& statements);
    // Starts a transaction that will write: SQLite takes the write lock at
    // once, so that a read then write cannot fail on the lock midway.
    virtual void beginWrite() = 0;
    virtual void commit() = 0;
    // Never throws: a lost connection has rolled back already.
    virtual void rollback() = 0;
    virtual Dialect dialect() const = 0;
    // Whether the database opened is still the one in place, without a
    // query: a SQLite file removed or replaced goes on working through the
    // open descriptor. The next query finds any other failure.
    virtual bool usable() = 0;
    // The exchanges with the database so far (one per statement on SQLite,
    // one per round trip on PostgreSQL): what tests count to keep a request's
    // cost from growing unseen.
    uint64_t roundTrips() const { return roundTrips_; }

   protected:
    uint64_t roundTrips_ = 0;
};

int64_t toInteger(const std::optional<std::string>& value);
std::string toText(const std::optional<std::string>& value);

}  // namespace server
