// machines list|show|remove|purge.
#include <iostream>

#include "admin_store.h"
#include "admin_terminal.h"
#include "admin_time.h"
#include "admin_verbs.h"
#include "license_store.h"

namespace server {
namespace {

// This order is the column order of machines list and the row order of the FIELD/VALUE table in
// machines show. machineJson must emit each of these keys.
const std::vector<std::string> kMachineFields = {"id",         "name",       "organization", "registered_by",
                                                 "registrant", "registered", "last_seen",    "activations"};

nlohmann::json machineJson(const MachineSummary& m) {
    return {{"id", m.uuid},
            {"name", m.name},
            {"organization", m.organization},
            {"registered_by", m.registeredBy},
            {"registrant", m.registrant},
            {"registered", isoTime(m.registered)},
            {"last_seen", isoTime(m.lastSeen)},
            {"activations", m.activations}};
}

// Parses either a duration counted back from currentTime() or an absolute date. On failure it
// stores refuse's result in status and returns nullopt, so callers only need to return status.
std::optional<int64_t> moment(const std::string& text, int& status) {
    auto when = parseMoment(text, currentTime());
    if (!when)
        status = refuse(kAdminBadValue,
                        "Not a duration (30d, 12h, 90m, 2w) nor a date (2026-12-31, "
                        "2026-12-31T08:00:00Z): " +
                            text);
    return when;
}

}  // namespace

int machinesList(const AdminOptions& options) {
    int status = kAdminDone;
    // The organization filter is passed through as given, and seenBefore stays unset unless
    // --not-seen-since is given. The time is parsed before the database is opened, so a bad value
    // fails without touching it.
    MachineFilter filter{options.organization, std::nullopt};
    if (!options.notSeenSince.empty()) {
        filter.seenBefore = moment(options.notSeenSince, status);
        if (!filter.seenBefore) return status;
    }
    auto db = openAdminDatabase(options, status);
    if (!db) return status;
    // The lambda is a ListSource. In text mode printListStreamed calls it twice, and each call
    // runs forEachMachine over the database again, so the machines are never all held in memory.
    printListStreamed(std::cout, options.format(), "machines", kMachineFields, [&](const auto& visit) {
        forEachMachine(*db, filter, [&](const MachineSummary& m) { visit(machineJson(m)); });
    });
    return kAdminDone;
}

int machinesSummary(const AdminOptions& options) {
    int status = kAdminDone;
    auto db = openAdminDatabase(options, status);
    if (!db) return status;
    nlohmann::json rows = nlohmann::json::array();
    // not_seen_month is derived: for example, 40 registered and 31 seen in the last month give 9.
    for (const MachineActivity& m : machineActivity(*db, currentTime()))
        rows.push_back({{"organization", m.organization},
                        {"registered", m.registered},
                        {"seen_day", m.seenDay},
                        {"seen_week", m.seenWeek},
                        {"seen_month", m.seenMonth},
                        {"not_seen_month", m.registered - m.seenMonth}});
    printList(std::cout, options.format(), "organizations",
              {"organization", "registered", "seen_day", "seen_week", "seen_month", "not_seen_month"}, rows);
    return kAdminDone;
}

int machinesShow(const AdminOptions& options) {
    int status = kAdminDone;
    auto db = openAdminDatabase(options, status);
    if (!db) return status;
    // options.name carries the machine id for this verb.
    auto machine = findMachine(*db, options.name);
    if (!machine) return refuse(kAdminUnknown, "No machine has the id " + options.name);
    nlohmann::json document = machineJson(*machine);
    nlohmann::json held = nlohmann::json::array();
    for (const ActivationRecord& a : activationsOf(*db, machine->uuid))
        held.push_back({{"serial", a.serial},
                        {"pool_id", a.poolId},
                        {"product_id", a.productId},
                        {"product_name", a.productName},
                        {"issued", isoTime(a.issued)},
                        {"end", isoTime(a.end)}});
    // JSON nests the activations inside the machine object. Text prints the machine as FIELD/VALUE
    // rows followed by a separate activations table.
    if (options.json) {
        document["activations"] = held;
        std::cout << document.dump(2) << "\n";
        return kAdminDone;
    }
    std::vector<std::vector<std::string>> rows;
    // document holds every key in kMachineFields from machineJson, so operator[] finds each one
    // instead of adding nulls.
    for (const std::string& field : kMachineFields) rows.push_back({field + ":", cell(document[field])});
    printTable(std::cout, {"FIELD", "VALUE"}, rows);
    std::cout << "\n";
    printList(std::cout, Format::Text, "activations",
              {"serial", "pool_id", "product_id", "product_name", "issued", "end"}, held);
    return kAdminDone;
}

int machinesRemove(const AdminOptions& options) {
    int status = kAdminDone;
    auto db = openAdminDatabase(options, status);
    if (!db) return status;
    // Unknown ids are named before anything is asked or changed.
    std::vector<std::string> unknown;
    // Every id is checked, but the refusal names only the first unknown one.
    for (const std::string& id : options.ids)
        if (!findMachine(*db, id)) unknown.push_back(id);
    if (!unknown.empty()) return refuse(kAdminUnknown, "No machine has the id " + unknown.front());
    // The count is of the ids as given on the command line.
    std::string what =
        "Remove " + std::to_string(options.ids.size()) + " machines and give their activations back?";
    switch (confirm(what, options.yes)) {
        case Confirmation::Yes: break;
        case Confirmation::Declined: return refuse(kAdminNotConfirmed, "Nothing removed");
        case Confirmation::NoTerminal:
            return refuse(kAdminNotConfirmed,
                          "machines remove asks for confirmation on a terminal; give --yes");
    }
    // removal.unknown is checked again because the database can change between the check above and
    // this call.
    Removal removal = removeMachines(*db, options.ids, adminActor(), currentTime());
    if (!removal.unknown.empty())
        return refuse(kAdminUnknown, "No machine has the id " + removal.unknown.front());
    if (options.json) {
        std::cout << nlohmann::json{{"removed", removal.machines},
                                    {"activations_returned", removal.activations}}
                         .dump(2)
                  << "\n";
    } else {
        std::cout << "Removed " << removal.machines << " machines; " << removal.activations
                  << " activations returned\n";
    }
    return kAdminDone;
}

int machinesPurge(const AdminOptions& options) {
    int status = kAdminDone;
    // A purge takes only a duration or a date: a machine list by any other rule is `machines remove`.
    auto cutoff = moment(options.notSeenSince, status);
    if (!cutoff) return status;
    auto db = openAdminDatabase(options, status);
    if (!db) return status;
    // A dry run neither asks for confirmation nor changes anything. It only lists the ids a purge
    // would take.
    if (options.dryRun) {
        // Streamed a batch at a time, the JSON too, so that memory stays flat.
        int64_t count = 0;
        std::string after;
        // The JSON is written by hand rather than built as one json value. Its layout mirrors
        // dump(2) without ever holding the full list.
        if (options.json) std::cout << "{\n  \"dry_run\": true,\n  \"machines\": [";
        for (;;) {
            std::vector<std::string> batch = staleMachines(*db, *cutoff, after, kPurgeBatch);
            for (const std::string& id : batch) {
                if (options.json)
                    std::cout << (count == 0 ? "\n    " : ",\n    ") << nlohmann::json(id).dump();
                else
                    std::cout << id << "\n";
                ++count;
            }
            // A short batch is the last one. After a full batch one more query runs; for example,
            // exactly one full batch of stale machines is followed by an empty query that ends the
            // loop.
            if (static_cast<int64_t>(batch.size()) < kPurgeBatch) break;
            after = batch.back();
        }
        if (options.json)
            std::cout << (count == 0 ? "],\n" : "\n  ],\n") << "  \"count\": " << count
                      << ",\n  \"not_seen_since\": " << nlohmann::json(isoTime(*cutoff)).dump() << "\n}\n";
        else
            std::cerr << count << " machines not seen since " << isoTime(*cutoff) << " would be removed\n";
        return kAdminDone;
    }
    // This count is read separately from the purge and is used only to word the question.
    // purgeStaleMachines decides what is actually removed.
    int64_t stale =
        toInteger(db->query("SELECT COUNT(*) FROM machines WHERE last_seen < $1", {*cutoff})[0][0]);
    std::string what = "Remove the " + std::to_string(stale) + " machines not seen since " +
                       isoTime(*cutoff) + " and give their activations back?";
    // When nothing is stale no question is asked, so the purge runs even without a terminal or
    // --yes.
    if (stale > 0) {
        switch (confirm(what, options.yes)) {
            case Confirmation::Yes: break;
            case Confirmation::Declined: return refuse(kAdminNotConfirmed, "Nothing removed");
            case Confirmation::NoTerminal:
                return refuse(kAdminNotConfirmed,
                              "machines purge asks for confirmation on a terminal; give --yes");
        }
    }
    // currentTime is passed as a function here, not called.
    Removal removal = purgeStaleMachines(*db, *cutoff, adminActor(), currentTime);
    int64_t machines = removal.machines;
    int64_t activations = removal.activations;
    if (options.json) {
        std::cout << nlohmann::json{{"purged", machines},
                                    {"activations_returned", activations},
                                    {"not_seen_since", isoTime(*cutoff)}}
                         .dump(2)
                  << "\n";
    } else {
        std::cout << "Purged " << machines << " machines not seen since " << isoTime(*cutoff) << "; "
                  << activations << " activations returned\n";
    }
    return kAdminDone;
}

}  // namespace server
