// Request handlers and the route table. The route's template is known before
// anything can answer, so that the log and the metrics never carry a raw
// path; limits on the body (size and headers in the HTTP layer, JSON depth
// and characters in the field readers) are checked before any work; a
// database failure is one 503 answer for every route.
#include "api.h"

#include <algorithm>
#include <array>

#include "activation_keys.h"
#include "admin_page_routes.h"
#include "admin_store.h"
#include "api_answers.h"
#include "certificates.h"
#include "common/activation_certificate.h"
#include "common/identifiers.h"
#include "license_store.h"
#include "log.h"
#include "secrets.h"

namespace server {
namespace {

constexpr int64_t kAccessCertificateSeconds = 30 * 24 * 3600;
constexpr std::size_t kMaxSerials = 10000;
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxPoolPage = 1000;

using Lease = ConnectionPool::Lease;

// What a handler is given: the request, the route's {id} if any, and for
// routes that need them the database connection and the machine that asks.
struct Call {
    ApiContext& context;
    const HttpRequest& request;
    std::string pathId;
    Database* db = nullptr;
    const Machine* machine = nullptr;
    std::string subject;  // who asked, once known: for the request's log line
    // Taken before a machine's token is checked: what keeps the machine for
    // the listings answered without a worker.
    uint64_t changesBeforeCheck = 0;
    ListingCache::Clock::time_point checkStarted;
    std::string machineTokenHash;  // once the machine is known
    std::string signingKeyId;      // the current key's id, read with the token's check
};

using Handler = Checked<HttpResponse> (*)(Call&);

// Who may use a route, checked in this order before its handler runs.
enum class Access {
    Anyone,           // no database taken by the router (the handler takes it when needed)
    AnyoneWithStore,  // a usable database connection
    Machine,          // a usable database and a machine's bearer token
    MachineChange,    // the same, checked by the handler's transaction, which locks the machine's row
    MetricsReader,    // the bearer token named in the server's settings
};

struct Route {
    const char* pattern;  // "{id}" stands for the text between its neighbours
    const char* method;
    Access access;
    Handler handler;
};

// --- checks -------------------------------------------------------------------

// SQLite: the file opened is still the one in place; PostgreSQL: the next
// query shows a lost server.
[[nodiscard]] Checked<common::Done> checkStore(Database& db) {
    if (!db.usable()) return refusal(unavailable("it is gone or unreadable"));
    return common::Done{};
}

std::string bearerToken(const HttpRequest& request) {
    const std::string prefix = "Bearer ";
    if (request.authorization.compare(0, prefix.size(), prefix) != 0) return "";
    return request.authorization.substr(prefix.size());
}

const char* const kTokenNeeded = "This request needs the machine's token";
const char* const kTokenUnknown = "The machine's token is not known to this server";

// The machine a request's token names, found by the handler's change or by
// authenticate: the request's subject, and its last-seen time kept.
[[nodiscard]] Checked<Machine> seen(Call& call, std::optional<RequestMachine> found) {
    if (!found) return refusal(unauthorized(kTokenUnknown));
    call.subject = "machine " + found->machine.uuid;
    touchLastSeen(*call.db, found->machine.uuid, found->lastSeen, call.context.now());
    call.signingKeyId = std::move(found->signingKeyId);
    return std::move(found->machine);
}

// The hash of the bearer token the request carries, kept in call for the
// handler; refused when there is none.
[[nodiscard]] Checked<common::Done> readTokenHash(Call& call) {
    std::string token = bearerToken(call.request);
    if (token.empty()) return refusal(unauthorized(kTokenNeeded));
    call.machineTokenHash = tokenHash(token);
    return common::Done{};
}

// The machine whose token the request carries (its hash read already).
[[nodiscard]] Checked<Machine> authenticate(Call& call) {
    return seen(call, machineOfRequest(*call.db, call.machineTokenHash));
}

// A change's refusal of its input, given only to the machine whose token it
// is: whoever else asks learns no more than that the token is wrong.
HttpResponse refusedAfterCheck(Call& call, HttpResponse answer) {
    auto machine = authenticate(call);
    return machine ? std::move(answer) : machine.error();
}

Json signedActivationJson(const common::KeyPair& keys, const ActivationRecord& a, const Machine& machine) {
    Json document = activationJson(a);
    std::string certificate = activationCertificate(a, machine, common::keyId(keys.publicKey));
    document["signature"] = common::signText(keys, certificate);
    document["certificate"] = std::move(certificate);
    return document;
}

// The machine's repository access certificate, signed, with the file the
// machine stores: the repositories granted to it now, for the usual term.
Json repositoryCertificateJson(ApiContext& context, Database& db, const Machine& machine,
                               const std::string& signingKeyId = "") {
    auto keys = context.keys.current(db, signingKeyId);
    int64_t issued = context.now();
    std::vector<std::string> names;
    for (const RepositoryRecord& repository : grantedRepositories(db, machine.uuid, issued))
        names.push_back(repository.name);
    int64_t expires = issued + kAccessCertificateSeconds;
    std::string certificate =
        repositoryAccessCertificate(machine, names, issued, expires, common::keyId(keys->publicKey));
    std::string signature = common::signText(*keys, certificate);
    return Json{{"certificate", certificate},
                {"signature", signature},
                {"issued", issued},
                {"expires", expires},
                {"file", certificate + "signature: " + signature + "\n"}};
}

// --- open routes ----------------------------------------------------------------

int64_t uptimeSeconds(const ApiContext& context, std::chrono::steady_clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - context.started).count();
}

// Checks the store and reads its identity; the I/O threads answer from this
// check for a second.
Checked<HttpResponse> health(Call& call) {
    auto checked = std::chrono::steady_clock::now();
    if (auto usable = checkStore(*call.db); !usable) return refusal(usable.error());
    ServerIdentity identity = serverIdentity(*call.db);
    const ApiContext& context = call.context;
    auto keys = call.context.keys.current(*call.db);
    HealthParts parts = healthParts(
        identity, common::toBase64(keys->publicKey.data(), keys->publicKey.size()), context.programVersion);
    HttpResponse response;
    response.body =
        healthText(parts, context.now(), uptimeSeconds(context, std::chrono::steady_clock::now()));
    context.health->keep(std::move(parts), checked);
    return response;
}

// The current key and the previous ones: a machine learns a new key here
// before it meets a certificate that names it.
Checked<HttpResponse> serverKey(Call& call) {
    if (auto usable = checkStore(*call.db); !usable) return refusal(usable.error());
    return jsonResponse(200, serverKeyDocument(listSigningKeys(*call.db)));
}

// --- registration -------------------------------------------------------------

// Whether a registration may replace the machine whose token it sends.
enum class Replacing { Refused, Forced };

struct Registration {
    std::string user;
    std::string password;
    std::string organization;
    std::string name;
    Replacing replacing = Replacing::Refused;
};

[[nodiscard]] Checked<Registration> readRegistration(const HttpRequest& request) {
    auto body = bodyObject(request, EmptyBody::Refused);
    if (!body) return refusal(body.error());
    auto user = stringField(body.value(), "user", Presence::Required);
    if (!user) return refusal(user.error());
    auto password = stringField(body.value(), "password", Presence::Required);
    if (!password) return refusal(password.error());
    auto organization = stringField(body.value(), "organization", Presence::Optional);
    if (!organization) return refusal(organization.error());
    auto force = boolField(body.value(), "force");
    if (!force) return refusal(force.error());
    // The machine name keeps its own message for every character that cannot
    // stand in a certificate line.
    const Json* name = member(body.value(), "machine_name");
    if (name != nullptr && name->is_string()) {
        const std::string& text = name->get_ref<const std::string&>();
        if (text.size() > kMaxNameBytes || !isCertificateValue(text))
            return refusal(badRequest("The machine name must be one line of at most 255 bytes"));
    }
    auto machineName = stringField(body.value(), "machine_name", Presence::Optional);
    if (!machineName) return refusal(machineName.error());
    if (user.value().size() > kMaxNameBytes)
        return refusal(badRequest("The user name is longer than 255 bytes"));
    return Registration{user.value(), password.value(), organization.value(), machineName.value(),
                        force.value() ? Replacing::Forced : Replacing::Refused};
}

HttpResponse tooManyAttempts(const std::string& user, int64_t wait) {
    HttpResponse response = errorResponse(429, "too_many_attempts",
                                          "Too many failed logins for the user " + user + "; try again in " +
                                              std::to_string(wait) + " seconds");
    response.headers.emplace_back("Retry-After", std::to_string(wait));
    return response;
}

// The account whose password was given. The attempt is counted before the
// password is checked, keyed on the name as the store holds it, so that
// parallel guesses cannot outrun the slowdown; unknown names count too.
[[nodiscard]] Checked<UserAccount> logIn(ApiContext& context, const Registration& registration,
                                         const std::string& client) {
    std::optional<UserAccount> account;
    {
        Lease db = context.pool.acquire();
        if (auto usable = checkStore(*db); !usable) return refusal(usable.error());
        account = findUser(*db, registration.user);
    }
    const std::string& key = account ? account->name : registration.user;
    auto clock = LoginThrottle::Clock::now();
    if (int64_t wait = context.throttle.attempt(key, clock); wait > 0)
        return refusal(tooManyAttempts(registration.user, wait));
    LoginAttempt counted(context.throttle, key);
    // The password check runs without a database connection held.
    bool valid = false;
    if (account) {
        valid = verifyPassword(account->passwordHash, registration.password);
    } else {
        verifyPasswordDecoy(registration.password);
    }
    if (!valid) {
        counted.failed(LoginThrottle::Clock::now());
        logLine("failed login for the user " + logQuoted(registration.user) + " from " + client);
        return refusal(errorResponse(401, "wrong_credentials", "Wrong user name or password"));
    }
    counted.succeeded();
    if (!registration.organization.empty() && registration.organization != account->organization) {
        return refusal(errorResponse(403, "wrong_organization",
                                     "The user " + registration.user +
                                         " is not a member of the organization " +
                                         registration.organization));
    }
    return *account;
}

// The token hash of the machine this one replaces, if the request carries a
// known token; a refusal when it does and force was not given.
[[nodiscard]] Checked<std::optional<std::string>> machineToReplace(Database& db, const HttpRequest& request,
                                                                   Replacing replacing) {
    std::string token = bearerToken(request);
    if (token.empty()) return std::optional<std::string>();
    std::string hash = tokenHash(token);
    auto old = machineByTokenHash(db, hash);
    if (!old) return std::optional<std::string>();
    if (replacing == Replacing::Refused) {
        return refusal(errorResponse(
            409, "already_registered",
            "This machine is already registered as " + old->uuid + "; register with force to replace it"));
    }
    return std::optional<std::string>(hash);
}

// A new machine's row and the secrets only its registration answer shows.
struct NewMachine {
    Machine machine;
    std::string token = newToken();
    std::string repositorySecret = newToken();
};

NewMachine newMachine(ApiContext& context, const Registration& registration,
                      const std::string& organization) {
    return {Machine{newMachineUuid(), registration.name, organization, registration.user, context.now()}};
}

// The answer to a registration by a user or by a key: the machine's
// credentials, and what the machine would otherwise ask for at once (the
// signing keys, the operating-system product, the repository access
// certificate), so that registering costs one request.
Json registrationAnswer(ApiContext& context, Database& db, const NewMachine& added) {
    const ServerIdentity identity = serverIdentity(db);
    Json answer = machineJson(added.machine);
    answer.erase("name");
    answer["server_name"] = identity.name;
    answer["token"] = added.token;
    answer["repository_secret"] = added.repositorySecret;
    answer["os_product"] = osProductJson(identity);
    const std::vector<SigningKeyRecord> keys = listSigningKeys(db);
    answer["server_key"] = serverKeyDocument(keys);
    // A database without a signing key still registers; the machine's own
    // request for the certificate then says what is wrong.
    if (!keys.empty() && keys.front().validUntil == 0)
        answer["repository_certificate"] =
            repositoryCertificateJson(context, db, added.machine, keys.front().keyId);
    return answer;
}

// A registration by an activation key: the key's organization, its pools
// attached (every pool offered when it names none) in the same transaction.
Checked<HttpResponse> registerByKey(ApiContext& context, const Registration& registration) {
    Lease db = context.pool.acquire();
    if (auto usable = checkStore(*db); !usable) return refusal(usable.error());
    const std::string& keyName = registration.user;
    NewMachine added = newMachine(context, registration, "");
    KeyRegistration done =
        registerWithKey(*db, tokenHash(registration.password), registration.organization, added.machine,
                        tokenHash(added.token), tokenHash(added.repositorySecret), newSerialNumber);
    if (done.status != 0) {
        logLine("refused the activation key \"" + keyName + "\": " + done.refusal.code);
        return refusal(errorResponse(done.status, done.refusal.code, done.refusal.message));
    }
    Json answer = registrationAnswer(context, *db, added);
    answer["attached"] = done.attached;
    // Signed, so that the machine needs no second request for what it holds.
    auto keys = context.keys.current(*db);
    Json activations = Json::array();
    for (const ActivationRecord& activation : activationsOf(*db, added.machine.uuid))
        activations.push_back(signedActivationJson(*keys, activation, added.machine));
    answer["activations"] = std::move(activations);
    logLine("registered machine " + added.machine.uuid + " with the activation key \"" + keyName + "\"");
    return jsonResponse(201, answer);
}

Checked<HttpResponse> registerMachine(Call& call) {
    ApiContext& context = call.context;
    auto registration = readRegistration(call.request);
    if (!registration) return refusal(registration.error());
    bool byKey = isKeySecret(registration.value().password);
    call.subject = (byKey ? "key " : "user ") + logQuoted(registration.value().user);
    if (byKey) return registerByKey(context, registration.value());
    auto account = logIn(context, registration.value(), call.request.client);
    if (!account) return refusal(account.error());

    Lease db = context.pool.acquire();
    if (auto usable = checkStore(*db); !usable) return refusal(usable.error());
    auto replace = machineToReplace(*db, call.request, registration.value().replacing);
    if (!replace) return refusal(replace.error());
    NewMachine added = newMachine(context, registration.value(), account.value().organization);
    const Machine& machine = added.machine;
    Registered registered = server::registerMachine(*db, machine, tokenHash(added.token),
                                                    tokenHash(added.repositorySecret), replace.value());
    Json answer = registrationAnswer(context, *db, added);
    if (registered.replacedUuid) {
        answer["replaced"] = {{"uuid", *registered.replacedUuid}, {"returned", registered.returned}};
        logLine("machine " + *registered.replacedUuid + " replaced by " + machine.uuid + "; " +
                std::to_string(registered.returned) + " activations given back");
    }
    logLine("registered machine " + machine.uuid + " for the user \"" + machine.user +
            "\" in the organization \"" + machine.organization + "\"");
    return jsonResponse(201, answer);
}

// --- a machine's routes ---------------------------------------------------------

Checked<HttpResponse> showMachine(Call& call) {
    return jsonResponse(200, machineJson(*call.machine));
}

Checked<HttpResponse> unregisterMachine(Call& call) {
    const Machine& machine = *call.machine;
    auto returned = server::unregisterMachine(*call.db, machine.uuid);
    if (!returned) return refusal(unauthorized("The machine's token is not known to this server"));
    logLine("unregistered machine " + machine.uuid + "; " + std::to_string(returned->size()) +
            " activations given back");
    return jsonResponse(200, Json{{"uuid", machine.uuid}, {"returned", activationList(*returned)}});
}

// The pool listing's parameters: product, pool and after (pool or product
// IDs, digits) and limit (1 to kMaxPoolPage); others are ignored, as they
// always were, so that a listing without any is the whole one.
[[nodiscard]] Checked<PoolQuery> poolQuery(const std::string& target) {
    PoolQuery query;
    const std::size_t mark = target.find('?');
    std::string_view rest =
        mark == std::string::npos ? std::string_view{} : std::string_view(target).substr(mark + 1);
    while (!rest.empty()) {
        const std::string_view pair = rest.substr(0, rest.find('&'));
        rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
        const std::size_t equals = pair.find('=');
        const std::string_view name = pair.substr(0, equals);
        const std::string value(equals == std::string_view::npos ? std::string_view{}
                                                                 : pair.substr(equals + 1));
        std::string* field = name == "product" ? &query.productId
                             : name == "pool"  ? &query.poolId
                             : name == "after" ? &query.after
                                               : nullptr;
        if (field != nullptr) {
            if (!common::isDigits(value, 32))
                return refusal(badRequest("The parameter " + std::string(name) + " is a string of digits"));
            *field = value;
        } else if (name == "limit") {
            if (!common::isDigits(value, 4) || std::stoul(value) == 0 || std::stoul(value) > kMaxPoolPage)
                return refusal(
                    badRequest("The parameter limit is a number from 1 to " + std::to_string(kMaxPoolPage)));
            query.limit = std::stoul(value);
        }
    }
    return query;
}

std::string listingKey(const std::string& organization, const PoolQuery& asked) {
    return organization + '\n' + asked.productId + '\n' + asked.poolId + '\n' + asked.after + '\n' +
           std::to_string(asked.limit);
}

Checked<HttpResponse> pools(Call& call) {
    auto query = poolQuery(call.request.target);
    if (!query) return refusal(query.error());
    const PoolQuery& asked = query.value();
    const std::string key = listingKey(call.machine->organization, asked);
    ListingCache& listings = *call.context.listings;
    listings.keepReader(call.machineTokenHash, {call.machine->uuid, call.machine->organization},
                        call.changesBeforeCheck, call.checkStarted);
    const auto now = ListingCache::Clock::now();
    HttpResponse response;
    if (auto kept = listings.find(key, now)) {
        response.keptBody = std::move(kept);
        return response;
    }
    const uint64_t changesBefore = listings.changes();
    response.body = poolListingText(poolPage(*call.db, call.machine->organization, asked));
    listings.keep(key, changesBefore, now, response.body);
    return response;
}

HttpResponse attachRefusal(const Refusal& refusal) {
    if (refusal.code == "not_found") return errorResponse(404, refusal.code, refusal.message);
    return errorResponse(409, refusal.code, refusal.message);
}

Checked<HttpResponse> attach(Call& call) {
    if (auto body = bodyObject(call.request, EmptyBody::AllowedAsEmptyObject); !body)
        return refusal(refusedAfterCheck(call, body.error()));
    const std::string& poolId = call.pathId;
    if (!common::isDigits(poolId, 32))
        return refusal(refusedAfterCheck(call, badRequest("A pool ID is a string of digits")));
    std::shared_ptr<const common::KeyPair> keys;
    // The key is read before the writes: a database without a key changes nothing.
    Attached attached = attachPool(
        *call.db, call.machineTokenHash, poolId, call.context.now(), newSerialNumber,
        [&](const RequestMachine& found) { keys = call.context.keys.current(*call.db, found.signingKeyId); });
    auto known = seen(call, std::move(attached.machine));
    if (!known) return refusal(known.error());
    const Machine& machine = known.value();
    if (!attached.refusal.code.empty()) return refusal(attachRefusal(attached.refusal));
    Json list = Json::array();
    for (const ActivationRecord& activation : attached.activations)
        list.push_back(signedActivationJson(*keys, activation, machine));
    logLine("machine " + machine.uuid + " attached pool " + poolId);
    return jsonResponse(201, Json{{"pool_id", poolId}, {"activations", list}});
}

Checked<HttpResponse> activations(Call& call) {
    auto keys = call.context.keys.current(*call.db, call.signingKeyId);
    Json list = Json::array();
    for (const ActivationRecord& activation : activationsOf(*call.db, call.machine->uuid))
        list.push_back(signedActivationJson(*keys, activation, *call.machine));
    return jsonResponse(200, Json{{"activations", list}});
}

[[nodiscard]] Checked<ReturnSelection> readReturnSelection(const HttpRequest& request) {
    auto body = bodyObject(request, EmptyBody::Refused);
    if (!body) return refusal(body.error());
    ReturnSelection selection;
    int given = 0;
    if (member(body.value(), "serials") != nullptr) {
        ++given;
        auto serials = serialList(body.value(), "serials", kMaxSerials);
        if (!serials) return refusal(serials.error());
        selection.serials = serials.value();
    }
    if (member(body.value(), "pool_id") != nullptr) {
        ++given;
        auto poolId = stringField(body.value(), "pool_id", Presence::Required);
        if (!poolId) return refusal(poolId.error());
        selection.poolId = poolId.value();
    }
    if (member(body.value(), "all") != nullptr) {
        ++given;
        auto all = boolField(body.value(), "all");
        if (!all) return refusal(all.error());
        if (!all.value()) return refusal(badRequest("The field \"all\" can only be true"));
        selection.all = true;
    }
    if (given != 1) return refusal(badRequest("Give exactly one of \"serials\", \"pool_id\" and \"all\""));
    return selection;
}

Checked<HttpResponse> giveBack(Call& call) {
    auto selection = readReturnSelection(call.request);
    if (!selection) return refusal(refusedAfterCheck(call, selection.error()));
    GivenBack given = returnActivations(*call.db, call.machineTokenHash, selection.value());
    auto known = seen(call, std::move(given.machine));
    if (!known) return refusal(known.error());
    const Machine& machine = known.value();
    const std::vector<ActivationRecord>& returned = given.activations;
    if (!returned.empty()) {
        logLine("machine " + machine.uuid + " gave back " + std::to_string(returned.size()) + " activations");
    }
    return jsonResponse(200, Json{{"returned", activationList(returned)}});
}

// The serial a certificate of a transfer names, when this server signed it:
// the importing machine shows the certificate it holds, not only a serial.
// The one place that says which keys a transferred certificate may carry.
// A certificate counts when the key it names signed it: the current key, or
// a previous one until its grace period ends.
bool signedByAKnownKey(const std::vector<SigningKeyRecord>& keys, int64_t now, const std::string& keyId,
                       const std::string& text, const std::string& signature) {
    for (const SigningKeyRecord& key : keys)
        if (key.keyId == keyId && (key.retired == 0 || now < key.validUntil))
            return common::verifyText(key.publicKey, text, signature);
    return false;
}

[[nodiscard]] Checked<TransferClaim> certifiedClaim(const std::vector<SigningKeyRecord>& keys, int64_t now,
                                                    const Json& entry) {
    const Json* text = entry.is_object() && entry.contains("certificate") ? &entry["certificate"] : nullptr;
    const Json* signature = entry.is_object() && entry.contains("signature") ? &entry["signature"] : nullptr;
    if (text == nullptr || signature == nullptr || !text->is_string() || !signature->is_string())
        return refusal(
            badRequest("Each of \"certificates\" needs the strings \"certificate\" and \"signature\""));
    auto certificate = common::parseActivationCertificate(text->get<std::string>());
    if (!certificate || !signedByAKnownKey(keys, now, certificate.value().keyId, text->get<std::string>(),
                                           signature->get<std::string>())) {
        return refusal(errorResponse(403, "bad_certificate",
                                     "An activation certificate of the transfer was not signed by this "
                                     "license server or was changed"));
    }
    return TransferClaim{certificate.value().serial, certificate.value().machine};
}

// What a transfer claims: the serials of the signed certificates given, and
// the machines they were issued to. A bare serial is not enough, as any
// machine of the organization that learnt one could claim the activation.
[[nodiscard]] Checked<std::vector<TransferClaim>> namedClaims(const std::vector<SigningKeyRecord>& keys,
                                                              int64_t now, const Json& body) {
    if (!body.contains("certificates"))
        return refusal(badRequest("Give the signed activation certificates to transfer in \"certificates\""));
    const Json& certificates = body["certificates"];
    if (!certificates.is_array() || certificates.size() > kMaxSerials)
        return refusal(badRequest("\"certificates\" must be a list of at most 10000 certificates"));
    std::vector<TransferClaim> claims;
    for (const Json& entry : certificates) {
        auto claim = certifiedClaim(keys, now, entry);
        if (!claim) return refusal(claim.error());
        claims.push_back(claim.value());
    }
    return claims;
}

// The claims of a transfer, each serial once, in the order given.
[[nodiscard]] Checked<std::vector<TransferClaim>> readTransferClaims(Call& call) {
    auto body = bodyObject(call.request, EmptyBody::Refused);
    if (!body) return refusal(body.error());
    auto claims = namedClaims(listSigningKeys(*call.db), call.context.now(), body.value());
    if (!claims) return refusal(claims.error());
    std::vector<TransferClaim> unique;
    for (const TransferClaim& claim : claims.value()) {
        auto same = [&claim](const TransferClaim& other) { return other.serial == claim.serial; };
        if (std::none_of(unique.begin(), unique.end(), same)) unique.push_back(claim);
    }
    if (unique.empty())
        return refusal(badRequest("Give the signed activation certificates to transfer in \"certificates\""));
    return unique;
}

// An archive's activations move to the importing machine, each with a
// certificate signed for it; the machine that held them loses them.
Checked<HttpResponse> transfer(Call& call) {
    auto claims = readTransferClaims(call);
    if (!claims) return refusal(claims.error());
    const Machine& machine = *call.machine;
    auto keys = call.context.keys.current(*call.db, call.signingKeyId);
    Transferred moved = transferActivations(*call.db, machine, claims.value());
    if (moved.refusal.code == "not_found")
        return refusal(errorResponse(404, moved.refusal.code, moved.refusal.message));
    if (moved.refusal.code == "already_attached" || moved.refusal.code == "moved_on")
        return refusal(errorResponse(409, moved.refusal.code, moved.refusal.message));
    if (moved.refusal.code == "wrong_organization")
        return refusal(errorResponse(403, moved.refusal.code, moved.refusal.message));
    if (!moved.refusal.code.empty()) return refusal(unauthorized(moved.refusal.message));
    Json list = Json::array();
    for (const ActivationRecord& activation : moved.activations)
        list.push_back(signedActivationJson(*keys, activation, machine));
    logLine("machine " + machine.uuid + " took over " + std::to_string(moved.activations.size()) +
            " activations");
    return jsonResponse(200, Json{{"activations", list}});
}

Checked<HttpResponse> repositoryList(Call& call) {
    Json list = Json::array();
    for (const RepositoryRecord& repository :
         grantedRepositories(*call.db, call.machine->uuid, call.context.now()))
        list.push_back(repositoryJson(repository));
    return jsonResponse(200, Json{{"repositories", list}});
}

Checked<HttpResponse> repositoryCertificate(Call& call) {
    return jsonResponse(200,
                        repositoryCertificateJson(call.context, *call.db, *call.machine, call.signingKeyId));
}

// --- a repository mirror's question -------------------------------------------------

HttpResponse basicRefusal() {
    HttpResponse response =
        errorResponse(401, "unauthorized", "The repository needs the machine's credentials");
    response.headers.emplace_back("WWW-Authenticate", "Basic realm=\"kelmo\"");
    return response;
}

// The machine UUID and secret of a Basic authorization.
[[nodiscard]] Checked<std::pair<std::string, std::string>> basicCredentials(const HttpRequest& request) {
    const std::string prefix = "Basic ";
    if (request.authorization.compare(0, prefix.size(), prefix) != 0) return refusal(basicRefusal());
    auto decoded = common::fromBase64(request.authorization.substr(prefix.size()));
    if (!decoded || !isPlainText(*decoded)) return refusal(basicRefusal());
    std::size_t colon = decoded->find(':');
    if (colon == std::string::npos) return refusal(basicRefusal());
    return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

Checked<HttpResponse> repositoryAuth(Call& call) {
    auto credentials = basicCredentials(call.request);
    if (!credentials) return refusal(credentials.error());
    Database& db = *call.db;
    auto machine = machineForRepositories(db, credentials.value().first);
    if (!machine || !sameSecret(machine->second, tokenHash(credentials.value().second)))
        return refusal(basicRefusal());
    call.subject = "machine " + machine->first.uuid;
    const std::string& wanted = call.request.repository;
    std::vector<RepositoryRecord> offered = repositories(db);
    if (std::none_of(offered.begin(), offered.end(),
                     [&](const RepositoryRecord& repository) { return repository.name == wanted; })) {
        return refusal(errorResponse(403, "forbidden",
                                     "The subscription offers no repository named \"" + wanted + "\""));
    }
    const int64_t now = call.context.now();
    std::vector<RepositoryRecord> granted = grantedRepositories(db, machine->first.uuid, now);
    if (std::none_of(granted.begin(), granted.end(),
                     [&](const RepositoryRecord& repository) { return repository.name == wanted; })) {
        if (!holdsRunningActivation(db, machine->first.uuid, now))
            return refusal(errorResponse(403, "forbidden", "The machine holds no running activation"));
        return refusal(errorResponse(
            403, "forbidden", "The machine's activations do not grant the repository \"" + wanted + "\""));
    }
    return jsonResponse(200, Json{{"machine", machine->first.uuid}, {"repository", wanted}});
}

Checked<HttpResponse> metrics(Call& call) {
    HttpResponse response;
    response.body = call.context.metrics.render(storeCounts(*call.db));
    response.contentType = "text/plain; version=0.0.4";
    return response;
}

// The administrators' page answers HTML and checks its own credential.
Checked<HttpResponse> adminPage(Call& call) {
    return adminOverview(call.context, call.request);
}
Checked<HttpResponse> adminLoginForm(Call& call) {
    return adminSignInForm(call.context, call.request);
}
Checked<HttpResponse> adminLogin(Call& call) {
    return adminSignIn(call.context, call.request);
}
Checked<HttpResponse> adminLogout(Call& call) {
    return adminSignOut(call.context, call.request);
}
Checked<HttpResponse> adminBare(Call& call) {
    return adminFolder(call.context, call.request);
}

// --- routing ----------------------------------------------------------------------

// One row per route and method; a route's rows stand together, in the order
// its Allow header names them.
const std::array<Route, 19> kRoutes{{
    {"/api/v1/health", "GET", Access::AnyoneWithStore, health},
    {"/api/v1/server-key", "GET", Access::AnyoneWithStore, serverKey},
    {"/api/v1/machines", "POST", Access::Anyone, registerMachine},
    {"/metrics", "GET", Access::MetricsReader, metrics},
    {"/api/v1/repository-auth", "GET", Access::AnyoneWithStore, repositoryAuth},
    {"/api/v1/pools/{id}/attach", "POST", Access::MachineChange, attach},
    {"/api/v1/machines/self", "GET", Access::Machine, showMachine},
    {"/api/v1/machines/self", "DELETE", Access::Machine, unregisterMachine},
    {"/api/v1/pools", "GET", Access::Machine, pools},
    {"/api/v1/activations", "GET", Access::Machine, activations},
    {"/api/v1/activations/return", "POST", Access::MachineChange, giveBack},
    {"/api/v1/activations/transfer", "POST", Access::Machine, transfer},
    {"/api/v1/repositories", "GET", Access::Machine, repositoryList},
    {"/api/v1/repository-certificate", "POST", Access::Machine, repositoryCertificate},
    {"/admin", "GET", Access::Anyone, adminBare},
    {"/admin/", "GET", Access::Anyone, adminPage},
    {"/admin/login", "GET", Access::Anyone, adminLoginForm},
    {"/admin/login", "POST", Access::Anyone, adminLogin},
    {"/admin/logout", "POST", Access::Anyone, adminLogout},
}};

// Whether the path fits the pattern; `id` gets the text {id} stands for.
bool matches(std::string_view pattern, std::string_view path, std::string& id) {
    std::size_t hole = pattern.find("{id}");
    if (hole == std::string_view::npos) return pattern == path;
    std::string_view before = pattern.substr(0, hole);
    std::string_view after = pattern.substr(hole + 4);
    if (path.size() <= before.size() + after.size()) return false;
    if (path.substr(0, before.size()) != before || path.substr(path.size() - after.size()) != after)
        return false;
    id = std::string(path.substr(before.size(), path.size() - before.size() - after.size()));
    return true;
}

std::string allowedMethods(std::string_view pattern) {
    std::string allow;
    for (const Route& route : kRoutes) {
        if (route.pattern != pattern || allow.find(route.method) != std::string::npos) continue;
        allow += (allow.empty() ? "" : ", ") + std::string(route.method);
    }
    return allow;
}

// The metrics token's check: the route does not exist for anyone else.
[[nodiscard]] Checked<common::Done> checkMetricsReader(const ApiContext& context, const HttpRequest& request,
                                                       const std::string& path) {
    if (context.metricsTokenHash.empty()) return refusal(notFound(path));
    std::string token = bearerToken(request);
    if (token.empty() || !sameSecret(tokenHash(token), context.metricsTokenHash))
        return refusal(unauthorized("The metrics need the token named in the server's settings"));
    return common::Done{};
}

Checked<HttpResponse> serve(Call& call, const Route& route, const std::string& path) {
    ApiContext& context = call.context;
    const HttpRequest& request = call.request;
    if (route.access == Access::Anyone) return route.handler(call);
    if (route.access == Access::MetricsReader) {
        if (auto allowed = checkMetricsReader(context, request, path); !allowed)
            return refusal(allowed.error());
    }
    Lease db = context.pool.acquire();
    call.db = &*db;
    if (route.access == Access::Machine) {
        call.changesBeforeCheck = context.listings->changes();
        call.checkStarted = ListingCache::Clock::now();
        if (auto usable = checkStore(*db); !usable) return refusal(usable.error());
        if (auto read = readTokenHash(call); !read) return refusal(read.error());
        auto machine = authenticate(call);
        if (!machine) return refusal(machine.error());
        call.machine = &machine.value();
        return route.handler(call);
    }
    if (route.access == Access::MachineChange) {
        // The change checks the token with its first reads: one exchange less.
        if (auto usable = checkStore(*db); !usable) return refusal(usable.error());
        if (auto read = readTokenHash(call); !read) return refusal(read.error());
        return route.handler(call);
    }
    return route.handler(call);
}

// Finds the route, sets the answer's route label first, then checks the
// method and access and runs the handler.
HttpResponse dispatch(ApiContext& context, const HttpRequest& request, std::string& label,
                      std::string& subject) {
    std::string path = request.target.substr(0, request.target.find('?'));
    const Route* known = nullptr;
    std::string pathId;
    for (const Route& route : kRoutes) {
        if (!matches(route.pattern, path, pathId)) continue;
        if (known == nullptr) known = &route;
        if (request.method == route.method) {
            known = &route;
            break;
        }
    }
    if (known == nullptr) return notFound(path);
    label = known->pattern;
    if (request.method != known->method) return methodNotAllowed(allowedMethods(known->pattern));
    Call call{context, request, std::move(pathId), nullptr, nullptr, "", 0, {}, {}, {}};
    auto answer = serve(call, *known, path);
    subject = std::move(call.subject);
    return answer ? std::move(answer).value() : answer.error();
}

// Whether the target is the path, with or without a query.
bool targets(const std::string& target, const std::string& path) {
    return target.compare(0, path.size(), path) == 0 &&
           (target.size() == path.size() || target[path.size()] == '?');
}

// A listing kept for the organization of a machine whose token a worker
// checked within the listings' bounds; nothing in any other case, and the
// worker answers (the errors included).
std::optional<HttpResponse> keptListing(const ApiContext& context, const HttpRequest& request) {
    const std::string token = bearerToken(request);
    if (token.empty()) return std::nullopt;
    auto query = poolQuery(request.target);
    if (!query) return std::nullopt;
    const auto now = ListingCache::Clock::now();
    auto reader = context.listings->findReader(tokenHash(token), now);
    if (!reader) return std::nullopt;
    auto kept = context.listings->find(listingKey(reader->organization, query.value()), now);
    if (!kept) return std::nullopt;
    HttpResponse response;
    response.keptBody = std::move(kept);
    response.route = "/api/v1/pools";
    response.subject = "machine " + reader->uuid;
    return response;
}

}  // namespace

std::optional<HttpResponse> answerAtOnce(const ApiContext& context, const HttpRequest& request) {
    if (request.method != "GET") return std::nullopt;
    if (targets(request.target, "/api/v1/pools")) return keptListing(context, request);
    const std::string healthPath = "/api/v1/health";
    if (!targets(request.target, healthPath)) return std::nullopt;
    auto now = std::chrono::steady_clock::now();
    auto text = context.health->text(now, context.now(), uptimeSeconds(context, now));
    if (!text) return std::nullopt;
    HttpResponse response;
    response.body = std::move(*text);
    response.route = healthPath;
    return response;
}

HttpResponse handleRequest(ApiContext& context, const HttpRequest& request) {
    std::string label = "(unknown)";  // the metrics keep no label per guessed path
    std::string subject;
    HttpResponse response;
    try {
        response = dispatch(context, request, label, subject);
    } catch (const DbError& error) {
        logLine(std::string("database failure: ") + error.what());
        if (error.kind == DbFailure::Gone || error.kind == DbFailure::Retry) {
            response = unavailable(error.what());
        } else {
            response = errorResponse(500, "internal", "The license server failed to answer; see its log");
        }
    } catch (const std::exception& error) {
        logLine(std::string("internal failure: ") + error.what());
        response = errorResponse(500, "internal", "The license server failed to answer; see its log");
    }
    // Health is answered from the last check until the store is found gone.
    if (response.status == 503) context.health->forget();
    // Whatever a request other than a GET did, it is in the store now: no
    // listing read before it may be answered again.
    if (request.method != "GET") context.listings->changed();
    response.route = label;
    response.subject = std::move(subject);
    return response;
}

}  // namespace server
