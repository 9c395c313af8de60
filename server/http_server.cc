// Boost.Beast sessions: one strand per connection, deadlines on every read
// and write (a slow client is cut off), Beast's header and body limits
// (chunked and unsized bodies included), a cap on connections, and the
// request handed to the worker pool so that the I/O threads never block.
#include "http_server.h"

#include <openssl/ssl.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "log.h"
#include "worker_pool.h"

namespace server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

class SessionBase {
   public:
    virtual ~SessionBase() = default;
    virtual void closeIfIdle() = 0;
};

// What every session shares: the options, the handler, the worker pool and
// the registry that shutdown walks.
struct Shared {
    Shared(const ServeOptions& o, const Handler& h, const Observer& b, WorkerPool& w)
        : options(o), handler(h), observer(b), workers(w) {}
    const ServeOptions& options;
    const Handler& handler;
    const Observer& observer;
    WorkerPool& workers;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> connections{0};
    std::mutex mutex;
    std::map<const void*, std::weak_ptr<SessionBase>> sessions;
};

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

   public:
    template <class... Args>
    Session(std::shared_ptr<Shared> shared, bool overloaded, Args&&... args)
        : sharedState_(std::move(shared)),
          shared_(*sharedState_),
          overloaded_(overloaded),
          stream_(std::forward<Args>(args)...) {}

    ~Session() override {
        std::lock_guard<std::mutex> lock(shared_.mutex);
        shared_.sessions.erase(this);
        --shared_.connections;
    }

    void start() {
        {
            std::lock_guard<std::mutex> lock(shared_.mutex);
            shared_.sessions[this] = this->shared_from_this();
        }
        net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->begin(); });
    }

    void closeIfIdle() override {
        net::post(stream_.get_executor(), [self = this->shared_from_this()] {
            if (!self->busy_) self->lowest().close();
        });
    }

   private:
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    void begin() {
        if constexpr (kTls) {
            lowest().expires_after(shared_.options.requestTimeout);
            stream_.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (ec) return self->lowest().close();
                                        self->readRequest();
                                    });
        } else {
            readRequest();
        }
    }

    void readRequest() {
        if (shared_.stopping) return close();
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(shared_.options.headerLimit));
        parser_->body_limit(shared_.options.bodyLimit);
        method_.clear();
        lowest().expires_after(shared_.options.requestTimeout);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        started_ = Clock::now();
        if (parser_->is_header_done()) method_ = std::string(parser_->get().method_string());
        if (ec == http::error::body_limit) {
            return refuse(
                413, "too_large",
                "The request body is larger than " + std::to_string(shared_.options.bodyLimit) + " bytes");
        }
        if (ec == http::error::header_limit) {
            return refuse(431, "headers_too_large",
                          "The request's headers are larger than " +
                              std::to_string(shared_.options.headerLimit) + " bytes");
        }
        if (ec && &ec.category() == &beast::error_code(http::error::bad_method).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
            return refuse(400, "bad_request", "The request is not valid HTTP/1.1");
        }
        if (ec) return close();  // closed, reset, cut off by the deadline, or shutting down
        http::request<http::string_body>& message = parser_->get();
        keepAlive_ = message.keep_alive();
        version_ = message.version();
        if (overloaded_) {
            return refuse(503, "overloaded", "The license server has too many connections; try again later",
                          "1");
        }
        HttpRequest request{std::string(message.method_string()),
                            std::string(message.target()),
                            std::string(message[http::field::authorization]),
                            std::string(message[http::field::content_type]),
                            std::string(message["X-Kelmo-Repository"]),
                            std::move(message.body())};
        busy_ = true;
        auto self = this->shared_from_this();
        bool queued = shared_.workers.trySubmit([self, request = std::move(request)]() {
            HttpResponse response;
            try {
                response = self->shared_.handler(request);
            } catch (const std::exception& error) {
                logLine(std::string("internal failure: ") + error.what());
                response = errorResponse(500, "internal", "The license server failed to answer; see its log");
            }
            net::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
                self->write(std::move(response), false);
            });
        });
        if (!queued) refuse(503, "overloaded", "The license server is busy; try again later", "1");
    }

    void refuse(int status, const std::string& code, const std::string& message,
                const std::string& retryAfter = "") {
        HttpResponse response = errorResponse(status, code, message);
        response.route = "(refused)";
        if (!retryAfter.empty()) response.headers.emplace_back("Retry-After", retryAfter);
        busy_ = true;
        write(std::move(response), true);
    }

    void write(HttpResponse response, bool closeAfter) {
        auto message = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(response.status), version_ == 0 ? 11 : version_);
        message->set(http::field::server, "kelmo-license-server");
        message->set(http::field::content_type, response.contentType);
        for (const auto& [name, value] : response.headers) message->set(name, value);
        message->body() = std::move(response.body);
        message->keep_alive(keepAlive_ && !closeAfter && !shared_.stopping);
        message->prepare_payload();
        response.body.clear();
        lowest().expires_after(shared_.options.requestTimeout);
        http::async_write(stream_, *message,
                          [self = this->shared_from_this(), message, response = std::move(response)](
                              beast::error_code ec, std::size_t) {
                              double seconds =
                                  std::chrono::duration<double>(Clock::now() - self->started_).count();
                              self->shared_.observer(self->method_, response, seconds);
                              self->busy_ = false;
                              if (ec || !message->keep_alive()) return self->close();
                              self->readRequest();
                          });
    }

    void close() {
        if constexpr (kTls) {
            lowest().expires_after(std::chrono::seconds(2));
            stream_.async_shutdown(
                [self = this->shared_from_this()](beast::error_code) { self->lowest().close(); });
        } else {
            beast::error_code ignored;
            lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
            lowest().close();
        }
    }

    // The sessions left in the I/O loop at its destruction outlive serveHttp's frame.
    std::shared_ptr<Shared> sharedState_;
    Shared& shared_;
    bool overloaded_;
    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string method_;
    bool keepAlive_ = false;
    unsigned version_ = 11;
    bool busy_ = false;
    Clock::time_point started_ = Clock::now();
};

