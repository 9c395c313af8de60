// Which kind of license server a URL names, and whether the machine may talk
// to it: a catalogue file, or a license server over HTTPS (plain HTTP on a
// loopback host only, since the password travels in the request).
#pragma once

#include <string>

#include "formats/outcome.h"

namespace localservice {

enum class ServerKind { Catalogue, Network };

// The host of an http(s) URL, without brackets or port; "" when it has none.
std::string urlHost(const std::string& url);
bool isLoopbackHost(const std::string& host);

// file:// is a catalogue; https:// is a license server; http:// is one only
// on a loopback host. Any other URL is a failure that says what to use.
Outcome<ServerKind> serverKind(const std::string& url);

// The URL without a trailing slash, so that API paths can be appended.
std::string serverBase(const std::string& url);

}  // namespace localservice
