// HTTP/1.1 framing for the client: what it writes and how it reads an answer.
// The reader follows the message-length rules (no body for 204 and 304,
// chunked before Content-Length, else to the close) and keeps every buffer
// bounded: a head of at most 64 KiB, a body of at most the cap.
#include "remote/http_wire.h"

#include <algorithm>

#include "common/text.h"
#include "remote/http_client.h"

namespace localservice {
namespace {

// The bound on a head, 1xx heads included, however many reads it arrives in.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// The bound on one chunk-size, CRLF or trailer line, checked even before its newline arrives.
constexpr std::size_t kMaxChunkLine = 1024;

// Only printable ASCII other than space passes, so spaces, control bytes and non-ASCII bytes
// reject a URL.
bool isUrlByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f;
}

// ':' admits IPv6 literals, which parseHttpUrl takes only from inside brackets.
bool isHostByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == ':' || c == '%';
}

// At most 18 digits keeps the value below 10^18, so it cannot overflow uint64_t. Signs, spaces and
// empty text give nullopt.
std::optional<uint64_t> decimal(const std::string& text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

// At most 15 hex digits keeps the value below 2^60, with no overflow. Longer text is rejected even
// if it is only leading zeros.
std::optional<uint64_t> hexadecimal(const std::string& text) {
    if (text.empty() || text.size() > 15) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<uint64_t>(digit);
    }
    return value;
}

// Whether a comma-separated header value holds token (case-insensitive).
bool listsToken(const std::string& value, const std::string& token) {
    std::size_t start = 0;
    // Using <= checks an empty last item too. "keep-alive, Close" matches "close" on its second
    // item.
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        if (common::lowerAscii(common::trim(value.substr(start, comma - start), " \t")) == token) return true;
        start = comma + 1;
    }
    return false;
}

}  // namespace

std::string HttpTarget::hostHeader() const {
    std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    // The default port is omitted. With tls, port 8443 gives "host:8443" and port 443 gives
    // "host".
    if (port != (tls ? 443 : 80)) text += ":" + std::to_string(port);
    return text;
}

std::optional<HttpTarget> parseHttpUrl(const std::string& url) {
    HttpTarget target;
    std::size_t start = 0;
    // Without "://" the whole URL is taken as the scheme, and it is lowered so "HTTPS" is
    // accepted.
    const std::string scheme = common::lowerAscii(url.substr(0, url.find("://")));
    if (scheme == "https") {
        target.tls = true;
        start = 8;
    } else if (scheme == "http") {
        start = 7;
    } else {
        return std::nullopt;
    }
    if (!std::all_of(url.begin(), url.end(), isUrlByte)) return std::nullopt;
    // The authority runs to the first '/', '?' or '#', or to the end of the URL.
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    const std::string authority = url.substr(start, end - start);
    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        target.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return std::nullopt;
            // "[::1]:8443" gives host "::1" and port text "8443". Anything but ':' after ']'
            // fails.
            portText = authority.substr(close + 2);
        }
    } else {
        const std::size_t colon = authority.find(':');
        target.host = authority.substr(0, colon);
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
        if (target.host.find(':') != std::string::npos) return std::nullopt;
    }
    if (target.host.empty() || !std::all_of(target.host.begin(), target.host.end(), isHostByte))
        return std::nullopt;
    target.port = target.tls ? 443 : 80;
    if (!portText.empty()) {
        auto port = decimal(portText);
        // Port 0, ports above 65535 and non-digits are rejected.
        if (!port || *port == 0 || *port > 65535) return std::nullopt;
        target.port = static_cast<int>(*port);
    }
    target.path = url.substr(end, url.find('#', end) - end);
    if (target.path.empty() || target.path[0] != '/') target.path.insert(0, "/");
    return target;
}

std::string requestBytes(const std::string& method, const HttpTarget& target, const std::string& body,
                         const std::string& bearerToken) {
    std::string bytes = method + " " + target.path + " HTTP/1.1\r\nHost: " + target.hostHeader() +
                        "\r\nUser-Agent: kelmo-subscription\r\nAccept: application/json\r\n";
    if (!bearerToken.empty()) bytes += "Authorization: Bearer " + bearerToken + "\r\n";
    // A POST always carries Content-Length, as "Content-Length: 0" when its body is empty.
    if (method == "POST" || !body.empty())
        bytes += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    bytes += "\r\n";
    bytes += body;
    return bytes;
}

// Any failure marks the connection as not reusable.
WireState AnswerReader::fail(WireState state) {
    state_ = state;
    closes_ = true;
    return state_;
}

