// JSON documents of the records, in the field names the protocol gives.
#include "api_answers.h"

#include "common/signing.h"
#include "json_writer.h"

namespace server {

// Sets only the status and the body from answerText; every header is added by the callers below.
HttpResponse jsonResponse(int status, const Json& document) {
    HttpResponse response;
    response.status = status;
    response.body = answerText(document);
    return response;
}

// The WWW-Authenticate: Bearer header goes with every 401, telling the client that this route
// expects a bearer token.
HttpResponse unauthorized(const std::string& message) {
    HttpResponse response = errorResponse(401, "unauthorized", message);
    response.headers.emplace_back("WWW-Authenticate", "Bearer");
    return response;
}

// The same `allow` text goes into both the message and the Allow header, so it must already be in
// header form, such as "GET" or "GET, POST".
HttpResponse methodNotAllowed(const std::string& allow) {
    HttpResponse response = errorResponse(405, "method_not_allowed", "This route answers only " + allow);
    response.headers.emplace_back("Allow", allow);
    return response;
}

HttpResponse notFound(const std::string& path) {
    return errorResponse(404, "not_found", "There is no route " + path);
}

// Retry-After is in seconds: the client is asked to wait 5 seconds before it tries again.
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

// Always an array: an empty vector gives [], never null.
Json activationList(const std::vector<ActivationRecord>& activations) {
    Json list = Json::array();
    for (const ActivationRecord& activation : activations) list.push_back(activationJson(activation));
    return list;
}

namespace {

// Members in the order of their names, as the protocol's documents have them.
void writePool(JsonWriter& json, const PoolRecord& pool) {
    json.beginObject();
    json.member("id", pool.id);
    json.member("name", pool.name);
    json.member("organization", pool.organization);
    json.key("products");
    json.beginArray();
    // Products are written in the order the record holds them; only the members inside each
    // product are ordered by name.
    for (const PoolProductRecord& p : pool.products) {
        json.beginObject();
        json.member("consumed", p.consumed);
        json.member("end", p.end);
        json.member("grade", p.grade);
        json.member("id", p.id);
        json.member("name", p.name);
        json.member("quantity", p.quantity);
        json.member("start", p.start);
        json.member("support_id", p.supportId);
        json.member("version", p.version);
        json.endObject();
    }
    json.endArray();
    json.endObject();
}

}  // namespace

std::string poolListingText(const PoolPage& page) {
    std::string text;
    std::size_t products = 0;
    for (const PoolRecord& pool : page.pools) products += pool.products.size();
    // About what a pool and a product take, so that the string grows once or twice.
    text.reserve(64 + page.pools.size() * 96 + products * 192);
    JsonWriter json(text);
    json.beginObject();
    // "next" is the id of the last pool on this page and appears only when more pages follow; an
    // empty page never carries it, even when `more` is set.
    if (page.more && !page.pools.empty()) {
        json.member("next", page.pools.back().id);
    }
    json.key("pools");
    json.beginArray();
    for (const PoolRecord& pool : page.pools) writePool(json, pool);
    json.endArray();
    json.endObject();
    // The text is closed by a newline after the object.
    text += '\n';
    return text;
}

Json repositoryJson(const RepositoryRecord& repository) {
    Json options = Json::object();
    // Each option field becomes a member holding its words; a repository with no options still
    // gets "options": {}.
    for (const auto& [field, words] : repository.options) options[field] = words;
    Json answer{{"name", repository.name},   {"url", repository.url},
                {"suite", repository.suite}, {"components", repository.components},
                {"options", options},        {"credentials", repository.credentials}};
    // A repository under APT's own keys carries no key at all.
    if (!repository.key.empty()) answer["key"] = repository.key;
    return answer;
}

Json osProductJson(const ServerIdentity& identity) {
    Json product{{"id", identity.osProductId}, {"name", identity.osProductName}};
    if (!identity.osProductRecognition.empty()) {
        // Parsing does not throw here, so malformed text gives a discarded value; that is not an
        // array, so "recognised_by" is left out.
        Json rules = Json::parse(identity.osProductRecognition, nullptr, false);
        if (rules.is_array()) product["recognised_by"] = std::move(rules);
    }
    return product;
}

namespace {

Json keyFields(const common::PublicKey& key) {
    return Json{{"algorithm", "ed25519"},
                {"public_key", common::toBase64(key.data(), key.size())},
                {"public_key_pem", common::publicKeyPem(key)},
                {"key_id", common::keyId(key)}};
}

}  // namespace

Json serverKeyDocument(const std::vector<SigningKeyRecord>& keys) {
    // With no keys the document holds only "previous": [].
    Json document = keys.empty() ? Json::object() : keyFields(keys.front().publicKey);
    Json previous = Json::array();
    // Starts at index 1 because index 0 is the key that signs now, whose fields already sit at the
    // top level.
    for (std::size_t i = 1; i < keys.size(); ++i) {
        Json key = keyFields(keys[i].publicKey);
        key["retired_at"] = keys[i].retired;
        key["valid_until"] = keys[i].validUntil;
        previous.push_back(std::move(key));
    }
    document["previous"] = std::move(previous);
    return document;
}

}  // namespace server
