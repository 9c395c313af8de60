// Reading a request's fields: each reader answers the value or the 4xx
// refusal that stands in its place, never both and never by throwing.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "common/presence.h"
#include "http_message.h"

namespace server {

using Json = nlohmann::json;

// A value, or the answer that refuses the request.
template <class T>
using Checked = common::Expected<T, HttpResponse>;

inline common::Unexpected<HttpResponse> refusal(HttpResponse response) {
    return common::Unexpected<HttpResponse>{std::move(response)};
}

[[nodiscard]] HttpResponse badRequest(const std::string& message);

enum class EmptyBody { Refused, AllowedAsEmptyObject };
using common::Presence;

// The body as a JSON object; an empty body is {} for requests whose fields
// are all optional.
[[nodiscard]] Checked<Json> bodyObject(const HttpRequest& request, EmptyBody empty);

// Whether the text holds no control character (NUL, line breaks, escapes):
// a database driver cuts a text at its first NUL, and a log line must not
// be split or forged by a value.
[[nodiscard]] bool isPlainText(std::string_view text);

// A string field free of control characters; "" when optional and absent.
[[nodiscard]] Checked<std::string> stringField(const Json& object, const char* name, Presence presence);
// false when absent.
[[nodiscard]] Checked<bool> boolField(const Json& object, const char* name);
[[nodiscard]] Checked<std::vector<std::string>> serialList(const Json& object, const char* name,
                                                           std::size_t maxItems);

// The member, or nullptr when absent or null.
[[nodiscard]] const Json* member(const Json& object, const char* name);

}  // namespace server
