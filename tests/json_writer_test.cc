// The answers the license server writes straight into a string: the same
// bytes the nlohmann documents they replaced produced, hostile names included.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api_answers.h"
#include "health_answer.h"
#include "http_message.h"
#include "json_writer.h"

namespace server {
namespace {

// The listing as it was built before: a document per pool, dumped at the end.
std::string listingThroughDocument(const PoolPage& page) {
    nlohmann::json list = nlohmann::json::array();
    for (const PoolRecord& pool : page.pools) {
        nlohmann::json products = nlohmann::json::array();
        for (const PoolProductRecord& p : pool.products) {
            products.push_back(nlohmann::json{{"id", p.id},
                                              {"name", p.name},
                                              {"quantity", p.quantity},
                                              {"consumed", p.consumed},
                                              {"support_id", p.supportId},
                                              {"grade", p.grade},
                                              {"version", p.version},
                                              {"start", p.start},
                                              {"end", p.end}});
        }
        list.push_back(nlohmann::json{{"id", pool.id},
                                      {"name", pool.name},
                                      {"organization", pool.organization},
                                      {"products", products}});
    }
    nlohmann::json answer{{"pools", std::move(list)}};
    if (page.more) answer["next"] = page.pools.back().id;
    return answerText(answer);
}

using namespace std::string_literals;

const std::string kHostileTexts[] = {
    "",
    "Plain Pool 1",
    "quote \" inside",
    "back\\slash",
    "tab\there, line\nfeed, return\r, bell\a, escape\x1b, unit\x1f",
    "delete \x7f stays",
    "form\ffeed and back\bspace",
    "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa7",  // valid UTF-8: é, €, a penguin
    "lone \xff byte",
    "cut short \xe2\x82",
    "overlong \xc0\xaf slash",
    "surrogate \xed\xa0\x80 half",
    "beyond \xf4\x90\x80\x80 U+10FFFF",
    "continuation \x80\x80 alone",
    "</script><b>",
    "nul \0 inside"s,
};

TEST(JsonWriter, ListingBytesEqualTheDocumentsForHostileTexts) {
    for (const std::string& hostile : kHostileTexts) {
        PoolProductRecord product{hostile, hostile, 10, 3, hostile, hostile, hostile, -5, 4102444800};
        PoolPage page;
        page.pools.push_back({"4001", hostile, hostile, {product, product}});
        page.pools.push_back({"4002", "empty", "", {}});
        for (bool more : {false, true}) {
            page.more = more;
            EXPECT_EQ(poolListingText(page), listingThroughDocument(page)) << hostile;
        }
    }
}

TEST(JsonWriter, ListingOfNoPoolsAndOfExtremeNumbers) {
    PoolPage empty;
    EXPECT_EQ(poolListingText(empty), "{\"pools\":[]}\n");
    PoolProductRecord product{"1", "n", INT64_MAX, INT64_MIN, "s", "g", "v", 0, -1};
    PoolPage page;
    page.pools.push_back({"9", "p", "Org", {product}});
    EXPECT_EQ(poolListingText(page), listingThroughDocument(page));
}

TEST(JsonWriter, NestingPlacesCommasBetweenSiblingsOnly) {
    std::string out;
    JsonWriter json(out);
    json.beginObject();
    json.key("a");
    json.beginArray();
    json.value(int64_t{1});
    json.beginObject();
    json.endObject();
    json.beginArray();
    json.endArray();
    json.value("x");
    json.endArray();
    json.key("b");
    json.raw("{\"c\":[]}");
    json.key("q\"");
    json.value("\xff");
    json.endObject();
    EXPECT_EQ(out, "{\"a\":[1,{},[],\"x\"],\"b\":{\"c\":[]},\"q\\\"\":\"\xef\xbf\xbd\"}");
}

// Health as it was built before, from the same identity.
std::string healthThroughDocument(const ServerIdentity& identity, const std::string& key,
                                  const std::string& serverVersion, int64_t time, int64_t uptime) {
    nlohmann::json product{{"id", identity.osProductId}, {"name", identity.osProductName}};
    if (!identity.osProductRecognition.empty()) {
        nlohmann::json rules = nlohmann::json::parse(identity.osProductRecognition, nullptr, false);
        if (rules.is_array()) product["recognised_by"] = std::move(rules);
    }
    return answerText(nlohmann::json{{"name", identity.name},
                                     {"version", identity.version},
                                     {"api_version", identity.apiVersion},
                                     {"server_version", serverVersion},
                                     {"uptime", uptime},
                                     {"time", time},
                                     {"os_product", product},
                                     {"public_key", key}});
}

TEST(JsonWriter, HealthBytesEqualTheDocumentForHostileIdentities) {
    const std::string recognitions[] = {
        "",
        "[{\"file\":\"/etc/os-release\",\"matches\":\"ID=kelmo\\n\u00e9\"}]",
        "{\"not\":\"a list\"}",
        "[not json",
    };
    for (const std::string& hostile : kHostileTexts) {
        for (const std::string& recognition : recognitions) {
            ServerIdentity identity{hostile, hostile, hostile, 0, hostile, hostile, recognition};
            EXPECT_EQ(healthText(healthParts(identity, hostile, hostile), 1733961605, 0),
                      healthThroughDocument(identity, hostile, hostile, 1733961605, 0))
                << hostile << " " << recognition;
        }
    }
}

TEST(JsonWriter, HealthIsAnsweredAtOnceOnlyWithinASecondOfTheLastCheck) {
    using namespace std::chrono_literals;
    HealthAnswer health;
    const auto checked = HealthAnswer::Clock::now();
    EXPECT_EQ(health.text(checked, 1, 0), std::nullopt) << "nothing checked yet";
    ServerIdentity identity{"n", "1", "1", 0, "1001", "OS", ""};
    health.keep(healthParts(identity, "key", "0.7"), checked);
    struct Case {
        std::chrono::milliseconds after;
        bool answered;
    } cases[] = {{0ms, true}, {999ms, true}, {1000ms, true}, {1001ms, false}, {5000ms, false}, {-1ms, false}};
    for (const Case& c : cases) {
        auto text = health.text(checked + c.after, 7, 3);
        EXPECT_EQ(text.has_value(), c.answered) << c.after.count();
        if (text) {
            EXPECT_EQ(*text, healthThroughDocument(identity, "key", "0.7", 7, 3));
        }
    }
    health.forget();
    EXPECT_EQ(health.text(checked, 1, 0), std::nullopt) << "forgotten after the store failed";
}

}  // namespace
}  // namespace server
