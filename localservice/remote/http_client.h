// One HTTP(S) exchange with a license server, bounded in time and size,
// with TLS verification always on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/outcome.h"

namespace localservice {

// Beyond this an answer is cut off: no answer of the protocol comes near it.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{8} << 20;

struct HttpRequest {
    std::string method = "GET";  // GET, POST or DELETE
    std::string url;
    std::string body;         // JSON, sent with POST
    std::string bearerToken;  // the machine's token; never logged
};

struct HttpSettings {
    std::string serverUrl;        // the server's URL as the messages name it
    int64_t timeoutSeconds = 30;  // for the whole exchange, a retry included
    std::string caFile;           // "" for the system's CA store
    std::string proxy;            // "" for the environment's proxies; https only
    std::size_t maxAnswerBytes = kMaxAnswerBytes;
};

struct HttpAnswer {
    long status = 0;
    std::string body;
    std::string contentType;
};

// Whether a failed exchange got as far as the server: Unreachable when no
// connection was made (no name, no proxy, no route, nobody listening, or the
// connect timed out), Reached for a failure after that.
enum class Reach { Unreachable, Reached };

struct HttpFailure {
    std::string message;
    Reach reach = Reach::Reached;
};

// The server's answer, whatever its status; a failure whose message names the
// server and the cause when no whole answer arrived in time. A 429 or 503
// with Retry-After is sent again once when the delay fits in the timeout.
common::Expected<HttpAnswer, HttpFailure> attemptRequest(const HttpRequest& request,
                                                         const HttpSettings& settings);

// The same with the failure's message only.
Outcome<HttpAnswer> sendRequest(const HttpRequest& request, const HttpSettings& settings);

// Whether an exchange with url bypasses every proxy: anything but https,
// whose password and token a proxy would read.
bool usesNoProxy(const std::string& url);

// How long to wait before sending again after Retry-After seconds with
// jitter milliseconds added, elapsed of the budget (milliseconds) spent; -1
// when the wait would leave no time for the retry within the budget.
int64_t retryWaitMillis(int64_t retryAfter, int64_t jitter, int64_t elapsed, int64_t budget);

// The milliseconds left for the retry after the wait: 0, for no retry, once
// none are left.
int64_t retryBudgetMillis(int64_t budget, int64_t elapsed);

// The seconds of a Retry-After value, or -1 when it is not a number of
// seconds (an HTTP date is not waited for).
int64_t retryAfterSeconds(const std::string& value);

}  // namespace localservice
