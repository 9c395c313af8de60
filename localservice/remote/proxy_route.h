// Which proxy, if any, an exchange with a license server goes through.
#pragma once

#include <optional>
#include <string>

#include "formats/outcome.h"
#include "remote/http_wire.h"

namespace localservice {

struct ProxyRoute {
    std::string host;         // without brackets
    int port = 1080;          // when the proxy's URL names none
    std::string credentials;  // user:password in base64, from the URL's user information, or ""
    std::string shown;        // the proxy's URL without its user information
};

// None for http, whose password and token a proxy would read. For https the
// setting's proxy, else the environment's (https_proxy, HTTPS_PROXY,
// all_proxy, ALL_PROXY) unless no_proxy or NO_PROXY names the host. A proxy
// that cannot be used is a failure.
Outcome<std::optional<ProxyRoute>> proxyRoute(const HttpTarget& target, const std::string& setting);

// An http:// proxy URL (the scheme may be left out), with optional
// user:password@ and port.
Outcome<ProxyRoute> parseProxy(const std::string& url);

// Whether a no_proxy list (commas or spaces between entries) names host: "*",
// the host itself, a domain above it (".example.org" or "example.org"), or an
// address block ("10.0.0.0/8", "fd00::/8") that holds it.
bool bypassesProxy(const std::string& host, const std::string& noProxy);

}  // namespace localservice
