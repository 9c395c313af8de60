// HTTP through libcurl, loaded on first use. Every exchange has a connect
// timeout and a total one, a cap on the answer's size, http and https only,
// no redirects, and certificate verification that cannot be turned off.
#include "remote/http_client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "common/text.h"
#include "messages/translate.h"
#include "remote/curl_library.h"

namespace localservice {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kMaxConnectMillis = 10000;

struct Exchange {
    HttpAnswer answer;
    std::size_t maxBytes = 0;
    bool tooLarge = false;
    int64_t retryAfter = -1;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const size_t bytes = size * count;
    if (exchange->answer.body.size() + bytes > exchange->maxBytes) {
        exchange->tooLarge = true;
        return 0;  // curl stops the transfer
    }
    exchange->answer.body.append(data, bytes);
    return bytes;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const size_t bytes = size * count;
    std::string line(data, bytes);
    if (line.compare(0, 5, "HTTP/") == 0) {  // a new answer (after 100 Continue)
        exchange->answer.contentType.clear();
        exchange->retryAfter = -1;
        return bytes;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) return bytes;
    const std::string name = common::lowerAscii(line.substr(0, colon));
    const std::string value = common::trim(line.substr(colon + 1), " \t\r\n");
    if (name == "content-type") exchange->answer.contentType = value;
    if (name == "retry-after") exchange->retryAfter = retryAfterSeconds(value);
    return bytes;
}

struct EasyCleanup {
    void operator()(CURL* handle) const { curlLibrary().curl_easy_cleanup(handle); }
};
struct ListCleanup {
    void operator()(curl_slist* list) const { curlLibrary().curl_slist_free_all(list); }
};

std::string sizeText(std::size_t bytes) {
    if (bytes % (std::size_t{1} << 20) == 0) return tr("{} MiB", bytes >> 20);
    return tr("{} bytes", bytes);
}

std::string osError(const CurlLibrary& curl, CURL* handle) {
    long number = 0;
    if (curl.curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &number) != CURLE_OK || number == 0) return {};
    return std::strerror(static_cast<int>(number));
}

// Why the exchange failed, in words for an administrator.
std::string failureCause(const CurlLibrary& curl, CURL* handle, CURLcode code, const Exchange& exchange,
                         const HttpSettings& settings, const char* detail) {
    const std::string os = osError(curl, handle);
    const std::string said = detail[0] != '\0' ? std::string(detail) : curl.curl_easy_strerror(code);
    switch (code) {
        case CURLE_WRITE_ERROR:
        case CURLE_FILESIZE_EXCEEDED:
            if (exchange.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
                return tr("its answer is larger than {}", sizeText(settings.maxAnswerBytes));
            return said;
        case CURLE_OPERATION_TIMEDOUT:
            return tr("no whole answer within {} seconds (the setting server.timeout)",
                      settings.timeoutSeconds);
        case CURLE_COULDNT_RESOLVE_HOST: return tr("the host name cannot be resolved");
        case CURLE_COULDNT_RESOLVE_PROXY: return tr("the proxy's host name cannot be resolved");
        case CURLE_COULDNT_CONNECT: return os.empty() ? said : os;
        case CURLE_GOT_NOTHING: return tr("the connection was closed without an answer");
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR: return os.empty() ? said : os;
        case CURLE_PARTIAL_FILE: return tr("the connection was closed in the middle of the answer");
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
            return tr("its certificate cannot be verified or the TLS handshake failed: {}", said);
        case CURLE_SSL_CACERT_BADFILE:
            return tr("the CA file {} (the setting server.ca_file) cannot be read", settings.caFile);
        case CURLE_UNSUPPORTED_PROTOCOL:
            // curl's word for an answer without an HTTP status line.
            if (said.find("HTTP/0.9") != std::string::npos) return tr("its answer is not HTTP");
            return said;
        case CURLE_WEIRD_SERVER_REPLY: return tr("its answer is not HTTP");
        default: return said;
    }
}

// Whether the exchange that failed with code ever had a connection.
Reach reachOf(const CurlLibrary& curl, CURL* handle, CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT: return Reach::Unreachable;
        case CURLE_OPERATION_TIMEDOUT: {
            // A timeout before the connection was made is a server out of reach.
            curl_off_t connected = 0;
            if (curl.curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected) != CURLE_OK)
                return Reach::Reached;
            return connected == 0 ? Reach::Unreachable : Reach::Reached;
        }
        default: return Reach::Reached;
    }
}

using Exchanged = common::Expected<HttpAnswer, HttpFailure>;

