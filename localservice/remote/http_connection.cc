// Sockets without blocking, each wait a poll bounded by the deadline; names
// looked up on a thread of their own, as getaddrinfo takes no timeout; TLS
// through libssl, opened on the first https connection, always verifying the
// certificate and the host name.
#include "remote/http_connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "messages/translate.h"
#include "remote/tls_library.h"

namespace localservice {
namespace {

// Leaves the cause empty and sets timedOut, so that open passes such a failure on unchanged, even
// through a proxy, for the caller to word.
LinkFailure timedOut(Reach reach) {
    return {{}, reach, true};
}

// 1 when ready, 0 when the deadline passed first, -1 on an error (errno).
int waitFor(int fd, short events, Deadline deadline) {
    while (true) {
        // The time left is worked out again on each pass, so a retry after EINTR waits only for
        // what remains. Milliseconds truncate, so less than 1 ms left counts as passed.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return 0;
        pollfd entry{fd, events, 0};
        // poll takes an int timeout, so a deadline more than INT_MAX ms away is clamped. If poll
        // then returns 0, the loop polls again.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        if (ready < 0 && errno == EINTR) continue;
        // A return of 0 loops back, so the deadline check decides rather than poll's own timeout.
        // Any revents, POLLERR and POLLHUP among them, count as ready, and the caller's next
        // socket call reports the error.
        if (ready != 0) return ready > 0 ? 1 : -1;
    }
}

// OpenSSL writes to the socket with write(), which raises SIGPIPE when the
// server has gone; the tool must not die of it. The signal is held on this
// thread while OpenSSL writes, and one that the write raised is taken back.
class SigpipeHeld {
   public:
    // Records whether SIGPIPE was already pending before blocking it. The destructor then drains
    // only a SIGPIPE raised while it was held.
    SigpipeHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    // A SIGPIPE pending from before is left for the restored mask to deliver. One raised while
    // held is taken with a zero-timeout sigtimedwait before unblocking, since unblocking would
    // otherwise deliver it, and by default that ends the process.
    ~SigpipeHeld() {
        sigset_t pending;
        sigpending(&pending);
        if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
            const timespec none{};
            sigtimedwait(&pipe_, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

   private:
    // pipe_ holds only SIGPIPE; old_ is this thread's mask from before, restored by the
    // destructor.
    sigset_t pipe_{};
    sigset_t old_{};
    bool wasPending_ = false;
};

struct AddressesFree {
    void operator()(addrinfo* addresses) const { ::freeaddrinfo(addresses); }
};
using Addresses = std::unique_ptr<addrinfo, AddressesFree>;

// Fails with unknownName when the lookup gives no address. It fails with an empty-cause timeout
// when the deadline passes first.
Linked<Addresses> resolve(const std::string& host, int port, Deadline deadline,
                          const std::string& unknownName) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST makes this first call fail at once for a name, so an address literal resolves
    // with no thread started.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0) return Addresses(found);
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        int result = 0;
        Addresses addresses;
    };
    // The thread owns the lookup with this call, so that a lookup that
    // outlives the deadline still has somewhere to put its answer.
    auto lookup = std::make_shared<Lookup>();
    // The second lookup may query name services; the service stays numeric.
    hints.ai_flags = AI_NUMERICSERV;
    // The lambda takes copies of host, service and hints, since the detached thread may outlive
    // this call and its locals.
    std::thread([lookup, host, service, hints] {
        addrinfo* answer = nullptr;
        const int result = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &answer);
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->result = result;
        lookup->addresses.reset(answer);
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(lookup->mutex);
    // The predicate guards against spurious wakeups. On timeout the thread keeps running, and its
    // shared Lookup frees the addresses whenever it finishes.
    if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; }))
        return common::Unexpected<LinkFailure>{timedOut(Reach::Unreachable)};
    // A success that gives no list is reported as an unknown name too.
    if (lookup->result != 0 || !lookup->addresses)
        return common::Unexpected<LinkFailure>{{unknownName, Reach::Unreachable}};
    return std::move(lookup->addresses);
}

