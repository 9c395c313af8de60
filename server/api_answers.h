// The API's answers: the JSON documents of the store's records and the
// refusals every route may give.
#pragma once

#include <string>
#include <vector>

#include "api_fields.h"
#include "common/signing.h"
#include "license_store.h"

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
[[nodiscard]] Json poolJson(const PoolRecord& pool);
[[nodiscard]] Json repositoryJson(const RepositoryRecord& repository);
// The server's public key as GET /api/v1/server-key answers it; every other
// answer that carries the key embeds this same document.
[[nodiscard]] Json serverKeyDocument(const common::PublicKey& key);

}  // namespace server
