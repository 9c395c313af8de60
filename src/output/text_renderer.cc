// Text rendering of the service records: translated lines on standard output,
// the tool's error line on standard error.
#include "output/text_renderer.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "output/i18n.h"
#include "output/installed_products.h"
#include "output/line_output.h"
#include "output/status_words.h"

namespace {

using KelmoSubscription::ProductStatus;

// Put before every line of a product that is listed under a pool ID.
constexpr std::string_view kProductIndent = "  ";

// Texts are arguments, never format strings: braces in service texts stay
// as they are (printLine writes them verbatim).

// Keys made once: a lookup with a literal would build a string every time.
const std::string kApiVersion = "api_version";
const std::string kConsumed = "consumed";
const std::string kGrade = "grade";
const std::string kQuantity = "quantity";
const std::string kServerName = "server_name";
const std::string kSupportId = "support_id";
const std::string kUptime = "uptime";
const std::string kUuid = "uuid";
const std::string kVersion = "version";

// Returns a pointer into the map, which stays valid only while parameters lives unchanged, or
// nullptr when the key is absent.
const std::string* findParameter(const KelmoSubscription::Parameters& parameters, const std::string& key) {
    const auto found = parameters.find(key);
    return found == parameters.end() ? nullptr : &found->second;
}

// The lines of product listings, which can run to many thousands.
enum ListingLine {
    // Each enumerator indexes kListingMsgids and the translation cache, and kListingLineCount
    // sizes both arrays, so a new line needs its message id at the same position.
    kMessageLine,
    kProductIdLine,
    kProductNameLine,
    kActivationStatusLine,
    kSerialNumberLine,
    kSupportIdLine,
    kStartDateLine,
    kEndDateLine,
    kStartSecondsLine,
    kEndSecondsLine,
    kVersionLine,
    kAvailableActivationsLine,
    kSecurityModeLine,
    kPoolIdLine,
    kListingLineCount
};

// The position of each entry must match its ListingLine enumerator.
constexpr std::array<const char*, kListingLineCount> kListingMsgids = {
    N_("Message: {}"),
    N_("Product ID: {}"),
    N_("Product name: {}"),
    N_("Activation Status: {}"),
    N_("Serial number: {}"),
    N_("Support ID: {}"),
    N_("License start date: {:%Y-%m-%d %H:%M:%S}"),
    N_("License end date: {:%Y-%m-%d %H:%M:%S}"),
    // A date that local time cannot hold (the year overflows) shows as its count of seconds.
    N_("License start date: {}"),
    N_("License end date: {}"),
    N_("Version: {}"),
    N_("Available activations: {}"),
    N_("Security mode: {}"),
    N_("Pool ID: {}"),
};

// Writes a listing's lines to standard output in large pieces. A listing can
// hold many thousands of products, so each message id is translated once per
// listing rather than once per line; the translation serves as the format
// string through appendTranslated, as I18n does it.
class ListingWriter {
   public:
    ListingWriter() = default;
    // Copying is forbidden because the destructor flushes: a copy would print the same buffered
    // lines twice.
    ListingWriter(const ListingWriter&) = delete;
    ListingWriter& operator=(const ListingWriter&) = delete;
    // Writes whatever is still buffered, so a listing is complete once the writer goes out of
    // scope.
    ~ListingWriter() { flush(); }

    // Appends the prefix, then the cached translation used as the format string for args, with the
    // msgid passed alongside to appendTranslated, then the line end.
    template <typename... Args>
    void line(std::string_view prefix, ListingLine id, const Args&... args) {
        out_.append(prefix);
        appendTranslated(out_, translation(id).c_str(), kListingMsgids[id], args...);
        endLine();
    }

    // Status words, like the lines, are looked up once per listing.
    const std::string& activationWord(int32_t code) {
        // try_emplace adds an empty slot on the first use of a code and fills it once; later calls
        // return the cached word. std::map never moves its nodes, so the returned reference stays
        // valid across insertions.
        const auto [found, added] = activationWords_.try_emplace(code);
        if (added) found->second = activationStatusText(code);
        return found->second;
    }

