// Unit tests of the local service's network client: which URLs reach a
// license server, how its answers are read, and the HTTP client against
// small loopback servers that misbehave in each way a network can.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "remote/http_client.h"
#include "remote/http_wire.h"
#include "remote/network_server.h"
#include "remote/proxy_route.h"
#include "remote/server_answers.h"
#include "remote/server_url.h"

using namespace localservice;

namespace {

TEST(ServerUrl, ChoosesTheKindOrRefuses) {
    struct Case {
        const char* url;
        bool ok;
        ServerKind kind;
        const char* error;
    };
    const Case cases[] = {
        {"file:///var/lib/x/catalogue.json", true, ServerKind::Catalogue, ""},
        {"https://licenses.example.org", true, ServerKind::Network, ""},
        {"HTTPS://licenses.example.org:8443/", true, ServerKind::Network, ""},
        {"http://127.0.0.1:8080", true, ServerKind::Network, ""},
        {"http://127.45.0.9", true, ServerKind::Network, ""},
        {"http://localhost:1234/base", true, ServerKind::Network, ""},
        {"http://[::1]:99", true, ServerKind::Network, ""},
        {"http://user@127.0.0.1/", true, ServerKind::Network, ""},
        {"http://licenses.example.org", false, ServerKind::Network,
         "The license server URL http://licenses.example.org uses plain http, which would send the password "
         "unprotected: use https://"},
        // The user part does not make a remote host loopback.
        {"http://127.0.0.1@evil.example", false, ServerKind::Network, ""},
        {"http://128.0.0.1", false, ServerKind::Network, ""},
        {"http://[::2]", false, ServerKind::Network, ""},
        {"https://", false, ServerKind::Network, "The license server URL https:// names no host"},
        {"ftp://x/y", false, ServerKind::Network,
         "The license server URL ftp://x/y is not supported: use https://HOST for a license server or "
         "file:///path/catalogue.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto kind = serverKind(c.url);
        ASSERT_EQ(kind.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(kind.value(), c.kind);
        } else if (c.error[0] != '\0') {
            EXPECT_EQ(kind.error(), c.error);
        }
    }
}

const AnswerContext kContext{"https://l.example", "the attach"};

// readActivations handles each kind of answer differently. For a refusal it gives the server's own
// message when the body holds a one-line error.message, and otherwise names the status. A 3xx is
// called unexpected. For a 201 whose body cannot be read, it appends the reader's message, JSON
// path included.
TEST(ServerAnswers, ErrorAnswersGiveTheServersMessageOrNameTheStatus) {
    struct Case {
        long status;
        std::string body;
        std::string message;
    };
    const Case cases[] = {
        {409, R"({"error":{"code":"pool_exhausted","message":"No free activations left in pool 4003"}})",
         "No free activations left in pool 4003"},
        {502, "<html>Bad gateway</html>",
         "The license server https://l.example refused the attach with the status 502"},
        {401, R"({"error":{"code":"unauthorized"}})",
         "The license server https://l.example refused the attach with the status 401"},
        // A message that would break the line of the tool's output is not shown.
        {400, R"({"error":{"code":"x","message":"two\nlines"}})",
         "The license server https://l.example refused the attach with the status 400"},
        {302, "", "The license server https://l.example answered the attach with the unexpected status 302"},
        {201, "not json",
         "The license server https://l.example answered the attach with a document that cannot be read: line "
         "1, "
         "column 2: syntax error while parsing value - invalid literal; last read: 'no'"},
        {201, "[]",
         "The license server https://l.example answered the attach with a document that cannot be read: "
         "document: expected an object"},
        {201, R"({"activations":[{"serial":"12a"}]})",
         "The license server https://l.example answered the attach with a document that cannot be read: "
         "activations[0].serial: expected a string of digits, not \"12a\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto read = readActivations(c.status, c.body, "activations", kContext);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), c.message);
    }
    // readServerError picks the code out of an error body; for status 200 with the body {} it
    // gives nothing.
    auto error = readServerError(409, R"({"error":{"code":"already_attached","message":"m"}})");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, "already_attached");
    EXPECT_FALSE(readServerError(200, "{}").has_value());
}

TEST(ServerAnswers, ReadsRecordsAndChecksCredentials) {
    // A complete activation record; it is reused below inside a registration answer.
    const std::string activation =
        R"({"serial":"4711","pool_id":"4001","product_id":"1001","product_name":"Kelmo OS","start":10,"end":20,)"
        R"("support_id":"KS","grade":"medium","version":"3.2","certificate":"c\n","signature":"c2ln"})";
    // The attach answer lists its activations under the key named by the third argument, beside
    // other fields such as pool_id that do not stop it from being read.
    auto attached = readActivations(201, R"({"pool_id":"4001","activations":[)" + activation + "]}",
                                    "activations", kContext);
    ASSERT_TRUE(attached.ok()) << attached.error();
    ASSERT_EQ(attached.value().size(), 1u);
    EXPECT_EQ(attached.value()[0].activation.serial, "4711");
    EXPECT_EQ(attached.value()[0].activation.end, 20);
    EXPECT_EQ(attached.value()[0].certificate, "c\n");

    // 64 copies of 'a' pass as 64 hex digits, both as the token and as the repository secret.
    const std::string hex64(64, 'a');
    const std::string good =
        R"({"uuid":"0f8e0a6c-1111-4222-8333-444455556666","organization":"Demo","user":"demo",)"
        R"("registered":5,"server_name":"S","token":")" +
        hex64 + R"(","repository_secret":")" + hex64 + R"("})";
    auto registration = readRegistration(201, good, kContext);
    ASSERT_TRUE(registration.ok()) << registration.error();
    EXPECT_EQ(registration.value().token, hex64);

    std::string shortToken = good;
    // Replacing the token with three digits must fail at the token's path. The message is
    // searched, not compared, because it carries more text around the path.
    shortToken.replace(shortToken.find(hex64), 64, "abc");
    auto refused = readRegistration(201, shortToken, kContext);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("token: expected 64 hex digits"), std::string::npos) << refused.error();

    // What a current server adds to the answer; a field that is there must
    // be whole, one that is missing is asked for apart.
    EXPECT_FALSE(registration.value().osProduct.has_value());
    // The four additions a newer server may send are all absent from the base answer. publicKey is
    // a plain string that is empty when missing; the other three are optional.
    EXPECT_EQ(registration.value().publicKey, "");
    EXPECT_FALSE(registration.value().activations.has_value());
    EXPECT_FALSE(registration.value().certificate.has_value());
    const std::string key = R"("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")";
    // Each addition is inserted just before the base answer's closing brace (text.size() - 1), so
    // its fields become the last in the object. A null problem means the answer must read;
    // otherwise the message must contain the problem text.
    struct Added {
        std::string fields;
        const char* problem;  // nullptr: read
    } added[] = {
        {R"(,"server_key":{"algorithm":"ed25519","public_key":)" + key + "}", nullptr},
        {R"(,"os_product":{"id":"1001","name":"Kelmo OS"},"activations":[)" + activation + "]", nullptr},
        {R"(,"server_key":{"algorithm":"ed25519"})", "server_key.public_key: missing"},
        {R"(,"server_key":{"public_key":"k"})",
         "server_key.public_key: expected the base64 of a 32-byte key"},
        {R"(,"server_key":)" + key, "server_key: expected an object"},
        {R"(,"os_product":{"name":"Kelmo OS"})", "os_product.id: missing"},
        {R"(,"activations":[{"serial":"x"}])", "activations[0].serial"},
        {R"(,"repository_certificate":{"file":"c\nsignature: s\n","issued":1,"expires":2})", nullptr},
        {R"(,"repository_certificate":{"file":"c","issued":1,"expires":2})",
         "repository_certificate.file: expected the certificate's lines"},
        {R"(,"repository_certificate":{"file":"c\n","issued":1})", "repository_certificate.expires: missing"},
        {R"(,"repository_certificate":"c\n")", "repository_certificate: expected an object"},
    };
    for (const Added& a : added) {
        std::string text = good;
        text.insert(text.size() - 1, a.fields);
        auto read = readRegistration(201, text, kContext);
        if (a.problem == nullptr) {
            ASSERT_TRUE(read.ok()) << a.fields << " " << read.error();
            const ServerRegistration& r = read.value();
            // After a successful read, only what the addition carried is checked.
            if (a.fields.find("server_key") != std::string::npos) {
                EXPECT_EQ(r.publicKey, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
            }
            if (a.fields.find("os_product") != std::string::npos) {
                EXPECT_EQ(r.osProduct.value().id, "1001");
                ASSERT_EQ(r.activations.value().size(), 1u);
                EXPECT_EQ(r.activations.value()[0].activation.certificate, "c\n");
            }
            if (a.fields.find("repository_certificate") != std::string::npos) {
                EXPECT_EQ(r.certificate.value().file, "c\nsignature: s\n");
                EXPECT_EQ(r.certificate.value().expires, 2);
            }
        } else {
            ASSERT_FALSE(read.ok()) << a.fields;
            EXPECT_NE(read.error().find(a.problem), std::string::npos) << read.error();
        }
    }

    // readHealth derives server.started as time minus uptime: 100 - 5 = 95.
    auto health = readHealth(200,
                             R"({"name":"N","version":"1.0.0","api_version":"1","server_version":"0.7.0",)"
                             R"("uptime":5,"time":100,"os_product":{"id":"1001","name":"Kelmo OS"},)"
                             R"("public_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})",
                             kContext);
    ASSERT_TRUE(health.ok()) << health.error();
    EXPECT_EQ(health.value().server.started, 95);
    EXPECT_EQ(health.value().publicKey, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    // A public key that is not the base64 of 32 bytes refuses the whole health answer.
    auto badKey = readHealth(200,
                             R"({"name":"N","version":"1","api_version":"1","uptime":5,"time":100,)"
                             R"("os_product":{"id":"1001","name":"Kelmo OS"},"public_key":"k"})",
                             kContext);
    ASSERT_FALSE(badKey.ok());
    EXPECT_NE(badKey.error().find("public_key: expected the base64 of a 32-byte key"), std::string::npos);

    // Product counts in a pool listing are read as numbers, consumed included.
    auto pools = readPools(200,
                           R"({"pools":[{"id":"4001","name":"P","organization":"","products":[{"id":"1001",)"
                           R"("name":"Kelmo OS","quantity":10,"consumed":3,"start":1,"end":2}]}]})",
                           kContext);
    ASSERT_TRUE(pools.ok()) << pools.error();
    EXPECT_EQ(pools.value().at(0).products.at(0).consumed, 3);
}