class Listener : public std::enable_shared_from_this<Listener> {
   public:
    Listener(net::io_context& io, tcp::acceptor& acceptor, ssl::context* tls, std::shared_ptr<Shared> shared)
        : io_(io), acceptor_(acceptor), tls_(tls), shared_(std::move(shared)), retry_(io) {}

    void accept() {
        acceptor_.async_accept(net::make_strand(io_),
                               [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                                   self->onAccept(ec, std::move(socket));
                               });
    }

   private:
    void onAccept(beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
        if (ec) {
            // Out of descriptors, most likely: wait a little rather than spin.
            logLine("cannot accept a connection: " + ec.message());
            retry_.expires_after(std::chrono::milliseconds(50));
            retry_.async_wait([self = shared_from_this()](beast::error_code) { self->accept(); });
            return;
        }
        std::size_t open = ++shared_->connections;
        std::size_t cap = shared_->options.maxConnections;
        if (open > 2 * cap) {
            // Far past the cap: not even a 503 is written.
            --shared_->connections;
            beast::error_code ignored;
            socket.close(ignored);
        } else if (tls_ != nullptr) {
            std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(shared_, open > cap,
                                                                            std::move(socket), *tls_)
                ->start();
        } else {
            std::make_shared<Session<beast::tcp_stream>>(shared_, open > cap, std::move(socket))->start();
        }
        accept();
    }

    net::io_context& io_;
    tcp::acceptor& acceptor_;
    ssl::context* tls_;
    std::shared_ptr<Shared> shared_;
    net::steady_timer retry_;
};

