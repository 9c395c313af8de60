// The server's records and every read or change of them, each change one
// transaction on a database connection (SQLite or PostgreSQL, same SQL),
// written in one file per aggregate (store_catalogue, store_users,
// store_machines, store_pools, store_repositories). Database failures are
// thrown as DbError; refusals are answered as values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalogue_changes.h"
#include "common/activation_certificate.h"
#include "common/expected.h"
#include "database.h"

namespace server {

struct ServerIdentity {
    std::string name;
    std::string version;
    std::string apiVersion;
    int64_t started = 0;
    std::string osProductId;
    std::string osProductName;
    std::string osProductRecognition;  // the catalogue's "recognised_by" as JSON text, or ""
};

struct UserAccount {
    std::string name;
    std::string passwordHash;
    std::string organization;
};

struct PoolProductRecord {
    std::string id;
    std::string name;
    int64_t quantity = 0;
    int64_t consumed = 0;  // on import: the activations taken outside this server
    std::string supportId;
    std::string grade;
    std::string version;
    int64_t start = 0;
    int64_t end = 0;
};

struct PoolRecord {
    std::string id;
    std::string name;
    std::string organization;  // "" offers the pool to every organization
    std::vector<PoolProductRecord> products;
};

struct RepositoryRecord {
    std::string name;
    std::string url;
    std::string suite;
    std::vector<std::string> components;
    std::map<std::string, std::vector<std::string>> options;
    std::string key;           // armored OpenPGP public key, or "" for APT's own keys
    bool credentials = false;  // the mirror asks for the machine's repository credentials
    // The products whose running activation grants the repository, resolved
    // on loading (a catalogue that names none: its operating-system product).
    std::vector<std::string> grantedBy;
};

struct CatalogueRecords {
    ServerIdentity server;
    std::vector<UserAccount> users;
    std::vector<PoolRecord> pools;
    std::vector<RepositoryRecord> repositories;
    std::optional<int64_t> revision;  // the file's "revision", when it gives one
    std::string checksum;             // the SHA-256 of the file; empty for the demo catalogue
};

struct Machine {
    std::string uuid;
    std::string name;
    std::string organization;
    std::string user;
    int64_t registered = 0;
};

struct ActivationRecord : common::ActivationTerms {
    int64_t issued = 0;
};

// A refusal: its code and message as the protocol gives them; empty code
// when the change was made.
struct Refusal {
    std::string code;
    std::string message;
};

// What changed, or why the catalogue was not loaded (nothing changed then).
using ImportResult = common::Expected<CatalogueChanges, std::string>;
// Replaces the catalogue's part of the store: server identity, users, pools
// and repositories; consumption by machines is kept. Refused when the new
// catalogue cannot hold the activations taken, and (unless forced) when a
// file's revision is older than the one applied (see revisionRefusal).
// `record` runs inside the import's transaction with what changed (for the
// audit trail), so the trail and the catalogue commit together.
[[nodiscard]] ImportResult importCatalogue(Database& db, const CatalogueRecords& catalogue,
                                           Overwrite overwrite = Overwrite::IfNewer,
                                           const std::function<void(const CatalogueChanges&)>& record = {});
std::map<std::string, std::string> passwordHashes(Database& db);

ServerIdentity serverIdentity(Database& db);
// A disabled user is not found: it can no longer register machines.
std::optional<UserAccount> findUser(Database& db, const std::string& name);

std::optional<Machine> machineByTokenHash(Database& db, const std::string& tokenHash);
// A request's machine, found by its token's hash, with when it was last seen
// and the id of the signing key current now ("" when there is none), in one
// statement: a request that signs asks nothing more for its key.
struct RequestMachine {
    Machine machine;
    int64_t lastSeen = 0;
    std::string signingKeyId;
};
std::optional<RequestMachine> machineOfRequest(Database& db, const std::string& tokenHash);
// The machine and its repository secret's hash, for a repository mirror.
std::optional<std::pair<Machine, std::string>> machineForRepositories(Database& db, const std::string& uuid);

struct Registered {
    std::optional<std::string> replacedUuid;
    std::size_t returned = 0;
};
// Adds the machine; when `replaceTokenHash` names a machine, that one is
// removed with its activations given back, in the same transaction.
Registered registerMachine(Database& db, const Machine& machine, const std::string& tokenHash,
                           const std::string& repositorySecretHash,
                           const std::optional<std::string>& replaceTokenHash);
// Gives back every activation and removes the machine; false when it is gone.
std::optional<std::vector<ActivationRecord>> unregisterMachine(Database& db, const std::string& uuid);

std::vector<PoolRecord> poolsFor(Database& db, const std::string& organization);

// Which of the organization's pools a listing asks for: those offering a
// product, one pool, those after a pool ID (in the listing's order), at most
// `limit` of them (0 for no limit; a page may end earlier, once it holds
// 10,000 products). "" leaves a filter out.
struct PoolQuery {
    std::string productId;
    std::string poolId;
    std::string after;
    std::size_t limit = 0;
};
struct PoolPage {
    std::vector<PoolRecord> pools;
    bool more = false;  // pools beyond the limit remain
};
PoolPage poolPage(Database& db, const std::string& organization, const PoolQuery& query);

struct Attached {
    Refusal refusal;
    std::vector<ActivationRecord> activations;
    std::optional<RequestMachine> machine;  // none when the token is not known
};
// An attach for the machine whose token's hash is given, in two exchanges
// with the database: the token's check, which locks the machine's row, and
// the reads; then the writes and COMMIT. `beforeWrites` runs between the
// two with the machine found; what it throws undoes the attach.
Attached attachPool(Database& db, const std::string& tokenHash, const std::string& poolId, int64_t now,
                    const std::function<std::string()>& newSerial,
                    const std::function<void(const RequestMachine&)>& beforeWrites = {});

std::vector<ActivationRecord> activationsOf(Database& db, const std::string& uuid);

// Which of the machine's activations to give back.
struct ReturnSelection {
    std::vector<std::string> serials;
    std::optional<std::string> poolId;
    bool all = false;
};
struct GivenBack {
    std::optional<RequestMachine> machine;  // none when the token is not known
    std::vector<ActivationRecord> activations;
};
// The same for a give-back by the machine whose token's hash is given.
GivenBack returnActivations(Database& db, const std::string& tokenHash, const ReturnSelection& selection);

// An activation a transfer asks for, and the machine its signed
// certificate was issued to.
struct TransferClaim {
    std::string serial;
    std::string certifiedFor;
};

// Moves the claimed activations to the machine, all or none: each must
// still be held by a machine of its organization, and by the machine its
// certificate names (an archive made before the activation moved on is
// stale), unless the machine holds it already.
struct Transferred {
    Refusal refusal;
    std::vector<ActivationRecord> activations;  // in the order of the claims
};
Transferred transferActivations(Database& db, const Machine& machine,
                                const std::vector<TransferClaim>& claims);

std::vector<RepositoryRecord> repositories(Database& db);
// The repositories that the machine's running activations grant, by name;
// an activation counts only while its pool is offered to the machine's
// organization.
std::vector<RepositoryRecord> grantedRepositories(Database& db, const std::string& uuid, int64_t now);
bool holdsRunningActivation(Database& db, const std::string& uuid, int64_t now);

struct StoreCounts {
    int64_t machines = 0;
    std::vector<std::pair<std::string, PoolProductRecord>> products;  // by pool ID
};
StoreCounts storeCounts(Database& db);

}  // namespace server