// Tries each address in turn. An address that does not answer gets its share
// of the time left, so that a name whose first address is unreachable (an
// IPv6 route that drops everything) still reaches the next one in time.
Linked<common::Fd> connectTo(const addrinfo* addresses, Deadline deadline) {
    // This is reported only when no address set an error of its own, as with an empty list.
    int lastError = ECONNREFUSED;
    int left = 0;
    for (const addrinfo* address = addresses; address != nullptr; address = address->ai_next) ++left;
    for (const addrinfo* address = addresses; address != nullptr; address = address->ai_next, --left) {
        // Each address gets an even share of the time left. With 3 addresses and 9 s left, the
        // first gets 3 s. If it uses them all, the second gets 6/2 = 3 s, and the last waits to
        // the full deadline.
        const Deadline share = Clock::now() + (deadline - Clock::now()) / left;
        // SOCK_NONBLOCK makes connect return EINPROGRESS, so that poll bounds the wait.
        common::Fd fd(::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                               address->ai_protocol));
        if (!fd.valid()) {
            lastError = errno;
            continue;
        }
        int error = 0;
        // A connect that succeeds at once skips the wait, with error still 0.
        if (::connect(fd.get(), address->ai_addr, address->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                lastError = errno;
                continue;
            }
            const int ready = waitFor(fd.get(), POLLOUT, left == 1 ? deadline : share);
            // Only a timeout on the last address is reported as a timeout. An earlier one records
            // ETIMEDOUT and moves on.
            if (ready == 0 && left == 1) return common::Unexpected<LinkFailure>{timedOut(Reach::Unreachable)};
            if (ready == 0) {
                lastError = ETIMEDOUT;
                continue;
            }
            socklen_t length = sizeof error;
            // Once the socket turns writable, SO_ERROR holds the outcome of the non-blocking
            // connect, such as ECONNREFUSED.
            if (ready < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = errno;
        }
        if (error != 0) {
            lastError = error;
            continue;
        }
        // TCP_NODELAY sends small writes without Nagle's delay; its result is ignored.
        const int on = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return fd;
    }
    return common::Unexpected<LinkFailure>{{std::strerror(lastError), Reach::Unreachable}};
}

struct ContextFree {
    void operator()(SSL_CTX* context) const { tlsLibrary().SSL_CTX_free(context); }
};

