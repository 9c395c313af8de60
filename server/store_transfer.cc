// Moving activations from the machine that holds them to another machine of
// the same organization: the pool counts stay, only the holder changes.
#include "license_store.h"

#include "store_rows.h"

namespace server {

using namespace store;

namespace {

// Why the activation cannot move to the machine (code "" when it can).
Refusal checkMovable(Database& db, const Machine& machine, const TransferClaim& claim) {
    const std::string& serial = claim.serial;
    std::string sql =
        "SELECT m.organization, a.machine_uuid, a.pool_id, a.product_id FROM activations a "
        "JOIN machines m ON m.uuid = a.machine_uuid WHERE a.serial = $1";
    // The row is held until the transaction ends, so that its holder cannot
    // give it back while it moves.
    if (db.dialect() == Dialect::Postgres) sql += " FOR UPDATE OF a";
    SqlRows holder = db.query(sql, {serial});
    if (holder.empty()) {
        return {"not_found", "The activation with the serial number " + serial +
                                 " is not known to the license server " + serverIdentity(db).name +
                                 "; it was given back or taken back"};
    }
    if (toText(holder[0][0]) != machine.organization) {
        return {"wrong_organization",
                "The activation with the serial number " + serial + " belongs to another organization"};
    }
    if (toText(holder[0][1]) == machine.uuid) return {};
    if (toText(holder[0][1]) != claim.certifiedFor) {
        return {"moved_on", "The activation with the serial number " + serial +
                                " has moved to another machine since its certificate was issued"};
    }
    // A machine holds one activation of a pool's product, as attach gives it.
    SqlRows held = db.query(
        "SELECT serial FROM activations WHERE machine_uuid = $1 AND pool_id = $2 AND product_id = $3",
        {machine.uuid, toText(holder[0][2]), toText(holder[0][3])});
    if (!held.empty()) {
        return {"already_attached", "Pool " + toText(holder[0][2]) +
                                        " is already attached to this machine (serial number " +
                                        toText(held[0][0]) + ")"};
    }
    return {};
}

}  // namespace

Transferred transferActivations(Database& db, const Machine& machine,
                                const std::vector<TransferClaim>& claims) {
    auto body = [&]() -> Transferred {
        Transferred result;
        if (!lockMachine(db, machine.uuid)) {
            result.refusal = {"unauthorized", "This machine is not registered"};
            return result;
        }
        for (const TransferClaim& claim : claims) {
            result.refusal = checkMovable(db, machine, claim);
            if (!result.refusal.code.empty()) return {result.refusal, {}};
            db.query("UPDATE activations SET machine_uuid = $1 WHERE serial = $2",
                     {machine.uuid, claim.serial});
        }
        for (const TransferClaim& claim : claims) {
            for (ActivationRecord& moved : selectActivations(db, "serial = $1", {claim.serial}))
                result.activations.push_back(std::move(moved));
        }
        return result;
    };
    // One refusal keeps every activation where it was.
    return inTransaction(db, body, [](const Transferred& result) { return result.refusal.code.empty(); });
}

}  // namespace server
