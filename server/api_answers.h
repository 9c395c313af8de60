// The API's answers: the JSON documents of the store's records and the
// refusals every route may give.
#pragma once

#include <string>
#include <vector>

#include "api_fields.h"
#include "common/signing.h"
#include "license_store.h"
#include "signing_keys.h"

namespace server {

[[nodiscard]] HttpResponse jsonResponse(int status, const Json& document);
[[nodiscard]] HttpResponse unauthorized(const std::string& message);
[[nodiscard]] HttpResponse methodNotAllowed(const std::string& allow);
[[nodiscard]] HttpResponse notFound(const std::string& path);
// The database cannot be used now; the client may try again.
[[nodiscard]] HttpResponse unavailable(const std::string& reason);

[[nodiscard]] Json machineJson(const Machine& machine);
[[nodiscard]] Json activationJson(const ActivationRecord& activation);
[[nodiscard]] Json activationList(const std::vector<ActivationRecord>& activations);
// The pool listing's answer body, written straight into the string: a
// listing of many thousand pools builds no document on the way.
[[nodiscard]] std::string poolListingText(const PoolPage& page);
[[nodiscard]] Json repositoryJson(const RepositoryRecord& repository);
// The operating-system product, with the catalogue's rules for recognising
// it on a machine when it gave any (as health shows it).
[[nodiscard]] Json osProductJson(const ServerIdentity& identity);

// The server's public key document: the fields of the key that signs now
// (the first of `keys`), and "previous": the retired keys, each with the
// same fields plus retired_at and valid_until. Every answer that carries
// the server's key embeds this one document.
[[nodiscard]] Json serverKeyDocument(const std::vector<SigningKeyRecord>& keys);

}  // namespace server
