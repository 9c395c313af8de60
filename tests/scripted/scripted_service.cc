// The service operations of the scripted library: each logs its call, then
// answers from the script.
#include "service/kelmo_subscription.h"

#include <stdexcept>

#include "answer_reader.h"
#include "call_log.h"
#include "script.h"

namespace {

using nlohmann::json;

// The call is logged before the answer is looked up, so the log holds every
// call even when answering goes wrong.
template <typename Record>
Record answer(const std::string& op, const json& args) {
    // Logging happens before the lookup, so a thrown answer or a malformed record still leaves its
    // line in the log.
    scripted::logCall(op, args);
    const json* scripted = scripted::nextAnswer(op);
    // {"throw": TEXT} makes the operation throw, as a failing library may.
    if (scripted != nullptr && scripted->is_object() && scripted->contains("throw") &&
        scripted->at("throw").is_string()) {
        // An object whose "throw" value is not a string does not throw. It is read as a record
        // instead, where the "throw" key is ignored because readKey looks up only known keys.
        throw std::runtime_error(scripted->at("throw").get<std::string>());
    }
    // A null pointer, meaning the script has no answer for op, gives a value-initialised Record.
    return scripted::answerOf<Record>(op, scripted);
}

}  // namespace

namespace KelmoSubscription {

ClientStatus registerClient(const std::string& user, const std::string& password,
                            const std::string& serverUrl, const std::string& organization, bool force) {
    // The arguments are logged in parameter order, as one JSON array.
    return answer<ClientStatus>("registerClient",
                                json::array({user, password, serverUrl, organization, force}));
}

ClientStatus unregisterClient(const std::string& serverUrl) {
    return answer<ClientStatus>("unregisterClient", json::array({serverUrl}));
}

ClientStatus clientStatus() {
    return answer<ClientStatus>("clientStatus", json::array());
}

AttachStatus attach(const std::string& poolId) {
    return answer<AttachStatus>("attach", json::array({poolId}));
}

AutoAttachStatus autoAttach() {
    return answer<AutoAttachStatus>("autoAttach", json::array());
}

ProductStatus remove(const std::string& serial) {
    return answer<ProductStatus>("remove", json::array({serial}));
}

PoolMap pools(bool available) {
    return answer<PoolMap>("pools", json::array({available}));
}

ProductStatus productStatus(const std::string& productId) {
    return answer<ProductStatus>("productStatus", json::array({productId}));
}

bool exportData(const std::string& path, const std::set<std::string>& productIds) {
    // With no answer the result is false. The set of product ids is logged as a JSON array in the
    // set's sorted order.
    return answer<bool>("exportData", json::array({path, json(productIds)}));
}

ProductList import(const std::string& path) {
    return answer<ProductList>("import", json::array({path}));
}

namespace Keos {
ProductStatus productStatus() {
    // This call is logged and scripted under keosProductStatus, so its answers and call count stay
    // separate from productStatus.
    return answer<ProductStatus>("keosProductStatus", json::array());
}
}  // namespace Keos

}  // namespace KelmoSubscription

namespace InterfaceCandidates {

ConfigStatus config(ConfigStatus::Command command, const ConfigStatus::Address& address,
                    const std::string& value) {
    // The command is logged as its int32_t value, and the address as a two-element [section, key]
    // array.
    return answer<ConfigStatus>("config", json::array({static_cast<int32_t>(command),
                                                       json::array({address.first, address.second}), value}));
}

ServiceStatus clear() {
    return answer<ServiceStatus>("clear", json::array());
}

ServiceStatus healthCheck() {
    return answer<ServiceStatus>("healthCheck", json::array());
}

KelmoSubscription::ProductStatus removeByPool(const std::string& poolId) {
    return answer<KelmoSubscription::ProductStatus>("removeByPool", json::array({poolId}));
}

Repos::Status reposCommand(const std::string& name, Repos::Command command) {
    // The command is logged as its int32_t value after the repository name.
    return answer<Repos::Status>("reposCommand", json::array({name, static_cast<int32_t>(command)}));
}

Repos::Status reposGetCertificate() {
    return answer<Repos::Status>("reposGetCertificate", json::array());
}

Repos::Status reposStatus(Repos::RepoListTypes listType) {
    // The list type is logged as its int32_t value, so a script compares numbers, not names.
    return answer<Repos::Status>("reposStatus", json::array({static_cast<int32_t>(listType)}));
}

// Only logged: the scripted service has no log of its own to switch.
void logVerbose(bool enable) {
    // nextAnswer is never called here, so the script is not consulted for this operation.
    scripted::logCall("logVerbose", json::array({enable}));
}

}  // namespace InterfaceCandidates
