// JSON rendering of the service records: builders that make each document as
// a value, a serialiser that writes it compactly, and printers for standard output.
#include "output/json_renderer.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "output/i18n.h"
#include "output/installed_products.h"
#include "output/line_output.h"
#include "output/text_renderer.h"

namespace {

using InterfaceCandidates::Repos::Status;
using KelmoSubscription::ProductStatus;
using nlohmann::json;

// This is written in place of each broken UTF-8 prefix by appendJsonString.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
// This is the parameter key whose value buildParameters rewrites with formatUptime.
constexpr std::string_view kUptimeKey = "uptime";

// Members are added in key order, so the hint makes every insertion constant time.
void put(json::object_t& object, std::string key, json value) {
    // A wrong hint only costs time: std::map still places the member by its key. This is why every
    // builder puts its keys in sorted order.
    object.emplace_hint(object.end(), std::move(key), std::move(value));
}

// Callers pass only values that were built as objects.
json::object_t& asObject(json& value) {
    return *value.get_ptr<json::object_t*>();
}

// Elements come in set order, sorted and without duplicates. An empty set gives [], not null.
json stringArray(const std::set<std::string>& strings) {
    json array(json::value_t::array);
    auto& elements = *array.get_ptr<json::array_t*>();
    elements.reserve(strings.size());
    for (const auto& text : strings) elements.emplace_back(text);
    return array;
}

// Unlike stringArray, an empty set gives null here.
json nullIfEmpty(const std::set<std::string>& strings) {
    return strings.empty() ? json(nullptr) : stringArray(strings);
}

// An empty map gives null, while an option with no values still gives an empty array.
json buildOptions(const std::map<std::string, std::set<std::string>>& options) {
    if (options.empty()) return nullptr;
    json document(json::value_t::object);
    auto& object = asObject(document);
    for (const auto& [name, values] : options) put(object, name, stringArray(values));
    return document;
}

// The usual head of a record document: "errorCode", "message", "parameters".
void putCodeMessageParameters(json::object_t& object, int32_t code, const std::string& message,
                              const KelmoSubscription::Parameters& parameters) {
    // These three keys sort together, so callers put smaller keys such as "activatedProductIds"
    // before this call and larger ones such as "repos" or "type" after it.
    put(object, "errorCode", code);
    put(object, "message", message);
    put(object, "parameters", buildParameters(parameters));
}

struct Utf8Scan {
    size_t length;  // bytes of the sequence, or of the longest valid prefix of one
    bool valid;
};

// Well-formed sequences as Unicode defines them: no overlong forms, no
// surrogates, nothing above U+10FFFF.
Utf8Scan scanUtf8(const unsigned char* bytes, size_t available) {
    // The caller guarantees at least one byte is available. low and high narrow only the second
    // byte: E0 80 80 fails at the second byte as an overlong form, ED A0 80 fails as a surrogate,
    // and F4 90 fails as being above U+10FFFF. Continuation bytes, C0, C1 and F5 to FF fail as
    // lead bytes with {1, false}.
    const unsigned char lead = bytes[0];
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        low = 0xA0;
    } else if (lead == 0xED) {
        length = 3;
        high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        length = 3;
    } else if (lead == 0xF0) {
        length = 4;
        low = 0x90;
    } else if (lead == 0xF4) {
        length = 4;
        high = 0x8F;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = 4;
    } else {
        return {1, false};
    }
    // After the second byte the range goes back to 80..BF. A sequence cut short by the end of the
    // text, such as E2 82 at the end, gives {2, false}.
    for (size_t i = 1; i < length; ++i) {
        if (i >= available || bytes[i] < low || bytes[i] > high) return {i, false};
        low = 0x80;
        high = 0xBF;
    }
    return {length, true};
}

void appendEscape(fmt::memory_buffer& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    size_t size = 2;
    switch (c) {
        case '"': escape[1] = '"'; break;
        case '\\': escape[1] = '\\'; break;
        case '\b': escape[1] = 'b'; break;
        case '\t': escape[1] = 't'; break;
        case '\n': escape[1] = 'n'; break;
        case '\f': escape[1] = 'f'; break;
        case '\r': escape[1] = 'r'; break;
        default: size = 6;
    }
    out.append(escape, escape + size);
}

}  // namespace

