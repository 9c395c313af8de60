// The revision check of catalogue imports and the count of what changed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "catalogue_changes.h"

namespace server {
namespace {

// The applied catalogue is at revision 4 with checksum "aaaa". An import is refused when its
// revision is older, when it is the same revision with other contents, or when it has no revision
// after a numbered one, unless it is forced. With nothing applied, or a revision 0 applied, a
// missing revision passes, but a stated revision 0 with new contents does not.
TEST(CatalogueRevision, OlderOrSameRevisionWithOtherContentsIsRefusedUnlessForced) {
    const AppliedCatalogue applied{4, "aaaa"};
    struct Case {
        const char* what;
        std::optional<AppliedCatalogue> applied;
        std::optional<int64_t> revision;
        std::string checksum;
        Overwrite overwrite;
        bool refused;
    };
    const Case cases[] = {
        {"nothing applied yet", std::nullopt, 0, "bbbb", Overwrite::IfNewer, false},
        {"newer", applied, 5, "bbbb", Overwrite::IfNewer, false},
        {"the same file again", applied, 4, "aaaa", Overwrite::IfNewer, false},
        {"the same revision, edited", applied, 4, "bbbb", Overwrite::IfNewer, true},
        {"older", applied, 3, "bbbb", Overwrite::IfNewer, true},
        {"older, forced", applied, 3, "bbbb", Overwrite::Forced, false},
        {"no revision after revision 4", applied, std::nullopt, "bbbb", Overwrite::IfNewer, true},
        {"no revision after none", AppliedCatalogue{0, "aaaa"}, std::nullopt, "bbbb", Overwrite::IfNewer,
         false},
        {"revision 0 stated, edited", AppliedCatalogue{0, "aaaa"}, 0, "bbbb", Overwrite::IfNewer, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto refusal = revisionRefusal(c.applied, c.revision, c.checksum, c.overwrite);
        // refusal is an optional message; value_or prints it when a case passed that should have
        // been refused.
        EXPECT_EQ(refusal.has_value(), c.refused) << refusal.value_or("");
        if (refusal) {
            // Every refusal must name --force, so the user learns how to override it.
            EXPECT_NE(refusal->find("--force"), std::string::npos) << *refusal;
        }
    }
}

// Entries are matched by key and compared by value. For users, ann is unchanged, bob goes from h2
// to h9, cy is gone and dee is new, which gives 1, 1, 1. For pools, 4001's value changes and 4003
// is new, which gives 1, 1, 0. The single repository is removed.
TEST(CatalogueChangesCount, AddedChangedAndRemovedByKey) {
    CatalogueSnapshot before{{{"ann", "h1|Org"}, {"bob", "h2|Org"}, {"cy", "h3|Org"}},
                             {{"4001", "OS|10"}, {"4002", "DB|5"}},
                             {{"main", "url"}}};
    CatalogueSnapshot after{{{"ann", "h1|Org"}, {"bob", "h9|Org"}, {"dee", "h4|Org"}},
                            {{"4001", "OS|12"}, {"4002", "DB|5"}, {"4003", "New|1"}},
                            {}};
    CatalogueChanges changes = compareSnapshots(before, after);
    EXPECT_EQ((std::tuple{changes.users.added, changes.users.changed, changes.users.removed}),
              (std::tuple{1, 1, 1}));
    EXPECT_EQ((std::tuple{changes.pools.added, changes.pools.changed, changes.pools.removed}),
              (std::tuple{1, 1, 0}));
    EXPECT_EQ(
        (std::tuple{changes.repositories.added, changes.repositories.changed, changes.repositories.removed}),
        (std::tuple{0, 0, 1}));
    // All three kinds are listed in this order, joined by "; ", even when their counts are zero.
    EXPECT_EQ(
        changesText(changes),
        "users: 1 added, 1 changed, 1 removed; pools: 1 added, 1 changed, 0 removed; repositories: 0 added, "
        "0 changed, 1 removed");
}

}  // namespace
}  // namespace server
