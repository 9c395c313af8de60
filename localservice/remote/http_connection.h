// A connection to a license server, direct or through a proxy's CONNECT
// tunnel, in TLS for https, whose every step ends by a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/expected.h"
#include "common/fd.h"
#include "remote/http_client.h"
#include "remote/http_wire.h"
#include "remote/proxy_route.h"

typedef struct ssl_st SSL;

namespace localservice {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Why a step failed, in words for an administrator (timedOut: the words are
// the caller's, which knows the setting), and whether the server was reached.
struct LinkFailure {
    std::string cause;
    Reach reach = Reach::Reached;
    bool timedOut = false;
};

template <typename T>
using Linked = common::Expected<T, LinkFailure>;

struct Deadlines {
    Deadline connect;  // the connection (and the tunnel) made
    Deadline whole;    // the whole exchange
};

class HttpConnection {
   public:
    static Linked<HttpConnection> open(const HttpTarget& target, const std::optional<ProxyRoute>& proxy,
                                       const std::string& caFile, const Deadlines& deadlines);

    [[nodiscard]] Linked<common::Done> writeAll(const std::string& bytes, Deadline deadline);
    // Some bytes into buffer; 0 when the server has closed the connection.
    [[nodiscard]] Linked<std::size_t> readSome(char* buffer, std::size_t size, Deadline deadline);
    // Whether the connection is still open with nothing unread, so that the
    // next request may go over it.
    bool idle();

   private:
    struct SslFree {
        void operator()(SSL* ssl) const;
    };
    [[nodiscard]] Linked<common::Done> startTls(const std::string& host, const std::string& caFile,
                                                Deadline deadline);
    [[nodiscard]] Linked<common::Done> tunnel(const HttpTarget& target, const ProxyRoute& proxy,
                                              Deadline deadline);

    common::Fd fd_;
    std::unique_ptr<SSL, SslFree> ssl_;  // declared after fd_: freed before the socket closes
};

}  // namespace localservice
