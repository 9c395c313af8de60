// Text rendering of the service records: translated lines on standard output,
// the tool's error line on standard error.
#include "output/text_renderer.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string_view>

#include <fmt/format.h>

#include "output/i18n.h"
#include "output/status_words.h"

namespace {

using KelmoSubscription::ProductStatus;

constexpr std::string_view kProductIndent = "  ";

// Texts are arguments, never format strings: braces in service texts stay as they are.
void writeLine(std::string_view prefix, std::string_view text) {
    fmt::print(stdout, "{}{}\n", prefix, text);
}

void writeLine(std::string_view text) {
    writeLine({}, text);
}

const std::string* findParameter(const KelmoSubscription::Parameters& parameters, const char* key) {
    const auto found = parameters.find(key);
    return found == parameters.end() ? nullptr : &found->second;
}

// A date that local time cannot hold (the year overflows) shows as its count of seconds.
std::string licenseDateLine(const char* dateMsgid, const char* secondsMsgid, int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&time, &local) == nullptr) return I18n(secondsMsgid, seconds).str();
    return I18n(dateMsgid, local).str();
}

void printActivatedDetails(const ProductStatus& product, std::string_view prefix) {
    writeLine(prefix, I18n("Serial number: {}", product.serial).str());
    if (const auto* supportId = findParameter(product.parameters, "support_id")) {
        writeLine(prefix, I18n("Support ID: {}", *supportId).str());
    }
    writeLine(prefix, licenseDateLine(N_("License start date: {:%Y-%m-%d %H:%M:%S}"),
                                      N_("License start date: {}"), product.licenseStartDate));
    writeLine(prefix, licenseDateLine(N_("License end date: {:%Y-%m-%d %H:%M:%S}"),
                                      N_("License end date: {}"), product.licenseEndDate));
    if (const auto* version = findParameter(product.parameters, "version")) {
        writeLine(prefix, I18n("Version: {}", *version).str());
    }
}

// Left out when either count is not a number; the difference is taken in 64
// bits so that no pair of int32 counts can overflow it.
void printAvailableActivations(const ProductStatus& product, std::string_view prefix) {
    const auto* quantityText = findParameter(product.parameters, "quantity");
    const auto* consumedText = findParameter(product.parameters, "consumed");
    if (quantityText == nullptr || consumedText == nullptr) return;
    const auto quantity = parseDecimalInt32(*quantityText);
    const auto consumed = parseDecimalInt32(*consumedText);
    if (!quantity || !consumed) return;
    const int64_t available = int64_t{*quantity} - int64_t{*consumed};
    writeLine(prefix, I18n("Available activations: {}", available).str());
}

}  // namespace

