// JSON documents of the records, in the field names the protocol gives.
#include "api_answers.h"

namespace server {

HttpResponse jsonResponse(int status, const Json& document) {
    HttpResponse response;
    response.status = status;
    response.body = answerText(document);
    return response;
}

HttpResponse unauthorized(const std::string& message) {
    HttpResponse response = errorResponse(401, "unauthorized", message);
    response.headers.emplace_back("WWW-Authenticate", "Bearer");
    return response;
}

HttpResponse methodNotAllowed(const std::string& allow) {
    HttpResponse response = errorResponse(405, "method_not_allowed", "This route answers only " + allow);
    response.headers.emplace_back("Allow", allow);
    return response;
}

HttpResponse notFound(const std::string& path) {
    return errorResponse(404, "not_found", "There is no route " + path);
}

HttpResponse unavailable(const std::string& reason) {
    HttpResponse response =
        errorResponse(503, "unavailable", "The license server's database cannot be used: " + reason);
    response.headers.emplace_back("Retry-After", "5");
    return response;
}

Json machineJson(const Machine& machine) {
    return Json{{"uuid", machine.uuid},
                {"name", machine.name},
                {"organization", machine.organization},
                {"user", machine.user},
                {"registered", machine.registered}};
}

Json activationJson(const ActivationRecord& a) {
    return Json{{"serial", a.serial},        {"pool_id", a.poolId},
                {"product_id", a.productId}, {"product_name", a.productName},
                {"start", a.start},          {"end", a.end},
                {"support_id", a.supportId}, {"grade", a.grade},
                {"version", a.version}};
}

Json activationList(const std::vector<ActivationRecord>& activations) {
    Json list = Json::array();
    for (const ActivationRecord& activation : activations) list.push_back(activationJson(activation));
    return list;
}

Json poolJson(const PoolRecord& pool) {
    Json products = Json::array();
    for (const PoolProductRecord& p : pool.products) {
        products.push_back(Json{{"id", p.id},
                                {"name", p.name},
                                {"quantity", p.quantity},
                                {"consumed", p.consumed},
                                {"support_id", p.supportId},
                                {"grade", p.grade},
                                {"version", p.version},
                                {"start", p.start},
                                {"end", p.end}});
    }
    return Json{
        {"id", pool.id}, {"name", pool.name}, {"organization", pool.organization}, {"products", products}};
}

Json repositoryJson(const RepositoryRecord& repository) {
    Json options = Json::object();
    for (const auto& [field, words] : repository.options) options[field] = words;
    Json answer{{"name", repository.name},   {"url", repository.url},
                {"suite", repository.suite}, {"components", repository.components},
                {"options", options},        {"credentials", repository.credentials}};
    // A repository under APT's own keys carries no key at all.
    if (!repository.key.empty()) answer["key"] = repository.key;
    return answer;
}

Json serverKeyDocument(const common::PublicKey& key) {
    return Json{{"algorithm", "ed25519"},
                {"public_key", common::toBase64(key.data(), key.size())},
                {"public_key_pem", common::publicKeyPem(key)},
                {"key_id", common::keyId(key)}};
}

}  // namespace server
