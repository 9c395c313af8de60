// A license server reached over HTTP(S): one function per request of its
// API (version 1), each answering the service's records or a failure whose
// message is the server's own or names the server and the cause.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "formats/settings.h"
#include "remote/http_client.h"
#include "remote/server_answers.h"
#include "remote/server_url.h"

namespace localservice {

struct NetworkServer {
    std::string url;    // as registered, for the messages
    std::string base;   // url without a trailing slash
    std::string token;  // the machine's; "" before registration
    HttpSettings http;
};

// The server at url with the timeout, CA file and proxy of the settings.
NetworkServer networkServer(const std::string& url, const std::map<SettingAddress, std::string>& settings,
                            const std::string& token);

struct RegisterRequest {
    std::string user;
    std::string password;
    std::string organization;  // "" for the user's own
    std::string machineName;
    bool force = false;
};

// Which of the machine's activations to give back: serials, a pool, or all.
struct ReturnRequest {
    std::vector<std::string> serials;
    std::string poolId;
    bool all = false;
};

// Which pools a listing asks for: those offering a product, one pool, and a
// page of at most `limit` after a pool ID; "" or 0 leaves a part out.
struct PoolRequest {
    std::string productId;
    std::string poolId;
    std::string after;
    std::size_t limit = 0;
};

// Pools asked for per page; the server ends a page earlier when its pools
// hold many products, so that the page stays well below the answer cap.
inline constexpr std::size_t kPoolPageSize = 1000;

// Whether to go on to the listing's next page.
enum class Paging { Continue, Stop };

Outcome<ServerHealth> fetchHealth(const NetworkServer& server);
// The health check, telling a server out of reach from one that answered.
common::Expected<ServerHealth, HttpFailure> checkHealth(const NetworkServer& server);
Outcome<ServerRegistration> registerMachine(const NetworkServer& server, const RegisterRequest& request);
Outcome<std::vector<IssuedActivation>> unregisterMachine(const NetworkServer& server);
// Every pool of the machine's organization, fetched page by page.
Outcome<std::vector<Pool>> fetchPools(const NetworkServer& server);
Outcome<PoolPage> fetchPoolPage(const NetworkServer& server, const PoolRequest& request);
// Hands each page of the listing asked for to onPage, in order, until the
// last one or until onPage says Stop; request.after and limit are the
// first page's (limit 0 asks for kPoolPageSize).
Outcome<Done> forEachPoolPage(const NetworkServer& server, PoolRequest request,
                              const std::function<Paging(std::vector<Pool>&)>& onPage);
Outcome<std::vector<IssuedActivation>> attachPool(const NetworkServer& server, const std::string& poolId);
Outcome<std::vector<IssuedActivation>> fetchActivations(const NetworkServer& server);
Outcome<std::vector<IssuedActivation>> returnActivations(const NetworkServer& server,
                                                         const ReturnRequest& request);
// Moves the activations to this machine, all or none; the server answers
// them with certificates signed for this machine. The server is shown the
// signed certificates (import takes only signed ones), not bare serials.
Outcome<std::vector<IssuedActivation>> transferActivations(const NetworkServer& server,
                                                           const std::vector<Activation>& activations);
Outcome<std::vector<Repository>> fetchRepositories(const NetworkServer& server);
Outcome<RepositoryCertificate> fetchRepositoryCertificate(const NetworkServer& server);

}  // namespace localservice
