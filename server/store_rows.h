// Shared by the store's files: write transactions run again after a lost
// lock race, the row readers, and the steps several aggregates take (giving
// activations back, locking a machine's row).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "license_store.h"

namespace server::store {

// A transaction that rolls back unless committed.
class WriteTransaction {
   public:
    explicit WriteTransaction(Database& db) : db_(db) { db_.beginWrite(); }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    ~WriteTransaction() {
        if (open_) {
            db_.rollback();
        }
    }
    void commit() {
        db_.commit();
        open_ = false;
    }
    // Runs the statements and commits with them (one round trip on PostgreSQL).
    std::vector<SqlRows> commitAfter(const std::vector<SqlStatement>& statements) {
        std::vector<SqlRows> rows = db_.commitAfter(statements);
        open_ = false;
        return rows;
    }

   private:
    Database& db_;
    bool open_ = true;
};

// Runs the body in a write transaction, again when it lost a lock race;
// commits unless `keep` says the answer is a refusal.
template <class Body, class Keep>
auto inTransaction(Database& db, Body body, Keep keep) {
    constexpr int kAttempts = 8;
    for (int attempt = 1;; ++attempt) {
        try {
            WriteTransaction transaction(db);
            auto result = body();
            if (keep(result)) transaction.commit();
            return result;
        } catch (const DbError& error) {
            if (error.kind != DbFailure::Retry || attempt == kAttempts) throw;
        }
    }
}

template <class Body>
auto inTransaction(Database& db, Body body) {
    return inTransaction(db, body, [](const auto&) { return true; });
}

// Runs body(transaction), which commits when it means to (a refusal just
// returns), again when it lost a lock race or when a check constraint
// refused its write: a count it read changed before it wrote, and the next
// run reads it again.
template <class Body>
auto inCheckedTransaction(Database& db, Body body) {
    constexpr int kAttempts = 8;
    for (int attempt = 1;; ++attempt) {
        try {
            WriteTransaction transaction(db);
            return body(transaction);
        } catch (const DbError& error) {
            bool again = error.kind == DbFailure::Retry || error.kind == DbFailure::Constraint;
            if (!again || attempt == kAttempts) throw;
        }
    }
}

// Takes the machine's row first, as every change does (the lock order is the
// machine, then pool products by pool and product ID); false when the machine
// is gone.
[[nodiscard]] bool lockMachine(Database& db, const std::string& uuid);

// A request's machine by its token's hash, as machineOfRequest reads it;
// with RowLock::ForUpdate its row stays locked to the end of the
// transaction, which makes the statement the lock a change takes first.
enum class RowLock { None, ForUpdate };
SqlStatement requestMachineStatement(Database& db, const std::string& tokenHash, RowLock lock);
std::optional<RequestMachine> requestMachineOf(const SqlRows& rows);

// Adds the machine's row; `registeredBy` is "user" or "key".
SqlStatement insertMachineStatement(const Machine& machine, const std::string& tokenHash,
                                    const std::string& repositorySecretHash, const std::string& registeredBy);

// What an attach decided after one batch of reads: why not (code "" when it
// may), the activations it takes, and the writes that take them. The writes
// raise each product's count by one, so that the check constraint
// consumed <= quantity refuses them when another machine took the last
// activation since the read.
// The machine is the one whose token's hash is given, its row locked by the
// same batch (none when the token is not known).
struct AttachPlan {
    std::optional<RequestMachine> machine;
    Refusal refusal;
    std::vector<ActivationRecord> activations;
    std::vector<SqlStatement> writes;
};
AttachPlan planAttach(Database& db, const std::string& tokenHash, const std::string& poolId, int64_t now,
                      const std::function<std::string()>& newSerial);

extern const char* const kActivationColumns;
ActivationRecord activationOf(const SqlRow& row);
extern const char* const kProductColumns;
PoolProductRecord productOf(const SqlRow& row, std::size_t first);

// Gives the activations back (in pool and product order) and deletes them,
// in one batch.
void giveBack(Database& db, const std::vector<ActivationRecord>& activations);
// The statements that lower the counts of the activations given back, in
// pool and product order (the order an attach takes them in).
std::vector<SqlStatement> countsGivenBack(const std::vector<ActivationRecord>& activations);
std::vector<ActivationRecord> selectActivations(Database& db, const std::string& where,
                                                const std::vector<SqlValue>& params);

std::string joinWords(const std::vector<std::string>& words);
std::vector<std::string> splitWords(const std::string& text);
void setSetting(Database& db, const std::string& key, const std::string& value);
// "product P of pool N still has K activations held by machines"
std::string heldMessage(Database& db, const std::string& poolId, const std::string& productId);

// Deletes the rows of `table` (within `scope`) whose key is not in `keep`.
template <class Keep>
void deleteAbsent(Database& db, const std::string& table, const std::string& keyColumn, const Keep& keep,
                  const std::string& scope = "", const std::vector<SqlValue>& scopeParams = {}) {
    std::string where = scope.empty() ? "" : " WHERE " + scope;
    for (const SqlRow& row : db.query("SELECT " + keyColumn + " FROM " + table + where, scopeParams)) {
        std::string key = toText(row[0]);
        if (keep.count(key) != 0) continue;
        std::vector<SqlValue> params = scopeParams;
        params.emplace_back(key);
        std::string condition =
            (scope.empty() ? "" : scope + " AND ") + keyColumn + " = $" + std::to_string(params.size());
        db.query("DELETE FROM " + table + " WHERE " + condition, params);
    }
}

}  // namespace server::store
