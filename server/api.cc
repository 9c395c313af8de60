// Request handlers. Limits on the body (size and headers in the HTTP layer,
// JSON depth here) are checked before any work; a database failure is one
// 503 answer for every route.
#include "api.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>

#include "certificates.h"
#include "json_limits.h"
#include "license_store.h"
#include "log.h"
#include "secrets.h"

namespace server {

using Json = nlohmann::json;

namespace {

constexpr int64_t kAccessCertificateSeconds = 30 * 24 * 3600;

// A request that cannot be served as sent: answered 4xx by the router.
struct Refused {
    HttpResponse response;
};

[[noreturn]] void refuse(int status, const std::string& code, const std::string& message) {
    throw Refused{errorResponse(status, code, message)};
}

[[noreturn]] void badRequest(const std::string& message) {
    refuse(400, "bad_request", message);
}

HttpResponse jsonResponse(int status, const Json& document) {
    HttpResponse response;
    response.status = status;
    response.body = document.dump() + "\n";
    return response;
}

bool isJsonContentType(const std::string& value) {
    std::string type = value.substr(0, value.find(';'));
    type.erase(std::remove(type.begin(), type.end(), ' '), type.end());
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    return type == "application/json";
}

// The body as a JSON object; an empty body is {} for requests whose fields
// are all optional.
Json bodyObject(const HttpRequest& request, bool emptyAllowed) {
    if (request.body.empty()) {
        if (emptyAllowed) return Json::object();
        badRequest("The request needs a JSON object as its body");
    }
    if (!isJsonContentType(request.contentType))
        refuse(415, "unsupported_media_type", "The request body must be application/json");
    if (!withinJsonDepth(request.body))
        badRequest("The JSON body nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    Json document = Json::parse(request.body, nullptr, false);
    if (document.is_discarded()) badRequest("The body is not valid JSON");
    if (!document.is_object()) badRequest("The body must be a JSON object");
    return document;
}

const Json* member(const Json& object, const char* name) {
    auto found = object.find(name);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

std::string stringField(const Json& object, const char* name, bool required) {
    const Json* value = member(object, name);
    if (value == nullptr) {
        if (required) badRequest(std::string("The field \"") + name + "\" is missing");
        return "";
    }
    if (!value->is_string()) badRequest(std::string("The field \"") + name + "\" must be a string");
    return value->get<std::string>();
}

bool boolField(const Json& object, const char* name) {
    const Json* value = member(object, name);
    if (value == nullptr) return false;
    if (!value->is_boolean()) badRequest(std::string("The field \"") + name + "\" must be true or false");
    return value->get<bool>();
}

bool isDigits(const std::string& text) {
    return !text.empty() && text.size() <= 32 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string bearerToken(const HttpRequest& request) {
    const std::string prefix = "Bearer ";
    if (request.authorization.compare(0, prefix.size(), prefix) != 0) return "";
    return request.authorization.substr(prefix.size());
}

HttpResponse unauthorized(const std::string& message) {
    HttpResponse response = errorResponse(401, "unauthorized", message);
    response.headers.emplace_back("WWW-Authenticate", "Bearer");
    return response;
}

Machine authenticate(Database& db, const HttpRequest& request) {
    std::string token = bearerToken(request);
    if (token.empty()) throw Refused{unauthorized("This request needs the machine's token")};
    auto machine = machineByTokenHash(db, tokenHash(token));
    if (!machine) throw Refused{unauthorized("The machine's token is not known to this server")};
    return *machine;
}

Json activationJson(const ActivationRecord& a) {
    return Json{{"serial", a.serial},        {"pool_id", a.poolId},
                {"product_id", a.productId}, {"product_name", a.productName},
                {"start", a.start},          {"end", a.end},
                {"support_id", a.supportId}, {"grade", a.grade},
                {"version", a.version}};
}

Json signedActivationJson(const ApiContext& context, const ActivationRecord& a, const Machine& machine) {
    Json document = activationJson(a);
    std::string certificate = activationCertificate(a, machine, common::keyId(context.keys.publicKey));
    document["signature"] = common::signText(context.keys, certificate);
    document["certificate"] = std::move(certificate);
    return document;
}

Json activationList(const std::vector<ActivationRecord>& activations) {
    Json list = Json::array();
    for (const ActivationRecord& activation : activations) list.push_back(activationJson(activation));
    return list;
}

Json machineJson(const Machine& machine) {
    return Json{{"uuid", machine.uuid},
                {"name", machine.name},
                {"organization", machine.organization},
                {"user", machine.user},
                {"registered", machine.registered}};
}

// --- handlers -------------------------------------------------------------

// The operating-system product, with the catalogue's rules for recognising
// it on a machine when it gave any.
Json osProductJson(const ServerIdentity& identity) {
    Json product{{"id", identity.osProductId}, {"name", identity.osProductName}};
    if (!identity.osProductRecognition.empty()) {
        Json rules = Json::parse(identity.osProductRecognition, nullptr, false);
        if (rules.is_array()) product["recognised_by"] = std::move(rules);
    }
    return product;
}

HttpResponse health(ApiContext& context, Database& db) {
    if (!db.usable()) {
        HttpResponse response = errorResponse(
            503, "unavailable", "The license server's database cannot be used: it is gone or unreadable");
        response.headers.emplace_back("Retry-After", "5");
        return response;
    }
    ServerIdentity identity = serverIdentity(db);
    auto uptime =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - context.started);
    return jsonResponse(
        200,
        Json{{"name", identity.name},
             {"version", identity.version},
             {"api_version", identity.apiVersion},
             {"server_version", context.programVersion},
             {"uptime", uptime.count()},
             {"time", context.now()},
             {"os_product", osProductJson(identity)},
             {"public_key", common::toBase64(context.keys.publicKey.data(), context.keys.publicKey.size())}});
}

HttpResponse serverKey(ApiContext& context) {
    const common::PublicKey& key = context.keys.publicKey;
    return jsonResponse(200, Json{{"algorithm", "ed25519"},
                                  {"public_key", common::toBase64(key.data(), key.size())},
                                  {"public_key_pem", common::publicKeyPem(key)},
                                  {"key_id", common::keyId(key)}});
}

HttpResponse registerMachine(ApiContext& context, const HttpRequest& request) {
    Json body = bodyObject(request, false);
    std::string user = stringField(body, "user", true);
    std::string password = stringField(body, "password", true);
    std::string organization = stringField(body, "organization", false);
    std::string name = stringField(body, "machine_name", false);
    bool force = boolField(body, "force");
    if (name.size() > 255 || !isCertificateValue(name))
        badRequest("The machine name must be one line of at most 255 bytes");
    if (user.size() > 255) badRequest("The user name is longer than 255 bytes");

    auto clock = LoginThrottle::Clock::now();
    if (int64_t wait = context.throttle.waitSeconds(user, clock); wait > 0) {
        HttpResponse response = errorResponse(429, "too_many_attempts",
                                              "Too many failed logins for the user " + user +
                                                  "; try again in " + std::to_string(wait) + " seconds");
        response.headers.emplace_back("Retry-After", std::to_string(wait));
        return response;
    }
    std::optional<UserAccount> account;
    {
        auto db = context.pool.acquire();
        account = findUser(*db, user);
    }
    // The password check runs without a database connection held.
    bool valid = false;
    if (account) {
        valid = verifyPassword(account->passwordHash, password);
    } else {
        verifyPasswordDecoy(password);
    }
    if (!valid) {
        context.throttle.failed(user, clock);
        logLine("failed login for the user \"" + user + "\"");
        return errorResponse(401, "wrong_credentials", "Wrong user name or password");
    }
    context.throttle.succeeded(user);
    if (!organization.empty() && organization != account->organization) {
        return errorResponse(403, "wrong_organization",
                             "The user " + user + " is not a member of the organization " + organization);
    }
    auto db = context.pool.acquire();
    std::optional<std::string> replace;
    if (std::string token = bearerToken(request); !token.empty()) {
        std::string hash = tokenHash(token);
        if (auto old = machineByTokenHash(*db, hash)) {
            if (!force) {
                return errorResponse(409, "already_registered",
                                     "This machine is already registered as " + old->uuid +
                                         "; register with force to replace it");
            }
            replace = hash;
        }
    }
    Machine machine{newMachineUuid(), name, account->organization, user, context.now()};
    std::string token = newToken();
    std::string secret = newToken();
    Registered registered =
        server::registerMachine(*db, machine, tokenHash(token), tokenHash(secret), replace);
    Json answer = machineJson(machine);
    answer.erase("name");
    answer["server_name"] = serverIdentity(*db).name;
    answer["token"] = token;
    answer["repository_secret"] = secret;
    if (registered.replacedUuid) {
        answer["replaced"] = {{"uuid", *registered.replacedUuid}, {"returned", registered.returned}};
        logLine("machine " + *registered.replacedUuid + " replaced by " + machine.uuid + "; " +
                std::to_string(registered.returned) + " activations given back");
    }
    logLine("registered machine " + machine.uuid + " for the user \"" + user + "\" in the organization \"" +
            machine.organization + "\"");
    return jsonResponse(201, answer);
}

HttpResponse unregisterMachine(Database& db, const Machine& machine) {
    auto returned = server::unregisterMachine(db, machine.uuid);
    if (!returned) return unauthorized("The machine's token is not known to this server");
    logLine("unregistered machine " + machine.uuid + "; " + std::to_string(returned->size()) +
            " activations given back");
    return jsonResponse(200, Json{{"uuid", machine.uuid}, {"returned", activationList(*returned)}});
}

HttpResponse pools(Database& db, const Machine& machine) {
    Json list = Json::array();
    for (const PoolRecord& pool : poolsFor(db, machine.organization)) {
        Json products = Json::array();
        for (const PoolProductRecord& p : pool.products) {
            products.push_back(Json{{"id", p.id},
                                    {"name", p.name},
                                    {"quantity", p.quantity},
                                    {"consumed", p.consumed},
                                    {"support_id", p.supportId},
                                    {"grade", p.grade},
                                    {"version", p.version},
                                    {"start", p.start},
                                    {"end", p.end}});
        }
        list.push_back(Json{{"id", pool.id},
                            {"name", pool.name},
                            {"organization", pool.organization},
                            {"products", products}});
    }
    return jsonResponse(200, Json{{"pools", list}});
}

HttpResponse attach(ApiContext& context, Database& db, const Machine& machine, const HttpRequest& request,
                    const std::string& poolId) {
    bodyObject(request, true);
    if (!isDigits(poolId)) badRequest("A pool ID is a string of digits");
    Attached attached = attachPool(db, machine, poolId, context.now(), newSerialNumber);
    const std::string& code = attached.refusal.code;
    if (code == "not_found") return errorResponse(404, code, attached.refusal.message);
    if (code == "unauthorized") return unauthorized(attached.refusal.message);
    if (!code.empty()) return errorResponse(409, code, attached.refusal.message);
    Json list = Json::array();
    for (const ActivationRecord& activation : attached.activations)
        list.push_back(signedActivationJson(context, activation, machine));
    logLine("machine " + machine.uuid + " attached pool " + poolId);
    return jsonResponse(201, Json{{"pool_id", poolId}, {"activations", list}});
}

HttpResponse activations(ApiContext& context, Database& db, const Machine& machine) {
    Json list = Json::array();
    for (const ActivationRecord& activation : activationsOf(db, machine.uuid))
        list.push_back(signedActivationJson(context, activation, machine));
    return jsonResponse(200, Json{{"activations", list}});
}

HttpResponse giveBack(Database& db, const Machine& machine, const HttpRequest& request) {
    Json body = bodyObject(request, false);
    ReturnSelection selection;
    int given = 0;
    if (const Json* serials = member(body, "serials")) {
        ++given;
        if (!serials->is_array() || serials->size() > 10000)
            badRequest("The field \"serials\" must be a list of serial numbers");
        for (const Json& serial : *serials) {
            if (!serial.is_string()) badRequest("The field \"serials\" must be a list of serial numbers");
            selection.serials.push_back(serial.get<std::string>());
        }
    }
    if (member(body, "pool_id") != nullptr) {
        ++given;
        selection.poolId = stringField(body, "pool_id", true);
    }
    if (member(body, "all") != nullptr) {
        ++given;
        selection.all = boolField(body, "all");
        if (!selection.all) badRequest("The field \"all\" can only be true");
    }
    if (given != 1) badRequest("Give exactly one of \"serials\", \"pool_id\" and \"all\"");
    std::vector<ActivationRecord> returned = returnActivations(db, machine.uuid, selection);
    if (!returned.empty()) {
        logLine("machine " + machine.uuid + " gave back " + std::to_string(returned.size()) + " activations");
    }
    return jsonResponse(200, Json{{"returned", activationList(returned)}});
}

Json repositoryJson(const RepositoryRecord& repository) {
    Json options = Json::object();
    for (const auto& [field, words] : repository.options) options[field] = words;
    Json answer{{"name", repository.name},   {"url", repository.url},
                {"suite", repository.suite}, {"components", repository.components},
                {"options", options},        {"credentials", repository.credentials}};
    // A repository under APT's own keys carries no key at all.
    if (!repository.key.empty()) answer["key"] = repository.key;
    return answer;
}

HttpResponse repositoryList(Database& db) {
    Json list = Json::array();
    for (const RepositoryRecord& repository : repositories(db)) list.push_back(repositoryJson(repository));
    return jsonResponse(200, Json{{"repositories", list}});
}

HttpResponse repositoryCertificate(ApiContext& context, Database& db, const Machine& machine) {
    std::vector<std::string> names;
    for (const RepositoryRecord& repository : repositories(db)) names.push_back(repository.name);
    int64_t issued = context.now();
    int64_t expires = issued + kAccessCertificateSeconds;
    std::string certificate =
        repositoryAccessCertificate(machine, names, issued, expires, common::keyId(context.keys.publicKey));
    std::string signature = common::signText(context.keys, certificate);
    return jsonResponse(200, Json{{"certificate", certificate},
                                  {"signature", signature},
                                  {"issued", issued},
                                  {"expires", expires},
                                  {"file", certificate + "signature: " + signature + "\n"}});
}

HttpResponse repositoryAuth(ApiContext& context, Database& db, const HttpRequest& request) {
    auto basicRefusal = [] {
        HttpResponse response =
            errorResponse(401, "unauthorized", "The repository needs the machine's credentials");
        response.headers.emplace_back("WWW-Authenticate", "Basic realm=\"kelmo\"");
        return response;
    };
    const std::string prefix = "Basic ";
    if (request.authorization.compare(0, prefix.size(), prefix) != 0) return basicRefusal();
    auto decoded = common::fromBase64(request.authorization.substr(prefix.size()));
    if (!decoded) return basicRefusal();
    std::size_t colon = decoded->find(':');
    if (colon == std::string::npos) return basicRefusal();
    auto machine = machineForRepositories(db, decoded->substr(0, colon));
    if (!machine || !sameSecret(machine->second, tokenHash(decoded->substr(colon + 1))))
        return basicRefusal();
    bool offered = false;
    for (const RepositoryRecord& repository : repositories(db))
        offered = offered || repository.name == request.repository;
    if (!offered) {
        return errorResponse(403, "forbidden",
                             "The subscription offers no repository named \"" + request.repository + "\"");
    }
    if (!holdsRunningActivation(db, machine->first.uuid, context.now())) {
        return errorResponse(403, "forbidden", "The machine holds no running activation");
    }
    return jsonResponse(200, Json{{"machine", machine->first.uuid}, {"repository", request.repository}});
}

HttpResponse metrics(ApiContext& context, Database& db) {
    HttpResponse response;
    response.body = context.metrics.render(storeCounts(db));
    response.contentType = "text/plain; version=0.0.4";
    return response;
}

// --- routing ----------------------------------------------------------------

HttpResponse methodNotAllowed(const std::string& allow) {
    HttpResponse response = errorResponse(405, "method_not_allowed", "This route answers only " + allow);
    response.headers.emplace_back("Allow", allow);
    return response;
}

bool allows(const std::string& allowed, const std::string& method) {
    std::size_t start = 0;
    while (start <= allowed.size()) {
        std::size_t end = allowed.find(", ", start);
        if (allowed.substr(start, end == std::string::npos ? std::string::npos : end - start) == method)
            return true;
        if (end == std::string::npos) break;
        start = end + 2;
    }
    return false;
}

HttpResponse route(ApiContext& context, const HttpRequest& request, std::string& pattern) {
    std::string path = request.target.substr(0, request.target.find('?'));
    const std::string& method = request.method;
    auto only = [&](const char* allowed) { return method == allowed; };
    pattern = path;

    if (path == "/api/v1/health") {
        if (!only("GET")) return methodNotAllowed("GET");
        auto db = context.pool.acquire();
        return health(context, *db);
    }
    if (path == "/api/v1/server-key") {
        if (!only("GET")) return methodNotAllowed("GET");
        return serverKey(context);
    }
    if (path == "/api/v1/machines") {
        if (!only("POST")) return methodNotAllowed("POST");
        return registerMachine(context, request);
    }
    if (path == "/metrics") {
        if (!only("GET")) return methodNotAllowed("GET");
        auto db = context.pool.acquire();
        return metrics(context, *db);
    }
    if (path == "/api/v1/repository-auth") {
        if (!only("GET")) return methodNotAllowed("GET");
        auto db = context.pool.acquire();
        return repositoryAuth(context, *db, request);
    }
    const std::string poolsPrefix = "/api/v1/pools/";
    const std::string attachSuffix = "/attach";
    bool isAttach = path.size() > poolsPrefix.size() + attachSuffix.size() &&
                    path.compare(0, poolsPrefix.size(), poolsPrefix) == 0 &&
                    path.compare(path.size() - attachSuffix.size(), attachSuffix.size(), attachSuffix) == 0;
    bool known = isAttach || path == "/api/v1/machines/self" || path == "/api/v1/pools" ||
                 path == "/api/v1/activations" || path == "/api/v1/activations/return" ||
                 path == "/api/v1/repositories" || path == "/api/v1/repository-certificate";
    if (!known) {
        pattern = "(unknown)";  // the metrics keep no label per guessed path
        return errorResponse(404, "not_found", "There is no route " + path);
    }
    const char* allowed =
        path == "/api/v1/machines/self" ? "GET, DELETE"
        : isAttach || path == "/api/v1/activations/return" || path == "/api/v1/repository-certificate"
            ? "POST"
            : "GET";
    if (!allows(allowed, method)) return methodNotAllowed(allowed);

    auto db = context.pool.acquire();
    Machine machine = authenticate(*db, request);
    if (isAttach) {
        pattern = "/api/v1/pools/{id}/attach";
        std::string poolId =
            path.substr(poolsPrefix.size(), path.size() - poolsPrefix.size() - attachSuffix.size());
        return attach(context, *db, machine, request, poolId);
    }
    if (path == "/api/v1/machines/self") {
        if (method == "DELETE") return unregisterMachine(*db, machine);
        return jsonResponse(200, machineJson(machine));
    }
    if (path == "/api/v1/pools") return pools(*db, machine);
    if (path == "/api/v1/activations") return activations(context, *db, machine);
    if (path == "/api/v1/activations/return") return giveBack(*db, machine, request);
    if (path == "/api/v1/repositories") return repositoryList(*db);
    return repositoryCertificate(context, *db, machine);
}

}  // namespace

HttpResponse handleRequest(ApiContext& context, const HttpRequest& request) {
    std::string pattern = "(unknown)";
    HttpResponse response;
    try {
        response = route(context, request, pattern);
    } catch (const Refused& refused) {
        response = refused.response;
    } catch (const DbError& error) {
        logLine(std::string("database failure: ") + error.what());
        if (error.kind == DbFailure::Gone || error.kind == DbFailure::Retry) {
            response =
                errorResponse(503, "unavailable",
                              std::string("The license server's database cannot be used: ") + error.what());
            response.headers.emplace_back("Retry-After", "5");
        } else {
            response = errorResponse(500, "internal", "The license server failed to answer; see its log");
        }
    } catch (const std::exception& error) {
        logLine(std::string("internal failure: ") + error.what());
        response = errorResponse(500, "internal", "The license server failed to answer; see its log");
    }
    response.route = pattern;
    return response;
}

}  // namespace server
