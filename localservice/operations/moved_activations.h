// Following the network server's word on which activations this machine
// still holds: one moved to another machine (an import there) or taken back
// leaves this machine at its next contact with the server.
#pragma once

#include "operations/session.h"
#include "remote/network_server.h"

namespace localservice {

// Whether the machine's state still holds activations that only its
// network server can confirm (those it consumed there).
bool holdsServerActivations(const MachineState& state);

// Asks the server which activations it lists for this machine and drops
// from the state (saved at once, each logged with its serial) those it
// consumed there that the server no longer lists; the repositories those
// granted are switched off with them. A server that does not answer, or
// answers anything but the listing, changes nothing. Answers the serials
// dropped.
std::vector<std::string> dropActivationsMovedAway(Session& session, const NetworkServer& server);

// The same for the registration's catalogue file, which records the holder
// of each activation it issued: drops those this machine consumed there that
// the catalogue now records for another machine, or for none while it
// records every holder of their pool's product. Any other server changes
// nothing.
std::vector<std::string> dropActivationsMovedFromCatalogue(Session& session, const Server& server);

}  // namespace localservice