void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::optional<std::string> setUpTls(ssl::context& context, const ServeOptions& options) {
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    beast::error_code ec;
    context.use_certificate_chain_file(options.tlsCertificate, ec);
    if (ec) return "Cannot read the TLS certificate " + options.tlsCertificate + ": " + ec.message();
    context.use_private_key_file(options.tlsKey, ssl::context::pem, ec);
    if (ec) return "Cannot read the TLS key " + options.tlsKey + ": " + ec.message();
    if (SSL_CTX_check_private_key(context.native_handle()) != 1)
        return "The TLS key " + options.tlsKey + " does not match the certificate " + options.tlsCertificate;
    return std::nullopt;
}

// Walks the sessions once shutdown starts; keeps the I/O loop alive until
// the requests in flight are answered, at most a bounded time.
void watchShutdown(net::steady_timer& timer, Shared& shared, net::io_context& io,
                   Clock::time_point deadline) {
    // Sessions are taken out under the lock and released after it: the last
    // reference may run a session's destructor, which takes the lock itself.
    std::vector<std::shared_ptr<SessionBase>> sessions;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        for (auto& entry : shared.sessions) {
            if (auto session = entry.second.lock()) sessions.push_back(std::move(session));
        }
    }
    bool empty = sessions.empty();
    for (const auto& session : sessions) session->closeIfIdle();
    sessions.clear();
    if (empty) return;
    if (Clock::now() > deadline) {
        logLine("requests still in flight at the end of the shutdown delay; stopping");
        io.stop();
        return;
    }
    timer.expires_after(std::chrono::milliseconds(50));
    timer.async_wait(
        [&timer, &shared, &io, deadline](beast::error_code) { watchShutdown(timer, shared, io, deadline); });
}

}  // namespace

std::optional<std::string> serveHttp(const ServeOptions& options, const Handler& handler,
                                     const Observer& observer,
                                     const std::function<void(const std::string&)>& onListening) {
    raiseDescriptorLimit();
    net::io_context io(static_cast<int>(options.ioThreads));
    bool tls = !options.tlsCertificate.empty() || !options.tlsKey.empty();
    if (tls && (options.tlsCertificate.empty() || options.tlsKey.empty()))
        return std::string("TLS needs both --tls-cert and --tls-key");
    ssl::context tlsContext(ssl::context::tls_server);
    if (tls) {
        if (auto failed = setUpTls(tlsContext, options)) return failed;
    }

    beast::error_code ec;
    tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(options.host, std::to_string(options.port),
                                      tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec || endpoints.empty()) return "Cannot listen on " + options.host + ": " + ec.message();
    tcp::endpoint endpoint = endpoints.begin()->endpoint();
    if (!tls && !endpoint.address().is_loopback()) {
        return "Without TLS the server listens only on a loopback address (127.0.0.1, ::1 or localhost), not "
               "on " +
               options.host + "; give --tls-cert and --tls-key to serve other hosts";
    }
    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
        return "Cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " + ec.message();

    WorkerPool workers(options.workers, options.queueLimit);
    auto sharedState = std::make_shared<Shared>(options, handler, observer, workers);
    Shared& shared = *sharedState;
    auto listener = std::make_shared<Listener>(io, acceptor, tls ? &tlsContext : nullptr, sharedState);
    listener->accept();

    net::steady_timer shutdownTimer(io);
    net::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](beast::error_code error, int signal) {
        if (error) return;
        logLine(std::string("received ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                "; finishing the requests in flight");
        shared.stopping = true;
        beast::error_code ignored;
        acceptor.close(ignored);
        watchShutdown(shutdownTimer, shared, io, Clock::now() + std::chrono::seconds(10));
    });

    tcp::endpoint local = acceptor.local_endpoint();
    std::string host = local.address().to_string();
    if (local.address().is_v6()) host = "[" + host + "]";
    onListening(std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(local.port()));

    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < options.ioThreads; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();
    for (std::thread& thread : threads) thread.join();
    return std::nullopt;
}

}  // namespace server
