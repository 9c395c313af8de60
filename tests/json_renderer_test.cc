// Exact bytes of the JSON documents: keys, nesting, null versus [] versus {},
// the uptime rule, escaping and U+FFFD replacement, one flushed line per document.
#include "output/json_renderer.h"

#include <gtest/gtest.h>
#include <stdio_ext.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "capture.h"

namespace {

using InterfaceCandidates::ConfigStatus;
using InterfaceCandidates::ServiceStatus;
using KelmoSubscription::AttachStatus;
using KelmoSubscription::AutoAttachStatus;
using KelmoSubscription::ClientStatus;
using KelmoSubscription::PoolMap;
using KelmoSubscription::ProductList;
using KelmoSubscription::ProductStatus;
using ReposStatus = InterfaceCandidates::Repos::Status;
using nlohmann::json;

// What the library itself writes for the same value.
std::string libraryDump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

ProductStatus product(std::string id, int32_t code = 0) {
    ProductStatus status;
    status.code = code;
    status.id = std::move(id);
    status.name = "OS";
    status.serial = "S1";
    status.licenseStartDate = -5;
    status.licenseEndDate = 9000000000;
    return status;
}

std::string productJson(const std::string& id, int32_t code = 0) {
    return "{\"errorCode\":" + std::to_string(code) + ",\"id\":\"" + id +
           "\",\"licenseEndDate\":9000000000,\"licenseStartDate\":-5,\"message\":\"\",\"name\":\"OS\","
           "\"parameters\":null,\"serial\":\"S1\",\"type\":\"ProductStatus\"}";
}

// Oracles of the streamed listings (appendPools writes them without building
// documents): the same documents built with nlohmann::json.
json buildProductList(const KelmoSubscription::ProductList& products) {
    json document = json::array();
    for (const auto& item : products) document.push_back(buildProductStatus(item));
    return document;
}

json buildPools(const KelmoSubscription::PoolMap& pools) {
    if (const auto installed = pools.find("0"); installed != pools.end())
        return buildProductList(installed->second);
    json document = json::array();
    for (const auto& [poolId, products] : pools)
        document.push_back(json{{"poolId", poolId}, {"products", buildProductList(products)}});
    return document;
}

TEST(BuildParameters, NullWhenEmptyAndUptimeAsText) {
    struct Case {
        const char* name;
        KelmoSubscription::Parameters parameters;
        std::string expected;
    };
    const Case cases[] = {
        {"empty map is null, never {}", {}, "null"},
        {"strings in key order", {{"b", "2"}, {"a", "1"}}, R"({"a":"1","b":"2"})"},
        {"uptime as text", {{"uptime", "3725"}}, R"({"uptime":"Uptime: 1:02:05"})"},
        {"uptime negative", {{"uptime", "-61"}}, R"({"uptime":"Uptime: 0:-1:-1"})"},
        {"uptime with blanks, sign and trailing text",
         {{"uptime", " +61 s"}},
         R"({"uptime":"Uptime: 0:01:01"})"},
        {"uptime not a number kept raw", {{"uptime", "n/a"}}, R"({"uptime":"n/a"})"},
        {"uptime past int32 kept raw", {{"uptime", "4294967296"}}, R"({"uptime":"4294967296"})"},
        {"empty uptime kept raw", {{"uptime", ""}}, R"({"uptime":""})"},
        {"only the key uptime is converted",
         {{"uptime2", "5"}, {"Uptime", "5"}},
         R"({"Uptime":"5","uptime2":"5"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(serializeJson(buildParameters(c.parameters)), c.expected) << c.name;
}

TEST(JsonDocuments, SmallRecords) {
    ConfigStatus config;
    config.code = 3;
    config.value = "v";
    config.message = "m";
    config.values[{"a.b", "c"}] = "later";
    config.values[{"a", "b.c"}] = "earlier";
    config.values[{"main", "server"}] = "x";

    AttachStatus attach{0, {"9", "10"}, "done", {{"k", "v"}}};
    AutoAttachStatus autoAttach{1, {attach, AttachStatus{1, {}, "", {}}}, "partly", {}};

    struct Case {
        const char* name;
        json document;
        std::string expected;
    };
    const Case cases[] = {
        {"generic error", buildErrorDocument(2, "Pool with ID 4 is not found"),
         R"({"errorCode":2,"message":"Pool with ID 4 is not found"})"},
        {"export", buildExportStatus(0, "Successful export"),
         R"({"errorCode":0,"message":"Successful export","type":"ExportStatus"})"},
        {"config with joined keys: the later entry wins", buildConfigStatus(config),
         R"({"errorCode":3,"message":"m","type":"ConfigStatus","value":"v","values":{"a.b.c":"later","main.server":"x"}})"},
        {"config with no values", buildConfigStatus(ConfigStatus{}),
         R"({"errorCode":0,"message":"","type":"ConfigStatus","value":"","values":null})"},
        {"client", buildClientStatus({1, "gone", {{"uuid", "u"}}}),
         R"({"errorCode":1,"message":"gone","parameters":{"uuid":"u"},"type":"ClientStatus"})"},
        {"service with uptime", buildServiceStatus({0, "", {{"version", "1"}, {"uptime", "59"}}}),
         R"({"errorCode":0,"message":"","parameters":{"uptime":"Uptime: 0:00:59","version":"1"},"type":"ServiceStatus"})"},
        {"attach", buildAttachStatus(attach),
         R"({"activatedProductIds":["10","9"],"errorCode":0,"message":"done","parameters":{"k":"v"},"type":"AttachStatus"})"},
        {"attach with no ids gives []", buildAttachStatus({2, {}, "", {}}),
         R"({"activatedProductIds":[],"errorCode":2,"message":"","parameters":null,"type":"AttachStatus"})"},
        {"auto attach", buildAutoAttachStatus(autoAttach),
         R"({"attachResults":[{"activatedProductIds":["10","9"],"errorCode":0,"message":"done","parameters":{"k":"v"},)"
         R"("type":"AttachStatus"},{"activatedProductIds":[],"errorCode":1,"message":"","parameters":null,)"
         R"("type":"AttachStatus"}],"errorCode":1,"message":"partly","parameters":null,"type":"AutoAttachStatus"})"},
        {"auto attach with no results", buildAutoAttachStatus({3, {}, "", {}}),
         R"({"attachResults":[],"errorCode":3,"message":"","parameters":null,"type":"AutoAttachStatus"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(serializeJson(c.document), c.expected) << c.name;
}

TEST(JsonDocuments, Products) {
    ProductStatus failed = product("7", 5);
    failed.message = "boom";
    failed.name = "";
    failed.parameters = {{"quantity", "x"}, {"uptime", "3600"}};
    struct Case {
        const char* name;
        json document;
        std::string expected;
    };
    const Case cases[] = {
        {"product", buildProductStatus(product("1001")), productJson("1001")},
        {"code 5 keeps every key, empty name stays empty", buildProductStatus(failed),
         R"({"errorCode":5,"id":"7","licenseEndDate":9000000000,"licenseStartDate":-5,"message":"boom","name":"",)"
         R"("parameters":{"quantity":"x","uptime":"Uptime: 1:00:00"},"serial":"S1","type":"ProductStatus"})"},
        {"empty product list", buildProductList({}), "[]"},
        {"product list in list order", buildProductList({product("2"), product("1")}),
         "[" + productJson("2") + "," + productJson("1") + "]"},
        {"empty pool map", buildPools({}), "[]"},
        {"pools in key order", buildPools({{"20", {product("1")}}, {"100", {}}}),
         R"([{"poolId":"100","products":[]},{"poolId":"20","products":[)" + productJson("1") + "]}]"},
        {"pool 0 alone, other keys ignored",
         buildPools({{"", {product("9")}}, {"0", {product("3")}}, {"5", {}}}), "[" + productJson("3") + "]"},
        {"pool 0 empty", buildPools({{"0", {}}, {"5", {product("1")}}}), "[]"},
    };
    for (const Case& c : cases) EXPECT_EQ(serializeJson(c.document), c.expected) << c.name;
}

TEST(JsonDocuments, Repositories) {
    ReposStatus::Info full;
    full.url = "https://h/r";
    full.options = {{"arch", {"amd64", "arm64"}}, {"trusted", {}}};
    full.isEnabled = -1;
    full.suite = "stable";
    full.components = {"main", "contrib"};
    ReposStatus status{1, {{"zz", ReposStatus::Info{}}, {"aa", full}}, "partial", {{"n", "1"}}};

    const std::string emptyInfo =
        R"({"components":null,"isEnabled":0,"name":"zz","options":null,"suite":"","type":"RepoInfo","url":""})";
    const std::string fullInfo =
        R"({"components":["contrib","main"],"isEnabled":-1,"name":"aa","options":{"arch":["amd64","arm64"],)"
        R"("trusted":[]},"suite":"stable","type":"RepoInfo","url":"https://h/r"})";
    const std::string emptyStatus =
        R"({"errorCode":0,"message":"","parameters":null,"repos":[],"type":"ReposStatus"})";
    const std::string fullStatus = R"({"errorCode":1,"message":"partial","parameters":{"n":"1"},"repos":[)" +
                                   fullInfo + "," + emptyInfo + R"(],"type":"ReposStatus"})";
    struct Case {
        const char* name;
        json document;
        std::string expected;
    };
    const Case cases[] = {
        {"repo info: empty sets null, empty option values []", buildRepoInfo("aa", full), fullInfo},
        {"empty repo info", buildRepoInfo("zz", ReposStatus::Info{}), emptyInfo},
        {"status with no repositories gives []", buildReposStatus({}), emptyStatus},
        {"status with repositories in name order", buildReposStatus(status), fullStatus},
        {"result list in call order", buildReposResults({status, {}}),
         "[" + fullStatus + "," + emptyStatus + "]"},
        {"empty result list", buildReposResults({}), "[]"},
    };
    for (const Case& c : cases) EXPECT_EQ(serializeJson(c.document), c.expected) << c.name;
}

TEST(JsonDocuments, RegistrationWithItsNulls) {
    const ClientStatus client{0, "", {{"uuid", "u"}}};
    const std::string clientJson =
        R"({"errorCode":0,"message":"","parameters":{"uuid":"u"},"type":"ClientStatus"})";
    EXPECT_EQ(serializeJson(buildRegistration(client, std::nullopt, std::nullopt)),
              R"({"AutoAttachStatus":null,"ClientStatus":)" + clientJson + R"(,"ReposStatus":null})");
    EXPECT_EQ(
        serializeJson(buildRegistration(client, AutoAttachStatus{}, ReposStatus{})),
        R"({"AutoAttachStatus":{"attachResults":[],"errorCode":0,"message":"","parameters":null,)"
        R"("type":"AutoAttachStatus"},"ClientStatus":)" +
            clientJson +
            R"(,"ReposStatus":{"errorCode":0,"message":"","parameters":null,"repos":[],"type":"ReposStatus"}})");
}

TEST(JsonStrings, EscapesAndReplacement) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", "abc", R"("abc")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"other controls as \\u00xx", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"DEL and slash as they are", "\x7f/", "\"\x7f/\""},
        {"UTF-8 as it is", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"stray byte", "a\xffz", "\"a\xef\xbf\xbdz\""},
        {"truncated sequence at the end", "a\xe2\x82", "\"a\xef\xbf\xbd\""},
        {"broken sequence: the breaking byte is read again", "\xe2\x82\"", "\"\xef\xbf\xbd\\\"\""},
        {"overlong form", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"braces", "{}{0}", R"("{}{0}")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serializeJson(json(c.text)), c.expected) << c.name;
        EXPECT_EQ(serializeJson(json(c.text)), libraryDump(json(c.text))) << c.name;
    }
}

// Random byte strings, rich in the bytes that matter, must come out exactly as
// the library writes them, as values and as keys.
TEST(JsonStrings, SameBytesAsTheLibraryForRandomInput) {
    const unsigned char interesting[] = {0x00, 0x01, 0x08, 0x09, 0x0a, 0x0c, 0x0d, 0x1f, 0x20,
                                         '"',  '\\', 'a',  0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0,
                                         0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed,
                                         0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
    std::mt19937 random(20240301);
    for (int round = 0; round < 20000; ++round) {
        std::string text(random() % 12, '\0');
        for (char& byte : text) {
            byte =
                static_cast<char>(random() % 2 ? interesting[random() % sizeof interesting] : random() % 256);
        }
        const json value = text;
        ASSERT_EQ(serializeJson(value), libraryDump(value)) << testing::PrintToString(text);
        const json object = {{text, text}};
        ASSERT_EQ(serializeJson(object), libraryDump(object)) << testing::PrintToString(text);
    }
}

TEST(JsonStrings, OtherValueKindsAsTheLibraryWritesThem) {
    const json values[] = {
        json(true),     json(false),   json(nullptr),       json(-7), json(18446744073709551615u), json(1.5),
        json::object(), json::array(), json::binary({1, 2})};
    for (const json& value : values)
        EXPECT_EQ(serializeJson(value), libraryDump(value)) << libraryDump(value);
}

TEST(PrintJson, OneLinePerDocumentFlushedEachTime) {
    testing::internal::CaptureStdout();
    printJsonError(1, "Nothing was imported");
    const size_t pendingAfterFirst = __fpending(stdout);
    printJsonClientStatus({2, "a\nb", {}});
    const size_t pendingAfterSecond = __fpending(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(pendingAfterFirst, 0u);
    EXPECT_EQ(pendingAfterSecond, 0u);
    EXPECT_EQ(out,
              "{\"errorCode\":1,\"message\":\"Nothing was imported\"}\n"
              "{\"errorCode\":2,\"message\":\"a\\nb\",\"parameters\":null,\"type\":\"ClientStatus\"}\n");
}

// Every printer writes its builder's document, those that stream large lists included.
TEST(PrintJson, PrintersWriteTheirDocuments) {
    const ProductList products{product("1"), product("2")};
    const PoolMap pools{{"4", products}};
    const PoolMap severalPools{{"b\xff", products}, {"a", {}}, {"c", {product("3")}}};
    const PoolMap installed{{"0", products}, {"", products}, {"1", {}}};
    const AutoAttachStatus autoAttach{0, {AttachStatus{0, {"1"}, "", {}}}, "", {}};
    ReposStatus repos{0, {{"r", ReposStatus::Info{}}}, "", {}};
    ConfigStatus config;
    config.values[{"s", "k"}] = "v";
    struct Case {
        const char* name;
        std::function<void()> print;
        json document;
    };
    const Case cases[] = {
        {"error", [] { printJsonError(2, "x"); }, buildErrorDocument(2, "x")},
        {"export", [] { printJsonExportStatus(1, "f"); }, buildExportStatus(1, "f")},
        {"config", [&] { printJsonConfigStatus(config); }, buildConfigStatus(config)},
        {"client",
         [] {
             printJsonClientStatus({1, "m", {}});
         },
         buildClientStatus({1, "m", {}})},
        {"service",
         [] {
             printJsonServiceStatus({0, "", {{"uptime", "1"}}});
         },
         buildServiceStatus({0, "", {{"uptime", "1"}}})},
        {"attach", [&] { printJsonAttachStatus(autoAttach.attachResults[0]); },
         buildAttachStatus(autoAttach.attachResults[0])},
        {"auto attach", [&] { printJsonAutoAttachStatus(autoAttach); }, buildAutoAttachStatus(autoAttach)},
        {"product", [&] { printJsonProductStatus(products.front()); }, buildProductStatus(products.front())},
        {"product list", [&] { printJsonProductList(products); }, buildProductList(products)},
        {"pools", [&] { printJsonPools(pools); }, buildPools(pools)},
        {"several pools", [&] { printJsonPools(severalPools); }, buildPools(severalPools)},
        {"installed products", [&] { printJsonPools(installed); }, buildPools(installed)},
        {"no pools", [] { printJsonPools({}); }, buildPools({})},
        {"empty product list", [] { printJsonProductList({}); }, buildProductList({})},
        {"repos", [&] { printJsonReposStatus(repos); }, buildReposStatus(repos)},
        {"repos results",
         [&] {
             printJsonReposResults({repos, repos});
         },
         buildReposResults({repos, repos})},
        {"registration", [&] { printJsonRegistration({}, autoAttach, std::nullopt); },
         buildRegistration({}, autoAttach, std::nullopt)},
    };
    for (const Case& c : cases) EXPECT_EQ(capture(c.print).out, libraryDump(c.document) + "\n") << c.name;
}

TEST(PrintJson, InvalidUtf8FromTheServiceBecomesValidJson) {
    ProductStatus status = product("1");
    status.name = "bad\xff\xfe";
    status.parameters = {{"k\xc3", "v\xe2\x82"}};
    const std::string out = capture([&] { printJsonProductStatus(status); }).out;
    EXPECT_NE(out.find("\"name\":\"bad\xef\xbf\xbd\xef\xbf\xbd\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"parameters\":{\"k\xef\xbf\xbd\":\"v\xef\xbf\xbd\"}"), std::string::npos) << out;
    // The library's strict parser accepts what was written.
    json parsed;
    EXPECT_NO_THROW(parsed = json::parse(out));
    EXPECT_EQ(parsed.value("name", ""), "bad\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
