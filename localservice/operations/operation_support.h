// What every service operation shares: the guard that turns an exception
// into a failure record, the failure builders (each logs once), and the steps
// several operations take.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "formats/repositories.h"
#include "messages/translate.h"
#include "operations/session.h"
#include "remote/network_server.h"
#include "service/kelmo_subscription.h"

namespace localservice {

namespace Repos = InterfaceCandidates::Repos;

inline const char* const kNotRegistered = N_("This machine is not registered");

// Runs one operation; an exception (memory, a bug) becomes a failure record,
// logged once by the failure builder given as onError.
template <typename Record, typename Body, typename OnError>
Record guarded(const char* operation, Body body, OnError onError) {
    try {
        return body();
    } catch (const std::exception& error) {
        return onError(tr("Internal error of the local service in {}: {}", operation, error.what()));
    } catch (...) {
        return onError(tr("Internal error of the local service in {}", operation));
    }
}

// What an operation needs of the state root before it starts.
// RegisterAnywhere: an open root whose own catalogue is seeded only if the
// registration goes there, and whose missing files join the registration's
// change (Seeding::WhenUsed).
enum class SessionNeeds { OpenRoot, Registration, RegisterAnywhere };

// The session of a registered machine, else a failure that says so.
Outcome<Session> registeredSession();

// Runs one operation on an opened session: a root that cannot be opened (or
// a machine that is not registered, when that is needed) fails as onError
// builds it, and so does an exception, through guarded().
template <typename Record, typename OnError, typename Body>
Record withSession(const char* operation, SessionNeeds needs, OnError onError, Body body) {
    return guarded<Record>(
        operation,
        [&]() -> Record {
            auto session = needs == SessionNeeds::Registration       ? registeredSession()
                           : needs == SessionNeeds::RegisterAnywhere ? openSession(Seeding::WhenUsed)
                                                                     : openSession();
            if (!session.ok()) return onError(session.error());
            return body(session.value());
        },
        onError);
}

KelmoSubscription::ClientStatus clientFailure(const std::string& message);
KelmoSubscription::ProductStatus productFailure(const std::string& message);
KelmoSubscription::AttachStatus attachFailure(const std::string& message);
InterfaceCandidates::ServiceStatus serviceFailure(const std::string& message);
InterfaceCandidates::ConfigStatus configFailure(const std::string& message);
Repos::Status reposFailure(const std::string& message);
KelmoSubscription::PoolMap poolFailure(const std::string& message);

KelmoSubscription::Parameters registrationParameters(const Registration& registration);

// A network registration that brought the machine's repository access
// certificate with it, in this process: the certificate request that the
// tool makes next finds it fresh, and neither asks nor writes again. Taken
// once, for that registration's UUID only.
void noteRegistrationCertificate(const std::string& uuid);
[[nodiscard]] bool takeRegistrationCertificate(const std::string& uuid);

// The product records of removed activations, as the removal answers them.
KelmoSubscription::ProductStatus removalRecord(const std::vector<Activation>& removed,
                                               const std::string& what);

// Removes matching activations, giving back what this machine consumed to
// its server; fails without a change when that server cannot be written.
Outcome<std::vector<Activation>> removeAndSave(Session& session,
                                               const std::function<bool(const Activation&)>& matches);

Repos::Status::Info infoOf(const SourcesEntry& entry);

// What the machine knows without a server (its installed products, no
// pools), for the views while its network server is out of reach.
Catalogue offlineCatalogue(const Session& session, const std::string& url);

// A machine registered with the server keeps the server's signing keys
// current from the key its health answer names (a rotation reaches it at
// its next request); a failure is logged, never the operation's own.
void followKeyRotation(const Session& session, const NetworkServer& server, const std::string& announcedKey);

// The same from certificates the server just issued (an attach): one that
// names a key this machine does not know has the keys asked for again.
void followCertificateKeys(const Session& session, const NetworkServer& server,
                           const std::vector<Activation>& issued);

}  // namespace localservice
