// The error document every refusal carries.
#include "http_message.h"

#include <nlohmann/json.hpp>

namespace server {

HttpResponse errorResponse(int status, const std::string& code, const std::string& message) {
    HttpResponse response;
    response.status = status;
    response.body = answerText(nlohmann::json{{"error", {{"code", code}, {"message", message}}}});
    return response;
}

const std::string& bodyOf(const HttpResponse& response) {
    return response.keptBody != nullptr ? *response.keptBody : response.body;
}

std::string answerText(const nlohmann::json& document) {
    // A message may quote what the client sent (a path, a name): bytes that
    // are not UTF-8 become U+FFFD rather than fail the whole answer.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace server
