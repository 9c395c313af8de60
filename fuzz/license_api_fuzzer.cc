// Fuzz target of the license server's request handlers: the first byte picks
// a route (with the machine's token or without), the second how the rest is
// used: as the body, as the value of every text field of a JSON body (NUL
// and control characters included), or as a made-up method and path. Every
// input gets an answer with a JSON document (an error document for 4xx and
// 5xx), the pools' counts always agree with the activations, and the metrics
// series stay within a fixed bound whatever methods and paths arrive. The
// administrators' pages answer HTML under their security policy, never run
// what arrives, and show figures only to the administrator's token.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "admin_page_routes.h"
#include "admin_tokens.h"
#include "api.h"
#include "catalogue_loader.h"
#include "database_url.h"
#include "fuzz_check.h"
#include "license_store.h"
#include "schema.h"
#include "secrets.h"
#include "signing_keys.h"

namespace {

using namespace server;

struct Fixture {
    std::filesystem::path folder;
    DatabaseUrl url;
    std::unique_ptr<ConnectionPool> pool;
    SigningKeys keys;
    LoginThrottle throttle;
    Metrics metrics;
    std::string token = newToken();
    std::string adminToken = newAdminToken();
    std::unique_ptr<ApiContext> context;

    Fixture() {
        folder = std::filesystem::temp_directory_path() / ("kelmo-api-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        url = {Dialect::Sqlite, (folder / "fuzz.db").string()};
        auto db = openDatabase(url);
        FUZZ_REQUIRE(!migrate(*db));
        FUZZ_REQUIRE(importCatalogue(*db, demoCatalogueRecords(1'800'000'000, {})).ok());
        FUZZ_REQUIRE(addFirstKey(*db, common::newKeyPair(), "fuzz", 0, "signing_key.create") ==
                     KeyChange::Done);
        server::registerMachine(*db, {newMachineUuid(), "fuzz", "Demo", "demo", 0}, tokenHash(token),
                                tokenHash(newToken()), std::nullopt);
        FUZZ_REQUIRE(addAdminToken(*db, "fuzz", tokenHash(adminToken), "admin fuzz", 0) == Outcome::Done);
        DatabaseUrl copy = url;
        pool = std::make_unique<ConnectionPool>([copy] { return openDatabase(copy); });
        context = std::make_unique<ApiContext>(
            ApiContext{*pool, keys, throttle, metrics, "fuzz", std::chrono::steady_clock::now(),
                       [] { return int64_t{1'800'000'000}; }, tokenHash("metrics")});
    }
    ~Fixture() { std::filesystem::remove_all(folder); }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

struct Route {
    const char* method;
    const char* target;
};

const Route kRoutes[] = {
    {"POST", "/api/v1/machines"},
    {"POST", "/api/v1/pools/4001/attach"},
    {"POST", "/api/v1/pools/4002/attach"},
    {"POST", "/api/v1/activations/return"},
    {"POST", "/api/v1/activations/transfer"},
    {"GET", "/api/v1/pools"},
    {"GET", "/api/v1/activations"},
    {"GET", "/api/v1/health"},
    {"POST", "/api/v1/repository-certificate"},
    {"GET", "/api/v1/repository-auth"},
    {"PUT", "/api/v1/pools"},
    {"GET", "/metrics"},
    {"GET", "/admin/"},
    {"POST", "/admin/login"},
    {"GET", "/admin"},
};

// Every text field a request body may carry.
const char* const kTextFields[] = {"user", "password", "organization", "machine_name", "pool_id"};

// Routes x a fixed set of methods x statuses, with room to spare; a label per
// made-up path or method would pass it within a few hundred inputs.
constexpr std::size_t kMaxSeries = 2000;

std::size_t requestSeries(Metrics& metrics) {
    std::string text = metrics.render({});
    std::size_t count = 0;
    for (std::size_t at = text.find("\nkelmo_http_requests_total{"); at != std::string::npos;
         at = text.find("\nkelmo_http_requests_total{", at + 1))
        ++count;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Fixture& f = fixture();
    const Route& route = kRoutes[data[0] % std::size(kRoutes)];
    std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    HttpRequest request;
    request.method = route.method;
    request.target = route.target;
    request.contentType = "application/json";
    if ((data[0] & 0x80) == 0) request.authorization = "Bearer " + f.token;
    switch (data[1] % 3) {
        case 0: request.body = rest; break;
        case 1: {
            nlohmann::json body = nlohmann::json::object();
            for (const char* field : kTextFields) body[field] = rest;
            body["serials"] = nlohmann::json::array({rest});
            request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            break;
        }
        default: {
            std::size_t split = rest.find(' ');
            request.method = rest.substr(0, split);
            request.target = split == std::string::npos ? "/" : rest.substr(split + 1);
            break;
        }
    }
    if (route.target == std::string("/api/v1/repository-auth"))
        request.authorization = "Basic " + request.body;
    if (route.target == std::string("/metrics")) request.authorization = "Bearer metrics";
    const bool adminPage = std::string(route.target).rfind("/admin", 0) == 0;
    if (adminPage) {
        // Without the machine's bit the page gets the administrator's cookie
        // and the input as its language; with it, the input is the cookie.
        request.authorization.clear();
        request.contentType = "application/x-www-form-urlencoded";
        request.cookie = std::string(kAdminCookie) + "=" + ((data[0] & 0x80) == 0 ? f.adminToken : rest);
        request.acceptLanguage = rest;
    }

    HttpResponse response = handleRequest(*f.context, request);
    FUZZ_REQUIRE(response.status >= 200 && response.status < 600);
    FUZZ_REQUIRE(!response.route.empty());
    f.metrics.record(request.method, response.route, response.status, 0.001);
    FUZZ_REQUIRE(requestSeries(f.metrics) <= kMaxSeries);
    if (response.route == "/metrics" && response.status == 200) return 0;
    if (response.contentType.rfind("text/html", 0) == 0) {
        FUZZ_REQUIRE(response.status != 500);
        FUZZ_REQUIRE(bodyOf(response).find("<script") == std::string::npos);
        bool guarded = false;
        for (const auto& [name, value] : response.headers)
            guarded = guarded || (name == "Content-Security-Policy" &&
                                  value.find("frame-ancestors 'none'") != std::string::npos);
        FUZZ_REQUIRE(guarded);
        if (bodyOf(response).find("data-pool=") != std::string::npos)
            FUZZ_REQUIRE(request.cookie == std::string(kAdminCookie) + "=" + f.adminToken);
        return 0;
    }
    nlohmann::json document = nlohmann::json::parse(bodyOf(response), nullptr, false);
    FUZZ_REQUIRE(document.is_object());
    if (response.status >= 400) {
        FUZZ_REQUIRE(document["error"]["code"].is_string());
        FUZZ_REQUIRE(document["error"]["message"].is_string());
        FUZZ_REQUIRE(response.status != 500);  // no input may reach an internal failure
    }
    auto db = f.pool->acquire();
    for (const SqlRow& row :
         db->query("SELECT pp.consumed - pp.reserved, (SELECT COUNT(*) FROM activations a WHERE a.pool_id = "
                   "pp.pool_id AND a.product_id = pp.product_id), pp.consumed, pp.quantity FROM "
                   "pool_products pp")) {
        FUZZ_REQUIRE(toInteger(row[0]) == toInteger(row[1]));
        FUZZ_REQUIRE(toInteger(row[2]) <= toInteger(row[3]));
    }
    return 0;
}
