// Telling catalogue URLs from network ones, and refusing plain HTTP that
// would carry the password off the machine.
#include "remote/server_url.h"

#include <arpa/inet.h>

#include "common/text.h"
#include "messages/translate.h"

namespace localservice {
namespace {

// A text shorter than the prefix compares unequal, so it is refused.
bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

std::string urlHost(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    std::string authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // rfind takes the last '@', so an '@' inside the user part does not end the host early.
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        return close == std::string::npos ? std::string{} : authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

bool isLoopbackHost(const std::string& host) {
    const std::string lower = common::lowerAscii(host);
    if (lower == "localhost" || lower == "localhost.") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, lower.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, lower.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6) != 0;
    return false;
}

Outcome<ServerKind> serverKind(const std::string& url) {
    const std::string lower = common::lowerAscii(url.substr(0, 8));
    if (startsWith(lower, "file://")) return ServerKind::Catalogue;
    if (startsWith(lower, "https://")) {
        if (urlHost(url).empty()) return Failure{tr("The license server URL {} names no host", url)};
        return ServerKind::Network;
    }
    if (startsWith(lower, "http://")) {
        const std::string host = urlHost(url);
        if (host.empty()) return Failure{tr("The license server URL {} names no host", url)};
        if (isLoopbackHost(host)) return ServerKind::Network;
        return Failure{
            tr("The license server URL {} uses plain http, which would send the password unprotected: use "
               "https://",
               url)};
    }
    return Failure{
        tr("The license server URL {} is not supported: use https://HOST for a license server or "
           "file:///path/catalogue.json",
           url)};
}

std::string serverBase(const std::string& url) {
    std::string base = url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

}  // namespace localservice
