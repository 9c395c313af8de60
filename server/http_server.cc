// Boost.Beast sessions, each on one I/O loop run by one thread (the loops
// take the connections in turn), deadlines on every read
// and write (a slow client is cut off; a new one has a short one for its
// handshake and first headers), Beast's header and body limits (chunked and
// unsized bodies included), caps on connections in all and per client
// address, and the request handed to the worker pool so that the I/O
// threads never block.
#include "http_server.h"

#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <csignal>
#include <deque>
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

// An answer this large had a large store read behind it: the memory is
// handed back at the next tick of trimAfterFlood.
constexpr std::size_t kTrimAfterBytes = 1024 * 1024;

class SessionBase {
   public:
    virtual ~SessionBase() = default;
    virtual void closeIfIdle() = 0;
};

// What every session shares: the options, the handler, the worker pool and
// the registry that shutdown walks.
struct Shared {
    Shared(const ServeOptions& o, const Handler& h, const Observer& b, const ConnectionObserver& c,
           WorkerPool& w)
        : options(o), handler(h), observer(b), connectionObserver(c), workers(w) {}
    const ServeOptions& options;
    const Handler& handler;
    const Observer& observer;
    const ConnectionObserver& connectionObserver;
    WorkerPool& workers;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> connections{0};
    // The most connections open at once since memory was last given back.
    std::atomic<std::size_t> peak{0};
    std::atomic<bool> bigAnswer{false};  // since memory was last given back
    std::mutex mutex;
    std::map<const void*, std::weak_ptr<SessionBase>> sessions;
    std::map<std::string, std::size_t> perAddress;  // under mutex
};

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

   public:
    template <class... Args>
    Session(std::shared_ptr<Shared> shared, bool overloaded, std::string address,
            std::shared_ptr<ssl::context> tls, Args&&... args)
        : sharedState_(std::move(shared)),
          shared_(*sharedState_),
          overloaded_(overloaded),
          address_(std::move(address)),
          tls_(std::move(tls)),
          stream_(std::forward<Args>(args)...) {
        if (shared_.connectionObserver) shared_.connectionObserver(ConnectionEvent::Opened);
    }

    ~Session() override {
        {
            std::lock_guard<std::mutex> lock(shared_.mutex);
            shared_.sessions.erase(this);
            auto counted = shared_.perAddress.find(address_);
            if (counted != shared_.perAddress.end() && --counted->second == 0)
                shared_.perAddress.erase(counted);
            --shared_.connections;
        }
        if (shared_.connectionObserver) shared_.connectionObserver(ConnectionEvent::Closed);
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

    // Never longer than the request timeout itself.
    std::chrono::milliseconds greeting() const {
        return std::min(shared_.options.greetingTimeout, shared_.options.requestTimeout);
    }

    void begin() {
        if constexpr (kTls) {
            lowest().expires_after(greeting());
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
        // The first request's headers are due soon after the connection
        // opens; later ones may wait the whole idle time.
        lowest().expires_after(answered_ == 0 ? greeting() : shared_.options.requestTimeout);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        if (ec) return onRead(ec);
        method_ = std::string(parser_->get().method_string());
        if (ambiguousLength(parser_->get())) {
            keepAlive_ = false;
            version_ = parser_->get().version();
            return refuse(
                400, "bad_request",
                "The request's Transfer-Encoding must end in chunked and comes without Content-Length");
        }
        if (parser_->is_done()) return onRead(ec);
        // A later request's deadline, set before its headers, covers its body too.
        if (answered_ == 0) lowest().expires_after(shared_.options.requestTimeout);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](beast::error_code error, std::size_t) { self->onRead(error); });
    }

    // A body framed two ways, or by a coding that does not say where it ends:
    // a proxy in front could read it otherwise than we do (RFC 9112, 6.3).
    static bool ambiguousLength(const http::request<http::string_body>& message) {
        if (message.count(http::field::transfer_encoding) == 0) return false;
        if (message.count(http::field::content_length) > 0) return true;
        std::string codings;
        auto fields = message.equal_range(http::field::transfer_encoding);
        for (auto field = fields.first; field != fields.second; ++field) {
            if (!codings.empty()) codings += ',';
            codings += std::string(field->value());
        }
        while (!codings.empty() && (codings.back() == ' ' || codings.back() == '\t')) codings.pop_back();
        const std::string last = "chunked";
        std::size_t comma = codings.find_last_of(',');
        std::string tail = codings.substr(comma == std::string::npos ? 0 : comma + 1);
        while (!tail.empty() && (tail.front() == ' ' || tail.front() == '\t')) tail.erase(0, 1);
        return !beast::iequals(tail, last);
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
                            std::move(message.body()),
                            std::string(message[http::field::cookie]),
                            std::string(message[http::field::accept_language]),
                            address_};
        busy_ = true;
        if (shared_.options.answerAtOnce) {
            if (auto answer = shared_.options.answerAtOnce(request)) return write(std::move(*answer), false);
        }
        auto self = this->shared_from_this();
        bool queued = shared_.workers.trySubmit([self, request = std::move(request)]() {
            HttpResponse response;
            try {
                response = self->shared_.handler(request);
            } catch (const std::exception& error) {
                logLine(std::string("internal failure: ") + error.what());
                response = errorResponse(500, "internal", "The license server failed to answer; see its log");
            }
            if (response.body.size() >= kTrimAfterBytes) self->shared_.bigAnswer = true;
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
        if (response.keptBody != nullptr) {
            std::shared_ptr<const std::string> kept = std::move(response.keptBody);
            http::span_body<const char>::value_type view(kept->data(), kept->size());
            return send<http::span_body<const char>>(std::move(response), view, std::move(kept), closeAfter);
        }
        std::string body = std::move(response.body);
        send<http::string_body>(std::move(response), std::move(body), nullptr, closeAfter);
    }

    // kept holds the bytes a span body points at until they are written.
    template <class Body>
    void send(HttpResponse response, typename Body::value_type body, std::shared_ptr<const std::string> kept,
              bool closeAfter) {
        auto message = std::make_shared<http::response<Body>>(static_cast<http::status>(response.status),
                                                              version_ == 0 ? 11 : version_);
        message->set(http::field::server, "kelmo-license-server");
        message->set(http::field::content_type, response.contentType);
        for (const auto& [name, value] : response.headers) message->set(name, value);
        message->body() = std::move(body);
        message->keep_alive(keepAlive_ && !closeAfter && !shared_.stopping);
        message->prepare_payload();
        // HEAD: the headers a GET would get, Content-Length included, and no
        // body, or a kept-alive client would read it as its next answer.
        if (method_ == "HEAD") message->body() = typename Body::value_type{};
        lowest().expires_after(shared_.options.requestTimeout);
        http::async_write(stream_, *message,
                          [self = this->shared_from_this(), message, kept = std::move(kept),
                           response = std::move(response)](beast::error_code ec, std::size_t) {
                              double seconds =
                                  std::chrono::duration<double>(Clock::now() - self->started_).count();
                              self->shared_.observer(self->method_, self->address_, response, seconds);
                              self->busy_ = false;
                              ++self->answered_;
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
    std::string address_;
    // The TLS context the connection began with, kept while it lasts even
    // when SIGHUP has put a new one in its place.
    std::shared_ptr<ssl::context> tls_;
    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string method_;
    bool keepAlive_ = false;
    unsigned version_ = 11;
    bool busy_ = false;
    std::size_t answered_ = 0;
    Clock::time_point started_ = Clock::now();
};

// One I/O loop per thread: a connection stays on its loop, and the threads
// share no scheduler queue or lock (a deque: an io_context cannot move).
using IoLoops = std::deque<net::io_context>;

class Listener : public std::enable_shared_from_this<Listener> {
   public:
    Listener(IoLoops& loops, tcp::acceptor& acceptor, std::shared_ptr<ssl::context> tls,
             std::shared_ptr<Shared> shared)
        : loops_(loops),
          acceptor_(acceptor),
          tls_(std::move(tls)),
          shared_(std::move(shared)),
          retry_(loops.front()) {}

    // New connections take the new context; open ones keep theirs.
    void replaceTls(std::shared_ptr<ssl::context> tls) {
        std::lock_guard<std::mutex> lock(tlsMutex_);
        tls_ = std::move(tls);
    }

    void accept() {
        // Connections are dealt out to the loops in turn; each loop is run
        // by one thread, so a connection's handlers never run at once.
        net::io_context& loop = loops_[next_++ % loops_.size()];
        acceptor_.async_accept(loop.get_executor(),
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
        beast::error_code peerError;
        std::string address = socket.remote_endpoint(peerError).address().to_string();
        if (peerError) {
            beast::error_code ignored;
            socket.close(ignored);
            return accept();
        }
        std::size_t cap = shared_->options.maxConnections;
        std::size_t open = 0;
        bool admitted = false;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            open = shared_->connections + 1;
            std::size_t& fromAddress = shared_->perAddress[address];
            // Far past the cap, or one address holding its share: not even a
            // 503 is written, which would hold the slot longer.
            admitted = open <= 2 * cap && fromAddress < shared_->options.maxConnectionsPerAddress;
            if (admitted) {
                ++fromAddress;
                ++shared_->connections;
            } else if (fromAddress == 0) {
                shared_->perAddress.erase(address);
            }
        }
        if (!admitted) {
            beast::error_code ignored;
            socket.close(ignored);
            return accept();
        }
        if (open > shared_->peak) shared_->peak = open;
        std::shared_ptr<ssl::context> tls;
        {
            std::lock_guard<std::mutex> lock(tlsMutex_);
            tls = tls_;
        }
        if (tls != nullptr) {
            ssl::context& context = *tls;
            std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
                shared_, open > cap, std::move(address), std::move(tls), std::move(socket), context)
                ->start();
        } else {
            std::make_shared<Session<beast::tcp_stream>>(shared_, open > cap, std::move(address), nullptr,
                                                         std::move(socket))
                ->start();
        }
        accept();
    }

    IoLoops& loops_;
    std::size_t next_ = 0;
    tcp::acceptor& acceptor_;
    std::mutex tlsMutex_;
    std::shared_ptr<ssl::context> tls_;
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
    // The certificate and key are read at start and again on SIGHUP.
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    // TLS 1.2 only with forward secrecy and an AEAD; TLS 1.3's suites all are.
    if (SSL_CTX_set_cipher_list(context.native_handle(), "ECDHE+AESGCM:ECDHE+CHACHA20") != 1)
        return std::string("Cannot set the TLS cipher suites");
    beast::error_code ec;
    context.use_certificate_chain_file(options.tlsCertificate, ec);
    if (ec) return "Cannot read the TLS certificate " + options.tlsCertificate + ": " + ec.message();
    context.use_private_key_file(options.tlsKey, ssl::context::pem, ec);
    if (ec) return "Cannot read the TLS key " + options.tlsKey + ": " + ec.message();
    if (SSL_CTX_check_private_key(context.native_handle()) != 1)
        return "The TLS key " + options.tlsKey + " does not match the certificate " + options.tlsCertificate;
    return std::nullopt;
}

// SIGHUP reopens the log file (after rotation) and reads the TLS
// certificate and key again (a renewed certificate needs no restart);
// connections open keep theirs. A pair that cannot be used is logged and the
// one in use kept; so is a log file that cannot be opened.
void reloadOnHangUp(net::signal_set& hangUp, Listener& listener, const ServeOptions& options, bool tls) {
    hangUp.async_wait([&hangUp, &listener, &options, tls](beast::error_code ec, int) {
        if (ec) return;
        if (!options.logFile.empty()) {
            if (auto failed = openLogFile(options.logFile)) {
                logLine("received SIGHUP; kept the log file open: " + *failed);
            } else {
                logLine("received SIGHUP; reopened the log file " + options.logFile);
            }
        }
        if (tls) {
            auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
            if (auto failed = setUpTls(*context, options)) {
                logLine("received SIGHUP; kept the TLS certificate in use: " + *failed);
            } else {
                listener.replaceTls(std::move(context));
                logLine("received SIGHUP; reloaded the TLS certificate " + options.tlsCertificate);
            }
        } else if (options.logFile.empty()) {
            logLine("received SIGHUP; nothing to reload without TLS or a log file");
        }
        reloadOnHangUp(hangUp, listener, options, tls);
    });
}

// After a flood of connections, or big answers, their memory sits in
// malloc's free lists; once most have closed, or within a second of the
// answer, hand it back to the system: at most once a second however many
// big answers came.
void trimAfterFlood(net::steady_timer& timer, Shared& shared) {
    std::size_t open = shared.connections;
    std::size_t peak = shared.peak;
    bool flood = peak >= 32 && open * 2 <= peak;
    if (flood || shared.bigAnswer.exchange(false)) {
        ::malloc_trim(0);
        shared.peak = open;
    }
    timer.expires_after(std::chrono::seconds(1));
    timer.async_wait([&timer, &shared](beast::error_code ec) {
        if (!ec && !shared.stopping) trimAfterFlood(timer, shared);
    });
}

using IdleGuards = std::vector<net::executor_work_guard<net::io_context::executor_type>>;

// Walks the sessions once shutdown starts; keeps the I/O loops running until
// the requests in flight are answered, at most a bounded time. A loop must
// run until every session has ended, not only while it has operations: a
// session waiting for its worker has none, and the worker's answer is posted
// to its loop.
void watchShutdown(net::steady_timer& timer, Shared& shared, IoLoops& loops, IdleGuards& idle,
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
    if (empty) {
        for (auto& guard : idle) guard.reset();
        return;
    }
    if (Clock::now() > deadline) {
        logLine("requests still in flight at the end of the shutdown delay; stopping");
        for (net::io_context& loop : loops) loop.stop();
        return;
    }
    timer.expires_after(std::chrono::milliseconds(50));
    timer.async_wait([&timer, &shared, &loops, &idle, deadline](beast::error_code) {
        watchShutdown(timer, shared, loops, idle, deadline);
    });
}

// Fixed thresholds instead of glibc's moving ones: a listing's rows and
// answer (a few MiB) come from the arenas, which keep up to 64 MiB free,
// rather than every listing faulting fresh pages in and trimming them again;
// the memory goes back within a second of the last big answer (see
// trimAfterFlood). Fewer arenas than threads bound what a burst of large
// listings leaves behind.
void boundAllocator() {
    ::mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    ::mallopt(M_ARENA_MAX, 2);
}

}  // namespace

std::optional<std::string> serveHttp(const ServeOptions& options, const Handler& handler,
                                     const Observer& observer, const ConnectionObserver& connections,
                                     const std::function<void(const std::string&)>& onListening) {
    raiseDescriptorLimit();
    boundAllocator();
    IoLoops loops;
    for (std::size_t i = 0; i < std::max<std::size_t>(options.ioThreads, 1); ++i) loops.emplace_back();
    net::io_context& io = loops.front();
    // The other loops have no work of their own until connections come.
    IdleGuards idle;
    for (std::size_t i = 1; i < loops.size(); ++i) idle.push_back(net::make_work_guard(loops[i]));
    bool tls = !options.tlsCertificate.empty() || !options.tlsKey.empty();
    if (tls && (options.tlsCertificate.empty() || options.tlsKey.empty()))
        return std::string("TLS needs both --tls-cert and --tls-key");
    std::shared_ptr<ssl::context> tlsContext;
    if (tls) {
        tlsContext = std::make_shared<ssl::context>(ssl::context::tls_server);
        if (auto failed = setUpTls(*tlsContext, options)) return failed;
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
    auto sharedState = std::make_shared<Shared>(options, handler, observer, connections, workers);
    Shared& shared = *sharedState;
    auto listener = std::make_shared<Listener>(loops, acceptor, tlsContext, sharedState);
    listener->accept();
    net::signal_set hangUp(io, SIGHUP);
    reloadOnHangUp(hangUp, *listener, options, tls);

    net::steady_timer trimTimer(io);
    trimAfterFlood(trimTimer, shared);
    net::steady_timer shutdownTimer(io);
    net::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](beast::error_code error, int signal) {
        if (error) return;
        logLine(std::string("received ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                "; finishing the requests in flight");
        shared.stopping = true;
        trimTimer.cancel();
        hangUp.cancel();
        beast::error_code ignored;
        acceptor.close(ignored);
        watchShutdown(shutdownTimer, shared, loops, idle, Clock::now() + std::chrono::seconds(10));
    });

    tcp::endpoint local = acceptor.local_endpoint();
    std::string host = local.address().to_string();
    if (local.address().is_v6()) host = "[" + host + "]";
    onListening(std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(local.port()));

    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops.size(); ++i) threads.emplace_back([&loop = loops[i]] { loop.run(); });
    io.run();
    for (std::thread& thread : threads) thread.join();
    return std::nullopt;
}

}  // namespace server
