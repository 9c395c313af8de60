// A small HTTP/1.1 load client for the license server's benchmarks: N
// threads, each on its own kept-alive connection (and, for attach cycles,
// its own machine token), for a fixed time; prints requests per second and
// latency percentiles as one JSON line.
//   http_load HOST PORT SECONDS SCENARIO [TOKEN...]
//   SCENARIO: health | pools | cycle (attach pool 4001, give it back) | floor
//             | pools-built (each listing after a POST that the server answers
//             404 without the store: no kept listing is answered, every one
//             is read from the store and written; the latency is the listing's)
//             | register (TOKEN... is an activation key's name and secret:
//               each request registers a new machine with it)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Holds one blocking TCP connection. buffer_ keeps any bytes received past the end of the current
// answer, ready for the next exchange.
class Connection {
   public:
    Connection(const char* host, int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host, &address.sin_addr);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A failed connect exits the whole process, not just this client's thread.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::perror("connect");
            std::exit(1);
        }
    }
    // Copying is deleted because the destructor closes fd_; two copies would close the same
    // descriptor twice.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { ::close(fd_); }

    // Sends the request and reads the whole answer; its status.
    int exchange(const std::string& request) {
        // Sends in a loop until the whole request is out. MSG_NOSIGNAL turns a closed peer into an
        // error return instead of SIGPIPE. A result of −1 counts as unexpected in main.
        for (std::size_t sent = 0; sent < request.size();) {
            ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return -1;
            sent += static_cast<std::size_t>(n);
        }
        std::size_t end;
        // Reads until the blank line that ends the headers.
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return -1;
        }
        std::size_t length = 0;
        // Only a Content-Length header found before the header end counts. Its value starts 16
        // characters after the match. Without the header the body is taken as empty.
        std::size_t header = buffer_.find("Content-Length: ");
        if (header != std::string::npos && header < end)
            length = std::strtoul(buffer_.c_str() + header + 16, nullptr, 10);
        // Reads until the headers, the 4-byte separator and the body are all buffered. For
        // example, with end = 100 and length = 17 it needs 121 bytes.
        while (buffer_.size() < end + 4 + length) {
            if (!fill()) return -1;
        }
        // In "HTTP/1.1 200 OK" the status code begins at offset 9.
        int status = std::atoi(buffer_.c_str() + 9);
        // Drops only this answer, leaving any bytes that follow it for the next exchange on the
        // kept-alive connection.
        buffer_.erase(0, end + 4 + length);
        return status;
    }

   private:
    bool fill() {
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // Returns false when the peer has closed the connection or recv fails.
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    int fd_;
    std::string buffer_;
};

// Adds a bearer header only for a non-empty token and a JSON content type only for a non-empty
// body. Content-Length is always sent, even when it is 0.
std::string request(const char* method, const char* path, const std::string& token, const std::string& body) {
    std::string text = std::string(method) + " " + path + " HTTP/1.1\r\nHost: bench\r\n";
    if (!token.empty()) text += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty()) text += "Content-Type: application/json\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
}

// Picks the value at index p·(n−1), truncated. For example, with 1000 values p = 0.99 gives index
// 989. nth_element reorders the vector, which is harmless for the next call. An empty vector gives
// 0.
double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0;
    std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: http_load HOST PORT SECONDS SCENARIO [TOKEN...]\n");
        return 2;
    }
    const char* host = argv[1];
    int port = std::atoi(argv[2]);
    double seconds = std::atof(argv[3]);
    std::string scenario = argv[4];
    std::vector<std::string> tokens(argv + 5, argv + argc);
    // Starts one client per token, or a single client when there are no tokens or the scenario is
    // register (whose tokens are a name and a secret). The CLIENTS environment variable overrides
    // the count.
    std::size_t clients = tokens.empty() || scenario == "register" ? 1 : tokens.size();
    if (const char* count = std::getenv("CLIENTS")) clients = std::strtoul(count, nullptr, 10);

    std::mutex mutex;
    // Each thread collects its latencies privately and merges them here under the mutex once it is
    // finished.
    std::vector<double> latencies;  // of every request; of the attach in cycles
    std::atomic<long> done{0};
    std::atomic<long> unexpected{0};
    auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            Connection connection(host, port);
            // Tokens are dealt round-robin: with 3 tokens and 5 clients, clients 3 and 4 reuse
            // tokens 0 and 1.
            std::string token = tokens.empty() ? "" : tokens[i % tokens.size()];
            std::vector<double> own;
            // Every request text is built once, before the loop, so the timed part is only the
            // exchange.
            std::string health = request("GET", "/api/v1/health", "", "");
            std::string floor = request("GET", "/", "", "");
            std::string pools = request("GET", "/api/v1/pools", token, "");
            std::string change = request("POST", "/api/v1/no-such-route", token, "");
            std::string attach = request("POST", "/api/v1/pools/4001/attach", token, "");
            std::string giveBack =
                request("POST", "/api/v1/activations/return", token, "{\"pool_id\":\"4001\"}");
            // The registration body needs both a name and a secret, so it is built only when at
            // least two tokens were given.
            std::string registration = tokens.size() < 2
                                           ? ""
                                           : request("POST", "/api/v1/machines", "",
                                                     "{\"user\":\"" + tokens[0] + "\",\"password\":\"" +
                                                         tokens[1] + "\",\"machine_name\":\"bench\"}");
            // A request started just before the deadline still runs to the end. done counts loop
            // rounds, so a cycle's attach and return count as one.
            while (Clock::now() < deadline) {
                auto start = Clock::now();
                bool ok;
                if (scenario == "cycle") {
                    ok = connection.exchange(attach) == 201;
                    // A cycle's latency covers the attach alone, yet the round counts as expected
                    // only if both the attach and the return succeed.
                    own.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                    ok = connection.exchange(giveBack) == 200 && ok;
                } else if (scenario == "pools-built") {
                    ok = connection.exchange(change) == 404;
                    // The clock is restarted after the POST, so the recorded latency is the
                    // listing's alone.
                    start = Clock::now();
                    ok = connection.exchange(pools) == 200 && ok;
                    own.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                } else if (scenario == "register") {
                    ok = connection.exchange(registration) == 201;
                    own.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                } else {
                    // Any scenario name not matched above falls back to the floor request.
                    const std::string& text = scenario == "health"  ? health
                                              : scenario == "pools" ? pools
                                                                    : floor;
                    ok = connection.exchange(text) == 200;
                    own.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                }
                if (!ok) ++unexpected;
                ++done;
            }
            std::lock_guard<std::mutex> lock(mutex);
            latencies.insert(latencies.end(), own.begin(), own.end());
        });
    }
    for (std::thread& thread : threads) thread.join();
    double p50 = percentile(latencies, 0.50);
    double p99 = percentile(latencies, 0.99);
    // per_second divides by the requested seconds, not by the measured elapsed time.
    std::printf(
        "{\"scenario\":\"%s\",\"clients\":%zu,\"per_second\":%.1f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,"
        "\"count\":%ld,\"unexpected\":%ld}\n",
        scenario.c_str(), clients, static_cast<double>(done.load()) / seconds, p50, p99, done.load(),
        unexpected.load());
    // The exit status is 1 if any round got an unexpected status or a failed exchange.
    return unexpected.load() == 0 ? 0 : 1;
}
