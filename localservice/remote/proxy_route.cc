// Proxy choice as administrators know it from other HTTP clients: the same
// environment variables and no_proxy forms, and CONNECT tunnels only.
#include "remote/proxy_route.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "common/signing.h"
#include "common/text.h"
#include "messages/translate.h"

namespace localservice {
namespace {

std::string environment(const char* name) {
    // An unset variable and a variable set to "" both give "".
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Returns the first non-empty variable in the given order, so the lowercase name wins over the
// uppercase one.
std::string firstOf(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        std::string value = environment(name);
        if (!value.empty()) return value;
    }
    return {};
}

// Each "%" must be followed by two hex digits, or the whole text is rejected. For example,
// "p%40ss" decodes to "p@ss", while "50%" and "%4g" give nothing. A "+" is kept as it is.
std::optional<std::string> percentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '%') {
            out += text[at];
            continue;
        }
        if (at + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[at + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[at + 2])))
            return std::nullopt;
        out += static_cast<char>(std::stoi(text.substr(at + 1, 2), nullptr, 16));
        at += 2;
    }
    return out;
}

// The address as bytes (4 or 16 of them), or nothing for a name.
std::optional<std::array<unsigned char, 16>> addressBytes(const std::string& text, int& length) {
    // The array starts zeroed, and an IPv4 address fills only its first 4 bytes. The length is set
    // only when one of the two parses succeeds.
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
        length = 4;
        return bytes;
    }
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
        length = 16;
        return bytes;
    }
    return std::nullopt;
}

bool inBlock(const std::string& host, const std::string& block) {
    const std::size_t slash = block.find('/');
    int hostLength = 0;
    int blockLength = 0;
    auto address = addressBytes(host, hostLength);
    auto base = addressBytes(block.substr(0, slash), blockLength);
    if (!address || !base || hostLength != blockLength) return false;
    int bits = hostLength * 8;
    if (slash != std::string::npos) {
        const std::string prefix = block.substr(slash + 1);
        // The prefix must be one to three digits and no more than 32 or 128. Otherwise the entry
        // names no block.
        if (prefix.empty() || prefix.size() > 3 ||
            prefix.find_first_not_of("0123456789") != std::string::npos)
            return false;
        bits = std::stoi(prefix);
        if (bits > hostLength * 8) return false;
    }
    for (int bit = 0; bit < bits; ++bit) {
        // Bit 0 is the highest bit of byte 0. The mask walks from 0x80 down within each byte.
        const int mask = 0x80 >> (bit % 8);
        if (((*address)[bit / 8] & mask) != ((*base)[bit / 8] & mask)) return false;
    }
    return true;
}

bool namesHost(const std::string& host, std::string entry) {
    // The checks run in order: "*", then the bracketed address forms, then address blocks, then a
    // domain name.
    if (entry == "*") return true;
    // "[fd00::1]" and "[fd00::]/8" are the bracketed forms of addresses.
    if (const std::size_t close = entry.find(']');
        !entry.empty() && entry.front() == '[' && close != std::string::npos)
        entry = entry.substr(1, close - 1) + entry.substr(close + 1);
    if (inBlock(host, entry)) return true;
    // Dropping a leading dot makes ".example.org" and "example.org" alike. Both match example.org
    // and a.example.org, but not badexample.org, because of the '.' check below.
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    // An entry of only "." names nothing.
    if (entry.empty()) return false;
    const std::string name = common::lowerAscii(host);
    entry = common::lowerAscii(entry);
    return name == entry || (name.size() > entry.size() &&
                             name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
                             name[name.size() - entry.size() - 1] == '.');
}

}  // namespace

bool bypassesProxy(const std::string& host, const std::string& noProxy) {
    // Splits the list at commas, spaces and tabs. Runs of separators give empty pieces, and those
    // are skipped.
    std::size_t start = 0;
    while (start < noProxy.size()) {
        std::size_t end = noProxy.find_first_of(", \t", start);
        if (end == std::string::npos) end = noProxy.size();
        if (end > start && namesHost(host, noProxy.substr(start, end - start))) return true;
        start = end + 1;
    }
    return false;
}

Outcome<ProxyRoute> parseProxy(const std::string& url) {
    // The message never shows the proxy's password.
    const std::size_t userEnd = url.rfind('@');
    const std::string shown = userEnd == std::string::npos ? url : url.substr(userEnd + 1);
    const Failure unusable{tr("the proxy {} is not an http:// URL of a host and a port", shown)};
    std::string rest = url;
    const std::size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        // The scheme is compared without regard to case. Anything other than http is refused, and
        // a URL with no scheme at all is accepted.
        if (common::lowerAscii(rest.substr(0, scheme)) != "http") return unusable;
        rest = rest.substr(scheme + 3);
    }
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    ProxyRoute route;
    // The user information ends at the last '@', and the name at its first ':'. For example,
    // "u:p%3Ax@proxy:3128" gives the name "u" and the password "p:x".
    const std::size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        const std::string user = rest.substr(0, at);
        const std::size_t colon = user.find(':');
        auto name = percentDecoded(user.substr(0, colon));
        auto password = percentDecoded(colon == std::string::npos ? "" : user.substr(colon + 1));
        if (!name || !password) return unusable;
        const std::string pair = *name + ":" + *password;
        route.credentials = common::toBase64(reinterpret_cast<const unsigned char*>(pair.data()), pair.size());
        if (route.credentials.empty()) return unusable;  // libsodium, which encodes it, is missing
        rest = rest.substr(at + 1);
    }
    // The same host and port rules as a server's URL, through its parser.
    auto target = parseHttpUrl("http://" + rest + "/");
    if (!target || rest.find_first_of("/?#") != std::string::npos) return unusable;
    route.host = target->host;
    // A ':' after the closing bracket, or anywhere when there is none, means a port was named.
    // Otherwise 1080 is used rather than parseHttpUrl's 80. For example, "[::1]" gives 1080 and
    // "[::1]:8080" gives 8080.
    const bool portGiven =
        rest.find(':', rest.rfind(']') == std::string::npos ? 0 : rest.rfind(']')) != std::string::npos;
    route.port = portGiven ? target->port : 1080;
    route.shown = "http://" + rest;
    return route;
}

Outcome<std::optional<ProxyRoute>> proxyRoute(const HttpTarget& target, const std::string& setting) {
    // A plain-http target is never proxied, whatever the setting or the environment says.
    if (!target.tls) return std::optional<ProxyRoute>{};
    // The setting wins over the environment, no_proxy included.
    std::string url = setting;
    if (url.empty()) {
        url = firstOf({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
        if (url.empty() || bypassesProxy(target.host, firstOf({"no_proxy", "NO_PROXY"})))
            return std::optional<ProxyRoute>{};
    }
    auto route = parseProxy(url);
    // A proxy that cannot be parsed is a failure rather than a direct connection. This holds for a
    // proxy from the environment as well as from the setting.
    if (!route.ok()) return Failure{route.error()};
    return std::optional<ProxyRoute>{std::move(route).value()};
}

}  // namespace localservice
