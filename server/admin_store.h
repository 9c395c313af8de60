// The administration commands' reads and changes of the store: machines,
// users, pools and the audit trail. Each change is one transaction with its
// audit event; database failures are thrown as DbError.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database.h"

namespace server {

struct AuditEvent {
    int64_t time = 0;
    std::string actor;   // "admin LOGIN", "user NAME", "key NAME" or "machine UUID"
    std::string action;  // "machine.remove", "user.disable", ...
    std::string object;  // the machine's id, the user's name, "POOL/PRODUCT", ...
    std::string detail;
    std::string organization;  // whose event it is; "" for the server's own (administrators, catalogue)
};
// Adds the event inside the caller's transaction.
void recordEvent(Database& db, const AuditEvent& event);
// The `limit` latest events of one organization ("" for the server's own),
// newest first.
std::vector<AuditEvent> latestEvents(Database& db, const std::string& organization, int64_t limit);
struct EventFilter {
    int64_t since = 0;
    std::optional<std::string> organization;  // every organization's when unset
};
// The events the filter picks, oldest first, read in pages.
void forEachEvent(Database& db, const EventFilter& filter,
                  const std::function<void(const AuditEvent&)>& visit);

struct MachineSummary {
    std::string uuid;
    std::string name;
    std::string organization;
    std::string registrant;    // the user's or the key's name
    std::string registeredBy;  // "user" or "key"
    int64_t registered = 0;
    int64_t lastSeen = 0;
    int64_t activations = 0;
};
struct MachineFilter {
    std::string organization;           // "" for every organization
    std::optional<int64_t> seenBefore;  // only machines last seen before this moment
};
// The machines chosen, in id order, read in pages: memory stays flat.
void forEachMachine(Database& db, const MachineFilter& filter,
                    const std::function<void(const MachineSummary&)>& visit);
std::optional<MachineSummary> findMachine(Database& db, const std::string& uuid);

// How recently an organization's machines were seen: registered, and seen
// at or after each of the moments given (a day, a week, a month ago); the
// rest were last seen before the month, as `machines list
// --not-seen-since` lists them. One query, organizations in name order.
struct MachineActivity {
    std::string organization;
    int64_t registered = 0;
    int64_t seenDay = 0;
    int64_t seenWeek = 0;
    int64_t seenMonth = 0;
};
// Per organization: machines registered and those seen within a day, a week
// (7 days) and a month (30 days) before `now`; `machines summary` and the
// overview page print these figures.
std::vector<MachineActivity> machineActivity(Database& db, int64_t now);

// Removes the machines and gives their activations back, all or none: the
// answer names the ids not known (then nothing changed) or counts the
// activations returned.
struct Removal {
    std::vector<std::string> unknown;
    int64_t machines = 0;
    int64_t activations = 0;
};
// With `seenBefore`, a machine seen since then counts as unknown: a purge
// never removes a machine that came back while it ran.
Removal removeMachines(Database& db, const std::vector<std::string>& uuids, const std::string& actor,
                       int64_t now, const std::string& action = "machine.remove",
                       std::optional<int64_t> seenBefore = std::nullopt);
// The ids of at most `limit` machines last seen before `cutoff`, after
// `after` in id order: one batch of a purge or of its dry run.
std::vector<std::string> staleMachines(Database& db, int64_t cutoff, const std::string& after, int64_t limit);

// Removes every machine last seen before `cutoff`, a batch (one transaction)
// at a time, so that memory stays flat however many there are; each machine
// is recorded as "machine.purge" by `actor`. The machines and activations
// removed are counted in a Removal (never any unknown).
inline constexpr int64_t kPurgeBatch = 500;
Removal purgeStaleMachines(Database& db, int64_t cutoff, const std::string& actor,
                           const std::function<int64_t()>& now);

// Keeps the machine's last-seen time, writing only when it is older than
// an hour, so that a machine's reads stay reads; `lastSeen` as read with
// the machine (machineOfRequest).
void touchLastSeen(Database& db, const std::string& uuid, int64_t lastSeen, int64_t now);

enum class Outcome { Done, Unknown, Exists, Refused };

struct UserSummary {
    std::string name;
    std::string organization;
    bool disabled = false;
    int64_t machines = 0;
};
std::vector<UserSummary> listUsers(Database& db);
Outcome addUser(Database& db, const std::string& name, const std::string& organization,
                const std::string& passwordHash, const std::string& actor, int64_t now);
Outcome setPassword(Database& db, const std::string& name, const std::string& passwordHash,
                    const std::string& actor, int64_t now);
Outcome disableUser(Database& db, const std::string& name, const std::string& actor, int64_t now);
Outcome removeUser(Database& db, const std::string& name, const std::string& actor, int64_t now);

struct PoolUsage {
    std::string organization;  // "" when the pool is offered to every organization
    std::string poolId;
    std::string poolName;
    std::string productId;
    int64_t quantity = 0;
    int64_t consumed = 0;
    int64_t machines = 0;  // machines holding an activation of the product
};
std::vector<PoolUsage> poolUsage(Database& db);
// Refused (and `consumed` set) when N is below the activations consumed.
Outcome setQuantity(Database& db, const std::string& poolId, const std::string& productId, int64_t quantity,
                    const std::string& actor, int64_t now, int64_t& consumed);

}  // namespace server