// Valid runs are not copied byte by byte: "copied" marks where the pending run starts, and the run
// is appended only when an escape, a replacement or the end is reached. Example: "a\tb" gives
// "a\\tb" inside quotes. The bytes E2 82 41 give U+FFFD and then "A". DEL (0x7F) passes through
// unescaped.
void appendJsonString(fmt::memory_buffer& out, std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    size_t copied = 0;  // bytes before this index are written
    size_t i = 0;
    out.push_back('"');
    while (i < size) {
        const unsigned char c = bytes[i];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        size_t step = 1;
        // A valid multibyte sequence stays in the pending run and is copied later as it stands.
        if (c >= 0x80) {
            const Utf8Scan scan = scanUtf8(bytes + i, size - i);
            if (scan.valid) {
                i += scan.length;
                continue;
            }
            // The broken prefix becomes one U+FFFD; the byte that broke it is read again.
            out.append(text.data() + copied, text.data() + i);
            out.append(kReplacementCharacter.begin(), kReplacementCharacter.end());
            // step is the length of the broken prefix, which is at least 1, so the loop always
            // advances. The byte after the prefix is scanned afresh.
            step = scan.length;
        } else {
            out.append(text.data() + copied, text.data() + i);
            appendEscape(out, c);
        }
        i += step;
        copied = i;
    }
    out.append(text.data() + copied, text.data() + size);
    out.push_back('"');
}

// Output is compact, with no spaces. Objects come out in the order of nlohmann's std::map, which
// is sorted by key. Integers are written with fmt::format_int rather than through dump.
void appendJson(fmt::memory_buffer& out, const json& value) {
    switch (value.type()) {
        case json::value_t::null: out.append(std::string_view("null")); return;
        case json::value_t::boolean:
            out.append(std::string_view(value.get<bool>() ? "true" : "false"));
            return;
        case json::value_t::number_integer: {
            const fmt::format_int number(*value.get_ptr<const json::number_integer_t*>());
            out.append(number.data(), number.data() + number.size());
            return;
        }
        case json::value_t::number_unsigned: {
            const fmt::format_int number(*value.get_ptr<const json::number_unsigned_t*>());
            out.append(number.data(), number.data() + number.size());
            return;
        }
        case json::value_t::string: appendJsonString(out, *value.get_ptr<const json::string_t*>()); return;
        case json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value.get_ref<const json::array_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                appendJson(out, element);
            }
            out.push_back(']');
            return;
        }
        case json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                appendJsonString(out, key);
                out.push_back(':');
                appendJson(out, member);
            }
            out.push_back('}');
            return;
        }
        // The "replace" handler makes dump write U+FFFD for invalid UTF-8 instead of throwing.
        default: {
            // Floating point and binary values never occur in the documents;
            // the library writes them itself.
            const std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
            out.append(text.data(), text.data() + text.size());
            return;
        }
    }
}

// These are the same bytes that printJson writes, without the trailing line feed.
std::string serializeJson(const json& value) {
    fmt::memory_buffer out;
    appendJson(out, value);
    return fmt::to_string(out);
}

// The "errorCode" and "message" keys are already sorted, and "type" (added by buildExportStatus)
// sorts after both.
json buildErrorDocument(int32_t errorCode, const std::string& message) {
    json document(json::value_t::object);
    auto& object = asObject(document);
    put(object, "errorCode", errorCode);
    put(object, "message", message);
    return document;
}

json buildExportStatus(int32_t errorCode, const std::string& message) {
    json document = buildErrorDocument(errorCode, message);
    put(asObject(document), "type", "ExportStatus");
    return document;
}

// With no parameters the result is null rather than {}.
json buildParameters(const KelmoSubscription::Parameters& parameters) {
    if (parameters.empty()) return nullptr;
    json document(json::value_t::object);
    auto& object = asObject(document);
    for (const auto& [key, value] : parameters) {
        if (key != kUptimeKey) {
            put(object, key, value);
            continue;
        }
        // A value that is not an int32 count of seconds is kept as it came.
        const auto seconds = parseDecimalInt32(value);
        put(object, key, seconds ? formatUptime(*seconds) : value);
    }
    return document;
}

// The keys "errorCode", "message", "type", "value" and "values" are put in sorted order.
json buildConfigStatus(const InterfaceCandidates::ConfigStatus& status) {
    json document(json::value_t::object);
    auto& object = asObject(document);
    put(object, "errorCode", status.code);
    put(object, "message", status.message);
    put(object, "type", "ConfigStatus");
    put(object, "value", status.value);
    json values = nullptr;
    if (!status.values.empty()) {
        // operator[] is used instead of put because joined keys need not arrive in order.
        // ("a","z") comes before ("a.b","c") in the map, yet "a.z" sorts after "a.b.c". With no
        // values the member is null.
        values = json::object();
        // (a.b, c) and (a, b.c) join to one key: the later entry wins.
        for (const auto& [address, value] : status.values)
            values[address.first + "." + address.second] = value;
    }
    put(object, "values", std::move(values));
    return document;
}

