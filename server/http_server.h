// The HTTP/1.1 server (Boost.Beast on Asio, TLS through OpenSSL): accepts
// connections, enforces the limits on size, time and connections, and hands
// each request to the handler on a worker thread. The only file that sees
// Beast, for the sake of compile times.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "http_message.h"

namespace server {

enum class ConnectionEvent { Opened, Closed };

struct ServeOptions {
    std::string host;
    unsigned short port = 0;
    std::string tlsCertificate;  // both empty: plain HTTP, loopback only
    std::string tlsKey;
    std::string logFile;  // reopened on SIGHUP; empty when the log is standard error
    std::size_t ioThreads = 2;
    std::size_t workers = 4;
    std::size_t queueLimit = 256;
    std::size_t maxConnections = 1000;
    std::size_t maxConnectionsPerAddress = 64;        // one client cannot take every slot
    std::chrono::milliseconds requestTimeout{30000};  // idle, reading a request, or writing an answer
    // A new connection's TLS handshake, and then its first request's headers,
    // each within this: an idle peer does not hold a slot for requestTimeout.
    std::chrono::milliseconds greetingTimeout{5000};
    std::size_t headerLimit = 16 * 1024;
    std::size_t bodyLimit = 1024 * 1024;
    // Answers cheap requests on the I/O thread itself; nothing sends the
    // request to a worker. Must not block.
    std::function<std::optional<HttpResponse>(const HttpRequest&)> answerAtOnce;
};

using Handler = std::function<HttpResponse(const HttpRequest&)>;
// Told of every connection served, when it opens and when it closes.
using ConnectionObserver = std::function<void(ConnectionEvent)>;
// Called once per answer written (or refused by the HTTP layer itself);
// `client` is the peer's address.
using Observer = std::function<void(const std::string& method, const std::string& client,
                                    const HttpResponse& response, double seconds)>;

// Serves until SIGTERM or SIGINT, then finishes the requests in flight.
// `onListening` receives the base URL once connections are accepted.
// Answers an error message when the server cannot start.
std::optional<std::string> serveHttp(const ServeOptions& options, const Handler& handler,
                                     const Observer& observer, const ConnectionObserver& connections,
                                     const std::function<void(const std::string&)>& onListening);

}  // namespace server