// readPoolPage reads one page of a pool listing, asked for after a pool ID ("" for the first
// page). Every pool must come after that ID in numeric order. next, when given, must be a digit
// string equal to the ID of the page's last pool; a page without next is the last one.
TEST(ServerAnswers, PoolPagesNameTheirLastPoolAsNext) {
    const std::string pool4001 = R"({"id":"4001","name":"P","organization":"","products":[]})";
    const std::string pool10000 = R"({"id":"10000","name":"Q","organization":"","products":[]})";
    const std::string both = R"({"pools":[)" + pool4001 + "," + pool10000 + "]";
    struct Case {
        const char* name;
        std::string after;  // the pool ID the page was asked for after
        std::string body;
        std::vector<std::string> ids;  // of the pools read
        std::string next;
        std::string error;  // part of the message; "" when the page is read
    };
    // 9999 comes before 10000 as numbers though not as text, so that page is read. A page that
    // starts with the ID it was asked after, or with an earlier one, is refused at pools[0]. That
    // is how the same page given again is refused.
    const Case cases[] = {
        // clang-format off
        {"the last page (and an old server's whole listing)", "", both + "}", {"4001", "10000"}, "", ""},
        {"a page with a next", "", both + R"(,"next":"10000"})", {"4001", "10000"}, "10000", ""},
        {"a later page, ordered as numbers", "9999", R"({"pools":[)" + pool10000 + "]}", {"10000"}, "", ""},
        {"no pools and no next", "4001", R"({"pools":[]})", {}, "", ""},
        {"next not the last pool", "", both + R"(,"next":"4001"})", {}, "",
         "next: expected the ID of the page's last pool"},
        {"next after the last pool", "", R"({"pools":[)" + pool4001 + R"(],"next":"4002"})", {}, "",
         "next: expected the ID of the page's last pool"},
        {"next on an empty page", "", R"({"pools":[],"next":"4001"})", {}, "",
         "next: expected the ID of the page's last pool"},
        {"next not digits", "", R"({"pools":[)" + pool4001 + R"(],"next":"40x1"})", {}, "",
         "next: expected a string of digits"},
        {"next not a string", "", R"({"pools":[)" + pool4001 + R"(],"next":4001})", {}, "", "next"},
        {"the same page again", "10000", both + R"(,"next":"10000"})", {}, "",
         "pools[0]: expected a pool after 10000"},
        {"a pool not after the one asked after", "4001", both + "}", {}, "",
         "pools[0]: expected a pool after 4001"},
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = readPoolPage(200, c.body, c.after, kContext);
        if (!c.error.empty()) {
            ASSERT_FALSE(page.ok());
            EXPECT_NE(page.error().find(c.error), std::string::npos) << page.error();
            continue;
        }
        ASSERT_TRUE(page.ok()) << page.error();
        std::vector<std::string> ids;
        for (const Pool& pool : page.value().pools) ids.push_back(pool.id);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(page.value().next, c.next);
    }
    // A refused page request gives the server's message alone, with no prefix.
    auto refused = readPoolPage(
        400, R"({"error":{"code":"bad_request","message":"The parameter limit is bad"}})", "", kContext);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "The parameter limit is bad");
}

