// The server's health and the service's log.
#include "operations/operation_support.h"
#include "service/kelmo_subscription.h"
#include "storage/log.h"

using namespace localservice;
using namespace KelmoSubscription;
using InterfaceCandidates::ConfigStatus;
using InterfaceCandidates::ServiceStatus;

namespace InterfaceCandidates {

// This reaches the registered or configured server. For a network server, it takes the name,
// version, start time and clock from fetchHealth, and it passes the returned public key to
// followKeyRotation. Uptime is reported in seconds.
ServiceStatus healthCheck() {
    return withSession<ServiceStatus>(
        "healthCheck", SessionNeeds::OpenRoot, serviceFailure, [&](Session& session) -> ServiceStatus {
            auto url = configuredServerUrl(session);
            if (!url.ok()) return serviceFailure(url.error());
            auto server = openServer(session, url.value(), ServerUse::Read, kNeedNothing);
            if (!server.ok()) return serviceFailure(server.error());
            ServerInfo info = server.value().catalogue.server;
            // A network server's uptime counts on its own clock, not the machine's.
            int64_t now = session.now;
            if (server.value().kind == ServerKind::Network) {
                auto health = fetchHealth(server.value().network);
                if (!health.ok()) return serviceFailure(health.error());
                followKeyRotation(session, server.value().network, health.value().publicKey);
                info = health.value().server;
                now = health.value().time;
            }
            // A start time later than now gives 0 rather than a negative number. For example, now
            // 1000 with started 400 gives 600.
            int64_t uptime = std::max<int64_t>(0, now - info.started);
            // The value is capped at INT32_MAX so that it fits a 32-bit field.
            uptime = std::min<int64_t>(uptime, INT32_MAX);
            return {0,
                    "",
                    {{"server_name", info.name},
                     {"version", info.version},
                     {"api_version", info.apiVersion},
                     {"uptime", std::to_string(uptime)},
                     {"server_url", url.value()}}};
        });
}

// This changes only the logging switch; no session is opened.
void logVerbose(bool enable) {
    setVerboseLogging(enable);
}

}  // namespace InterfaceCandidates
