// The store's shared steps and row readers.
#include "store_rows.h"

#include <algorithm>
#include <sstream>
#include <tuple>

namespace server {

// A NULL value, or text stoll cannot read, gives 0. stoll takes a leading number, so "12abc" gives
// 12, while out-of-range text throws and also gives 0.
int64_t toInteger(const std::optional<std::string>& value) {
    if (!value) return 0;
    try {
        return std::stoll(*value);
    } catch (const std::exception&) {
        return 0;
    }
}

// NULL reads as the empty string, so a caller cannot tell NULL from ''.
std::string toText(const std::optional<std::string>& value) {
    return value ? *value : std::string();
}

// Runs the statements in order through query, keeping each result set at its statement's index.
std::vector<SqlRows> Database::queries(const std::vector<SqlStatement>& statements) {
    std::vector<SqlRows> all;
    all.reserve(statements.size());
    for (const SqlStatement& statement : statements) all.push_back(query(statement.sql, statement.params));
    return all;
}

// The commit runs only after every statement returned; an exception from one skips it.
std::vector<SqlRows> Database::commitAfter(const std::vector<SqlStatement>& statements) {
    std::vector<SqlRows> all = queries(statements);
    commit();
    return all;
}

namespace store {

// On PostgreSQL, FOR UPDATE holds the machine row to the end of the transaction; other dialects
// only check that it exists. The result is false when no row has the uuid.
bool lockMachine(Database& db, const std::string& uuid) {
    std::string sql = "SELECT uuid FROM machines WHERE uuid = $1";
    if (db.dialect() == Dialect::Postgres) sql += " FOR UPDATE";
    return !db.query(sql, {uuid}).empty();
}

// Placeholder $5, the registration time, is bound twice, so last_seen starts equal to registered.
SqlStatement insertMachineStatement(const Machine& machine, const std::string& tokenHash,
                                    const std::string& repositorySecretHash,
                                    const std::string& registeredBy) {
    return {
        "INSERT INTO machines (uuid, name, organization, user_name, registered, token_hash, "
        "repository_secret_hash, last_seen, registered_by) VALUES ($1, $2, $3, $4, $5, $6, $7, $5, $8)",
        {machine.uuid, machine.name, machine.organization, machine.user, machine.registered, tokenHash,
         repositorySecretHash, registeredBy}};
}

// The column order must match activationOf: indexes 0 to 8 fill the activation and 9 is issued.
const char* const kActivationColumns =
    "serial, pool_id, product_id, product_name, start_time, end_time, support_id, grade, version, issued";

ActivationRecord activationOf(const SqlRow& row) {
    return {{toText(row[0]), toText(row[1]), toText(row[2]), toText(row[3]), toInteger(row[4]),
             toInteger(row[5]), toText(row[6]), toText(row[7]), toText(row[8])},
            toInteger(row[9])};
}

const char* const kProductColumns =
    "product_id, name, quantity, consumed, support_id, grade, version, start_time, end_time";

// Reads the nine kProductColumns fields starting at `first`, so they can follow other columns of a
// joined row; first = 3 reads columns 3 to 11.
PoolProductRecord productOf(const SqlRow& row, std::size_t first) {
    return {toText(row[first]),        toText(row[first + 1]),    toInteger(row[first + 2]),
            toInteger(row[first + 3]), toText(row[first + 4]),    toText(row[first + 5]),
            toText(row[first + 6]),    toInteger(row[first + 7]), toInteger(row[first + 8])};
}

// Sorts pointers into `activations`, which avoids copying records, by pool then product. The
// updates then take row locks in the order an attach takes them. The consumed > 0 guard keeps a
// count from going below zero.
std::vector<SqlStatement> countsGivenBack(const std::vector<ActivationRecord>& activations) {
    std::vector<const ActivationRecord*> ordered;
    for (const ActivationRecord& activation : activations) ordered.push_back(&activation);
    std::sort(ordered.begin(), ordered.end(), [](const ActivationRecord* a, const ActivationRecord* b) {
        return std::tie(a->poolId, a->productId) < std::tie(b->poolId, b->productId);
    });
    std::vector<SqlStatement> statements;
    for (const ActivationRecord* activation : ordered) {
        statements.push_back(
            {"UPDATE pool_products SET consumed = consumed - 1 "
             "WHERE pool_id = $1 AND product_id = $2 AND consumed > 0",
             {activation->poolId, activation->productId}});
    }
    return statements;
}

// Count decrements come first, then one DELETE per serial, all in one queries call. Nothing is
// committed here; the caller's transaction decides.
void giveBack(Database& db, const std::vector<ActivationRecord>& activations) {
    std::vector<SqlStatement> statements = countsGivenBack(activations);
    for (const ActivationRecord& activation : activations)
        statements.push_back({"DELETE FROM activations WHERE serial = $1", {activation.serial}});
    (void)db.queries(statements);
}

// `where` is inserted into the SQL as given and its placeholders are bound from params; the rows
// come in pool and product order.
std::vector<ActivationRecord> selectActivations(Database& db, const std::string& where,
                                                const std::vector<SqlValue>& params) {
    std::vector<ActivationRecord> list;
    for (const SqlRow& row :
         db.query(std::string("SELECT ") + kActivationColumns + " FROM activations WHERE " + where +
                      " ORDER BY pool_id, product_id",
                  params)) {
        list.push_back(activationOf(row));
    }
    return list;
}

// Puts one space between words. splitWords reverses this only when no word is empty or holds
// whitespace.
std::string joinWords(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

// Splits on any run of whitespace, so leading, trailing or doubled spaces produce no empty words.
std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// A second write to the same key replaces its value instead of failing on the key conflict.
void setSetting(Database& db, const std::string& key, const std::string& value) {
    db.query(
        "INSERT INTO settings (key, value) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET value = "
        "excluded.value",
        {key, value});
}

// COUNT(*) always returns one row, so rows[0][0] exists even when no activation matches, and the
// message then says 0.
std::string heldMessage(Database& db, const std::string& poolId, const std::string& productId) {
    SqlRows rows = db.query("SELECT COUNT(*) FROM activations WHERE pool_id = $1 AND product_id = $2",
                            {poolId, productId});
    return "product " + productId + " of pool " + poolId + " still has " + toText(rows[0][0]) +
           " activations held by machines";
}

}  // namespace store
}  // namespace server