// poolIdBefore compares pool IDs as numbers: "9" comes before "10" though it sorts after it as
// text, and an ID is not before itself.
TEST(ServerAnswers, PoolIdsAreOrderedAsNumbers) {
    struct Case {
        const char* left;
        const char* right;
        bool before;
    };
    const Case cases[] = {{"4001", "10000", true}, {"10000", "4001", false}, {"4001", "4002", true},
                          {"4002", "4001", false}, {"4001", "4001", false},  {"9", "10", true}};
    for (const Case& c : cases)
        EXPECT_EQ(poolIdBefore(c.left, c.right), c.before) << c.left << " " << c.right;
}

// A loopback server on 127.0.0.1 that runs one behaviour per accepted
// connection, for at most `connections` connections and a few seconds; the
// destructor stops it.
// The request's head and body (enough for the short requests here).
std::string readRequest(int fd) {
    // Reads until the blank line that ends the head, until the peer closes or fails, or until 2
    // seconds pass with no data. It returns whatever arrived, even a partial head. Body bytes that
    // came in the same reads as the head are kept; later ones are left unread.
    std::string seen;
    char buffer[4096];
    while (seen.find("\r\n\r\n") == std::string::npos) {
        pollfd waiting{fd, POLLIN, 0};
        // Bounding each wait means a client that sends nothing holds the server thread for at most
        // 2 seconds per read.
        if (::poll(&waiting, 1, 2000) <= 0) break;
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    return seen;
}

class LoopbackServer {
   public:
    using Behaviour = std::function<void(int fd)>;

    LoopbackServer(Behaviour behaviour, int connections) : behaviour_(std::move(behaviour)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // On any failure the test is marked failed and no thread starts, leaving port_ at 0.
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listen_, 8) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
            return;
        }
        port_ = ntohs(address.sin_port);
        // port_ is set before the thread starts and never changes after, so url() can be read from
        // the test thread without locking.
        thread_ = std::thread([this, connections] { serve(connections); });
    }
    // serve sees stop_ within one 50 ms poll. The join also waits for a behaviour still running,
    // such as a long sleep, and comes before close so the thread never polls or accepts on a
    // closed descriptor.
    ~LoopbackServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(listen_);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int accepted() const { return accepted_; }
    std::string lastRequest() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return lastRequest_;
    }

   private:
    void serve(int connections) {
        // The loop ends at stop_, after the allowed number of accepted connections, or after 10
        // seconds, whichever comes first. With 0 connections it ends at once, while the socket
        // stays bound until destruction.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stop_ && accepted_ < connections && std::chrono::steady_clock::now() < end) {
            pollfd waiting{listen_, POLLIN, 0};
            // The short poll keeps the loop checking stop_ and the deadline instead of blocking in
            // accept.
            if (::poll(&waiting, 1, 50) <= 0) continue;
            int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // The count rises before the request is read, so accepted() already covers a
            // connection whose behaviour is still running.
            ++accepted_;
            // The request is read before the behaviour runs, so a behaviour that reads again, as
            // in the kept-connection test, gets the next request on the same socket.
            std::string request = readRequest(fd);
            {
                std::lock_guard<std::mutex> hold(mutex_);
                lastRequest_ = request;
            }
            behaviour_(fd);
            ::close(fd);
        }
    }

    Behaviour behaviour_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    // mutable so that the const lastRequest() can lock it.
    mutable std::mutex mutex_;
    std::string lastRequest_;
    std::thread thread_;
};

