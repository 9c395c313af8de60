// Members in the order of their names, as every answer of the API has them.
#include "health_answer.h"

#include <nlohmann/json.hpp>

#include "api_answers.h"
#include "json_writer.h"

namespace server {

HealthParts healthParts(const ServerIdentity& identity, const std::string& publicKey,
                        const std::string& serverVersion) {
    HealthParts parts;
    JsonWriter json(parts.head);
    json.beginObject();
    json.member("api_version", identity.apiVersion);
    json.member("name", identity.name);
    // The same document as the registration's, written as nlohmann writes it.
    json.key("os_product");
    json.raw(osProductJson(identity).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    json.member("public_key", publicKey);
    json.member("server_version", serverVersion);
    appendJsonString(parts.tail, "version");
    parts.tail += ':';
    appendJsonString(parts.tail, identity.version);
    parts.tail += "}\n";
    return parts;
}

std::string healthText(const HealthParts& parts, int64_t time, int64_t uptime) {
    std::string text;
    text.reserve(parts.head.size() + parts.tail.size() + 48);
    text += parts.head;
    text += ",\"time\":";
    text += std::to_string(time);
    text += ",\"uptime\":";
    text += std::to_string(uptime);
    text += ',';
    text += parts.tail;
    return text;
}

void HealthAnswer::keep(HealthParts parts, Clock::time_point checked) {
    std::lock_guard<std::mutex> lock(mutex_);
    parts_ = std::move(parts);
    checked_ = checked;
}

void HealthAnswer::forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    parts_.reset();
}

std::optional<std::string> HealthAnswer::text(Clock::time_point now, int64_t time, int64_t uptime) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!parts_ || now - checked_ > kMaxAge || now < checked_) return std::nullopt;
    return healthText(*parts_, time, uptime);
}

}  // namespace server