WireState AnswerReader::feed(const char* data, std::size_t size) {
    if (state_ != WireState::NeedMore) {
        // Bytes after a finished answer mean the server sent more than one answer, so the
        // connection is not reused.
        if (size > 0) closes_ = true;  // bytes after the answer: nothing to reuse
        return state_;
    }
    if (size > 0) started_ = true;
    if (part_ == Part::Length) {
        // length_ is always set in Part::Length; left is what the body still lacks.
        const uint64_t left = *length_ - body_.size();
        const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(left, size));
        body_.append(data, take);
        // Bytes past Content-Length are dropped, and the connection is then not reused.
        if (take < size) closes_ = true;
        if (body_.size() == *length_) {
            part_ = Part::Complete;
            state_ = WireState::Done;
        }
        return state_;
    }
    if (part_ == Part::ToClose) {
        // A body read until close is bounded by the cap, checked before appending.
        if (body_.size() + size > maxBody_) return fail(WireState::TooLarge);
        body_.append(data, size);
        return state_;
    }
    // The head and chunked bodies are parsed from pending_, which keeps the unparsed tail between
    // calls.
    pending_.append(data, size);
    if (part_ == Part::Head) {
        const WireState head = readHead();
        if (head == WireState::Done && !pending_.empty()) closes_ = true;
        // Only a head that moves to Part::Length or Part::ToClose falls through. A chunked body is
        // parsed straight from pending_, and every other outcome returns as it is.
        if (head != WireState::NeedMore || part_ == Part::Head || part_ == Part::Chunked) {
            return part_ == Part::Chunked && head == WireState::NeedMore ? readChunks() : head;
        }
        // The bytes after the head start the body.
        const std::string rest = std::move(pending_);
        // pending_ is cleared so the recursive feed, taking the Length or ToClose path, does not
        // see these bytes twice.
        pending_.clear();
        return feed(rest.data(), rest.size());
    }
    return readChunks();
}

WireState AnswerReader::finish() {
    if (state_ != WireState::NeedMore) return state_;
    closes_ = true;
    // A close before any byte arrived is Empty. A close during a read-until-close body completes
    // it, and any other close mid-answer is Cut.
    if (!started_) return state_ = WireState::Empty;
    if (part_ == Part::ToClose) {
        part_ = Part::Complete;
        return state_ = WireState::Done;
    }
    return state_ = WireState::Cut;
}

WireState AnswerReader::readHead() {
    // Loops because a 1xx head is skipped, and the next head may already be in pending_.
    while (part_ == Part::Head) {
        const std::size_t prefix = std::min<std::size_t>(pending_.size(), 5);
        // Compares only as many of the first 5 bytes as have arrived. "HT" waits for more, while a
        // reply that is not HTTP fails at its first byte.
        if (pending_.compare(0, prefix, "HTTP/", prefix) != 0) return fail(WireState::NotHttp);
        std::size_t end = pending_.find("\r\n\r\n");
        std::size_t skip = 4;
        const std::size_t bare = pending_.find("\n\n");
        // A head ending in a bare "\n\n" is accepted too, and whichever ending comes first wins.
        if (bare != std::string::npos && (end == std::string::npos || bare < end)) {
            end = bare;
            skip = 2;
        }
        // The same limit whether the head came in one read or in many.
        if ((end == std::string::npos ? pending_.size() : end) > kMaxHeadBytes)
            return fail(WireState::NotHttp);
        if (end == std::string::npos) return WireState::NeedMore;
        const std::string head = pending_.substr(0, end);
        pending_.erase(0, end + skip);
        // headParsed returns NeedMore for a 1xx head, which loops, and for a final head with a
        // body still to read, where part_ has left Head.
        if (headParsed(head) != WireState::NeedMore) return state_;
    }
    return state_;
}

bool AnswerReader::takeHeader(const std::string& name, const std::string& value) {
    if (name == "content-length") {
        auto length = decimal(value);
        // Repeated Content-Length headers must agree. "5" twice is accepted, but "5" and then "6"
        // fails.
        if (!length || (length_ && *length_ != *length)) return false;
        length_ = length;
    } else if (name == "transfer-encoding") {
        const std::string coding = common::lowerAscii(value);
        if (coding == "chunked") {
            chunked_ = true;
        } else if (coding != "identity") {
            return false;  // no other coding is asked for
        }
    } else if (name == "connection") {
        if (listsToken(value, "close")) closes_ = true;
    } else if (name == "content-type") {
        contentType_ = value;
    } else if (name == "retry-after") {
        retryAfter_ = retryAfterSeconds(value);
    }
    return true;
}

