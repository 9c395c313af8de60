// Taking activations from the server's pools and giving them back: the
// bookkeeping of attach, remove, clear and unregister, on values in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "formats/catalogue.h"
#include "formats/store.h"

namespace localservice {

struct AttachResult {
    bool attached = false;
    std::set<std::string> productIds;
    std::string message;
};

// Activates every product of the pool, one activation each, or none: the
// pool must exist, not be attached already, have a running license and a
// free activation for each of its products.
AttachResult attachPool(MachineState& state, Catalogue& catalogue, const std::string& poolId, int64_t now,
                        const std::function<std::string()>& newSerial);

// Whether the catalogue counts the activation as held by the machine (a
// registration's UUID): it records that machine as its holder, or it was
// issued before holders were recorded and cannot be told apart.
bool countedForMachine(const Catalogue& catalogue, const Activation& activation, const std::string& machine);

// Removes the activations that match, giving those this machine consumed
// back to the server's pools when a catalogue is given; one the catalogue
// counts for another machine or none is only dropped from the state.
std::vector<Activation> removeActivations(MachineState& state, Catalogue* server,
                                          const std::function<bool(const Activation&)>& matches);

// Whether the installed product holds an activation that has not ended.
bool isActivated(const MachineState& state, const std::string& productId, int64_t now);

}  // namespace localservice
