// Field readers of the API: type and character checks before any work.
#include "api_fields.h"

#include <algorithm>
#include <cctype>

#include "json_limits.h"

namespace server {
namespace {

// Only the part before any ';' parameter counts; spaces are removed and case is folded, so
// "Application/JSON; charset=utf-8" passes.
bool isJsonContentType(const std::string& value) {
    std::string type = value.substr(0, value.find(';'));
    type.erase(std::remove(type.begin(), type.end(), ' '), type.end());
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    return type == "application/json";
}

std::string quoted(const char* name) {
    return std::string("The field \"") + name + "\"";
}

}  // namespace

HttpResponse badRequest(const std::string& message) {
    return errorResponse(400, "bad_request", message);
}

// Checks run in order: empty body, content type, nesting depth, parse, object. The depth check
// runs on the raw text, so a deeply nested body is refused before the parser sees it.
Checked<Json> bodyObject(const HttpRequest& request, EmptyBody empty) {
    if (request.body.empty()) {
        if (empty == EmptyBody::AllowedAsEmptyObject) return Json::object();
        return refusal(badRequest("The request needs a JSON object as its body"));
    }
    if (!isJsonContentType(request.contentType))
        return refusal(
            errorResponse(415, "unsupported_media_type", "The request body must be application/json"));
    if (!withinJsonDepth(request.body))
        return refusal(
            badRequest("The JSON body nests deeper than " + std::to_string(kMaxJsonDepth) + " levels"));
    // Parsing does not throw; a parse failure gives a discarded value, which the next line turns
    // into a 400.
    Json document = Json::parse(request.body, nullptr, false);
    if (document.is_discarded()) return refusal(badRequest("The body is not valid JSON"));
    if (!document.is_object()) return refusal(badRequest("The body must be a JSON object"));
    return document;
}

// Tab counts as a control character and is refused; bytes from 0x80 up pass, so UTF-8 text outside
// ASCII is accepted.
bool isPlainText(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

const Json* member(const Json& object, const char* name) {
    auto found = object.find(name);
    // A member that is present but null is treated as absent, so optional fields may be sent as
    // null.
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

Checked<std::string> stringField(const Json& object, const char* name, Presence presence) {
    const Json* value = member(object, name);
    if (value == nullptr) {
        // Only a required field is refused when it is missing; an optional one yields "".
        if (presence == Presence::Required) return refusal(badRequest(quoted(name) + " is missing"));
        return std::string();
    }
    if (!value->is_string()) return refusal(badRequest(quoted(name) + " must be a string"));
    std::string text = value->get<std::string>();
    if (!isPlainText(text)) return refusal(badRequest(quoted(name) + " must not hold control characters"));
    return text;
}

Checked<bool> boolField(const Json& object, const char* name) {
    const Json* value = member(object, name);
    // An absent or null member reads as false; any non-boolean, even 0 or "false", is refused.
    if (value == nullptr) return false;
    if (!value->is_boolean()) return refusal(badRequest(quoted(name) + " must be true or false"));
    return value->get<bool>();
}

Checked<std::vector<std::string>> serialList(const Json& object, const char* name, std::size_t maxItems) {
    const Json* value = member(object, name);
    std::vector<std::string> list;
    if (value == nullptr) return list;
    auto wrong = [&] { return refusal(badRequest(quoted(name) + " must be a list of serial numbers")); };
    // The item count is checked before any item is read, so a list longer than maxItems is refused
    // without being walked; an empty array gives an empty list.
    if (!value->is_array() || value->size() > maxItems) return wrong();
    for (const Json& item : *value) {
        if (!item.is_string()) return wrong();
        std::string text = item.get<std::string>();
        if (!isPlainText(text))
            return refusal(badRequest(quoted(name) + " must not hold control characters"));
        list.push_back(std::move(text));
    }
    return list;
}

}  // namespace server