    // Uses the same caching as activationWord, keyed by the grade string.
    const std::string& securityWord(const std::string& grade) {
        auto found = securityWords_.find(grade);
        if (found == securityWords_.end())
            found = securityWords_.emplace(grade, securityModeText(grade)).first;
        return found->second;
    }

    // A text printed as it is.
    void text(std::string_view content) {
        out_.append(content);
        endLine();
    }

   private:
    // The buffer is written out once a line end brings it to 64 KiB or more, so one piece can
    // exceed this by at most one line.
    static constexpr size_t kFlushSize = 64 * 1024;

    // Translates each message id on its first use in this writer only.
    const std::string& translation(ListingLine id) {
        auto& slot = translations_[id];
        if (!slot) slot = I18n(kListingMsgids[id]).str();
        return *slot;
    }

    void endLine() {
        out_.push_back('\n');
        if (out_.size() >= kFlushSize) flush();
    }

    // Whole lines only, so the sanitizer never sees a character cut in two.
    void flush() {
        // printText writes the buffer as it is when all of it is terminal-safe, and otherwise
        // writes a sanitized copy.
        printText({out_.data(), out_.size()});
        out_.clear();
    }

    std::array<std::optional<std::string>, kListingLineCount> translations_;
    std::map<int32_t, std::string> activationWords_;
    std::map<std::string, std::string> securityWords_;
    fmt::memory_buffer out_;
};

// localtime_r converts the date in the local time zone. When the year does not fit in std::tm the
// call returns nullptr, and the raw count of seconds is printed through secondsLine instead.
void writeLicenseDate(ListingWriter& writer, std::string_view prefix, ListingLine dateLine,
                      ListingLine secondsLine, int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&time, &local) == nullptr) {
        writer.line(prefix, secondsLine, seconds);
    } else {
        writer.line(prefix, dateLine, local);
    }
}

// The parameters that a product block shows, picked in one pass over the map.
struct ShownParameters {
    // Each pointer points into the product's parameter map and is null when the key is missing;
    // the struct must not outlive that product.
    const std::string* supportId = nullptr;
    const std::string* version = nullptr;
    const std::string* quantity = nullptr;
    const std::string* consumed = nullptr;
    const std::string* grade = nullptr;
};

// Later keys overwrite nothing, because each branch sets its own field; keys not named here are
// ignored.
ShownParameters shownParameters(const KelmoSubscription::Parameters& parameters) {
    ShownParameters shown;
    for (const auto& [key, value] : parameters) {
        if (key == kSupportId) {
            shown.supportId = &value;
        } else if (key == kVersion) {
            shown.version = &value;
        } else if (key == kQuantity) {
            shown.quantity = &value;
        } else if (key == kConsumed) {
            shown.consumed = &value;
        } else if (key == kGrade) {
            shown.grade = &value;
        }
    }
    return shown;
}

void writeActivatedDetails(ListingWriter& writer, const ProductStatus& product, const ShownParameters& shown,
                           std::string_view prefix) {
    writer.line(prefix, kSerialNumberLine, product.serial);
    if (shown.supportId != nullptr) writer.line(prefix, kSupportIdLine, *shown.supportId);
    writeLicenseDate(writer, prefix, kStartDateLine, kStartSecondsLine, product.licenseStartDate);
    writeLicenseDate(writer, prefix, kEndDateLine, kEndSecondsLine, product.licenseEndDate);
    if (shown.version != nullptr) writer.line(prefix, kVersionLine, *shown.version);
}

// Left out when either count is not a number; the difference is taken in 64
// bits so that no pair of int32 counts can overflow it.
void writeAvailableActivations(ListingWriter& writer, const ShownParameters& shown, std::string_view prefix) {
    // Example: quantity "10" and consumed "3" give 7. The extreme pair -2147483648 and 2147483647
    // gives -4294967295, which fits in int64.
    if (shown.quantity == nullptr || shown.consumed == nullptr) return;
    const auto quantity = parseDecimalInt32(*shown.quantity);
    const auto consumed = parseDecimalInt32(*shown.consumed);
    if (!quantity || !consumed) return;
    const int64_t available = int64_t{*quantity} - int64_t{*consumed};
    writer.line(prefix, kAvailableActivationsLine, available);
}