WireState AnswerReader::headParsed(const std::string& head) {
    // These fields are reset for each head, so nothing from a 1xx head carries over to the final
    // one.
    contentType_.clear();
    retryAfter_ = -1;
    length_.reset();
    chunked_ = false;
    closes_ = false;
    std::size_t start = 0;
    bool first = true;
    while (start <= head.size()) {
        std::size_t eol = head.find('\n', start);
        if (eol == std::string::npos) eol = head.size();
        std::string line = head.substr(start, eol - start);
        start = eol + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            first = false;
            // "HTTP/1.x NNN reason"
            if (line.size() < 12 ||
                (line.compare(0, 9, "HTTP/1.1 ") != 0 && line.compare(0, 9, "HTTP/1.0 ") != 0) ||
                (line.size() > 12 && line[12] != ' '))
                return fail(WireState::NotHttp);
            auto status = decimal(line.substr(9, 3));
            if (!status || *status < 100) return fail(WireState::NotHttp);
            status_ = static_cast<int>(*status);
            // line[7] is the minor version digit, and HTTP/1.0 closes after the answer.
            if (line[7] == '0') closes_ = true;
            continue;
        }
        // Folded continuation lines and empty lines inside the head are rejected.
        if (line.empty() || line[0] == ' ' || line[0] == '\t') return fail(WireState::NotHttp);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return fail(WireState::NotHttp);
        const std::string name = common::lowerAscii(line.substr(0, colon));
        if (name.find_first_of(" \t") != std::string::npos) return fail(WireState::NotHttp);
        if (!takeHeader(name, common::trim(line.substr(colon + 1), " \t"))) return fail(WireState::NotHttp);
    }
    if (status_ < 200) return WireState::NeedMore;  // an interim answer: the real one follows
    if (status_ == 204 || status_ == 304) {
        part_ = Part::Complete;
    } else if (chunked_) {
        // With both framings, chunked wins and the connection is not reused.
        if (length_) closes_ = true;  // both framings: read the chunks, keep nothing
        part_ = Part::Chunked;
    } else if (length_) {
        // An oversized Content-Length fails before any of the body is read.
        if (*length_ > maxBody_) return fail(WireState::TooLarge);
        part_ = *length_ == 0 ? Part::Complete : Part::Length;
    } else {
        closes_ = true;
        part_ = Part::ToClose;
    }
    if (part_ == Part::Complete) state_ = WireState::Done;
    return state_;
}

WireState AnswerReader::readChunks() {
    // at marks how far pending_ has been consumed. finishFeed erases up to it on every exit, so a
    // partial line waits for the next feed.
    std::size_t at = 0;
    auto finishFeed = [&](WireState state) {
        pending_.erase(0, at);
        return state;
    };
    while (state_ == WireState::NeedMore) {
        if (chunkLeft_ > 0) {
            const std::size_t take =
                static_cast<std::size_t>(std::min<uint64_t>(chunkLeft_, pending_.size() - at));
            body_.append(pending_, at, take);
            at += take;
            chunkLeft_ -= take;
            if (chunkLeft_ > 0) return finishFeed(WireState::NeedMore);
            // afterData_ requires an empty line, the CRLF, right after each chunk's data.
            afterData_ = true;
        }
        const std::size_t eol = pending_.find('\n', at);
        if ((eol == std::string::npos ? pending_.size() : eol) - at > kMaxChunkLine)
            return finishFeed(fail(WireState::NotHttp));
        if (eol == std::string::npos) return finishFeed(WireState::NeedMore);
        std::string line = pending_.substr(at, eol - at);
        at = eol + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (afterData_) {
            if (!line.empty()) return finishFeed(fail(WireState::NotHttp));
            afterData_ = false;
            continue;
        }
        if (inTrailer_) {
            // Trailer lines are skipped until the empty line that ends the body.
            if (!line.empty()) continue;
            part_ = Part::Complete;
            state_ = WireState::Done;
            // Bytes after the last chunk mean this connection is not reused.
            if (at < pending_.size()) closes_ = true;
            break;
        }
        // Chunk extensions after ';' are ignored: "1a;x=y" gives 26 bytes.
        auto size = hexadecimal(common::trim(line.substr(0, line.find(';')), " \t"));
        if (!size) return finishFeed(fail(WireState::NotHttp));
        if (*size == 0) {
            inTrailer_ = true;
            continue;
        }
        // The running body plus the next chunk is checked against the cap before any of it is
        // read.
        if (body_.size() + *size > maxBody_) return finishFeed(fail(WireState::TooLarge));
        chunkLeft_ = *size;
    }
    return finishFeed(state_);
}

}  // namespace localservice
