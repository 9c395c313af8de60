// HTTP/1.1 over the system's sockets, and TLS through libssl opened on the
// first https request: a run of the tool maps nothing else for its requests.
// Every exchange has a connect timeout and a total one, a cap on the answer's
// size, http and https only, no redirects, and certificate verification that
// cannot be turned off.
#include "remote/http_client.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "common/text.h"
#include "messages/translate.h"
#include "remote/http_connection.h"
#include "remote/http_wire.h"
#include "remote/proxy_route.h"

namespace localservice {
namespace {

constexpr int64_t kMaxConnectMillis = 10000;
constexpr std::size_t kReadBytes = 64 * 1024;

using Exchanged = common::Expected<HttpAnswer, HttpFailure>;

std::string sizeText(std::size_t bytes) {
    if (bytes % (std::size_t{1} << 20) == 0) return tr("{} MiB", bytes >> 20);
    return tr("{} bytes", bytes);
}

Exchanged failed(const HttpSettings& settings, const std::string& cause, Reach reach) {
    return common::Unexpected<HttpFailure>{
        {tr("Cannot reach the license server {}: {}", settings.serverUrl, cause), reach}};
}

Exchanged failed(const HttpSettings& settings, const LinkFailure& failure) {
    if (failure.timedOut)
        return failed(
            settings,
            tr("no whole answer within {} seconds (the setting server.timeout)", settings.timeoutSeconds),
            failure.reach);
    return failed(settings, failure.cause, failure.reach);
}

std::string wireCause(WireState state, const HttpSettings& settings) {
    switch (state) {
        case WireState::NotHttp: return tr("its answer is not HTTP");
        case WireState::TooLarge:
            return tr("its answer is larger than {}", sizeText(settings.maxAnswerBytes));
        case WireState::Cut: return tr("the connection was closed in the middle of the answer");
        default: return tr("the connection was closed without an answer");
    }
}

// The connection of the last exchange, kept for the next one of the same run
// to the same server (it saves a TCP and a TLS handshake).
struct KeptConnection {
    std::string key;
    std::optional<HttpConnection> connection;
};

KeptConnection& keptConnection() {
    static thread_local KeptConnection kept;
    return kept;
}

std::string connectionKey(const HttpTarget& target, const std::optional<ProxyRoute>& proxy,
                          const std::string& caFile) {
    std::string key = (target.tls ? "https " : "http ") + target.hostHeader() + " " + caFile;
    if (proxy) key += " via " + proxy->shown + " " + proxy->credentials;
    return key;
}

// Writes the request and reads the answer into reader.
Linked<WireState> exchange(HttpConnection& connection, const std::string& bytes, AnswerReader& reader,
                           Deadline deadline) {
    auto wrote = connection.writeAll(bytes, deadline);
    if (!wrote.ok()) return common::Unexpected<LinkFailure>{wrote.error()};
    std::vector<char> buffer(kReadBytes);
    WireState state = WireState::NeedMore;
    while (state == WireState::NeedMore) {
        auto got = connection.readSome(buffer.data(), buffer.size(), deadline);
        if (!got.ok()) return common::Unexpected<LinkFailure>{got.error()};
        state = got.value() == 0 ? reader.finish() : reader.feed(buffer.data(), got.value());
    }
    return state;
}

bool isOneLine(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
}

Exchanged sendOnce(const HttpRequest& request, const HttpSettings& settings, int64_t budgetMillis,
                   int64_t& retryAfter) {
    const auto start = Clock::now();
    const Deadlines deadlines{start + std::chrono::milliseconds(std::min(budgetMillis, kMaxConnectMillis)),
                              start + std::chrono::milliseconds(budgetMillis)};
    auto target = parseHttpUrl(request.url);
    if (!target) return failed(settings, tr("its URL cannot be used"), Reach::Unreachable);
    // A token read from a damaged file must not write headers of its own.
    if (!isOneLine(request.bearerToken) || !isOneLine(request.method))
        return failed(settings, tr("the machine's token is not one line of text"), Reach::Unreachable);
    auto proxy = proxyRoute(*target, settings.proxy);
    if (!proxy.ok()) return failed(settings, proxy.error(), Reach::Unreachable);
    const std::string key = connectionKey(*target, proxy.value(), settings.caFile);
    const std::string bytes = requestBytes(request.method, *target, request.body, request.bearerToken);

    KeptConnection& kept = keptConnection();
    std::optional<HttpConnection> connection;
    bool reused = false;
    if (kept.connection && kept.key == key && kept.connection->idle()) {
        connection = std::move(kept.connection);
        reused = true;
    }
    kept.connection.reset();
    while (true) {
        if (!connection) {
            auto opened = HttpConnection::open(*target, proxy.value(), settings.caFile, deadlines);
            if (!opened.ok()) return failed(settings, opened.error());
            connection.emplace(std::move(opened).value());
        }
        AnswerReader reader(settings.maxAnswerBytes);
        auto state = exchange(*connection, bytes, reader, deadlines.whole);
        // A kept connection that the server closed while it was idle ends
        // before any byte of an answer: the request goes again on a new one.
        const bool idleClosed =
            !reader.started() && (!state.ok() ? !state.error().timedOut : state.value() == WireState::Empty);
        if (reused && idleClosed) {
            reused = false;
            connection.reset();
            continue;
        }
        if (!state.ok()) return failed(settings, state.error());
        if (state.value() != WireState::Done)
            return failed(settings, wireCause(state.value(), settings), Reach::Reached);
        if (reader.reusable()) {
            kept.key = key;
            kept.connection = std::move(connection);
        }
        retryAfter = reader.retryAfter();
        HttpAnswer answer;
        answer.status = reader.status();
        answer.contentType = reader.contentType();
        answer.body = reader.takeBody();
        return answer;
    }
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
    const auto start = Clock::now();
    const int64_t budget = std::max<int64_t>(settings.timeoutSeconds, 1) * 1000;
    auto elapsed = [&] {
        return static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    };
    int64_t retryAfter = -1;
    auto first = sendOnce(request, settings, budget, retryAfter);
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
    return sendOnce(request, settings, left, ignored);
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
    // A budget of 0 would leave the retry no time at all.
    return elapsed >= budget ? 0 : budget - elapsed;
}

}  // namespace localservice