// Line order is: message (only in the Error state), product ID, name, activation status, then
// either the activated details or the available activations, and last the security mode when a
// grade is set.
void writeProduct(ListingWriter& writer, const ProductStatus& product, bool indent) {
    const std::string_view prefix = indent ? kProductIndent : std::string_view{};
    const ShownParameters shown = shownParameters(product.parameters);
    if (product.code == KelmoSubscription::ProductState::Error)
        writer.line(prefix, kMessageLine, product.message);
    writer.line(prefix, kProductIdLine, product.id);
    if (product.name.empty()) {
        // An empty name is shown as the translated word "Unknown".
        writer.line(prefix, kProductNameLine, I18n("Unknown").str());
    } else {
        writer.line(prefix, kProductNameLine, product.name);
    }
    writer.line(prefix, kActivationStatusLine, writer.activationWord(product.code));
    // Only activated products show serial, dates and version; every other state shows the
    // remaining activations instead.
    if (product.code == KelmoSubscription::ProductState::Activated) {
        writeActivatedDetails(writer, product, shown, prefix);
    } else {
        writeAvailableActivations(writer, shown, prefix);
    }
    if (shown.grade != nullptr) writer.line(prefix, kSecurityModeLine, writer.securityWord(*shown.grade));
}

// Puts one empty line between products, with none before the first or after the last; an empty
// list writes nothing.
void writeProductList(ListingWriter& writer, const KelmoSubscription::ProductList& products, bool indent) {
    bool first = true;
    for (const auto& product : products) {
        if (!first) writer.text({});
        first = false;
        writeProduct(writer, product, indent);
    }
}

}  // namespace

// strtol skips leading whitespace, accepts a sign and stops at the first non-digit, so "12abc"
// gives 12. An empty or non-numeric text gives nullopt because end equals begin. Values outside
// the long or int32 range also give nullopt. errno is restored, so callers see the value they had
// before.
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

// Hours are not folded into days. Example: 90061 gives hours 25, rest 61, minutes 1, seconds 1, so
// the result is "Uptime: 25:01:01".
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
    // An empty string padded on the right with "-" to width 20 gives 20 hyphens.
    printLine(fmt::format("{:-<20}", ""));
}

// Prefixes the tool name and writes the text as one error line on standard error.
void printError(const std::string& text) {
    printErrorLine(fmt::format("kelmo-subscription: {}", text));
}

// Code 1 shows only the message as one line. Any other code shows the title, or the result word
// when the title is empty, then version, API version, server name and uptime in that fixed order,
// each only when present.
void printServiceStatus(const InterfaceCandidates::ServiceStatus& status, const std::string& title) {
    if (status.code == 1) {
        printOneLine(I18n("Message: {}", status.message).str());
        return;
    }
    printLine(title.empty() ? resultText(status.code) : title);
    const auto& parameters = status.parameters;
    if (const auto* version = findParameter(parameters, kVersion)) {
        printLine(I18n("Version: {}", *version).str());
    }
    if (const auto* apiVersion = findParameter(parameters, kApiVersion)) {
        printLine(I18n("API Version: {}", *apiVersion).str());
    }
    if (const auto* serverName = findParameter(parameters, kServerName)) {
        printLine(I18n("Server name: {}", *serverName).str());
    }
    if (const auto* uptime = findParameter(parameters, kUptime)) {
        // A value that is not an int32 count is shown as it came.
        const auto seconds = parseDecimalInt32(*uptime);
        printLine(seconds ? formatUptime(*seconds) : I18n("Uptime: {}", *uptime).str());
    }
}