// MSG_NOSIGNAL makes a write to a connection the client already closed return an error instead of
// raising SIGPIPE, which would end the test process. Any error stops the writing quietly, since
// the tests check what the client reports.
void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (wrote <= 0) return;
        done += static_cast<std::size_t>(wrote);
    }
}

// For example, answer(200, "{}") gives "HTTP/1.1 200 X\r\nContent-Type:
// application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}". extra must be whole
// header lines, each ending in \r\n; they go before the blank line.
std::string answer(int status, const std::string& body, const std::string& extra = {}) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// A 2 second timeout keeps the fault tests short, and 64 * 1024 = 65536 is the cap named in the
// "larger than 65536 bytes" messages.
HttpSettings quick(const std::string& url) {
    HttpSettings settings;
    settings.serverUrl = url;
    settings.timeoutSeconds = 2;
    settings.maxAnswerBytes = 64 * 1024;
    return settings;
}

// get goes through sendRequest, whose failure is only a message; attemptGet goes through
// attemptRequest, whose failure also says whether the server was reached.
Outcome<HttpAnswer> get(const std::string& url, const HttpSettings& settings) {
    HttpRequest request;
    request.url = url + "/api/v1/health";
    return sendRequest(request, settings);
}

common::Expected<HttpAnswer, HttpFailure> attemptGet(const std::string& url, const HttpSettings& settings) {
    HttpRequest request;
    request.url = url + "/api/v1/health";
    return attemptRequest(request, settings);
}

// The content type is taken from the answer's Content-Type header, and the body is returned as
// sent.
TEST(HttpClient, AnswersWithStatusBodyAndContentType) {
    LoopbackServer server([](int fd) { writeAll(fd, answer(200, R"({"ok":true})")); }, 1);
    auto got = get(server.url(), quick(server.url()));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value().status, 200);
    EXPECT_EQ(got.value().body, R"({"ok":true})");
    EXPECT_EQ(got.value().contentType, "application/json");
}

// Each behaviour misbehaves in one way. The client must fail with the server's URL and the cause
// in its message, report the server as reached, and return in under 2900 ms, which is the 2 second
// timeout plus a margin.
TEST(HttpClient, EveryFaultEndsWithinTheTimeoutAndNamesServerAndCause) {
    struct Case {
        const char* name;
        LoopbackServer::Behaviour behaviour;
        std::string cause;
    };
    // The timeout covers the whole answer, not each read. The slow drip sends one byte every 50
    // ms, 60 bytes in 3 seconds, never reaching its announced 1000, and must still end at 2
    // seconds. The silent server sleeps 2500 ms, past the timeout.
    const Case cases[] = {
        {"never answers", [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(2500)); },
         "no whole answer within 2 seconds (the setting server.timeout)"},
        {"reset in the middle of the answer",
         [](int fd) {
             // Announces 100 body bytes but sends 5.
             writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"par");
             // SO_LINGER on with a zero timeout makes the close after this behaviour reset the
             // connection instead of ending it normally, which the client reports as "Connection
             // reset by peer".
             linger reset{1, 0};
             ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
         },
         "Connection reset by peer"},
        {"closed in the middle of the answer",
         [](int fd) { writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"par"); },
         "the connection was closed in the middle of the answer"},
        {"closed without an answer", [](int) {}, "the connection was closed without an answer"},
        {"garbage", [](int fd) { writeAll(fd, std::string(300, '\x01') + "\r\n\r\n"); },
         "its answer is not HTTP"},
        {"larger than the cap, with its length",
         [](int fd) { writeAll(fd, answer(200, std::string(200 * 1024, 'x'))); },
         "its answer is larger than 65536 bytes"},
        {"larger than the cap, without a length",
         [](int fd) {
             // With no Content-Length the body runs to the close; 200 writes of 1024 bytes pass
             // the 65536 cap during the 65th write.
             writeAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
             for (int i = 0; i < 200; ++i) writeAll(fd, std::string(1024, 'x'));
         },
         "its answer is larger than 65536 bytes"},
        {"slow drip",
         [](int fd) {
             writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
             for (int i = 0; i < 60; ++i) {
                 writeAll(fd, " ");
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
             }
         },
         "no whole answer within 2 seconds (the setting server.timeout)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(c.behaviour, 1);
        const auto start = std::chrono::steady_clock::now();
        auto got = attemptGet(server.url(), quick(server.url()));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(got.ok()) << got.value().status;
        EXPECT_EQ(got.error().message, "Cannot reach the license server " + server.url() + ": " + c.cause);
        // The server took the connection: a view may not pass this off as
        // a server out of reach.
        EXPECT_EQ(got.error().reach, Reach::Reached);
        EXPECT_LT(took, std::chrono::milliseconds(2900));
    }
}