namespace {

// ClientStatus and ServiceStatus share one shape: code, message, parameters.
template <typename Status>
json buildPlainStatus(const Status& status, const char* type) {
    // "type" sorts after the three shared keys, so it is put last.
    json document(json::value_t::object);
    auto& object = asObject(document);
    putCodeMessageParameters(object, status.code, status.message, status.parameters);
    put(object, "type", type);
    return document;
}

}  // namespace

json buildClientStatus(const KelmoSubscription::ClientStatus& status) {
    return buildPlainStatus(status, "ClientStatus");
}

json buildServiceStatus(const InterfaceCandidates::ServiceStatus& status) {
    return buildPlainStatus(status, "ServiceStatus");
}

// "activatedProductIds" sorts before "errorCode", so it goes in first.
json buildAttachStatus(const KelmoSubscription::AttachStatus& status) {
    json document(json::value_t::object);
    auto& object = asObject(document);
    put(object, "activatedProductIds", stringArray(status.activatedProductIds));
    putCodeMessageParameters(object, status.code, status.message, status.parameters);
    put(object, "type", "AttachStatus");
    return document;
}

// The attach results keep their order in the status, each rendered with buildAttachStatus.
// "attachResults" sorts before "errorCode".
json buildAutoAttachStatus(const KelmoSubscription::AutoAttachStatus& status) {
    json results(json::value_t::array);
    auto& elements = *results.get_ptr<json::array_t*>();
    elements.reserve(status.attachResults.size());
    for (const auto& result : status.attachResults) elements.push_back(buildAttachStatus(result));

    json document(json::value_t::object);
    auto& object = asObject(document);
    put(object, "attachResults", std::move(results));
    putCodeMessageParameters(object, status.code, status.message, status.parameters);
    put(object, "type", "AutoAttachStatus");
    return document;
}

// All nine keys are put in sorted order; "parameters" is null when there are none.
json buildProductStatus(const ProductStatus& product) {
    json document(json::value_t::object);
    auto& object = asObject(document);
    put(object, "errorCode", product.code);
    put(object, "id", product.id);
    put(object, "licenseEndDate", product.licenseEndDate);
    put(object, "licenseStartDate", product.licenseStartDate);
    put(object, "message", product.message);
    put(object, "name", product.name);
    put(object, "parameters", buildParameters(product.parameters));
    put(object, "serial", product.serial);
    put(object, "type", "ProductStatus");
    return document;
}

// Empty components and empty options are both written as null.
json buildRepoInfo(const std::string& name, const Status::Info& info) {
    json document(json::value_t::object);
    auto& object = asObject(document);
    put(object, "components", nullIfEmpty(info.components));
    put(object, "isEnabled", info.isEnabled);
    put(object, "name", name);
    put(object, "options", buildOptions(info.options));
    put(object, "suite", info.suite);
    put(object, "type", "RepoInfo");
    put(object, "url", info.url);
    return document;
}

// Repositories come in the order of the map's names, and "repos" sorts between "parameters" and
// "type".
json buildReposStatus(const Status& status) {
    json repos(json::value_t::array);
    auto& elements = *repos.get_ptr<json::array_t*>();
    elements.reserve(status.repos.size());
    for (const auto& [name, info] : status.repos) elements.push_back(buildRepoInfo(name, info));

    json document(json::value_t::object);
    auto& object = asObject(document);
    putCodeMessageParameters(object, status.code, status.message, status.parameters);
    put(object, "repos", std::move(repos));
    put(object, "type", "ReposStatus");
    return document;
}

json buildReposResults(const std::vector<Status>& results) {
    json document(json::value_t::array);
    auto& elements = *document.get_ptr<json::array_t*>();
    elements.reserve(results.size());
    for (const auto& result : results) elements.push_back(buildReposStatus(result));
    return document;
}

// Uppercase keys sort as shown; an absent auto-attach or repos status is written as null.
json buildRegistration(const KelmoSubscription::ClientStatus& client,
                       const std::optional<KelmoSubscription::AutoAttachStatus>& autoAttach,
                       const std::optional<Status>& repos) {
    json document(json::value_t::object);
    auto& object = asObject(document);
    put(object, "AutoAttachStatus", autoAttach ? buildAutoAttachStatus(*autoAttach) : json(nullptr));
    put(object, "ClientStatus", buildClientStatus(client));
    put(object, "ReposStatus", repos ? buildReposStatus(*repos) : json(nullptr));
    return document;
}

