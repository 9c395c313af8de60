// Human-readable rendering of the service records: lines on standard output,
// failure texts on standard error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "service/kelmo_subscription.h"

// Reads a decimal int32 the way std::stoi does (leading blanks and a sign
// accepted, trailing text ignored); empty when there is no number or it does
// not fit, where std::stoi would throw.
std::optional<int32_t> parseDecimalInt32(const std::string& text);

std::string formatUptime(int32_t seconds);
void printRule();
void printError(const std::string& text);
void printServiceStatus(const InterfaceCandidates::ServiceStatus& status, const std::string& title);
void printClientStatus(const KelmoSubscription::ClientStatus& status);
void printAttachStatus(const KelmoSubscription::AttachStatus& status);
void printRegistrationResult(const KelmoSubscription::ClientStatus& client,
                             const std::optional<KelmoSubscription::AutoAttachStatus>& autoAttach,
                             const std::optional<InterfaceCandidates::Repos::Status>& repos);
void printProductStatus(const KelmoSubscription::ProductStatus& product, bool indent);
void printProductList(const KelmoSubscription::ProductList& products, bool indent);
void printPools(const KelmoSubscription::PoolMap& pools);
void printRepoEntries(const std::map<std::string, InterfaceCandidates::Repos::Status::Info>& repos,
                      InterfaceCandidates::Repos::RepoListTypes type);
void printReposStatus(const InterfaceCandidates::Repos::Status& status);
