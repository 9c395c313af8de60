// The API of docs/protocol.md: routes a request to its handler, each a
// check of the request, one store call, and the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/signing.h"
#include "connection_pool.h"
#include "health_answer.h"
#include "http_message.h"
#include "listing_cache.h"
#include "login_throttle.h"
#include "metrics.h"
#include "signing_keys.h"

namespace server {

struct ApiContext {
    ConnectionPool& pool;
    SigningKeys& keys;  // the current key, read again when it changed
    LoginThrottle& throttle;
    Metrics& metrics;
    std::string programVersion;
    std::chrono::steady_clock::time_point started;
    std::function<int64_t()> now;  // seconds since 1970
    // The SHA-256 (hex) of the token that may read /metrics; "" keeps the
    // route closed.
    std::string metricsTokenHash = "";
    // The last health answer of a worker that checked the store.
    std::shared_ptr<HealthAnswer> health = std::make_shared<HealthAnswer>();
    // The pool listings answered lately.
    std::shared_ptr<ListingCache> listings = std::make_shared<ListingCache>();
};

// Never throws: every failure is an answer with an error document.
HttpResponse handleRequest(ApiContext& context, const HttpRequest& request);

// The answer of a request that needs neither the store nor a worker (health
// within a second of a worker's check of the store; a kept pool listing for
// a machine whose token a worker checked, within the listings' bounds), for
// the I/O thread; nothing when the request is to go to a worker.
std::optional<HttpResponse> answerAtOnce(const ApiContext& context, const HttpRequest& request);

}  // namespace server
