// PostgreSQL through libpq: one connection, parameters sent as text, a lost
// connection opened again before the next statement.
#include "postgres_database.h"

#include <cstring>
#include <optional>

#include "database_url.h"

namespace server {
namespace {

// Deleter for the unique_ptrs that hold results, so that each PGresult is freed with PQclear on
// every path out, a thrown DbError included.
struct ClearResult {
    void operator()(PGresult* result) const { PQclear(result); }
};

// The connection's state is checked first, so any answer on a lost connection is Gone whatever its
// SQLSTATE. Otherwise the code's prefix picks the kind: "23505" starts with "23" and is a
// Constraint, "08006" starts with "08" and is Gone. Serialization failures, deadlocks and lock
// timeouts are Retry, and a missing code is Other.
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

// The parameters as libpq takes them: text, or null.
struct ParamTexts {
    // Both vectors are sized before any c_str() is taken, so no later growth moves the integer
    // texts that values points into. String parameters point straight into the caller's vector,
    // which must outlive this object. A null parameter keeps its nullptr, which libpq sends as SQL
    // NULL. For example, int64_t 42 is sent as "42".
    explicit ParamTexts(const std::vector<SqlValue>& params) : texts(params.size()), values(params.size()) {
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (std::holds_alternative<int64_t>(params[i])) {
                texts[i] = std::to_string(std::get<int64_t>(params[i]));
                values[i] = texts[i].c_str();
            } else if (std::holds_alternative<std::string>(params[i])) {
                values[i] = std::get<std::string>(params[i]).c_str();
            }
        }
    }
    std::vector<std::string> texts;
    std::vector<const char*> values;
};

// Each value is copied with its PQgetlength length, so the rows own their text and stay valid
// after the result is cleared. A SQL NULL becomes nullopt, which is distinct from "".
SqlRows rowsOf(const PGresult* result) {
    SqlRows rows;
    int count = PQntuples(result);
    int columns = PQnfields(result);
    rows.reserve(static_cast<std::size_t>(count));
    for (int r = 0; r < count; ++r) {
        SqlRow row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            if (PQgetisnull(result, r, c)) {
                row.emplace_back(std::nullopt);
            } else {
                row.emplace_back(std::string(PQgetvalue(result, r, c),
                                             static_cast<std::size_t>(PQgetlength(result, r, c))));
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// libpq messages may add DETAIL or HINT lines, and only the first line is kept. A null message
// gives "".
std::string firstLine(const char* text) {
    std::string line = text != nullptr ? text : "";
    std::size_t end = line.find('\n');
    return end == std::string::npos ? line : line.substr(0, end);
}

}  // namespace

// The SET goes through query(), so it is prepared and takes the first statement name.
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

// Prepared statements belong to the session, so the cache is emptied before PQreset. Otherwise
// prepared() would hand back names the new session does not know. The cache stays empty even if
// the reset fails.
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

// With a BEGIN pending, the statement goes through pipeline(), so that BEGIN and the statement
// share one round trip. A null result from libpq is treated as a fatal error, and errorOf then
// takes the connection's message.
SqlRows PostgresDatabase::query(const std::string& sql, const std::vector<SqlValue>& params) {
    if (beginPending_) return pipeline({{sql, params}}, "")[0];
    reconnectIfLost();
    ParamTexts texts(params);
    const std::string& name = prepared(sql);
    ++roundTrips_;
    std::unique_ptr<PGresult, ClearResult> result(PQexecPrepared(connection_.get(), name.c_str(),
                                                                 static_cast<int>(params.size()),
                                                                 texts.values.data(), nullptr, nullptr, 0));
    ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw errorOf(result.get());
    return rowsOf(result.get());
}

std::vector<SqlRows> PostgresDatabase::queries(const std::vector<SqlStatement>& statements) {
    return pipeline(statements, "");
}

// COMMIT rides in the same pipeline as the statements, which costs one round trip for the whole
// write.
std::vector<SqlRows> PostgresDatabase::commitAfter(const std::vector<SqlStatement>& statements) {
    return pipeline(statements, "COMMIT");
}

DbError PostgresDatabase::errorOf(const PGresult* result) const {
    return DbError(failureOf(result, connection_.get()),
                   withoutPassword(firstLine(result != nullptr ? PQresultErrorMessage(result)
                                                               : PQerrorMessage(connection_.get())),
                                   uri_));
}

// Called by query() while a BEGIN is pending, and by queries() and commitAfter().
std::vector<SqlRows> PostgresDatabase::pipeline(const std::vector<SqlStatement>& statements,
                                                const char* ending) {
    // The pending BEGIN stays pending, because nothing is sent.
    if (statements.empty() && *ending == '\0') return {};  // nothing to send, a pending BEGIN included
    reconnectIfLost();
    PGconn* connection = connection_.get();
    std::vector<const std::string*> names;
    // Every statement is prepared before pipeline mode is entered, because PQprepare is a
    // synchronous call. Each new statement costs its own round trip here. The pointers stay valid
    // through later inserts, since unordered_map keeps references to its elements stable on
    // rehash.
    for (const SqlStatement& statement : statements) names.push_back(&prepared(statement.sql));
    if (PQenterPipelineMode(connection) != 1) throw errorOf(nullptr);
    // What was sent, in order: -1 for BEGIN and the ending, else the statement's index.
    std::vector<int> sent;
    // The error is built before PQexitPipelineMode, so its message is that of the failed send.
    // Leaving pipeline mode restores the connection for the next call.
    auto send = [&](int ok, int what) {
        if (ok != 1) {
            DbError error = errorOf(nullptr);
            PQexitPipelineMode(connection);
            throw error;
        }
        sent.push_back(what);
    };
    // The flag is cleared before sending. If the send fails, the BEGIN is not repeated with the
    // next statement.
    if (beginPending_) {
        beginPending_ = false;
        send(PQsendQueryParams(connection, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0), -1);
    }
    for (std::size_t i = 0; i < statements.size(); ++i) {
        ParamTexts texts(statements[i].params);
        send(PQsendQueryPrepared(connection, names[i]->c_str(), static_cast<int>(statements[i].params.size()),
                                 texts.values.data(), nullptr, nullptr, 0),
             static_cast<int>(i));
    }
    if (*ending != '\0')
        send(PQsendQueryParams(connection, ending, 0, nullptr, nullptr, nullptr, nullptr, 0), -1);
    // The sync gets no trailing null of its own. It is recorded and then dropped, so sent lists
    // exactly the commands whose answers each end in a null. Example: BEGIN, two statements and
    // COMMIT give sent = [-1, 0, 1, -1].
    send(PQpipelineSync(connection), -1);
    sent.pop_back();  // the sync answers apart
    ++roundTrips_;

    std::vector<SqlRows> all(statements.size());
    std::optional<DbError> failure;
    std::size_t command = 0;
    // command counts the nulls seen so far, which gives the position in sent of the answer now
    // being read. Reading stops at PGRES_PIPELINE_SYNC. A null on a lost connection, or a null
    // past the expected ones, ends the loop with an error instead of waiting forever.
    for (bool synced = false; !synced;) {
        std::unique_ptr<PGresult, ClearResult> result(PQgetResult(connection));
        if (!result) {
            // Each command's answers end with a null; a lost connection gives only nulls.
            if (PQstatus(connection) != CONNECTION_OK || command > sent.size()) {
                if (!failure) failure = errorOf(nullptr);
                break;
            }
            ++command;
            continue;
        }
        ExecStatusType status = PQresultStatus(result.get());
        if (status == PGRES_PIPELINE_SYNC) {
            synced = true;
        } else if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
            // This maps an answer to its statement. With a BEGIN in front, command 1 reads sent[1]
            // = 0 and fills all[0]. The answers of BEGIN and COMMIT (-1) are dropped.
            if (command < sent.size() && sent[command] >= 0)
                all[static_cast<std::size_t>(sent[command])] = rowsOf(result.get());
        } else if (status != PGRES_PIPELINE_ABORTED && !failure) {
            failure = errorOf(result.get());
        }
    }
    // Pipeline mode is left before any throw. On failure the caller gets no rows, even for the
    // statements that succeeded.
    PQexitPipelineMode(connection);
    if (failure) throw *failure;
    return all;
}

// The SQL text is the key, so identical text shares one prepared statement. Names run s1, s2 and
// so on from the cache's size, and they restart at s1 after a reconnect, matching the empty new
// session. A failed prepare throws and caches nothing.
const std::string& PostgresDatabase::prepared(const std::string& sql) {
    auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second;
    std::string name = "s" + std::to_string(statements_.size() + 1);
    ++roundTrips_;
    std::unique_ptr<PGresult, ClearResult> result(
        PQprepare(connection_.get(), name.c_str(), sql.c_str(), 0, nullptr));
    if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) throw errorOf(result.get());
    return statements_.emplace(sql, name).first->second;
}

// Nothing is sent yet. The first statement of the transaction carries the BEGIN.
void PostgresDatabase::beginWrite() {
    beginPending_ = true;
}

void PostgresDatabase::commit() {
    if (beginPending_) {
        beginPending_ = false;  // nothing ran: nothing to commit
        return;
    }
    query("COMMIT", {});
}

// A BEGIN that never went out leaves the server with nothing to undo.
void PostgresDatabase::rollback() {
    if (beginPending_) {
        beginPending_ = false;
        return;
    }
    try {
        query("ROLLBACK", {});
    } catch (const DbError&) {
        // The connection is lost: the server has rolled back already.
    }
}

// Always true.
bool PostgresDatabase::usable() {
    // A lost server shows in the next query, which reconnects or fails.
    return true;
}

}  // namespace server
