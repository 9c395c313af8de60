// Pools and activations: a pool is consumed only by a guarded UPDATE, so that
// no number of server processes can take more than its quantity.
#include "license_store.h"

#include <algorithm>

#include "common/text.h"
#include "store_rows.h"

namespace server {

using namespace store;

std::vector<PoolRecord> poolsFor(Database& db, const std::string& organization) {
    // One statement, so that the pools and their counts are one snapshot.
    SqlRows rows = db.query(
        std::string("SELECT p.id, p.name, p.organization, ") +
            "pp.product_id, pp.name, pp.quantity, pp.consumed, pp.support_id, pp.grade, pp.version, "
            "pp.start_time, pp.end_time FROM pools p LEFT JOIN pool_products pp ON pp.pool_id = p.id "
            "WHERE p.organization = '' OR p.organization = $1 "
            "ORDER BY LENGTH(p.id), p.id, LENGTH(pp.product_id), pp.product_id",
        {organization});
    std::vector<PoolRecord> pools;
    for (const SqlRow& row : rows) {
        if (pools.empty() || pools.back().id != toText(row[0]))
            pools.push_back({toText(row[0]), toText(row[1]), toText(row[2]), {}});
        if (row[3]) pools.back().products.push_back(productOf(row, 3));
    }
    return pools;
}

namespace {
constexpr std::size_t kMaxPageProducts = 10000;
}  // namespace

PoolPage poolPage(Database& db, const std::string& organization, const PoolQuery& query) {
    // One statement, one snapshot. Pools and their products come in the
    // order of the indexes pools_in_paged_order and
    // pool_products_in_paged_order, so that the database walks them instead
    // of sorting every row.
    std::vector<SqlValue> params{organization};
    std::string chosen = "(p.organization = '' OR p.organization = $1)";
    auto parameter = [&params](const std::string& value) {
        params.emplace_back(value);
        return "$" + std::to_string(params.size());
    };
    if (!query.productId.empty()) {
        chosen += " AND p.id IN (SELECT pool_id FROM pool_products WHERE product_id = " +
                  parameter(query.productId) + ")";
    }
    if (!query.poolId.empty()) chosen += " AND p.id = " + parameter(query.poolId);
    if (!query.after.empty()) {
        // Pool IDs are digits: the shorter one is the smaller number.
        const std::string after = "CAST(" + parameter(query.after) + " AS TEXT)";
        chosen += " AND (LENGTH(p.id) > LENGTH(" + after + ") OR (LENGTH(p.id) = LENGTH(" + after +
                  ") AND p.id > " + after + "))";
    }
    std::string sql =
        "SELECT p.id, p.name, p.organization, pp.product_id, pp.name, pp.quantity, pp.consumed, "
        "pp.support_id, pp.grade, pp.version, pp.start_time, pp.end_time FROM ";
    if (query.limit > 0) {
        // The pools are chosen (and limited) first, then joined with their
        // products, so that a page holds whole pools. One more than asked
        // for tells whether another page follows.
        params.emplace_back(static_cast<int64_t>(query.limit + 1));
        sql += "(SELECT p.id FROM pools p WHERE " + chosen + " ORDER BY LENGTH(p.id), p.id LIMIT $" +
               std::to_string(params.size()) + ") c JOIN pools p ON p.id = c.id ";
    } else {
        sql += "pools p ";
    }
    sql += "LEFT JOIN pool_products pp ON pp.pool_id = p.id ";
    if (query.limit == 0) sql += "WHERE " + chosen + " ";
    sql += "ORDER BY LENGTH(p.id), p.id, LENGTH(pp.product_id), pp.product_id";
    SqlRows rows = db.query(sql, params);
    PoolPage page;
    std::size_t products = 0;
    for (const SqlRow& row : rows) {
        if (page.pools.empty() || page.pools.back().id != toText(row[0])) {
            // A page ends at its limit, or earlier once it holds enough
            // products that its answer stays a few MiB whatever the pools hold.
            if (query.limit > 0 && (page.pools.size() == query.limit || products >= kMaxPageProducts)) {
                page.more = true;
                break;
            }
            page.pools.push_back({toText(row[0]), toText(row[1]), toText(row[2]), {}});
        }
        if (row[3]) page.pools.back().products.push_back(productOf(row, 3));
        ++products;
    }
    return page;
}

namespace {

Refusal notAttachable(const std::string& code, const std::string& message) {
    return {code, message};
}

// What an attach reads, in one batch, all by the token's hash: the
// machine's row (locked first, as every change does, and the token's check),
// whether the pool is offered to its organization (pools of no organization
// are everyone's), what of the pool it holds, and the pool's products in
// product order.
std::vector<SqlStatement> attachReads(Database& db, const std::string& tokenHash, const std::string& poolId) {
    return {requestMachineStatement(db, tokenHash, RowLock::ForUpdate),
            {"SELECT id FROM pools WHERE id = $1 AND (organization = '' OR "
             "organization = (SELECT organization FROM machines WHERE token_hash = $2))",
             {poolId, tokenHash}},
            {"SELECT serial FROM activations WHERE machine_uuid = (SELECT uuid FROM machines WHERE "
             "token_hash = $1) AND pool_id = $2 ORDER BY serial LIMIT 1",
             {tokenHash, poolId}},
            {std::string("SELECT ") + kProductColumns +
                 " FROM pool_products WHERE pool_id = $1 ORDER BY product_id",
             {poolId}}};
}

// Why the machine cannot attach the pool now (code "" when it can), from
// what attachReads read; the machine is known.
Refusal checkAttachable(Database& db, const std::vector<SqlRows>& read, const std::string& poolId,
                        int64_t now, const std::vector<PoolProductRecord>& products) {
    if (read[1].empty()) {
        return notAttachable(
            "not_found", "Pool " + poolId + " is not known to the license server " + serverIdentity(db).name);
    }
    if (!read[2].empty()) {
        return notAttachable("already_attached", "Pool " + poolId +
                                                     " is already attached to this machine (serial number " +
                                                     toText(read[2][0][0]) + ")");
    }
    if (products.empty()) return notAttachable("pool_empty", "Pool " + poolId + " offers no products");
    for (const PoolProductRecord& product : products) {
        if (product.end < now) {
            return notAttachable("license_ended", "The license of product " + product.id + " in pool " +
                                                      poolId + " expired on " +
                                                      common::formatDate(product.end));
        }
    }
    for (const PoolProductRecord& product : products) {
        if (product.consumed >= product.quantity) {
            return notAttachable("pool_exhausted",
                                 "No free activations left in pool " + poolId + ": product " + product.id +
                                     " has " + std::to_string(product.consumed) + " of " +
                                     std::to_string(product.quantity) + " activations consumed");
        }
    }
    return {};
}

SqlStatement insertActivation(const ActivationRecord& activation, const std::string& machineUuid) {
    return {std::string("INSERT INTO activations (") + kActivationColumns +
                ", machine_uuid) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
            {activation.serial, activation.poolId, activation.productId, activation.productName,
             activation.start, activation.end, activation.supportId, activation.grade, activation.version,
             activation.issued, machineUuid}};
}

}  // namespace

namespace store {

AttachPlan planAttach(Database& db, const std::string& tokenHash, const std::string& poolId, int64_t now,
                      const std::function<std::string()>& newSerial) {
    std::vector<SqlRows> read = db.queries(attachReads(db, tokenHash, poolId));
    AttachPlan plan;
    plan.machine = requestMachineOf(read[0]);
    if (!plan.machine) {
        plan.refusal = notAttachable("unauthorized", "This machine is not registered");
        return plan;
    }
    std::vector<PoolProductRecord> products;
    for (const SqlRow& row : read[3]) products.push_back(productOf(row, 0));
    plan.refusal = checkAttachable(db, read, poolId, now, products);
    if (!plan.refusal.code.empty()) return plan;
    for (const PoolProductRecord& product : products) {
        ActivationRecord activation{{newSerial(), poolId, product.id, product.name, product.start,
                                     product.end, product.supportId, product.grade, product.version},
                                    now};
        // No guard in the WHERE clause: the check constraint is the guard, and
        // its failure undoes the whole attach, not one product of it.
        plan.writes.push_back(
            {"UPDATE pool_products SET consumed = consumed + 1 "
             "WHERE pool_id = $1 AND product_id = $2",
             {poolId, product.id}});
        plan.writes.push_back(insertActivation(activation, plan.machine->machine.uuid));
        plan.activations.push_back(std::move(activation));
    }
    return plan;
}

}  // namespace store

Attached attachPool(Database& db, const std::string& tokenHash, const std::string& poolId, int64_t now,
                    const std::function<std::string()>& newSerial,
                    const std::function<void(const RequestMachine&)>& beforeWrites) {
    // Two exchanges with the database: the token's check and the reads (with
    // BEGIN), then the writes with COMMIT, so that the pool's row is locked
    // only while the database runs them.
    return inCheckedTransaction(db, [&](WriteTransaction& transaction) -> Attached {
        AttachPlan plan = planAttach(db, tokenHash, poolId, now, newSerial);
        if (!plan.refusal.code.empty()) return {plan.refusal, {}, std::move(plan.machine)};
        if (beforeWrites) beforeWrites(*plan.machine);
        (void)transaction.commitAfter(plan.writes);
        return {{}, std::move(plan.activations), std::move(plan.machine)};
    });
}

std::vector<ActivationRecord> activationsOf(Database& db, const std::string& uuid) {
    return selectActivations(db, "machine_uuid = $1", {uuid});
}

GivenBack returnActivations(Database& db, const std::string& tokenHash, const ReturnSelection& selection) {
    // Two exchanges as well: the token's check with the machine's row locked
    // and its activations, then the counts, the deletions and COMMIT.
    return inCheckedTransaction(db, [&](WriteTransaction& transaction) {
        std::vector<SqlRows> read =
            db.queries({requestMachineStatement(db, tokenHash, RowLock::ForUpdate),
                        {std::string("SELECT ") + kActivationColumns +
                             " FROM activations WHERE machine_uuid = (SELECT uuid FROM machines WHERE "
                             "token_hash = $1) ORDER BY pool_id, product_id",
                         {tokenHash}}});
        GivenBack result{requestMachineOf(read[0]), {}};
        if (!result.machine) return result;
        std::vector<ActivationRecord>& chosen = result.activations;
        for (const SqlRow& row : read[1]) {
            ActivationRecord activation = activationOf(row);
            bool matches = selection.all || (selection.poolId && activation.poolId == *selection.poolId) ||
                           std::find(selection.serials.begin(), selection.serials.end(), activation.serial) !=
                               selection.serials.end();
            if (matches) chosen.push_back(std::move(activation));
        }
        if (chosen.empty()) return result;
        std::vector<SqlStatement> writes = countsGivenBack(chosen);
        for (const ActivationRecord& activation : chosen)
            writes.push_back({"DELETE FROM activations WHERE serial = $1", {activation.serial}});
        (void)transaction.commitAfter(writes);
        return result;
    });
}

bool holdsRunningActivation(Database& db, const std::string& uuid, int64_t now) {
    return !db.query(
                  "SELECT 1 FROM activations WHERE machine_uuid = $1 AND start_time <= $2 AND end_time >= $2 "
                  "LIMIT 1",
                  {uuid, now})
                .empty();
}

StoreCounts storeCounts(Database& db) {
    StoreCounts counts;
    counts.machines = toInteger(db.query("SELECT COUNT(*) FROM machines")[0][0]);
    for (const SqlRow& row : db.query(std::string("SELECT pool_id, ") + kProductColumns +
                                      " FROM pool_products ORDER BY pool_id, product_id"))
        counts.products.emplace_back(toText(row[0]), productOf(row, 1));
    return counts;
}

}  // namespace server
