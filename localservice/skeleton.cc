// Skeleton of the local service: every operation answers a sane record
// (not registered, nothing installed, no pools, no settings, no repositories).
#include "service/kelmo_subscription.h"

namespace KelmoSubscription {

// Registration is refused with an Error state and a message, while unregistering and the status
// query below answer NotRegistered with no message, so every caller sees a machine that never
// registered.
ClientStatus registerClient(const std::string&, const std::string&, const std::string&, const std::string&, bool) {
    return {ClientState::Error, "The local service cannot register yet", {}};
}
ClientStatus unregisterClient(const std::string&) { return {ClientState::NotRegistered, "", {}}; }
ClientStatus clientStatus() { return {ClientState::NotRegistered, "", {}}; }
AttachStatus attach(const std::string&) { return {AttachState::Error, {}, "Not registered", {}}; }
AutoAttachStatus autoAttach() { return {AutoAttachState::NoInstalledProducts, {}, "", {}}; }
// Removal fails with Error and "Not registered", and both trailing counts are zero; removeByPool
// below answers the same.
ProductStatus remove(const std::string&) { return {ProductState::Error, "Not registered", "", "", "", {}, 0, 0}; }
// The answer is one entry keyed "0" with an empty value, not an empty map.
PoolMap pools(bool) { return {{"0", {}}}; }
ProductStatus productStatus(const std::string& id) { return {ProductState::NotFound, "", id, "", "", {}, 0, 0}; }
bool exportData(const std::string&, const std::set<std::string>&) { return false; }
ProductList import(const std::string&) { return {}; }
namespace Keos {
ProductStatus productStatus() { return {ProductState::NotInstalled, "", "", "", "", {}, 0, 0}; }
}  // namespace Keos

}  // namespace KelmoSubscription

namespace InterfaceCandidates {

ConfigStatus config(ConfigStatus::Command, const ConfigStatus::Address&, const std::string&) { return {}; }
ServiceStatus clear() { return {}; }
ServiceStatus healthCheck() { return {}; }
KelmoSubscription::ProductStatus removeByPool(const std::string&) {
    return {KelmoSubscription::ProductState::Error, "Not registered", "", "", "", {}, 0, 0};
}
// Both repository commands answer status 1 with "Not registered", while reposStatus answers a
// default-constructed status.
Repos::Status reposCommand(const std::string&, Repos::Command) { return {1, {}, "Not registered", {}}; }
Repos::Status reposGetCertificate() { return {1, {}, "Not registered", {}}; }
Repos::Status reposStatus(Repos::RepoListTypes) { return {}; }
// The flag is ignored; no state is kept.
void logVerbose(bool) {}

}  // namespace InterfaceCandidates