Exchanged sendOnce(const CurlLibrary& curl, const HttpRequest& request, const HttpSettings& settings,
                   int64_t budgetMillis, int64_t& retryAfter) {
    // One handle per thread, reset for each request: its connection cache
    // keeps the server's connection (and TLS session) for the next request
    // of the same operation, which saves a handshake.
    static thread_local std::unique_ptr<CURL, EasyCleanup> handle(curl.curl_easy_init());
    if (!handle)
        return common::Unexpected<HttpFailure>{
            {tr("Cannot reach the license server {}: out of memory", settings.serverUrl), Reach::Reached}};
    CURL* h = handle.get();
    curl.curl_easy_reset(h);
    Exchange exchange;
    exchange.maxBytes = settings.maxAnswerBytes;
    char detail[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, ListCleanup> headers;
    // The options point into this call's frame (error buffer, headers,
    // callbacks' data): the handle forgets them when the call returns.
    struct ResetOnReturn {
        const CurlLibrary& curl;
        CURL* handle;
        ~ResetOnReturn() { curl.curl_easy_reset(handle); }
    } resetOnReturn{curl, h};
    auto addHeader = [&](const std::string& line) {
        curl_slist* grown = curl.curl_slist_append(headers.get(), line.c_str());
        if (grown != nullptr) {
            (void)headers.release();
            headers.reset(grown);
        }
    };
    addHeader("Accept: application/json");
    addHeader("Expect:");  // no 100-continue round trip
    if (!request.bearerToken.empty()) addHeader("Authorization: Bearer " + request.bearerToken);
    if (request.method == "POST") addHeader("Content-Type: application/json");

    curl.curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl.curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl.curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl.curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl.curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl.curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.caFile.empty()) curl.curl_easy_setopt(h, CURLOPT_CAINFO, settings.caFile.c_str());
    // A proxy would see the password and the token of a plain http exchange:
    // "" turns every proxy off, the environment's too. https goes through
    // the setting's proxy, else the environment's, which sees only TLS.
    if (usesNoProxy(request.url)) {
        curl.curl_easy_setopt(h, CURLOPT_PROXY, "");
    } else if (!settings.proxy.empty()) {
        curl.curl_easy_setopt(h, CURLOPT_PROXY, settings.proxy.c_str());
    }
    curl.curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(budgetMillis));
    curl.curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                          static_cast<long>(std::min(budgetMillis, kMaxConnectMillis)));
    curl.curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.maxAnswerBytes));
    curl.curl_easy_setopt(h, CURLOPT_USERAGENT, "kelmo-subscription");
    curl.curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl.curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl.curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
    curl.curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl.curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
    curl.curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    if (request.method == "POST") {
        curl.curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
        curl.curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
        curl.curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode code = curl.curl_easy_perform(h);
    if (code != CURLE_OK) {
        return common::Unexpected<HttpFailure>{
            {tr("Cannot reach the license server {}: {}", settings.serverUrl,
                failureCause(curl, h, code, exchange, settings, detail)),
             reachOf(curl, h, code)}};
    }
    curl.curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &exchange.answer.status);
    retryAfter = exchange.retryAfter;
    return exchange.answer;
}

int64_t jitterMillis(int64_t upTo) {
    if (upTo <= 0) return 0;
    static thread_local std::mt19937 engine{std::random_device{}()};
    return std::uniform_int_distribution<int64_t>(0, upTo)(engine);
}

}  // namespace

int64_t retryAfterSeconds(const std::string& value) {
    if (value.empty() || value.size() > 9) return -1;
    int64_t seconds = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return -1;
        seconds = seconds * 10 + (c - '0');
    }
    return seconds;
}

Outcome<HttpAnswer> sendRequest(const HttpRequest& request, const HttpSettings& settings) {
    auto answer = attemptRequest(request, settings);
    if (!answer.ok()) return Failure{answer.error().message};
    return std::move(answer).value();
}

common::Expected<HttpAnswer, HttpFailure> attemptRequest(const HttpRequest& request,
                                                         const HttpSettings& settings) {
    const CurlLibrary& curl = curlLibrary();
    // Without libcurl no server can be reached from here.
    if (!curl.error.empty())
        return common::Unexpected<HttpFailure>{
            {tr("Cannot reach the license server {}: {}", settings.serverUrl, curl.error),
             Reach::Unreachable}};
    const auto start = Clock::now();
    const int64_t budget = std::max<int64_t>(settings.timeoutSeconds, 1) * 1000;
    auto elapsed = [&] {
        return static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    };
    int64_t retryAfter = -1;
    auto first = sendOnce(curl, request, settings, budget, retryAfter);
    if (!first.ok()) return first;
    const long status = first.value().status;
    if ((status != 429 && status != 503) || retryAfter < 0) return first;
    // Up to a tenth of the delay (at least a second) of jitter, so that a
    // fleet told to wait does not come back all at once.
    const int64_t wait = retryWaitMillis(retryAfter, jitterMillis(std::max<int64_t>(retryAfter * 100, 1000)),
                                         elapsed(), budget);
    if (wait < 0) return first;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    const int64_t left = retryBudgetMillis(budget, elapsed());
    if (left == 0) return first;
    int64_t ignored = -1;
    return sendOnce(curl, request, settings, left, ignored);
}

bool usesNoProxy(const std::string& url) {
    return common::lowerAscii(url.substr(0, 8)) != "https://";
}

int64_t retryWaitMillis(int64_t retryAfter, int64_t jitter, int64_t elapsed, int64_t budget) {
    const int64_t wait = retryAfter * 1000 + jitter;
    // The retry needs time of its own after the wait, jitter included.
    if (retryAfter < 0 || elapsed + wait >= budget) return -1;
    return wait;
}

int64_t retryBudgetMillis(int64_t budget, int64_t elapsed) {
    // Curl reads a timeout of 0 as none at all.
    return elapsed >= budget ? 0 : budget - elapsed;
}

}  // namespace localservice
