// PostgreSQL through libpq: one connection, parameters sent as text, a lost
// connection opened again before the next statement.
#include "postgres_database.h"

#include <cstring>

#include "database_url.h"

namespace server {
namespace {

struct ClearResult {
    void operator()(PGresult* result) const { PQclear(result); }
};

DbFailure failureOf(const PGresult* result, const PGconn* connection) {
    if (PQstatus(connection) != CONNECTION_OK) return DbFailure::Gone;
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (state == nullptr) return DbFailure::Other;
    std::string code = state;
    if (code == "40001" || code == "40P01" || code == "55P03") return DbFailure::Retry;
    if (code.rfind("23", 0) == 0) return DbFailure::Constraint;
    if (code.rfind("08", 0) == 0 || code == "57P01") return DbFailure::Gone;
    return DbFailure::Other;
}

std::string firstLine(const char* text) {
    std::string line = text != nullptr ? text : "";
    std::size_t end = line.find('\n');
    return end == std::string::npos ? line : line.substr(0, end);
}

}  // namespace

PostgresDatabase::PostgresDatabase(const std::string& uri) : uri_(uri) {
    connection_.reset(PQconnectdb(uri.c_str()));
    if (connection_ == nullptr || PQstatus(connection_.get()) != CONNECTION_OK) {
        throw DbError(
            DbFailure::Gone,
            "Cannot open the database " + redactedUrl(uri) + ": " +
                withoutPassword(firstLine(connection_ ? PQerrorMessage(connection_.get()) : "out of memory"),
                                uri));
    }
    query("SET client_min_messages = warning", {});
}

void PostgresDatabase::reconnectIfLost() {
    if (PQstatus(connection_.get()) == CONNECTION_OK) return;
    statements_.clear();  // a new session knows none of them
    PQreset(connection_.get());
    if (PQstatus(connection_.get()) != CONNECTION_OK) {
        throw DbError(DbFailure::Gone,
                      "The database " + redactedUrl(uri_) + " cannot be reached: " +
                          withoutPassword(firstLine(PQerrorMessage(connection_.get())), uri_));
    }
}

SqlRows PostgresDatabase::query(const std::string& sql, const std::vector<SqlValue>& params) {
    reconnectIfLost();
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (std::holds_alternative<int64_t>(params[i])) {
            texts[i] = std::to_string(std::get<int64_t>(params[i]));
            values[i] = texts[i].c_str();
        } else if (std::holds_alternative<std::string>(params[i])) {
            values[i] = std::get<std::string>(params[i]).c_str();
        }
    }
    const std::string& name = prepared(sql);
    std::unique_ptr<PGresult, ClearResult> result(PQexecPrepared(connection_.get(), name.c_str(),
                                                                 static_cast<int>(params.size()),
                                                                 values.data(), nullptr, nullptr, 0));
    ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        throw DbError(failureOf(result.get(), connection_.get()),
                      withoutPassword(firstLine(result ? PQresultErrorMessage(result.get())
                                                       : PQerrorMessage(connection_.get())),
                                      uri_));
    }
    SqlRows rows;
    int count = PQntuples(result.get());
    int columns = PQnfields(result.get());
    rows.reserve(static_cast<std::size_t>(count));
    for (int r = 0; r < count; ++r) {
        SqlRow row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            if (PQgetisnull(result.get(), r, c)) {
                row.emplace_back(std::nullopt);
            } else {
                row.emplace_back(std::string(PQgetvalue(result.get(), r, c),
                                             static_cast<std::size_t>(PQgetlength(result.get(), r, c))));
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

const std::string& PostgresDatabase::prepared(const std::string& sql) {
    auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second;
    std::string name = "s" + std::to_string(statements_.size() + 1);
    std::unique_ptr<PGresult, ClearResult> result(
        PQprepare(connection_.get(), name.c_str(), sql.c_str(), 0, nullptr));
    if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        throw DbError(failureOf(result.get(), connection_.get()),
                      withoutPassword(firstLine(result ? PQresultErrorMessage(result.get())
                                                       : PQerrorMessage(connection_.get())),
                                      uri_));
    }
    return statements_.emplace(sql, name).first->second;
}

void PostgresDatabase::beginWrite() {
    query("BEGIN", {});
}

void PostgresDatabase::commit() {
    query("COMMIT", {});
}

void PostgresDatabase::rollback() {
    try {
        query("ROLLBACK", {});
    } catch (const DbError&) {
        // The connection is lost: the server has rolled back already.
    }
}

bool PostgresDatabase::usable() {
    // A lost server shows in the next query, which reconnects or fails.
    return true;
}

}  // namespace server