TEST(HttpClient, ServerDownIsConnectionRefused) {
    // A port that was just free: bound, read and closed again.
    int port = 0;
    {
        // A server allowed no connections binds a free port and is destroyed at the end of this
        // block, which closes that port, so nothing listens there when the client connects.
        LoopbackServer probe([](int) {}, 0);
        port = std::stoi(probe.url().substr(std::string("http://127.0.0.1:").size()));
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    auto got = get(url, quick(url));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "Cannot reach the license server " + url + ": Connection refused");
    auto attempted = attemptGet(url, quick(url));
    ASSERT_FALSE(attempted.ok());
    // A refused connection counts as Unreachable, unlike every fault in the previous test.
    EXPECT_EQ(attempted.error().reach, Reach::Unreachable);
}

// The first connection answers 503 with the case's Retry-After header, and any later one answers
// 200. Three connections are allowed, so an extra retry would show up in calls. A delay that fits
// the 5 second timeout is retried once. A 30 second delay, or no header, leaves the 503 as the
// answer, which is still a successful exchange.
TEST(HttpClient, RetriesOnceAfterRetryAfterWhenItFits) {
    struct Case {
        const char* name;
        std::string retryAfter;
        int expectedConnections;
        long expectedStatus;
    };
    const Case cases[] = {
        {"short delay: retried once", "Retry-After: 0\r\n", 2, 200},
        {"delay beyond the timeout: reported", "Retry-After: 30\r\n", 1, 503},
        {"no Retry-After: reported", "", 1, 503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> calls{0};
        LoopbackServer server(
            [&](int fd) {
                // calls++ == 0 holds only for the first connection. calls is atomic because the
                // behaviour runs on the server thread while the test reads the count.
                if (calls++ == 0) {
                    writeAll(
                        fd, answer(503, R"({"error":{"code":"overloaded","message":"busy"}})", c.retryAfter));
                } else {
                    writeAll(fd, answer(200, "{}"));
                }
            },
            3);
        HttpSettings settings = quick(server.url());
        settings.timeoutSeconds = 5;
        auto got = get(server.url(), settings);
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(got.value().status, c.expectedStatus);
        EXPECT_EQ(calls.load(), c.expectedConnections);
    }
}

// The server answers 301 with a Location at another loopback address. The client returns the 301
// as the answer and connects once only. The request line carries the path alone, and the token
// goes in an Authorization header.
TEST(HttpClient, NoRedirectsAndTheTokenIsSent) {
    LoopbackServer server([&](int fd) { writeAll(fd, answer(301, "", "Location: http://127.0.0.2:1/\r\n")); },
                          1);
    HttpRequest request;
    request.url = server.url() + "/api/v1/pools";
    request.bearerToken = "secret";
    auto got = sendRequest(request, quick(server.url()));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value().status, 301);
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_NE(server.lastRequest().find("GET /api/v1/pools HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(server.lastRequest().find("\r\nAuthorization: Bearer secret\r\n"), std::string::npos);
}

TEST(HttpClient, AProxyCarriesHttpsOnly) {
    // A proxy of a plain http exchange would read the password and the
    // token: neither the setting nor the environment's http_proxy may route
    // one there. https goes through the setting's proxy (a CONNECT tunnel).
    struct Case {
        const char* name;
        bool https;
        bool fromEnvironment;
        std::string proxyFirstLine;  // "" when the proxy must see nothing
    };
    const Case cases[] = {
        {"http, the setting", false, false, ""},
        {"http, the environment", false, true, ""},
        {"https, the setting", true, false, "CONNECT 127.0.0.1:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The proxy refuses whatever it gets with 403, so a request routed through it fails, while
        // the server answers directly with a body that marks a direct exchange.
        LoopbackServer server([](int fd) { writeAll(fd, answer(200, R"({"direct":true})")); }, 1);
        LoopbackServer proxy([](int fd) { writeAll(fd, answer(403, "")); }, 1);
        const std::string url = c.https ? "https" + server.url().substr(4) : server.url();
        HttpSettings settings = quick(url);
        if (c.fromEnvironment) {
            ::setenv("http_proxy", proxy.url().c_str(), 1);
        } else {
            settings.proxy = proxy.url();
        }
        // http_proxy is removed right after the one call and before any assertion can end the
        // case, so later cases and tests start without it.
        auto got = get(url, settings);
        ::unsetenv("http_proxy");
        if (c.proxyFirstLine.empty()) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(got.value().body, R"({"direct":true})");
            EXPECT_EQ(proxy.accepted(), 0);
        } else {
            EXPECT_FALSE(got.ok());
            // rfind with position 0 checks that the proxy's request starts with a CONNECT to the
            // server's host.
            EXPECT_EQ(proxy.lastRequest().rfind(c.proxyFirstLine, 0), 0u) << proxy.lastRequest();
            EXPECT_EQ(server.accepted(), 0);
        }
    }
}

// retryWaitMillis takes the Retry-After in seconds and the jitter, elapsed time and budget in
// milliseconds, and gives the wait before a retry or -1. For "fits", the wait is 1000 + 500 = 1500
// and ends at 100 + 1500 = 1600, within 5000. "Ends exactly" reaches 100 + 1000 + 900 = 2000,
// equal to the budget, and is refused. 15 seconds plus 1500 reaches 16500, past 16000. A
// Retry-After of -1 means none was sent.
TEST(HttpClient, ARetryFitsInTheTimeoutWithItsJitter) {
    struct Case {
        const char* name;
        int64_t retryAfter, jitter, elapsed, budget;
        int64_t wait;  // -1: no retry
    };
    const Case cases[] = {
        {"fits", 1, 500, 100, 5000, 1500},
        {"no delay", 0, 0, 0, 2000, 0},
        {"the delay alone fits, its jitter does not", 15, 1500, 0, 16000, -1},
        {"ends exactly at the timeout", 1, 900, 100, 2000, -1},
        {"time already spent", 1, 0, 1500, 2000, -1},
        {"no Retry-After", -1, 0, 0, 2000, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(retryWaitMillis(c.retryAfter, c.jitter, c.elapsed, c.budget), c.wait);
    }
    // A retry never runs with a timeout of 0, which curl reads as none.
    const int64_t budgets[][3] = {{16000, 15000, 1000}, {16000, 16000, 0}, {16000, 24300, 0}};
    // retryBudgetMillis gives what remains of the budget: 16000 - 15000 = 1000. When 16000 or more
    // has been spent, as with 24300, the result is 0 rather than a negative number.
    for (const auto& b : budgets) EXPECT_EQ(retryBudgetMillis(b[0], b[1]), b[2]) << b[1];
}

// The first connection answers without Connection: close, so the client may keep it, and then
// reads the next request on the same socket. It either answers that request or returns without
// answering, and the loopback server closes the socket. In the second case the client must send
// the request again on a new connection, which answers "{}", for two connections in all.
TEST(HttpClient, AKeptConnectionCarriesTheNextRequestOrIsReplaced) {
    const std::string kept =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    struct Case {
        const char* name;
        bool closesWhileIdle;  // the server hangs up on the second request without answering it
        int connections;
    };
    const Case cases[] = {{"kept", false, 1}, {"closed by the server while idle", true, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> calls{0};
        LoopbackServer server(
            [&](int fd) {
                // Any connection after the first answers "{}" and closes; only the
                // replaced-connection case gets that far, since the kept case allows one
                // connection.
                if (calls++ > 0) return writeAll(fd, answer(200, "{}"));
                writeAll(fd, kept);
                // Waits for the client's second request on the kept connection.
                readRequest(fd);
                if (!c.closesWhileIdle) writeAll(fd, answer(200, R"({"second":true})"));
            },
            c.connections);
        auto first = get(server.url(), quick(server.url()));
        ASSERT_TRUE(first.ok()) << first.error();
        auto second = get(server.url(), quick(server.url()));
        ASSERT_TRUE(second.ok()) << second.error();
        EXPECT_EQ(second.value().body, c.closesWhileIdle ? "{}" : R"({"second":true})");
        EXPECT_EQ(server.accepted(), c.connections);
    }
}

// AnswerReader(16) caps the body at 16 bytes. Each case is fed in one piece and again one byte at
// a time, and both runs must end in the same state, status, body and reusability, so the result
// does not depend on how the bytes arrive. finish() tells the reader the connection has ended.
TEST(HttpWire, ReadsAnswersWhetherTheyComeWholeOrByteByByte) {
    struct Case {
        const char* name;
        std::string bytes;
        bool closeAfter;  // the connection ends after the bytes
        WireState state;
        int status;
        std::string body;
        bool reusable;
    };
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // In these cases an answer is reusable only when it is HTTP/1.1, ends where its framing says,
    // has no close token in Connection, and has no bytes after it. The status is 200 as soon as
    // the status line is read, even when the rest is refused, and 0 when the head never finished.
    // The chunked cap case reads 9 bytes, then an announced 9 more makes 18 > 16. The to-the-close
    // case already passes 16 without finish.
    const Case cases[] = {
        {"length", ok + "Content-Length: 5\r\n\r\nhello", false, WireState::Done, 200, "hello", true},
        {"chunked with extension and trailer",
         ok + "Transfer-Encoding: chunked\r\n\r\n3;x=1\r\nhel\r\n2\r\nlo\r\n0\r\nX-T: 1\r\n\r\n", false,
         WireState::Done, 200, "hello", true},
        {"interim answers first", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nok", false,
         WireState::Done, 200, "ok", true},
        {"no body for 204 and 304", "HTTP/1.1 204 No Content\r\n\r\n", false, WireState::Done, 204, "", true},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, WireState::Done, 200, "ok",
         true},
        {"to the close", ok + "\r\nall of it", true, WireState::Done, 200, "all of it", false},
        {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, WireState::Done, 200,
         "ok", false},
        {"Connection: close", ok + "Connection: keep-alive, close\r\nContent-Length: 2\r\n\r\nok", false,
         WireState::Done, 200, "ok", false},
        {"bytes after the answer", ok + "Content-Length: 2\r\n\r\nokEXTRA", false, WireState::Done, 200, "ok",
         false},
        {"cut in the body", ok + "Content-Length: 9\r\n\r\nhal", true, WireState::Cut, 200, "", false},
        {"cut in a chunk", ok + "Transfer-Encoding: chunked\r\n\r\n9\r\nhal", true, WireState::Cut, 200, "",
         false},
        {"cut in the head", ok + "Content-Le", true, WireState::Cut, 0, "", false},
        {"nothing", "", true, WireState::Empty, 0, "", false},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, WireState::NotHttp, 0, "", false},
        {"HTTP/2 preface", "HTTP/2 200\r\n\r\n", false, WireState::NotHttp, 0, "", false},
        {"two lengths", ok + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nok", false, WireState::NotHttp,
         200, "", false},
        {"a length that is not a number", ok + "Content-Length: -1\r\n\r\n", false, WireState::NotHttp, 200,
         "", false},
        {"an unknown coding", ok + "Transfer-Encoding: gzip\r\n\r\n", false, WireState::NotHttp, 200, "",
         false},
        {"a chunk size that is not hex", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false,
         WireState::NotHttp, 200, "", false},
        {"a chunk without its line end", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nokX\r\n", false,
         WireState::NotHttp, 200, "", false},
        {"a folded header", ok + "X: a\r\n b\r\nContent-Length: 0\r\n\r\n", false, WireState::NotHttp, 200,
         "", false},
        {"length above the cap", ok + "Content-Length: 17\r\n\r\n", false, WireState::TooLarge, 200, "",
         false},
        {"chunks above the cap", ok + "Transfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n9\r\n", false,
         WireState::TooLarge, 200, "", false},
        {"to the close above the cap", ok + "\r\n" + std::string(17, 'x'), false, WireState::TooLarge, 200,
         "", false},
    };
    for (const Case& c : cases) {
        for (bool byByte : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (byByte ? ", byte by byte" : ", whole"));
            // A new reader for each run, so the whole and byte-by-byte runs cannot share state.
            AnswerReader reader(16);
            WireState state = WireState::NeedMore;
            if (byByte) {
                for (char byte : c.bytes) state = reader.feed(&byte, 1);
            } else {
                state = reader.feed(c.bytes.data(), c.bytes.size());
            }
            // finish is called only for cases that end with a close; the others must reach their
            // state from the bytes alone.
            if (c.closeAfter) state = reader.finish();
            EXPECT_EQ(state, c.state);
            EXPECT_EQ(reader.status(), c.status);
            if (state == WireState::Done) {
                EXPECT_EQ(reader.takeBody(), c.body);
            }
            EXPECT_EQ(reader.reusable(), c.reusable);
        }
    }
}

// parseHttpUrl reads the scheme without regard to case and defaults the port to 443 or 80. It
// drops the fragment but keeps the query in path. IPv6 addresses are bracketed in the URL and the
// Host header but bare in host, and the Host header carries a port only when the URL gave one. It
// refuses user info, ports 0 and 65536, a space or line break that would land in the request line,
// other schemes, an unbracketed IPv6 address and an empty host.
TEST(HttpWire, UrlsAndTheRequestWritten) {
    struct Case {
        const char* url;
        bool ok;
        bool tls;
        std::string host, hostHeader, path;
        int port;
    };
    const Case cases[] = {
        {"https://l.example.org", true, true, "l.example.org", "l.example.org", "/", 443},
        {"HTTP://127.0.0.1:8080/api/v1/pools?product=x#top", true, false, "127.0.0.1", "127.0.0.1:8080",
         "/api/v1/pools?product=x", 8080},
        {"https://[::1]:8443/a", true, true, "::1", "[::1]:8443", "/a", 8443},
        {"http://[::1]/", true, false, "::1", "[::1]", "/", 80},
        {"https://user:pw@l.example.org/", false, false, "", "", "", 0},
        {"https://l.example.org:0/", false, false, "", "", "", 0},
        {"https://l.example.org:65536/", false, false, "", "", "", 0},
        {"https://l.example.org/a b", false, false, "", "", "", 0},
        {"https://l.example.org/a\r\nX: y", false, false, "", "", "", 0},
        {"ftp://l.example.org/", false, false, "", "", "", 0},
        {"https://::1/", false, false, "", "", "", 0},
        {"https:///path", false, false, "", "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto target = parseHttpUrl(c.url);
        ASSERT_EQ(target.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(target->tls, c.tls);
        EXPECT_EQ(target->host, c.host);
        EXPECT_EQ(target->hostHeader(), c.hostHeader);
        EXPECT_EQ(target->path, c.path);
        EXPECT_EQ(target->port, c.port);
    }
    // requestBytes writes its headers in a fixed order. Authorization appears only with a token,
    // and Content-Type and Content-Length only with a body, e.g. Content-Length 7 for {"a":1}. The
    // request line carries the path, not the whole URL.
    const auto target = parseHttpUrl("http://127.0.0.1:8080/api/v1/machines");
    EXPECT_EQ(requestBytes("POST", *target, R"({"a":1})", "tok"),
              "POST /api/v1/machines HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: kelmo-subscription\r\n"
              "Accept: application/json\r\nAuthorization: Bearer tok\r\nContent-Type: application/json\r\n"
              "Content-Length: 7\r\n\r\n{\"a\":1}");
    EXPECT_EQ(requestBytes("DELETE", *target, "", ""),
              "DELETE /api/v1/machines HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: kelmo-subscription\r\n"
              "Accept: application/json\r\n\r\n");
}

TEST(ProxyRoute, NoProxyEntries) {
    struct Case {
        const char* host;
        const char* noProxy;
        bool bypasses;
    };
    // no_proxy takes a comma list with spaces, "*" for every host, host names compared without
    // regard to case, and a name with or without a leading dot that also covers subdomains, but
    // only at a dot, so badexample.org is not under example.org. IP entries may be exact or CIDR,
    // with IPv6 ranges bracketed or not. An IPv4 host never matches an IPv6 range, and a /40 on
    // IPv4 matches nothing.
    const Case cases[] = {
        {"l.example.org", "*", true},
        {"l.example.org", "l.example.org", true},
        {"L.Example.ORG", "other.org, .example.org", true},
        {"l.example.org", "example.org", true},
        {"badexample.org", "example.org", false},
        {"l.example.org", "", false},
        {"10.1.2.3", "10.0.0.0/8", true},
        {"11.1.2.3", "10.0.0.0/8", false},
        {"10.1.2.3", "10.1.2.3", true},
        {"fd00::5", "[fd00::]/8", true},
        {"fd00::5", "fd00::/8", true},
        {"10.1.2.3", "fd00::/8", false},
        {"10.1.2.3", "10.0.0.0/40", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bypassesProxy(c.host, c.noProxy), c.bypasses) << c.host << " / " << c.noProxy;
}

// parseProxy takes a URL without a scheme as http and a missing port as 1080. The user and
// password go into credentials in encoded form and are left out of shown, as is the trailing
// slash. socks5, a path or an empty host is refused.
TEST(ProxyRoute, ProxyUrlsAndWhichProxyIsTaken) {
    struct Case {
        const char* url;
        bool ok;
        std::string host;
        int port;
        std::string credentials;
        std::string shown;
    };
    const Case cases[] = {
        {"http://proxy.example:3128", true, "proxy.example", 3128, "", "http://proxy.example:3128"},
        {"proxy.example", true, "proxy.example", 1080, "", "http://proxy.example"},
        {"http://al%40x:p%3Aw@[::1]:8080/", true, "::1", 8080, "YWxAeDpwOnc=", "http://[::1]:8080"},
        {"socks5://proxy.example:1080", false, "", 0, "", ""},
        {"http://proxy.example:3128/path", false, "", 0, "", ""},
        {"http://:3128", false, "", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto route = parseProxy(c.url);
        ASSERT_EQ(route.ok(), c.ok);
        if (!c.ok) {
            // The password never shows in the message.
            EXPECT_EQ(route.error().find("p%3Aw"), std::string::npos);
            continue;
        }
        EXPECT_EQ(route.value().host, c.host);
        EXPECT_EQ(route.value().port, c.port);
        EXPECT_EQ(route.value().credentials, c.credentials);
        EXPECT_EQ(route.value().shown, c.shown);
    }
    // The variables are set and removed around these calls so that each call sees a different
    // environment: first both are set, then no_proxy is removed, then https_proxy is removed
    // before any assertion can stop the test.
    const auto https = *parseHttpUrl("https://l.example.org");
    ::setenv("https_proxy", "http://env.example:3128", 1);
    ::setenv("no_proxy", ".example.org", 1);
    auto fromEnvironment = proxyRoute(https, "");
    auto fromSetting = proxyRoute(https, "http://set.example:8080");
    auto plain = proxyRoute(*parseHttpUrl("http://127.0.0.1"), "http://set.example:8080");
    ::unsetenv("no_proxy");
    auto unlisted = proxyRoute(https, "");
    ::unsetenv("https_proxy");
    ASSERT_TRUE(fromEnvironment.ok() && fromSetting.ok() && plain.ok() && unlisted.ok());
    // The environment's proxy is skipped for l.example.org because no_proxy lists .example.org. A
    // proxy given in the setting is used despite no_proxy. Plain http gets no proxy even from the
    // setting. Once no_proxy is gone, https_proxy from the environment is taken.
    EXPECT_FALSE(fromEnvironment.value().has_value());  // no_proxy names the host
    ASSERT_TRUE(fromSetting.value().has_value());       // the setting wins over no_proxy
    EXPECT_EQ(fromSetting.value()->host, "set.example");
    EXPECT_FALSE(plain.value().has_value());
    ASSERT_TRUE(unlisted.value().has_value());
    EXPECT_EQ(unlisted.value()->host, "env.example");
}

// usesNoProxy is true for every URL except one whose scheme is https, read without regard to case,
// so httpsx is also kept off a proxy.
TEST(HttpClient, OnlyHttpsMayUseAProxy) {
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1:8080", true}, {"HTTP://l.example", true},   {"https://l.example", false},
        {"HTTPS://l.example", false},    {"httpsx://l.example", true},
    };
    for (const auto& [url, none] : cases) EXPECT_EQ(usesNoProxy(url), none) << url;
}

// networkServer builds the HTTP settings from the server section of the settings. The base URL
// loses its trailing slash, and timeout, ca_file and proxy are copied in. A timeout that is not a
// number falls back to 30 seconds.
TEST(NetworkServer, SettingsGiveTimeoutCaFileAndProxy) {
    std::map<SettingAddress, std::string> settings = {{{"server", "timeout"}, "7"},
                                                      {{"server", "ca_file"}, "/etc/ca.pem"},
                                                      {{"server", "proxy"}, "http://proxy:3128"}};
    NetworkServer server = networkServer("https://l.example/", settings, "t");
    EXPECT_EQ(server.base, "https://l.example");
    EXPECT_EQ(server.http.timeoutSeconds, 7);
    EXPECT_EQ(server.http.caFile, "/etc/ca.pem");
    EXPECT_EQ(server.http.proxy, "http://proxy:3128");
    settings[{"server", "timeout"}] = "soon";  // a hand-edited bad value: the default
    EXPECT_EQ(networkServer("https://l.example", settings, "").http.timeoutSeconds, 30);
}

}  // namespace
