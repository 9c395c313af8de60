// The error document every refusal carries.
#include "http_message.h"

#include <nlohmann/json.hpp>

namespace server {

HttpResponse errorResponse(int status, const std::string& code, const std::string& message) {
    HttpResponse response;
    response.status = status;
    response.body = nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump() + "\n";
    return response;
}

}  // namespace server
