// A request and its answer as the API sees them: what the HTTP layer read,
// and what it is to write back. No HTTP library in here.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace server {

struct HttpRequest {
    std::string method;
    std::string target;
    std::string authorization;
    std::string contentType;
    std::string repository;  // X-Kelmo-Repository, from a repository mirror
    std::string body;
    std::string cookie;          // for the administrators' page
    std::string acceptLanguage;  // the language of the administrators' page
    std::string client;          // the peer's address, for the log
};

struct HttpResponse {
    int status = 200;
    std::string body;
    // A kept answer, written in place of body without a copy per request.
    std::shared_ptr<const std::string> keptBody;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string route;  // the route's pattern, for the log and the metrics
    // Who asked, for the log: "machine UUID", "user NAME", "key NAME" or "".
    std::string subject;
};

HttpResponse errorResponse(int status, const std::string& code, const std::string& message);

// The bytes of an answer's body: the kept ones when it has them.
const std::string& bodyOf(const HttpResponse& response);

// A JSON answer's body: the document on one line and a line feed.
std::string answerText(const nlohmann::json& document);

}  // namespace server
