// The bytes of one HTTP/1.1 exchange: the URL split into what a connection
// needs, the request as written, and the answer read as it arrives, bounded
// in size. No I/O here, so every framing rule can be tested and fuzzed alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace localservice {

struct HttpTarget {
    bool tls = false;                // https
    std::string host;                // without brackets
    int port = 0;                    // 80 or 443 when the URL names none
    std::string path;                // path and query, "/" at least
    std::string hostHeader() const;  // host[:port] as Host: and CONNECT write it
};

// An http:// or https:// URL without user information; nothing otherwise.
std::optional<HttpTarget> parseHttpUrl(const std::string& url);

// The whole request: its head (Host, Accept, the token, the body's type and
// length) and its body.
std::string requestBytes(const std::string& method, const HttpTarget& target, const std::string& body,
                         const std::string& bearerToken);

enum class WireState {
    NeedMore,  // the answer is not whole yet
    Done,      // a whole answer
    NotHttp,   // not an HTTP/1.x answer, or framing that cannot be read
    TooLarge,  // the body passes the cap
    Cut,       // the connection ended in the middle of the answer
    Empty,     // the connection ended before any byte of an answer
};

// Reads one answer (after any 1xx ones) fed in pieces as they arrive.
class AnswerReader {
   public:
    explicit AnswerReader(std::size_t maxBody) : maxBody_(maxBody) {}

    WireState feed(const char* data, std::size_t size);
    // The connection ended: Done when the body ran to the close.
    WireState finish();

    int status() const { return status_; }
    const std::string& contentType() const { return contentType_; }
    int64_t retryAfter() const { return retryAfter_; }  // -1 when none
    std::string takeBody() { return std::move(body_); }
    // Whether the connection may carry the next request.
    bool reusable() const { return state_ == WireState::Done && !closes_; }
    bool started() const { return started_; }

   private:
    enum class Part { Head, Length, Chunked, ToClose, Complete };
    WireState readHead();
    WireState readChunks();
    WireState fail(WireState state);
    WireState headParsed(const std::string& head);
    bool takeHeader(const std::string& name, const std::string& value);

    std::size_t maxBody_;
    std::string pending_;  // bytes not yet taken by the head or a chunk
    Part part_ = Part::Head;
    WireState state_ = WireState::NeedMore;
    bool started_ = false;
    int status_ = 0;
    std::string contentType_;
    int64_t retryAfter_ = -1;
    std::optional<uint64_t> length_;
    bool chunked_ = false;
    bool closes_ = false;
    uint64_t chunkLeft_ = 0;
    bool afterData_ = false;  // a chunk's data is read, its CRLF is not
    bool inTrailer_ = false;
    std::string body_;
};

}  // namespace localservice