// One context per process for the CA file in use: loading the system's CA
// store is the dearest part of a TLS client's start.
Linked<SSL_CTX*> tlsContext(const TlsLibrary& tls, const std::string& caFile) {
    // These statics are shared by all threads under the mutex. A different caFile builds a new
    // context, which replaces the cached one only once it loads.
    static std::mutex mutex;
    static std::unique_ptr<SSL_CTX, ContextFree> context;
    static std::string contextCaFile;
    std::lock_guard<std::mutex> lock(mutex);
    if (context && contextCaFile == caFile) return context.get();
    std::unique_ptr<SSL_CTX, ContextFree> made(tls.SSL_CTX_new(tls.TLS_client_method()));
    if (!made) return common::Unexpected<LinkFailure>{{tr("out of memory"), Reach::Unreachable}};
    // TLS 1.2 is the lowest version accepted.
    tls.SSL_CTX_ctrl(made.get(), SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    // A server that closes without close_notify ends the stream; the
    // answer's own length still tells a cut answer from a whole one.
    tls.SSL_CTX_set_options(made.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    // With SSL_VERIFY_PEER and no callback, the handshake fails when the chain does not verify.
    tls.SSL_CTX_set_verify(made.get(), SSL_VERIFY_PEER, nullptr);
    // An empty caFile means the system's default store.
    const int loaded = caFile.empty()
                           ? tls.SSL_CTX_set_default_verify_paths(made.get())
                           : tls.SSL_CTX_load_verify_locations(made.get(), caFile.c_str(), nullptr);
    // A failed load leaves the cache as it was, so the next call tries again.
    if (loaded != 1) {
        // Cleared so that later SSL_get_error calls do not see these stale errors.
        tls.ERR_clear_error();
        if (caFile.empty())
            return common::Unexpected<LinkFailure>{{tr("the system's CA store cannot be read")}};
        return common::Unexpected<LinkFailure>{
            {tr("the CA file {} (the setting server.ca_file) cannot be read", caFile)}};
    }
    context = std::move(made);
    contextCaFile = caFile;
    return context.get();
}

// 16 bytes hold an IPv6 address. The answer decides between an IP check and a host name check, and
// whether SNI is sent.
bool isAddress(const std::string& host) {
    unsigned char bytes[16];
    return ::inet_pton(AF_INET, host.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

// Picks the detail in order of preference: the certificate verify result, then the first queued
// library error, then errno for a syscall error, and otherwise a handshake close.
LinkFailure tlsFailure(const TlsLibrary& tls, SSL* ssl, int error, int savedErrno) {
    std::string detail;
    const long verified = tls.SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
        detail = tls.X509_verify_cert_error_string(verified);
    } else if (unsigned long queued = tls.ERR_get_error(); queued != 0) {
        // ERR_error_string_n truncates the text to fit the 256 bytes, NUL included.
        char text[256] = {};
        tls.ERR_error_string_n(queued, text, sizeof text);
        detail = text;
    } else if (error == SSL_ERROR_SYSCALL && savedErrno != 0) {
        detail = std::strerror(savedErrno);
    } else {
        detail = tr("the connection was closed during the handshake");
    }
    // Emptied so that the next call's SSL_get_error reads only its own errors.
    tls.ERR_clear_error();
    return {tr("its certificate cannot be verified or the TLS handshake failed: {}", detail)};
}

}  // namespace

// SSL_shutdown may write a close_notify to a socket whose peer is gone, so SIGPIPE is held around
// it.
void HttpConnection::SslFree::operator()(SSL* ssl) const {
    const TlsLibrary& tls = tlsLibrary();
    {
        SigpipeHeld held;
        tls.SSL_shutdown(ssl);  // a close_notify if the socket takes it now; never waited for
    }
    // Empties the error queue so that shutdown errors do not carry into this thread's next TLS
    // call.
    tls.ERR_clear_error();
    tls.SSL_free(ssl);
}

Linked<HttpConnection> HttpConnection::open(const HttpTarget& target, const std::optional<ProxyRoute>& proxy,
                                            const std::string& caFile, const Deadlines& deadlines) {
    HttpConnection connection;
    // With a proxy, the name and port looked up and connected to are the proxy's.
    const std::string& host = proxy ? proxy->host : target.host;
    auto addresses = resolve(
        host, proxy ? proxy->port : target.port, deadlines.connect,
        proxy ? tr("the proxy's host name cannot be resolved") : tr("the host name cannot be resolved"));
    if (!addresses.ok()) return common::Unexpected<LinkFailure>{addresses.error()};
    auto fd = connectTo(addresses.value().get(), deadlines.connect);
    if (!fd.ok()) {
        LinkFailure failure = fd.error();
        // Only a failure that did not time out gets the proxy named in its cause; a timeout keeps
        // its empty cause.
        if (proxy && !failure.timedOut)
            failure.cause = tr("the proxy {} cannot be reached: {}", proxy->shown, failure.cause);
        return common::Unexpected<LinkFailure>{failure};
    }
    connection.fd_ = std::move(fd).value();
    if (proxy) {
        auto tunnelled = connection.tunnel(target, *proxy, deadlines.connect);
        if (!tunnelled.ok()) return common::Unexpected<LinkFailure>{tunnelled.error()};
    }
    // TLS runs over the tunnel to target.host, so the certificate is checked against the origin
    // server and not the proxy.
    if (target.tls) {
        auto started = connection.startTls(target.host, caFile, deadlines.whole);
        if (!started.ok()) return common::Unexpected<LinkFailure>{started.error()};
    }
    return connection;
}

Linked<common::Done> HttpConnection::tunnel(const HttpTarget& target, const ProxyRoute& proxy,
                                            Deadline deadline) {
    // IPv6 literals are bracketed: host ::1 with port 443 gives "[::1]:443".
    const std::string authority =
        (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) + ":" +
        std::to_string(target.port);
    std::string ask = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    // The credentials are sent as given after Basic.
    if (!proxy.credentials.empty()) ask += "Proxy-Authorization: Basic " + proxy.credentials + "\r\n";
    ask += "\r\n";
    auto wrote = writeAll(ask, deadline);
    if (!wrote.ok()) return wrote;
    // Only the head is read: the server says nothing before the TLS hello.
    AnswerReader reader(0);
    WireState state = WireState::NeedMore;
    char byte = 0;
    // Reads one byte at a time so nothing beyond the proxy's head is taken from the socket. The
    // loop also stops once a final status of 200 or more is parsed, so 1xx heads are passed over.
    while (state == WireState::NeedMore && reader.status() < 200) {
        auto got = readSome(&byte, 1, deadline);
        if (!got.ok()) return common::Unexpected<LinkFailure>{got.error()};
        // A read of 0 means the proxy closed, and finish settles the reader's state.
        state = got.value() == 0 ? reader.finish() : reader.feed(&byte, 1);
    }
    // Only 200 opens the tunnel. A 407, for one, is reported as "407", and a proxy that sent no
    // final head is reported as giving no answer.
    if (reader.status() == 200) return common::Done{};
    const std::string status = reader.status() >= 200 ? std::to_string(reader.status()) : tr("no answer");
    return common::Unexpected<LinkFailure>{
        {tr("the proxy {} refused the tunnel: {}", proxy.shown, status), Reach::Unreachable}};
}

Linked<common::Done> HttpConnection::startTls(const std::string& host, const std::string& caFile,
                                              Deadline deadline) {
    const TlsLibrary& tls = tlsLibrary();
    // A non-empty error means the TLS library could not be loaded.
    if (!tls.error.empty()) return common::Unexpected<LinkFailure>{{tls.error, Reach::Unreachable}};
    auto context = tlsContext(tls, caFile);
    if (!context.ok()) return common::Unexpected<LinkFailure>{context.error()};
    // reset frees any earlier SSL object before the new one takes its place.
    ssl_.reset(tls.SSL_new(context.value()));
    if (!ssl_ || tls.SSL_set_fd(ssl_.get(), fd_.get()) != 1)
        return common::Unexpected<LinkFailure>{{tr("out of memory")}};
    X509_VERIFY_PARAM* check = tls.SSL_get0_param(ssl_.get());
    // An IP literal is matched against the certificate's IP entries and sends no SNI. A name is
    // matched with no partial wildcards, so "w*.example.com" does not match, and is sent as SNI.
    if (isAddress(host)) {
        tls.X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str());
    } else {
        tls.X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        tls.X509_VERIFY_PARAM_set1_host(check, host.c_str(), host.size());
        // The const_cast is needed because SSL_ctrl takes a non-const pointer.
        tls.SSL_ctrl(ssl_.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     const_cast<char*>(host.c_str()));
    }
    SigpipeHeld held;
    while (true) {
        // Clearing first lets SSL_get_error judge only this SSL_connect.
        tls.ERR_clear_error();
        const int done = tls.SSL_connect(ssl_.get());
        if (done == 1) return common::Done{};
        // errno is saved before SSL_get_error, whose own calls may change it.
        const int savedErrno = errno;
        const int error = tls.SSL_get_error(ssl_.get(), done);
        // Any error other than WANT_READ or WANT_WRITE leaves ready at -1 and is reported through
        // tlsFailure.
        int ready = -1;
        if (error == SSL_ERROR_WANT_READ) ready = waitFor(fd_.get(), POLLIN, deadline);
        if (error == SSL_ERROR_WANT_WRITE) ready = waitFor(fd_.get(), POLLOUT, deadline);
        // A TLS timeout counts as Reached, since the TCP connection was made.
        if (ready == 0) return common::Unexpected<LinkFailure>{timedOut(Reach::Reached)};
        if (ready < 0) return common::Unexpected<LinkFailure>{tlsFailure(tls, ssl_.get(), error, savedErrno)};
    }
}

Linked<common::Done> HttpConnection::writeAll(const std::string& bytes, Deadline deadline) {
    std::size_t done = 0;
    // ssl_ decides between TLS and plain send for the whole call.
    const TlsLibrary* tls = ssl_ ? &tlsLibrary() : nullptr;
    std::optional<SigpipeHeld> held;
    // Only TLS needs SIGPIPE held, since the plain path passes MSG_NOSIGNAL to send.
    if (tls != nullptr) held.emplace();
    while (done < bytes.size()) {
        // SSL_write takes an int, so larger buffers go in pieces of at most INT_MAX and the loop
        // continues.
        const std::size_t left = std::min<std::size_t>(bytes.size() - done, INT_MAX);
        short waitOn = POLLOUT;
        if (tls != nullptr) {
            tls->ERR_clear_error();
            const int wrote = tls->SSL_write(ssl_.get(), bytes.data() + done, static_cast<int>(left));
            if (wrote > 0) {
                done += static_cast<std::size_t>(wrote);
                continue;
            }
            const int savedErrno = errno;
            const int error = tls->SSL_get_error(ssl_.get(), wrote);
            // SSL_write may need to read first; the wait is then for readability.
            if (error == SSL_ERROR_WANT_READ) {
                waitOn = POLLIN;
            } else if (error != SSL_ERROR_WANT_WRITE) {
                // A syscall error with errno set reports errno's text itself. Otherwise tlsFailure
                // picks the detail.
                if (error == SSL_ERROR_SYSCALL && savedErrno != 0)
                    return common::Unexpected<LinkFailure>{{std::strerror(savedErrno)}};
                return common::Unexpected<LinkFailure>{tlsFailure(*tls, ssl_.get(), error, savedErrno)};
            }
        } else {
            const ssize_t wrote = ::send(fd_.get(), bytes.data() + done, left, MSG_NOSIGNAL);
            if (wrote >= 0) {
                done += static_cast<std::size_t>(wrote);
                continue;
            }
            // An interrupted send is retried at once, without polling.
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return common::Unexpected<LinkFailure>{{std::strerror(errno)}};
        }
        const int ready = waitFor(fd_.get(), waitOn, deadline);
        if (ready == 0) return common::Unexpected<LinkFailure>{timedOut(Reach::Reached)};
        if (ready < 0) return common::Unexpected<LinkFailure>{{std::strerror(errno)}};
    }
    return common::Done{};
}

Linked<std::size_t> HttpConnection::readSome(char* buffer, std::size_t size, Deadline deadline) {
    // Clamped because SSL_read takes an int; the caller just gets fewer bytes.
    const std::size_t most = std::min<std::size_t>(size, INT_MAX);
    while (true) {
        short waitOn = POLLIN;
        if (ssl_) {
            const TlsLibrary& tls = tlsLibrary();
            tls.ERR_clear_error();
            const int got = tls.SSL_read(ssl_.get(), buffer, static_cast<int>(most));
            if (got > 0) return static_cast<std::size_t>(got);
            const int savedErrno = errno;
            const int error = tls.SSL_get_error(ssl_.get(), got);
            // A clean close_notify reads as 0, like a plain close.
            if (error == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
            if (error == SSL_ERROR_WANT_WRITE) {
                waitOn = POLLOUT;
            } else if (error != SSL_ERROR_WANT_READ) {
                // A syscall error with errno 0 is an end of stream with no close_notify. It reads
                // as a close, and the answer's own framing tells whether it was cut.
                if (error == SSL_ERROR_SYSCALL)
                    return savedErrno == 0 ? Linked<std::size_t>{std::size_t{0}}
                                           : common::Unexpected<LinkFailure>{{std::strerror(savedErrno)}};
                return common::Unexpected<LinkFailure>{tlsFailure(tls, ssl_.get(), error, savedErrno)};
            }
        } else {
            // recv returning 0 is the server's close, passed on as 0.
            const ssize_t got = ::recv(fd_.get(), buffer, most, 0);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return common::Unexpected<LinkFailure>{{std::strerror(errno)}};
        }
        const int ready = waitFor(fd_.get(), waitOn, deadline);
        if (ready == 0) return common::Unexpected<LinkFailure>{timedOut(Reach::Reached)};
        if (ready < 0) return common::Unexpected<LinkFailure>{{std::strerror(errno)}};
    }
}

bool HttpConnection::idle() {
    pollfd entry{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, 0);
    // Nothing readable means still open with nothing pending.
    if (ready == 0) return true;
    // A plain socket with anything readable, or any socket hung up or in error, cannot be reused.
    if (ready < 0 || (entry.revents & (POLLERR | POLLHUP)) != 0 || !ssl_) return false;
    // Readable TLS may be a session ticket sent after the answer: reading
    // it leaves nothing for the application. Anything else ends the reuse.
    const TlsLibrary& tls = tlsLibrary();
    char byte = 0;
    tls.ERR_clear_error();
    const int got = tls.SSL_read(ssl_.get(), &byte, 1);
    // Open only if the read consumed records and wants more. A byte of data (got > 0) or a close
    // (got 0) ends the reuse.
    const bool open = got <= 0 && tls.SSL_get_error(ssl_.get(), got) == SSL_ERROR_WANT_READ;
    tls.ERR_clear_error();
    return open;
}

}  // namespace localservice