// In the Error state the message comes first, and the registration line still follows it.
void printClientStatus(const KelmoSubscription::ClientStatus& status) {
    if (status.code == KelmoSubscription::ClientState::Error) {
        printOneLine(I18n("Message: {}", status.message).str());
    }
    printLine(I18n("Registration status: {}", registrationStatusText(status.code)).str());
    if (const auto* uuid = findParameter(status.parameters, kUuid)) {
        printLine(I18n("Client ID: {}", *uuid).str());
    }
}

void printAttachStatus(const KelmoSubscription::AttachStatus& status) {
    if (status.code == KelmoSubscription::AttachState::Error) {
        printOneLine(I18n("Message: {}", status.message).str());
    }
    printLine(I18n("Attach status: {}", attachStatusText(status.code)).str());
    if (status.code == KelmoSubscription::AttachState::Attached) {
        // Joins the IDs with a comma and no space: {"a","b"} gives "a,b", and an empty list prints
        // an empty value.
        const std::string ids = fmt::format("{}", fmt::join(status.activatedProductIds, ","));
        printLine(I18n("Activated Products: {}", ids).str());
    }
}

// Separates the client, each attach result and the repository status with a rule. The auto attach
// message is printed even when it is empty.
void printRegistrationResult(const KelmoSubscription::ClientStatus& client,
                             const std::optional<KelmoSubscription::AutoAttachStatus>& autoAttach,
                             const std::optional<InterfaceCandidates::Repos::Status>& repos) {
    printClientStatus(client);
    if (autoAttach) {
        printRule();
        printLine(I18n("Auto attach status: {}", autoAttachStatusText(autoAttach->code)).str());
        printOneLine(I18n("Message: {}", autoAttach->message).str());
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
    // The writer flushes on leaving scope, so the product is on standard output once this returns.
    ListingWriter writer;
    writeProduct(writer, product, indent);
}

void printProductList(const KelmoSubscription::ProductList& products, bool indent) {
    ListingWriter writer;
    writeProductList(writer, products, indent);
}

// When installedProducts yields a list, it is shown as an unindented product list, or as a notice
// when it is empty, and the pools are not shown.
void printPools(const KelmoSubscription::PoolMap& pools) {
    if (const auto* installed = installedProducts(pools)) {
        if (installed->empty()) {
            printLine(I18n("There are no installed products on the system").str());
        } else {
            printProductList(*installed, false);
        }
        return;
    }
    if (pools.empty()) {
        printLine(I18n("There are no available pools").str());
        return;
    }
    // Each pool prints an unindented Pool ID line followed by its products indented by two spaces;
    // pools are separated by an empty line.
    ListingWriter writer;
    bool first = true;
    for (const auto& [poolId, products] : pools) {
        if (!first) writer.text({});
        first = false;
        writer.line({}, kPoolIdLine, poolId);
        writeProductList(writer, products, true);
    }
}

void printRepoEntries(const std::map<std::string, InterfaceCandidates::Repos::Status::Info>& repos,
                      InterfaceCandidates::Repos::RepoListTypes type) {
    using InterfaceCandidates::Repos::RepoListTypes;
    // Enabled and Disabled lists show bare names, since every entry has the same state; Available
    // and Local lists add each entry's state word.
    const bool namesOnly = type == RepoListTypes::Enabled || type == RepoListTypes::Disabled;
    for (const auto& [name, info] : repos) {
        if (namesOnly) {
            printLine(name);
        } else {
            printLine(I18n("{}: {}", name, repoStateText(info.isEnabled)).str());
        }
    }
}

void printReposStatus(const InterfaceCandidates::Repos::Status& status) {
    if (status.code != 0) printOneLine(I18n("Message: {}", status.message).str());
    printLine(I18n("Repository status: {}", resultText(status.code)).str());
    if (!status.repos.empty()) {
        printRule();
        // Uses the Local form, so each repository shows its name and state word.
        printRepoEntries(status.repos, InterfaceCandidates::Repos::RepoListTypes::Local);
    }
}
