// Reading the license server's JSON answers. A reader checks the status
// first (an error answer carries the server's message), then the body, and
// names the field that is wrong; nothing from a malformed answer is used.
#include "remote/server_answers.h"

#include "common/identifiers.h"
#include "common/json_fields.h"
#include "messages/translate.h"
#include "remote/server_messages.h"

namespace localservice {
namespace {

using common::Json;

// Accepts exactly `length` characters of lowercase hex. An uppercase digit fails.
bool isHex(const std::string& text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The base64 (with padding) of 32 bytes: 43 characters and one "=".
bool isPublicKeyText(const std::string& text) {
    // The first 43 characters must come from the standard base64 alphabet, not the URL-safe one.
    // The 44th must be "=".
    if (text.size() != 44 || text.back() != '=') return false;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        const char c = text[i];
        const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '+' || c == '/';
        if (!base64) return false;
    }
    return true;
}

std::string hexField(const Json& object, const char* key, const std::string& where) {
    std::string value = common::stringField(object, key, where);
    // The error names the field's path, such as "token" at the top level.
    if (!isHex(value, 64)) common::fieldError(common::childPath(where, key), tr("expected 64 hex digits"));
    return value;
}

// Runs a reader over the body of a 2xx answer; any other status, JSON that
// is not an object or a field of the wrong kind becomes the failure.
template <typename Reader>
auto readAnswer(long status, const std::string& body, const AnswerContext& context, Reader reader)
    -> Outcome<decltype(reader(std::declval<const Json&>()))> {
    // Every status of 400 or above yields a ServerError, so it is reported here with the server's
    // message when it sent one. The check after this one catches only 1xx, 3xx and other statuses
    // outside 2xx. For example, a 404 with an HTML body reads "refused … with the status 404".
    if (auto error = readServerError(status, body)) return Failure{describeServerError(*error, context)};
    if (status < 200 || status > 299) {
        return Failure{tr("The license server {} answered {} with the unexpected status {}",
                          context.serverUrl, context.what, status)};
    }
    try {
        Json document = common::parseJsonText(body);
        // The top level must be a JSON object before any reader runs, so readers can look up
        // members directly.
        common::requireObject(document, "");
        return reader(document);
    } catch (const common::FieldError& error) {
        return Failure{tr("The license server {} answered {} with a document that cannot be read: {}",
                          context.serverUrl, context.what, error.message)};
    } catch (const std::exception& error) {
        return Failure{tr("The license server {} answered {} with a document that cannot be read: {}",
                          context.serverUrl, context.what, error.what())};
    }
}

// The operating-system product of a health check or a registration.
Product readOsProduct(const Json& value) {
    // The id must be digits and the name a single line. recognised_by may be absent, and then the
    // product's default recognitions stay.
    const Json& os = common::requireObject(value, "os_product");
    Product product;
    product.id = common::digitsField(os, "id", "os_product");
    product.name = common::lineField(os, "name", "os_product");
    if (const Json* rules = common::findMember(os, "recognised_by"); rules != nullptr)
        product.recognisedBy = common::readRecognitions(*rules, "os_product.recognised_by");
    return product;
}

// The optional "public_key" of an object: base64 of an Ed25519 key, or "".
std::string publicKeyField(const Json& object, const std::string& where) {
    // An absent key gives "". A present one must be 44 characters of base64 text.
    std::string key = common::lineField(object, "public_key", where, common::Presence::Optional);
    if (!key.empty() && !isPublicKeyText(key))
        common::fieldError(common::childPath(where, "public_key"),
                           tr("expected the base64 of a 32-byte key"));
    return key;
}

IssuedActivation readActivation(const Json& value, const std::string& where) {
    // serial, pool_id, product_id, product_name, start and end are required. The rest may be
    // absent and read as empty.
    common::requireObject(value, where);
    IssuedActivation issued;
    Activation& a = issued.activation;
    a.serial = common::digitsField(value, "serial", where);
    a.poolId = common::digitsField(value, "pool_id", where);
    a.productId = common::digitsField(value, "product_id", where);
    a.productName = common::lineField(value, "product_name", where);
    a.start = common::integerField(value, "start", where);
    a.end = common::integerField(value, "end", where);
    a.supportId = common::lineField(value, "support_id", where, common::Presence::Optional);
    a.grade = common::lineField(value, "grade", where, common::Presence::Optional);
    a.version = common::lineField(value, "version", where, common::Presence::Optional);
    // Every activation read from a server answer is marked as coming from an attach, including
    // those answered by a transfer or a registration.
    a.source = "attach";
    issued.certificate = common::stringField(value, "certificate", where, common::Presence::Optional);
    issued.signature = common::lineField(value, "signature", where, common::Presence::Optional);
    // Kept with the activation, so that an export carries what the server
    // signed and another machine of that server can check it offline.
    a.certificate = issued.certificate;
    a.signature = issued.signature;
    return issued;
}

RepositoryCertificate readCertificate(const Json& document, const std::string& path) {
    RepositoryCertificate certificate;
    certificate.file = common::stringField(document, "file", path);
    // The file must be non-empty, end with a newline, and be at most 65536 bytes.
    if (certificate.file.empty() || certificate.file.back() != '\n' || certificate.file.size() > 65536)
        common::fieldError(common::childPath(path, "file"), tr("expected the certificate's lines"));
    certificate.issued = common::integerField(document, "issued", path);
    certificate.expires = common::integerField(document, "expires", path);
    return certificate;
}

}  // namespace

std::optional<ServerError> readServerError(long status, const std::string& body) {
    // A status below 400 is never an error answer.
    if (status < 400) return std::nullopt;
    ServerError error;
    error.status = status;
    // The message is the server's only when the body is the protocol's error
    // object; a proxy's HTML page is not shown.
    Json document = Json::parse(body, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return error;
    auto found = document.find("error");
    if (found == document.end() || !found->is_object()) return error;
    auto code = found->find("code");
    auto message = found->find("message");
    if (code != found->end() && code->is_string()) error.code = code->get<std::string>();
    // A message is taken only when it is a string on a single line. Without one,
    // describeServerError falls back to naming the status.
    if (message != found->end() && message->is_string() && common::isSingleLine(message->get<std::string>()))
        error.message = message->get<std::string>();
    // A code longer than 64 characters or spanning lines is dropped. A message longer than 1024
    // characters is dropped too.
    if (error.code.size() > 64 || !common::isSingleLine(error.code)) error.code.clear();
    if (error.message.size() > 1024) error.message.clear();
    return error;
}

std::string describeServerError(const ServerError& error, const AnswerContext& context) {
    // The server's own message goes through translatedServerMessage. Without one, the message
    // names the server, the request and the status.
    if (!error.message.empty()) return translatedServerMessage(error.message);
    return tr("The license server {} refused {} with the status {}", context.serverUrl, context.what,
              error.status);
}

Outcome<ServerHealth> readHealth(long status, const std::string& body, const AnswerContext& context) {
    return readAnswer(status, body, context, [](const Json& document) {
        ServerHealth health;
        health.server.name = common::lineField(document, "name", "");
        health.server.version = common::lineField(document, "version", "");
        health.server.apiVersion = common::lineField(document, "api_version", "");
        health.serverVersion = common::lineField(document, "server_version", "", common::Presence::Optional);
        health.time = common::integerField(document, "time", "");
        // The start time is derived as time minus uptime. For example, time 1000 with uptime 400
        // gives started 600. A negative uptime is refused so that the start never lies after time.
        const int64_t uptime = common::integerField(document, "uptime", "");
        if (uptime < 0) common::fieldError("uptime", tr("negative"));
        health.server.started = health.time - uptime;
        health.osProduct = readOsProduct(common::requireMember(document, "os_product", ""));
        health.publicKey = publicKeyField(document, "");
        return health;
    });
}

Outcome<ServerRegistration> readRegistration(long status, const std::string& body,
                                             const AnswerContext& context) {
    return readAnswer(status, body, context, [](const Json& document) {
        ServerRegistration registration;
        registration.uuid = common::stringField(document, "uuid", "");
        // The uuid, token and repository secret are checked strictly: the uuid must be lowercase,
        // and the other two must be 64 lowercase hex digits each.
        if (!common::isUuid(registration.uuid)) common::fieldError("uuid", tr("expected a lowercase UUID"));
        registration.organization = common::lineField(document, "organization", "");
        registration.user = common::lineField(document, "user", "");
        registration.registered = common::integerField(document, "registered", "");
        registration.serverName = common::lineField(document, "server_name", "", common::Presence::Optional);
        registration.token = hexField(document, "token", "");
        registration.repositorySecret = hexField(document, "repository_secret", "");
        // Only the number of attached pools is kept, not their contents.
        if (document.contains("attached"))
            registration.attachedPools = common::arrayField(document, "attached", "").size();
        // Servers before these fields answered them only to further requests.
        if (const Json* os = common::findMember(document, "os_product"); os != nullptr)
            registration.osProduct = readOsProduct(*os);
        // A server_key object without a public key is refused, whereas the health check lets
        // public_key be absent.
        if (const Json* key = common::findMember(document, "server_key"); key != nullptr) {
            registration.publicKey = publicKeyField(common::requireObject(*key, "server_key"), "server_key");
            if (registration.publicKey.empty()) common::fieldError("server_key.public_key", tr("missing"));
        }
        // When "activations" is absent, the registration's activations are left untouched rather
        // than set to an empty list.
        if (document.contains("activations")) {
            const Json& list = common::arrayField(document, "activations", "");
            std::vector<IssuedActivation> issued;
            for (std::size_t i = 0; i < list.size(); ++i)
                issued.push_back(readActivation(list[i], common::itemPath("activations", i)));
            registration.activations = std::move(issued);
        }
        if (const Json* certificate = common::findMember(document, "repository_certificate"))
            registration.certificate = readCertificate(
                common::requireObject(*certificate, "repository_certificate"), "repository_certificate");
        return registration;
    });
}

Outcome<std::vector<Pool>> readPools(long status, const std::string& body, const AnswerContext& context) {
    return readAnswer(status, body, context,
                      [](const Json& document) { return common::readPoolArray(document); });
}

Outcome<PoolPage> readPoolPage(long status, const std::string& body, const std::string& after,
                               const AnswerContext& context) {
    return readAnswer(status, body, context, [&after](const Json& document) {
        PoolPage page;
        // readPoolArray reads the document's pool list. The checks below then apply to the order
        // of pools and to "next".
        page.pools = common::readPoolArray(document);
        // Pages that do not move forward could send the machine round in circles.
        for (std::size_t i = 0; i < page.pools.size(); ++i) {
            // Each pool must come strictly after `after`, so a repeat of that pool fails too. For
            // example, with after "999", pool "1000" passes (3 digits before 4) and "998" fails.
            if (!after.empty() && !poolIdBefore(after, page.pools[i].id))
                common::fieldError(common::itemPath("pools", i), tr("expected a pool after {}", after));
        }
        if (!document.contains("next")) return page;
        page.next = common::digitsField(document, "next", "");
        // "next" must equal the last pool's ID, so an empty page can never carry a next and end
        // the listing's loop early or never.
        if (page.pools.empty() || page.pools.back().id != page.next)
            common::fieldError("next", tr("expected the ID of the page's last pool"));
        return page;
    });
}

bool poolIdBefore(const std::string& left, const std::string& right) {
    // Pool IDs are digits, ordered as numbers.
    if (left.size() != right.size()) return left.size() < right.size();
    return left < right;
}

Outcome<std::vector<IssuedActivation>> readActivations(long status, const std::string& body,
                                                       const char* field, const AnswerContext& context) {
    return readAnswer(status, body, context, [field](const Json& document) {
        // field names the array holding the activations, "activations" or "returned", and each
        // item's errors are reported under that name.
        const Json& list = common::arrayField(document, field, "");
        std::vector<IssuedActivation> result;
        for (std::size_t i = 0; i < list.size(); ++i)
            result.push_back(readActivation(list[i], common::itemPath(field, i)));
        return result;
    });
}

Outcome<std::vector<Repository>> readRepositories(long status, const std::string& body,
                                                  const AnswerContext& context) {
    return readAnswer(status, body, context,
                      [](const Json& document) { return common::readRepositoryArray(document); });
}

Outcome<RepositoryCertificate> readRepositoryCertificate(long status, const std::string& body,
                                                         const AnswerContext& context) {
    // The whole document is the certificate object, so an error names "file", "issued" or
    // "expires" with no prefix.
    return readAnswer(status, body, context,
                      [](const Json& document) { return readCertificate(document, ""); });
}

}  // namespace localservice
