// The requests of the license server's API over the HTTP client.
#include "remote/network_server.h"
#include "messages/translate.h"

#include <iterator>

#include <nlohmann/json.hpp>

namespace localservice {
namespace {

using Json = nlohmann::json;

// Builds one request from the server's base URL and the API path, always carrying the machine's
// token as the bearer, and sends it with the server's HTTP settings. The body defaults to empty,
// which is what the GET and DELETE requests use.
Outcome<HttpAnswer> send(const NetworkServer& server, const char* method, const std::string& path,
                         const std::string& body = {}) {
    HttpRequest request;
    request.method = method;
    request.url = server.base + path;
    request.body = body;
    request.bearerToken = server.token;
    return sendRequest(request, server.http);
}

// what: the request's name, a message id, as it completes "answered WHAT".
AnswerContext context(const NetworkServer& server, const char* what) {
    return {server.url, tr(what)};
}

}  // namespace

NetworkServer networkServer(const std::string& url, const std::map<SettingAddress, std::string>& settings,
                            const std::string& token) {
    // The settings are looked up only under the "server" section. A key that is absent reads as
    // "".
    NetworkServer server;
    server.url = url;
    server.base = serverBase(url);
    server.token = token;
    server.http.serverUrl = url;
    auto value = [&settings](const char* key) {
        auto found = settings.find({"server", key});
        return found == settings.end() ? std::string{} : found->second;
    };
    // This relies on the settings table always holding a spec for server.timeout, because the
    // result is dereferenced without a check.
    const SettingSpec& timeout = *findSetting("server", "timeout");
    const std::string seconds = value("timeout");
    // The configured value is used only when checkSettingValue finds nothing wrong with it, which
    // is an empty result. Any value it rejects gives way to the spec's default, and stoll then
    // reads the chosen text as seconds.
    server.http.timeoutSeconds =
        std::stoll(checkSettingValue(timeout, seconds).empty() ? seconds : timeout.defaultValue);
    // An unset ca_file or proxy stays "".
    server.http.caFile = value("ca_file");
    server.http.proxy = value("proxy");
    return server;
}

// A transport failure is passed on as it is. Otherwise readHealth judges both the status and the
// body.
Outcome<ServerHealth> fetchHealth(const NetworkServer& server) {
    auto answer = send(server, "GET", "/api/v1/health");
    if (!answer.ok()) return Failure{answer.error()};
    return readHealth(answer.value().status, answer.value().body, context(server, N_("the health check")));
}

Outcome<ServerRegistration> registerMachine(const NetworkServer& server, const RegisterRequest& request) {
    Json body = {{"user", request.user},
                 {"password", request.password},
                 {"organization", request.organization},
                 {"machine_name", request.machineName},
                 {"force", request.force}};
    // The compact dump uses the replace handler, so invalid UTF-8 in the typed-in fields becomes
    // U+FFFD instead of making nlohmann throw.
    auto answer =
        send(server, "POST", "/api/v1/machines", body.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!answer.ok()) return Failure{answer.error()};
    return readRegistration(answer.value().status, answer.value().body,
                            context(server, N_("the registration")));
}

Outcome<std::vector<IssuedActivation>> unregisterMachine(const NetworkServer& server) {
    // The server's answer lists the activations it took back under "returned", not "activations".
    auto answer = send(server, "DELETE", "/api/v1/machines/self");
    if (!answer.ok()) return Failure{answer.error()};
    return readActivations(answer.value().status, answer.value().body, "returned",
                           context(server, N_("the unregistration")));
}

// Unlike fetchHealth, this goes through attemptRequest and keeps the HttpFailure, so the caller
// can tell an unreachable server from one that answered. The request's method is left at
// HttpRequest's default.
common::Expected<ServerHealth, HttpFailure> checkHealth(const NetworkServer& server) {
    HttpRequest request;
    request.url = server.base + "/api/v1/health";
    request.bearerToken = server.token;
    auto answer = attemptRequest(request, server.http);
    if (!answer.ok()) return common::Unexpected<HttpFailure>{answer.error()};
    auto health =
        readHealth(answer.value().status, answer.value().body, context(server, N_("the health check")));
    // A body that readHealth rejects still came from the server, so the failure is tagged
    // Reach::Reached.
    if (!health.ok()) return common::Unexpected<HttpFailure>{{health.error(), Reach::Reached}};
    return std::move(health).value();
}

Outcome<PoolPage> fetchPoolPage(const NetworkServer& server, const PoolRequest& request) {
    // Every part is digits (checked by the callers), so none needs escaping.
    std::string query;
    // Only non-empty parts are added. The first one gets "?" and each later one gets "&". For
    // example, productId "7" with limit 50 gives "?product=7&limit=50".
    auto add = [&query](const char* name, const std::string& value) {
        if (!value.empty()) query += (query.empty() ? "?" : "&") + std::string(name) + "=" + value;
    };
    add("product", request.productId);
    add("pool", request.poolId);
    add("after", request.after);
    // A limit of 0 leaves the parameter out, so the server picks the page size.
    add("limit", request.limit == 0 ? std::string{} : std::to_string(request.limit));
    auto answer = send(server, "GET", "/api/v1/pools" + query);
    if (!answer.ok()) return Failure{answer.error()};
    return readPoolPage(answer.value().status, answer.value().body, request.after,
                        context(server, N_("the pool listing")));
}

Outcome<Done> forEachPoolPage(const NetworkServer& server, PoolRequest request,
                              const std::function<Paging(std::vector<Pool>&)>& onPage) {
    // The caller's request is a copy, so setting the default limit here and advancing `after` in
    // the loop do not touch the caller's request.
    if (request.limit == 0) request.limit = kPoolPageSize;
    for (;;) {
        auto page = fetchPoolPage(server, request);
        if (!page.ok()) return Failure{page.error()};
        // A server without pages answers the whole listing at once, with no next.
        if (onPage(page.value().pools) == Paging::Stop || page.value().next.empty()) return Done{};
        // Each page's pools come after the last page's (checked by the
        // reader), so the pages end.
        request.after = page.value().next;
    }
}

// The callback always answers Continue, so the listing ends only at the last page or at the first
// failure. In both cases it covers the whole organization from the start.
Outcome<std::vector<Pool>> fetchPools(const NetworkServer& server) {
    std::vector<Pool> pools;
    auto done = forEachPoolPage(server, {}, [&pools](std::vector<Pool>& page) {
        // Moving the pools out leaves the page's vector emptied. This is fine because the page is
        // not read again after the callback.
        pools.insert(pools.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
        return Paging::Continue;
    });
    if (!done.ok()) return Failure{done.error()};
    return pools;
}

Outcome<std::vector<IssuedActivation>> attachPool(const NetworkServer& server, const std::string& poolId) {
    // The pool ID is digits (checked by the caller), so it needs no escaping.
    auto answer = send(server, "POST", "/api/v1/pools/" + poolId + "/attach", "{}");
    if (!answer.ok()) return Failure{answer.error()};
    return readActivations(answer.value().status, answer.value().body, "activations",
                           context(server, N_("the attach")));
}

Outcome<std::vector<IssuedActivation>> fetchActivations(const NetworkServer& server) {
    auto answer = send(server, "GET", "/api/v1/activations");
    if (!answer.ok()) return Failure{answer.error()};
    return readActivations(answer.value().status, answer.value().body, "activations",
                           context(server, N_("the activation listing")));
}

Outcome<std::vector<IssuedActivation>> returnActivations(const NetworkServer& server,
                                                         const ReturnRequest& request) {
    // Exactly one selector is sent, in the priority all, then poolId, then serials. When neither
    // all nor a pool is given, "serials" is sent even if the list is empty.
    Json body = Json::object();
    if (request.all) {
        body["all"] = true;
    } else if (!request.poolId.empty()) {
        body["pool_id"] = request.poolId;
    } else {
        body["serials"] = request.serials;
    }
    // Here the plain dump() is used, which throws on invalid UTF-8 instead of replacing it as the
    // registration body does.
    auto answer = send(server, "POST", "/api/v1/activations/return", body.dump());
    if (!answer.ok()) return Failure{answer.error()};
    return readActivations(answer.value().status, answer.value().body, "returned",
                           context(server, N_("the return of activations")));
}

Outcome<std::vector<IssuedActivation>> transferActivations(const NetworkServer& server,
                                                           const std::vector<Activation>& activations) {
    // Each activation goes out as its certificate and signature pair, in the caller's order.
    Json certificates = Json::array();
    for (const Activation& activation : activations)
        certificates.push_back(
            {{"certificate", activation.certificate}, {"signature", activation.signature}});
    Json body = {{"certificates", certificates}};
    auto answer = send(server, "POST", "/api/v1/activations/transfer", body.dump());
    if (!answer.ok()) return Failure{answer.error()};
    return readActivations(answer.value().status, answer.value().body, "activations",
                           context(server, N_("the transfer of activations")));
}

Outcome<std::vector<Repository>> fetchRepositories(const NetworkServer& server) {
    auto answer = send(server, "GET", "/api/v1/repositories");
    if (!answer.ok()) return Failure{answer.error()};
    return readRepositories(answer.value().status, answer.value().body,
                            context(server, N_("the repository listing")));
}

Outcome<RepositoryCertificate> fetchRepositoryCertificate(const NetworkServer& server) {
    // This is a POST with an empty JSON object as the body. Only the token identifies the machine.
    auto answer = send(server, "POST", "/api/v1/repository-certificate", "{}");
    if (!answer.ok()) return Failure{answer.error()};
    return readRepositoryCertificate(answer.value().status, answer.value().body,
                                     context(server, N_("the repository certificate request")));
}

}  // namespace localservice