std::optional<int32_t> parseDecimalInt32(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const int savedErrno = errno;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    const bool outOfLong = errno == ERANGE;
    errno = savedErrno;
    if (end == begin || outOfLong || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

std::string formatUptime(int32_t seconds) {
    // C++ division truncates toward zero, so every part keeps the sign.
    const int64_t total = seconds;
    const int64_t hours = total / 3600;
    const int64_t rest = total - hours * 3600;
    const int64_t minutes = rest / 60;
    const int64_t secs = rest - minutes * 60;
    return I18n("Uptime: {}:{:02d}:{:02d}", hours, minutes, secs).str();
}

void printRule() {
    fmt::print(stdout, "{:-<20}\n", "");
}

void printError(const std::string& text) {
    const std::string line = fmt::format("kelmo-subscription: {}\n", text);
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cerr.flush();
}

void printServiceStatus(const InterfaceCandidates::ServiceStatus& status, const std::string& title) {
    if (status.code == 1) {
        writeLine(I18n("Message: {}", status.message).str());
        return;
    }
    writeLine(title.empty() ? resultText(status.code) : title);
    const auto& parameters = status.parameters;
    if (const auto* version = findParameter(parameters, "version")) {
        writeLine(I18n("Version: {}", *version).str());
    }
    if (const auto* apiVersion = findParameter(parameters, "api_version")) {
        writeLine(I18n("API Version: {}", *apiVersion).str());
    }
    if (const auto* serverName = findParameter(parameters, "server_name")) {
        writeLine(I18n("Server name: {}", *serverName).str());
    }
    if (const auto* uptime = findParameter(parameters, "uptime")) {
        // A value that is not an int32 count is shown as it came.
        const auto seconds = parseDecimalInt32(*uptime);
        writeLine(seconds ? formatUptime(*seconds) : I18n("Uptime: {}", *uptime).str());
    }
}

void printClientStatus(const KelmoSubscription::ClientStatus& status) {
    if (status.code == KelmoSubscription::ClientState::Error) {
        writeLine(I18n("Message: {}", status.message).str());
    }
    writeLine(I18n("Registration status: {}", registrationStatusText(status.code)).str());
    if (const auto* uuid = findParameter(status.parameters, "uuid")) {
        writeLine(I18n("Client ID: {}", *uuid).str());
    }
}

void printAttachStatus(const KelmoSubscription::AttachStatus& status) {
    if (status.code == KelmoSubscription::AttachState::Error) {
        writeLine(I18n("Message: {}", status.message).str());
    }
    writeLine(I18n("Attach status: {}", attachStatusText(status.code)).str());
    if (status.code == KelmoSubscription::AttachState::Attached) {
        const std::string ids = fmt::format("{}", fmt::join(status.activatedProductIds, ","));
        writeLine(I18n("Activated Products: {}", ids).str());
    }
}

void printRegistrationResult(const KelmoSubscription::ClientStatus& client,
                             const std::optional<KelmoSubscription::AutoAttachStatus>& autoAttach,
                             const std::optional<InterfaceCandidates::Repos::Status>& repos) {
    printClientStatus(client);
    if (autoAttach) {
        printRule();
        writeLine(I18n("Auto attach status: {}", autoAttachStatusText(autoAttach->code)).str());
        writeLine(I18n("Message: {}", autoAttach->message).str());
        for (const auto& result : autoAttach->attachResults) {
            printRule();
            printAttachStatus(result);
        }
    }
    if (repos) {
        printRule();
        printReposStatus(*repos);
    }
}

void printProductStatus(const ProductStatus& product, bool indent) {
    const std::string_view prefix = indent ? kProductIndent : std::string_view{};
    if (product.code == KelmoSubscription::ProductState::Error) {
        writeLine(prefix, I18n("Message: {}", product.message).str());
    }
    writeLine(prefix, I18n("Product ID: {}", product.id).str());
    const std::string name = product.name.empty() ? I18n("Unknown").str() : product.name;
    writeLine(prefix, I18n("Product name: {}", name).str());
    writeLine(prefix, I18n("Activation Status: {}", activationStatusText(product.code)).str());
    if (product.code == KelmoSubscription::ProductState::Activated) {
        printActivatedDetails(product, prefix);
    } else {
        printAvailableActivations(product, prefix);
    }
    if (const auto* grade = findParameter(product.parameters, "grade")) {
        writeLine(prefix, I18n("Security mode: {}", securityModeText(*grade)).str());
    }
}

void printProductList(const KelmoSubscription::ProductList& products, bool indent) {
    bool first = true;
    for (const auto& product : products) {
        if (!first) writeLine({});
        first = false;
        printProductStatus(product, indent);
    }
}

void printPools(const KelmoSubscription::PoolMap& pools) {
    // The pool "0" holds the installed products, listed without pools.
    if (const auto installed = pools.find("0"); installed != pools.end()) {
        if (installed->second.empty()) {
            writeLine(I18n("There are no installed products on the system").str());
        } else {
            printProductList(installed->second, false);
        }
        return;
    }
    if (pools.empty()) {
        writeLine(I18n("There are no available pools").str());
        return;
    }
    bool first = true;
    for (const auto& [poolId, products] : pools) {
        if (!first) writeLine({});
        first = false;
        writeLine(I18n("Pool ID: {}", poolId).str());
        printProductList(products, true);
    }
}

void printRepoEntries(const std::map<std::string, InterfaceCandidates::Repos::Status::Info>& repos,
                      InterfaceCandidates::Repos::RepoListTypes type) {
    using InterfaceCandidates::Repos::RepoListTypes;
    const bool namesOnly = type == RepoListTypes::Enabled || type == RepoListTypes::Disabled;
    for (const auto& [name, info] : repos) {
        if (namesOnly) {
            writeLine(name);
        } else {
            writeLine(I18n("{}: {}", name, repoStateText(info.isEnabled)).str());
        }
    }
}

void printReposStatus(const InterfaceCandidates::Repos::Status& status) {
    if (status.code != 0) writeLine(I18n("Message: {}", status.message).str());
    writeLine(I18n("Repository status: {}", resultText(status.code)).str());
    if (!status.repos.empty()) {
        printRule();
        printRepoEntries(status.repos, InterfaceCandidates::Repos::RepoListTypes::Local);
    }
}
