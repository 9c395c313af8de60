// The administration commands' lists: streamed, they print exactly the bytes
// of the list held whole, in both formats.
#include <gtest/gtest.h>

#include <sstream>

#include "admin_output.h"

namespace server {
namespace {

std::string held(Format format, const nlohmann::json& items) {
    std::ostringstream out;
    printList(out, format, "machines", {"id", "last_seen", "activations"}, items);
    return out.str();
}

std::string streamed(Format format, const nlohmann::json& items) {
    std::ostringstream out;
    int reads = 0;
    printListStreamed(out, format, "machines", {"id", "last_seen", "activations"}, [&](const auto& visit) {
        ++reads;
        for (const auto& item : items) visit(item);
    });
    EXPECT_EQ(reads, format == Format::Json ? 1 : 2);
    return out.str();
}

TEST(AdminOutput, StreamedListsPrintTheBytesOfHeldLists) {
    const nlohmann::json lists[] = {
        nlohmann::json::array(),
        {{{"id", "a"}, {"last_seen", "2026-12-13T09:00:00Z"}, {"activations", 0}}},
        {{{"id", "a-much-longer-id"}, {"last_seen", nullptr}, {"activations", 12}},
         {{"id", "b"}, {"activations", 3}},
         {{"id", "\u00e9t\u00e9 \"quoted\"\n"}, {"last_seen", "x"}, {"activations", {1, 2}}}},
    };
    for (const nlohmann::json& items : lists) {
        EXPECT_EQ(streamed(Format::Json, items), held(Format::Json, items)) << items;
        EXPECT_EQ(streamed(Format::Text, items), held(Format::Text, items)) << items;
    }
}

// A row that grows between the two reads keeps two spaces after each cell.
TEST(AdminOutput, ARowWiderThanItsColumnStaysReadable) {
    std::ostringstream out;
    int reads = 0;
    printListStreamed(out, Format::Text, "machines", {"id", "activations"}, [&](const auto& visit) {
        visit({{"id", ++reads == 1 ? "a" : "a-longer-id"}, {"activations", 1}});
    });
    EXPECT_EQ(out.str(), "ID  ACTIVATIONS\na-longer-id  1\n");
}

}  // namespace
}  // namespace server
