// The license server's answers read into the service's records. Each reader
// takes the status and body of one answer and never throws: an error answer
// becomes the server's own message, anything malformed a message that says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/catalogue.h"
#include "formats/outcome.h"
#include "formats/store.h"

namespace localservice {

// A 4xx or 5xx answer: its status, the protocol's code and the message for
// people ("" when the body did not carry one).
struct ServerError {
    long status = 0;
    std::string code;
    std::string message;
};

struct ServerHealth {
    ServerInfo server;  // name, version, api_version; started from time - uptime
    std::string serverVersion;
    int64_t time = 0;
    Product osProduct;
    std::string publicKey;  // base64 of the Ed25519 key
};

// An activation the server issued, with its signed certificate ("" when the
// answer carries none, as for returned ones).
struct IssuedActivation {
    Activation activation;
    std::string certificate;
    std::string signature;
};

struct RepositoryCertificate {
    std::string file;  // the text stored as repository-access.cert
    int64_t issued = 0;
    int64_t expires = 0;
};

struct ServerRegistration {
    std::string uuid;
    std::string organization;
    std::string user;
    int64_t registered = 0;
    std::string serverName;
    std::string token;             // 64 hex digits
    std::string repositorySecret;  // 64 hex digits
    // Pools that an activation key had the server attach at registration.
    std::size_t attachedPools = 0;
    // What newer servers answer with the registration; an older server's
    // answer has none of them, and the machine asks for them apart.
    std::optional<Product> osProduct;
    std::string publicKey;  // base64 of the Ed25519 key of "server_key", or ""
    std::optional<std::vector<IssuedActivation>> activations;  // those attached for a key
    std::optional<RepositoryCertificate> certificate;
};

// What the server's answer is about, for the messages: "the health check",
// "the registration", ...
struct AnswerContext {
    std::string serverUrl;
    std::string what;
};

// The error of a 4xx/5xx answer; nullopt for a 2xx one.
std::optional<ServerError> readServerError(long status, const std::string& body);

// The message a failed answer gives: the server's own sentence when it sent
// one, else one that names the server and the status.
std::string describeServerError(const ServerError& error, const AnswerContext& context);

Outcome<ServerHealth> readHealth(long status, const std::string& body, const AnswerContext& context);
Outcome<ServerRegistration> readRegistration(long status, const std::string& body,
                                             const AnswerContext& context);
Outcome<std::vector<Pool>> readPools(long status, const std::string& body, const AnswerContext& context);

// One page of the pool listing: its pools and the pool ID to ask for the
// next page after ("" when this page is the last).
struct PoolPage {
    std::vector<Pool> pools;
    std::string next;
};
// A page asked for after a pool ID (or from the start, after "") whose pools
// do not all come after it, or whose next is not its last pool, is refused.
Outcome<PoolPage> readPoolPage(long status, const std::string& body, const std::string& after,
                               const AnswerContext& context);

// Whether the pool ID left comes before right in the listing's order: pool
// IDs are digits, ordered as numbers.
bool poolIdBefore(const std::string& left, const std::string& right);
// The activations of "activations", or of "returned" for a return or an
// unregistration.
Outcome<std::vector<IssuedActivation>> readActivations(long status, const std::string& body,
                                                       const char* field, const AnswerContext& context);
Outcome<std::vector<Repository>> readRepositories(long status, const std::string& body,
                                                  const AnswerContext& context);
Outcome<RepositoryCertificate> readRepositoryCertificate(long status, const std::string& body,
                                                         const AnswerContext& context);

}  // namespace localservice