namespace {

// The buffer may already have been partly written by writePieceWhenFull, so this writes only what
// remains, ends it with a line feed and flushes.
void writeDocument(fmt::memory_buffer& out) {
    out.push_back('\n');
    printBytes({out.data(), out.size()});
    flushOutput();
}

// A listing of many thousands of pools runs to many MiB: its text is written
// as it is made, so that only a piece of it is held beside the listing.
constexpr std::size_t kPieceBytes = 64 * 1024;

// The check is made only after a whole product document has been appended, so a piece can exceed
// 64 KiB by up to one product. Until writeDocument runs, nothing is flushed.
void writePieceWhenFull(fmt::memory_buffer& out) {
    if (out.size() < kPieceBytes) return;
    printBytes({out.data(), out.size()});
    out.clear();
}

// Product lists can hold many thousands of products: they are written one
// product document at a time, so that no tree larger than one product is
// held. The bytes are those of the whole-document builders.
void appendProductList(fmt::memory_buffer& out, const KelmoSubscription::ProductList& products) {
    // An empty list gives "[]".
    out.push_back('[');
    bool first = true;
    for (const auto& product : products) {
        if (!first) out.push_back(',');
        first = false;
        appendJson(out, buildProductStatus(product));
        writePieceWhenFull(out);
    }
    out.push_back(']');
}

// When the installed-products key "0" is present, the output is a bare product array and every
// other entry of the map is left out. Otherwise each pool becomes {"poolId":...,"products":[...]}
// in the map's key order. Its two keys are written by hand in the sorted order that the builders
// would use.
void appendPools(fmt::memory_buffer& out, const KelmoSubscription::PoolMap& pools) {
    if (const auto* installed = installedProducts(pools)) {
        appendProductList(out, *installed);
        return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& [poolId, products] : pools) {
        if (!first) out.push_back(',');
        first = false;
        out.append(std::string_view("{\"poolId\":"));
        appendJsonString(out, poolId);
        out.append(std::string_view(",\"products\":"));
        appendProductList(out, products);
        out.push_back('}');
    }
    out.push_back(']');
}

}  // namespace

// The whole tree is built and then written at once; this path does not write in pieces.
void printJson(const json& document) {
    fmt::memory_buffer out;
    appendJson(out, document);
    writeDocument(out);
}

void printJsonError(int32_t errorCode, const std::string& message) {
    printJson(buildErrorDocument(errorCode, message));
}

void printJsonExportStatus(int32_t errorCode, const std::string& message) {
    printJson(buildExportStatus(errorCode, message));
}

void printJsonConfigStatus(const InterfaceCandidates::ConfigStatus& status) {
    printJson(buildConfigStatus(status));
}

void printJsonClientStatus(const KelmoSubscription::ClientStatus& status) {
    printJson(buildClientStatus(status));
}

void printJsonServiceStatus(const InterfaceCandidates::ServiceStatus& status) {
    printJson(buildServiceStatus(status));
}

void printJsonAttachStatus(const KelmoSubscription::AttachStatus& status) {
    printJson(buildAttachStatus(status));
}

void printJsonAutoAttachStatus(const KelmoSubscription::AutoAttachStatus& status) {
    printJson(buildAutoAttachStatus(status));
}

void printJsonProductStatus(const ProductStatus& product) {
    printJson(buildProductStatus(product));
}

// Unlike printJson, this streams the list through appendProductList.
void printJsonProductList(const KelmoSubscription::ProductList& products) {
    fmt::memory_buffer out;
    appendProductList(out, products);
    writeDocument(out);
}

void printJsonPools(const KelmoSubscription::PoolMap& pools) {
    fmt::memory_buffer out;
    appendPools(out, pools);
    writeDocument(out);
}

void printJsonReposStatus(const Status& status) {
    printJson(buildReposStatus(status));
}

void printJsonReposResults(const std::vector<Status>& results) {
    printJson(buildReposResults(results));
}

void printJsonRegistration(const KelmoSubscription::ClientStatus& client,
                           const std::optional<KelmoSubscription::AutoAttachStatus>& autoAttach,
                           const std::optional<Status>& repos) {
    printJson(buildRegistration(client, autoAttach, repos));
}
