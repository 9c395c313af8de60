// JSON rendering of the service records: one compact document per line on
// standard output, keys in ascending byte order, flushed after each document.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "service/kelmo_subscription.h"

// Builders: each returns its document as a value, reused by larger documents.
nlohmann::json buildErrorDocument(int32_t errorCode, const std::string& message);
nlohmann::json buildExportStatus(int32_t errorCode, const std::string& message);
nlohmann::json buildParameters(const KelmoSubscription::Parameters& parameters);
nlohmann::json buildConfigStatus(const InterfaceCandidates::ConfigStatus& status);
nlohmann::json buildClientStatus(const KelmoSubscription::ClientStatus& status);
nlohmann::json buildServiceStatus(const InterfaceCandidates::ServiceStatus& status);
nlohmann::json buildAttachStatus(const KelmoSubscription::AttachStatus& status);
nlohmann::json buildAutoAttachStatus(const KelmoSubscription::AutoAttachStatus& status);
nlohmann::json buildProductStatus(const KelmoSubscription::ProductStatus& product);
nlohmann::json buildRepoInfo(const std::string& name, const InterfaceCandidates::Repos::Status::Info& info);
nlohmann::json buildReposStatus(const InterfaceCandidates::Repos::Status& status);
nlohmann::json buildReposResults(const std::vector<InterfaceCandidates::Repos::Status>& results);
nlohmann::json buildRegistration(const KelmoSubscription::ClientStatus& client,
                                 const std::optional<KelmoSubscription::AutoAttachStatus>& autoAttach,
                                 const std::optional<InterfaceCandidates::Repos::Status>& repos);

// Compact serialisation, byte for byte that of nlohmann's dump() with
// ensure_ascii off and invalid UTF-8 replaced by U+FFFD, written straight into
// a memory buffer.
void appendJson(fmt::memory_buffer& out, const nlohmann::json& value);
// One string value with its quotes and escapes, as appendJson writes it.
void appendJsonString(fmt::memory_buffer& out, std::string_view text);
std::string serializeJson(const nlohmann::json& value);

// Writes one document and a line end to standard output and flushes it.
void printJson(const nlohmann::json& document);

// Printers: build the document and print it.
void printJsonError(int32_t errorCode, const std::string& message);
void printJsonExportStatus(int32_t errorCode, const std::string& message);
void printJsonConfigStatus(const InterfaceCandidates::ConfigStatus& status);
void printJsonClientStatus(const KelmoSubscription::ClientStatus& status);
void printJsonServiceStatus(const InterfaceCandidates::ServiceStatus& status);
void printJsonAttachStatus(const KelmoSubscription::AttachStatus& status);
void printJsonAutoAttachStatus(const KelmoSubscription::AutoAttachStatus& status);
void printJsonProductStatus(const KelmoSubscription::ProductStatus& product);
void printJsonProductList(const KelmoSubscription::ProductList& products);
void printJsonPools(const KelmoSubscription::PoolMap& pools);
void printJsonReposStatus(const InterfaceCandidates::Repos::Status& status);
void printJsonReposResults(const std::vector<InterfaceCandidates::Repos::Status>& results);
void printJsonRegistration(const KelmoSubscription::ClientStatus& client,
                           const std::optional<KelmoSubscription::AutoAttachStatus>& autoAttach,
                           const std::optional<InterfaceCandidates::Repos::Status>& repos);
