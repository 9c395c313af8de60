// Unit tests of the local service's parsers of the catalogue, the machine's
// state, the journal and deb822 sources files.
#include <gtest/gtest.h>

#include "formats/catalogue.h"
#include "formats/repositories.h"
#include "formats/store.h"
#include "storage/state_root.h"

using namespace localservice;

namespace {

// Writing the demo catalogue, reading the text back and writing it again must give the very same
// text. That shows the writer is deterministic and the reader keeps every field the writer emits.
// The later checks pin a few demo values that other tests rely on.
TEST(LocalCatalogue, DemoSurvivesWritingAndReading) {
    // Every test here passes this same argument to demoCatalogue, so each builds the same demo and
    // the fragments that catalogueWith searches for stay where the cases expect them.
    Catalogue demo = demoCatalogue(1700000000);
    std::string text = serializeCatalogue(demo);
    auto parsed = parseCatalogue(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // The comparison is byte for byte, not field by field, so a field that is dropped or reordered
    // on the way through shows up here.
    EXPECT_EQ(serializeCatalogue(parsed.value()), text);
    EXPECT_EQ(parsed.value().users.at(0).name, "demo");
    EXPECT_EQ(parsed.value().users.at(0).password, "demo-password");
    EXPECT_EQ(parsed.value().users.at(0).organization, "Demo");
    EXPECT_GE(parsed.value().pools.size(), 2u);
    EXPECT_GE(parsed.value().repositories.size(), 3u);
    // Searches every product of every pool for the demo's OS product, so the test fails when no
    // pool offers it; one match anywhere is enough.
    bool osCovered = false;
    for (const Pool& pool : parsed.value().pools) {
        for (const PoolProduct& product : pool.products)
            osCovered = osCovered || product.id == demo.osProduct.id;
    }
    EXPECT_TRUE(osCovered);
}

// A valid catalogue with one field replaced by a JSON fragment.
std::string catalogueWith(const std::string& from, const std::string& to) {
    // The fragments passed in must match the writer's layout exactly, indentation and line breaks
    // included, because they are looked for in the written text and not in the data.
    std::string text = serializeCatalogue(demoCatalogue(1700000000));
    // find takes the first match only, so a fragment that occurs in several places changes only
    // its first occurrence. The paths in the expected errors show where those first matches fall:
    // pools[1] for "\"id\": \"4002\"" and repositories[2] for the Architectures fragment.
    std::size_t at = text.find(from);
    // Streams the fragment so that a failure names the one the writer no longer produces.
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// Each case spoils one spot of an otherwise valid catalogue and expects the whole message. That
// message starts with the JSON path of the field, such as pools[0].products[0].quantity, and then
// says what is wrong. The first two messages come from the JSON parser itself and give a line and
// column instead.
TEST(LocalCatalogue, ErrorsNameTheFieldAndTheProblem) {
    // The option cases show the rules. Names are compared without regard to case (trusted,
    // check-valid-until). Options that loosen signature checks, Signed-By among them, are refused
    // whatever their value. Check-Valid-Until and Check-Date are refused for every value given
    // here, while the accepted values are listed in RepositoriesMayNarrowWhatAptFetches. Options
    // such as Valid-Until-Min, Date-Max-Future or an unknown X- field may not be set at all.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"",
         "line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', "
         "or a literal"},
        {"{\n  \"server\": {,\n}",
         "line 2, column 14: syntax error while parsing object key - unexpected ','; expected string "
         "literal"},
        {"[]", "document: expected an object"},
        {"{}", "server: missing"},
        {catalogueWith("\"grade\": \"medium\"", "\"grade\": \"extreme\""),
         "pools[0].products[0].grade: expected \"base\", \"medium\" or \"max\", not \"extreme\""},
        {catalogueWith("\"quantity\": 10", "\"quantity\": -1"), "pools[0].products[0].quantity: negative"},
        {catalogueWith("\"quantity\": 10", "\"quantity\": \"10\""),
         "pools[0].products[0].quantity: expected a whole number"},
        {catalogueWith("\"id\": \"4002\"", "\"id\": \"4001\""), "pools[1].id: pool 4001 twice"},
        {catalogueWith("\"id\": \"4002\"", "\"id\": \"0\""), "pools[1].id: the pool ID 0 is reserved"},
        {catalogueWith("\"id\": \"4002\"", "\"id\": \"40a2\""),
         "pools[1].id: expected a string of digits, not \"40a2\""},
        {catalogueWith("\"name\": \"kelmo-database\"", "\"name\": \"../../etc/x\""),
         "repositories[2].name: \"../../etc/x\" is not a repository name (letters, digits, \".\", \"_\", "
         "\"-\")"},
        {catalogueWith("\"Architectures\": [\n          \"amd64\"\n        ]", "\"Enabled\": [\"yes\"]"),
         "repositories[2].options.Enabled: not an option that a repository may set"},
        {catalogueWith("\"Architectures\": [\n          \"amd64\"\n        ]", "\"Trusted\": [\"yes\"]"),
         "repositories[2].options.Trusted: a repository may not weaken APT's signature checks"},
        {catalogueWith("\"Architectures\": [\n          \"amd64\"\n        ]", "\"trusted\": [\"no\"]"),
         "repositories[2].options.trusted: a repository may not weaken APT's signature checks"},
        {catalogueWith("\"Architectures\": [\n          \"amd64\"\n        ]",
                       "\"Allow-Insecure\": [\"yes\"]"),
         "repositories[2].options.Allow-Insecure: a repository may not weaken APT's signature checks"},
        {catalogueWith("\"Architectures\": [\n          \"amd64\"\n        ]", "\"Allow-Weak\": [\"yes\"]"),
         "repositories[2].options.Allow-Weak: a repository may not weaken APT's signature checks"},
        {catalogueWith("\"Architectures\": [\n          \"amd64\"\n        ]",
                       "\"Allow-Downgrade-To-Insecure\": [\"yes\"]"),
         "repositories[2].options.Allow-Downgrade-To-Insecure: a repository may not weaken APT's signature "
         "checks"},
        {catalogueWith("\"Architectures\": [\n          \"amd64\"\n        ]",
                       "\"Check-Valid-Until\": [\"no\"]"),
         "repositories[2].options.Check-Valid-Until: a repository may not turn off APT's check of the "
         "release date"},
        {catalogueWith("\"Architectures\": [\n          \"amd64\"\n        ]",
                       "\"Check-Valid-Until\": [\"False\"]"),
         "repositories[2].options.Check-Valid-Until: a repository may not turn off APT's check of the "
         "release date"},
        {catalogueWith("\"Architectures\": [\n          \"amd64\"\n        ]",
                       "\"Check-Valid-Until\": [\"off\"]"),
         "repositories[2].options.Check-Valid-Until: a repository may not turn off APT's check of the "
         "release date"},
        {catalogueWith("\"Architectures\": [\n          \"amd64\"\n        ]",
                       "\"Check-Valid-Until\": [\"disable\"]"),
         "repositories[2].options.Check-Valid-Until: a repository may not turn off APT's check of the "
         "release date"},
        {catalogueWith("\"Architectures\": [\n          \"amd64\"\n        ]",
                       "\"Check-Valid-Until\": [\"0x0\"]"),
         "repositories[2].options.Check-Valid-Until: a repository may not turn off APT's check of the "
         "release date"},
        {catalogueWith("\"Architectures\": [\n          \"amd64\"\n        ]",
                       "\"check-valid-until\": [\"maybe\"]"),
         "repositories[2].options.check-valid-until: a repository may not turn off APT's check of the "
         "release date"},
        {catalogueWith("\"Architectures\": [\n          \"amd64\"\n        ]", "\"Check-Date\": [\"no\"]"),
         "repositories[2].options.Check-Date: a repository may not turn off APT's check of the release date"},
        {catalogueWith("\"Architectures\": [\n          \"amd64\"\n        ]",
                       "\"Valid-Until-Min\": [\"99999999\"]"),
         "repositories[2].options.Valid-Until-Min: not an option that a repository may set"},
        {catalogueWith("\"Architectures\": [\n          \"amd64\"\n        ]",
                       "\"Date-Max-Future\": [\"99999999\"]"),
         "repositories[2].options.Date-Max-Future: not an option that a repository may set"},
        {catalogueWith("\"Architectures\": [\n          \"amd64\"\n        ]",
                       "\"Signed-By\": [\"/etc/apt/trusted.gpg\"]"),
         "repositories[2].options.Signed-By: a repository may not weaken APT's signature checks"},
        {catalogueWith("\"Architectures\": [\n          \"amd64\"\n        ]", "\"X-Unknown\": [\"yes\"]"),
         "repositories[2].options.X-Unknown: not an option that a repository may set"},
        {catalogueWith("\"Architectures\": [\n          \"amd64\"\n        ]", "\"PDiffs\": [\"maybe\"]"),
         "repositories[2].options.PDiffs: not a value that a repository may give this option"},
        {catalogueWith("\"Architectures\": [\n          \"amd64\"\n        ]",
                       "\"By-Hash\": [\"sometimes\"]"),
         "repositories[2].options.By-Hash: not a value that a repository may give this option"},
        {catalogueWith("\"Architectures\": [\n          \"amd64\"\n        ]",
                       "\"Inrelease-Path\": [\"../../../etc/x\"]"),
         "repositories[2].options.Inrelease-Path: not a value that a repository may give this option"},
        {catalogueWith("\"Architectures\": [\n          \"amd64\"\n        ]",
                       "\"Architectures\": [\"-amd64\"]"),
         "repositories[2].options.Architectures: not a value that a repository may give this option"},
        {catalogueWith("\"suite\": \"kelmo3\"", "\"suite\": \"kelmo 3\""),
         "repositories[0].suite: expected one word without blanks, not \"kelmo 3\""},
        {catalogueWith("\"format\": 1", "\"format\": 2"), "format: unsupported catalogue format 2"},
    };
    // Every case is checked even after an earlier one fails, and the expected message is streamed
    // so that a case that parses names itself.
    for (const Case& c : cases) {
        auto parsed = parseCatalogue(c.text);
        EXPECT_FALSE(parsed.ok()) << c.error;
        EXPECT_EQ(parsed.error(), c.error);
    }
}

// The holders of issued activations: an optional field, so a catalogue
// written before it reads as one that records no holder and keeps its bytes.
TEST(LocalCatalogue, HoldersSurviveWritingAndReading) {
    Catalogue catalogue = demoCatalogue(1700000000);
    const std::string older = serializeCatalogue(catalogue);
    // The demo records no holders, and the writer leaves the key out when there are none; this
    // text then serves as the older input for the round trip below.
    EXPECT_EQ(older.find("\"activations\""), std::string::npos);
    auto plain = parseCatalogue(older);
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_TRUE(plain.value().holdings.empty());
    // The same bytes come out after reading and writing again, so an empty holder list is not
    // turned into an empty "activations" array.
    EXPECT_EQ(serializeCatalogue(plain.value()), older);

    // The fields are given in the order serial, pool, product, machine, organization, the order
    // the comparison below reads them back in. The second holder has an empty organization, which
    // must also survive the round trip.
    catalogue.holdings = {{"1000000000000001", "4001", "1001", "8c1f-uuid", "Demo Corp"},
                          {"1000000000000002", "4002", "2002", "other-uuid", ""}};
    const std::string text = serializeCatalogue(catalogue);
    auto parsed = parseCatalogue(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(serializeCatalogue(parsed.value()), text);
    ASSERT_EQ(parsed.value().holdings.size(), 2u);
    const Holding& first = parsed.value().holdings[0];
    // All five fields are compared at once as a vector, so a mismatch prints every field side by
    // side.
    EXPECT_EQ(std::vector<std::string>(
                  {first.serial, first.poolId, first.productId, first.machine, first.organization}),
              std::vector<std::string>({"1000000000000001", "4001", "1001", "8c1f-uuid", "Demo Corp"}));
    // findHolding looks a holder up by serial and returns a pointer into the parsed catalogue; it
    // is dereferenced here only for a serial known to be recorded.
    EXPECT_EQ(findHolding(parsed.value(), "1000000000000002")->machine, "other-uuid");
    EXPECT_EQ(findHolding(parsed.value(), "1000000000000003"), nullptr);
}

// Holder errors also carry a JSON path, with the holder's index in the activations array.
TEST(LocalCatalogue, HolderErrorsNameTheField) {
    // A valid holders array followed by the "format" key again, so the fragment can take the place
    // of "\"format\": 1" in the demo text without losing that key.
    const std::string good =
        "\"activations\": [{\"serial\": \"11\", \"pool\": \"4001\", \"product\": \"1001\", "
        "\"machine\": \"m\", \"organization\": \"Demo\"}],\n  \"format\": 1";
    // First changes one piece of the valid holder, then puts the whole fragment into the
    // catalogue; an empty from leaves the fragment as it is.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string fragment = good;
        if (!from.empty()) fragment.replace(fragment.find(from), from.size(), to);
        return catalogueWith("\"format\": 1", fragment);
    };
    // The unchanged fragment must parse, so each case below fails because of its own change and
    // not because of the text around it.
    ASSERT_TRUE(parseCatalogue(with("", "")).ok());
    // The last case appends a second holder that reuses serial 11 with a different pool, product
    // and machine. The duplicate is reported at index 1, the later of the two.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {catalogueWith("\"format\": 1", "\"activations\": {}, \"format\": 1"),
         "activations: expected an array"},
        {with("\"serial\": \"11\"", "\"serial\": \"1a\""),
         "activations[0].serial: expected a string of digits, not \"1a\""},
        {with("\"pool\": \"4001\", ", ""), "activations[0].pool: missing"},
        {with("\"machine\": \"m\"", "\"machine\": \"a b\""),
         "activations[0].machine: expected one word without blanks, not \"a b\""},
        {with("\"organization\": \"Demo\"", "\"organization\": \"a\\nb\""),
         "activations[0].organization: contains a line break or a control character"},
        {with("}]",
              "}, {\"serial\": \"11\", \"pool\": \"4002\", \"product\": \"2001\", \"machine\": "
              "\"n\", \"organization\": \"Demo\"}]"),
         "activations[1].serial: serial 11 twice"},
    };
    // ASSERT_FALSE stops the test at the first case that parses instead of comparing a message it
    // does not have.
    for (const Case& c : cases) {
        auto parsed = parseCatalogue(c.text);
        ASSERT_FALSE(parsed.ok()) << c.error;
        EXPECT_EQ(parsed.error(), c.error);
    }
}

// Only when every consumed activation of a pool's product has its holder
// recorded does a serial without a record mean that nobody holds it.
TEST(LocalCatalogue, HoldersAreCompleteWhenTheyAccountForEveryConsumedActivation) {
    // Each case starts from a fresh demo, sets how many activations of 4001/1001 are consumed, and
    // records that many holders or fewer. In these cases the holders are complete exactly when
    // their count reaches the consumed count; for example, 2 consumed with 1 recorded is
    // incomplete.
    struct Case {
        const char* name;
        int64_t consumed;
        int recorded;  // holders of 4001/1001 recorded
        bool complete;
    } cases[] = {
        {"nothing consumed", 0, 0, true},
        {"every holder recorded", 2, 2, true},
        {"consumed before holders were recorded", 1, 0, false},
        {"one older activation beside a recorded one", 2, 1, false},
    };
    for (const Case& c : cases) {
        Catalogue catalogue = demoCatalogue(1700000000);
        // findPoolProduct returns a pointer into this catalogue, so this write changes the pool
        // product that holdersComplete reads.
        findPoolProduct(catalogue, "4001", "1001")->consumed = c.consumed;
        // The serials 100, 101 and so on keep the recorded holders distinct from each other and
        // from the 999 holder of the other product.
        for (int i = 0; i < c.recorded; ++i)
            catalogue.holdings.push_back({std::to_string(100 + i), "4001", "1001", "m", "Demo"});
        // Another product's holder does not count for this one.
        catalogue.holdings.push_back({"999", "4002", "2001", "m", "Demo"});
        EXPECT_EQ(holdersComplete(catalogue, "4001", "1001"), c.complete) << c.name;
    }
}

// Each option takes the place of the Architectures option in repositories[2] and must parse.
// Together with the refusals in ErrorsNameTheFieldAndTheProblem, these cases show that settings
// which only narrow what APT fetches, or keep its checks on (Check-Valid-Until "yes", Check-Date
// "True"), are allowed.
TEST(LocalCatalogue, RepositoriesMayNarrowWhatAptFetches) {
    const char* allowed[] = {
        R"("Architectures": ["amd64", "arm64"])",
        R"("Languages": ["de", "en"])",
        R"("Targets": ["Packages"])",
        R"("PDiffs": ["no"])",
        R"("By-Hash": ["force"])",
        R"("Inrelease-Path": ["signed/InRelease"])",
        R"("Check-Valid-Until": ["yes"])",
        R"("Check-Date": ["True"])",
    };
    for (const char* option : allowed) {
        auto parsed =
            parseCatalogue(catalogueWith("\"Architectures\": [\n          \"amd64\"\n        ]", option));
        EXPECT_TRUE(parsed.ok()) << option << ": " << parsed.error();
    }
}

// The demo's repositories granted by the held products; a catalogue whose
// repositories name no grants gives every one to the operating system.
TEST(LocalCatalogue, RepositoriesAreGrantedByTheProductsHeld) {
    Catalogue demo = demoCatalogue(1700000000);
    // A copy of the demo in which no repository names the products that grant it. Once written and
    // read back, it stands for a catalogue that has no grants at all.
    Catalogue ungranted = demo;
    for (Repository& repository : ungranted.repositories) repository.grantedBy.clear();
    auto reread = parseCatalogue(serializeCatalogue(ungranted));
    ASSERT_TRUE(reread.ok()) << reread.error();
    // A repository without grants is written with no "granted_by" key.
    EXPECT_EQ(serializeCatalogue(reread.value()).find("granted_by"), std::string::npos);
    // Names come out in the catalogue's order of repositories, which the cases compare as whole
    // vectors.
    const std::vector<std::string> os = {"kelmo-os-main", "kelmo-os-updates"};
    const std::vector<std::string> all = {"kelmo-os-main", "kelmo-os-updates", "kelmo-database"};
    // Holding 2001 and 2002 together still yields kelmo-database once, so a repository granted by
    // two held products is listed a single time. Products that no repository names, such as 3001
    // and 5555, grant nothing. In the catalogue without grants, 1001 alone grants all three while
    // 2001 grants none.
    struct Case {
        const Catalogue* catalogue;
        std::set<std::string> held;
        std::vector<std::string> granted;
    } cases[] = {
        {&demo, {}, {}},
        {&demo, {"1001"}, os},
        {&demo, {"2002"}, {"kelmo-database"}},
        {&demo, {"2001", "2002"}, {"kelmo-database"}},
        {&demo, {"1001", "2001"}, all},
        {&demo, {"3001", "5555"}, {}},
        {&reread.value(), {"2001"}, {}},
        {&reread.value(), {"1001"}, all},
    };
    for (const Case& c : cases) {
        std::vector<std::string> names;
        for (const Repository& repository : grantedRepositories(*c.catalogue, c.held))
            names.push_back(repository.name);
        // The message tells which catalogue was used and how many products were held, since the
        // cases have no names.
        EXPECT_EQ(names, c.granted) << (c.catalogue == &demo ? "demo, " : "no grants, ") << c.held.size();
    }
}

// The value is nested 200000 arrays deep. The expected messages show that each parser judges it
// only by its kind: "an array" for the format, "expected an object" for the whole document. The
// test only passes if the parsers come through this depth, which a parser calling itself once per
// level would have to do 200000 times.
TEST(LocalCatalogue, DeeplyNestedValuesAreRefusedWithoutRecursion) {
    std::string nested = std::string(200000, '[') + std::string(200000, ']');
    // The catalogue's and the machine state's format errors differ only in the word catalogue or
    // state.
    EXPECT_EQ(parseCatalogue("{\"format\": " + nested + "}").error(),
              "format: unsupported catalogue format an array");
    EXPECT_EQ(parseMachineState("{\"format\": " + nested + "}").error(),
              "format: unsupported state format an array");
    EXPECT_EQ(parseCatalogue(nested).error(), "document: expected an object");
}

// The machine state seeded from the demo gets a registration and one imported activation, so both
// optional parts are written. Reading and writing again must then give the same bytes.
TEST(LocalMachineState, SurvivesWritingAndReading) {
    MachineState state = seedMachineState(demoCatalogue(1700000000));
    state.registration = Registration{"uuid-1", "file:///c.json", "Demo", "demo", 5};
    Activation activation;
    activation.serial = "123";
    activation.poolId = "4001";
    activation.productId = "1001";
    activation.start = 1;
    activation.end = 2;
    activation.source = "import";
    state.activations.push_back(activation);
    std::string text = serializeMachineState(state);
    auto parsed = parseMachineState(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(serializeMachineState(parsed.value()), text);
    // seedMachineState gives two installed products, 1001 first, and reading keeps their order.
    ASSERT_EQ(parsed.value().installed.size(), 2u);
    EXPECT_EQ(parsed.value().installed[0].id, "1001");
}

// A null registration is accepted while a number is refused. activations is required even when it
// would be empty. An installed product's name may not hold a line break, here given through the
// JSON escape \n. A format that is a string is named with its quotes.
TEST(LocalMachineState, ErrorsNameTheField) {
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"{\"registration\": null, \"installed_products\": [], \"activations\": [{}]}",
         "activations[0].serial: missing"},
        {"{\"registration\": 3, \"installed_products\": [], \"activations\": []}",
         "registration: expected an object"},
        {"{\"registration\": null, \"installed_products\": [{\"id\": \"1\", \"name\": \"a\\nb\"}], "
         "\"activations\": []}",
         "installed_products[0].name: contains a line break or a control character"},
        {"{\"registration\": null, \"installed_products\": []}", "activations: missing"},
        {"{\"registration\": null, \"installed_products\": [], \"activations\": [], \"format\": \"x\"}",
         "format: unsupported state format \"x\""},
    };
    // Only the message is compared, since every case here must be refused.
    for (const Case& c : cases) EXPECT_EQ(parseMachineState(c.text).error(), c.error);
}

// Three changes cover the three kinds of content: bytes with a line break and a NUL, no content at
// all (nullopt), and an empty string. The reader must keep nullopt and "" apart.
TEST(LocalJournal, RoundTripAndDamage) {
    std::vector<FileChange> changes = {
        {"/r/state.json", std::string("a\nb\0c", 5)}, {"/r/cert", std::nullopt}, {"/r/empty", std::string()}};
    std::string text = serializeJournal(changes);
    auto parsed = parseJournal(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    ASSERT_EQ(parsed.value().size(), 3u);
    EXPECT_EQ(*parsed.value()[0].content, std::string("a\nb\0c", 5));
    EXPECT_FALSE(parsed.value()[1].content.has_value());
    EXPECT_EQ(*parsed.value()[2].content, "");
    // Every proper prefix of the written journal, from empty up to one byte short, must be
    // refused, so a journal cut off at any point is never read as a shorter valid one.
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
        EXPECT_FALSE(parseJournal(text.substr(0, cut)).ok()) << "cut at " << cut;
    }
    // A hand-written journal whose path, state.x, is relative is refused, while the paths written
    // above are all absolute.
    EXPECT_FALSE(parseJournal("kelmo-journal 1\n5 1\nstate.x\nend\n").ok());  // relative path
}

// Round trip through a deb822 sources file: the url, suite, components and options must come back
// as given, and the enabled flag passed to renderSourcesFile must read back as true.
TEST(LocalSources, WrittenFileReadsBack) {
    // Repository is filled positionally: name, url, suite, components, options, and three more
    // members left empty or false. The name is not among what this test reads back.
    Repository repository{"kelmo-os-main",
                          "https://repo.example/os",
                          "kelmo3",
                          {"main", "contrib"},
                          {{"Architectures", {"amd64", "arm64"}}},
                          "",
                          false,
                          {}};
    auto entry = parseSourcesFile(renderSourcesFile(repository, true));
    ASSERT_TRUE(entry.ok()) << entry.error();
    EXPECT_EQ(entry.value().url, repository.url);
    EXPECT_EQ(entry.value().suite, repository.suite);
    EXPECT_EQ(entry.value().components, repository.components);
    EXPECT_EQ(entry.value().options, repository.options);
    EXPECT_TRUE(entry.value().enabled);
}

// setSourcesEnabled rewrites only the Enabled field of the text. Comments and the other fields
// stay where they are. A field name in any case is found and written back as Enabled. A missing
// field is added as the last line of the first stanza only. Continuation lines of the old value
// are dropped along with it.
TEST(LocalSources, SwitchingChangesOnlyTheEnabledField) {
    struct Case {
        const char* name;
        std::string before;
        bool enabled;
        std::string after;
    } cases[] = {
        {"rewrites the field", "# mine\nTypes: deb\nURIs: u\nEnabled: yes\nSuites: s\n", false,
         "# mine\nTypes: deb\nURIs: u\nEnabled: no\nSuites: s\n"},
        {"field names are case-insensitive", "URIs: u\nenabled: no\nSuites: s\n", true,
         "URIs: u\nEnabled: yes\nSuites: s\n"},
        {"adds a missing field at the end of the first stanza", "URIs: u\nSuites: s\n\nURIs: v\nSuites: t\n",
         false, "URIs: u\nSuites: s\nEnabled: no\n\nURIs: v\nSuites: t\n"},
        {"a folded old value goes with it", "URIs: u\nEnabled: yes\n  still\nSuites: s\n", false,
         "URIs: u\nEnabled: no\nSuites: s\n"},
    };
    for (const Case& c : cases) {
        std::string after = setSourcesEnabled(c.before, c.enabled);
        EXPECT_EQ(after, c.after) << c.name;
        // The result is also parsed, so each rewrite must be a valid file whose Enabled matches
        // the flag given.
        auto entry = parseSourcesFile(after);
        ASSERT_TRUE(entry.ok()) << c.name << ": " << entry.error();
        EXPECT_EQ(entry.value().enabled, c.enabled) << c.name;
    }
}

// parseSourcesFile requires URIs and Suites and accepts only yes or no for Enabled. It numbers
// lines from 1 in its messages. Field names are compared without regard to case when looking for
// one given twice, so uris after URIs is a duplicate.
TEST(LocalSources, ParseErrors) {
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"Suites: s\n", "no URIs field"},
        {"URIs: u\n", "no Suites field"},
        {"URIs: u\nSuites: s\nEnabled: maybe\n",
         "the field Enabled must be \"yes\" or \"no\", not \"maybe\""},
        {" folded\nURIs: u\n", "line 1: continuation without a field"},
        {"URIs: u\nno colon here\n", "line 2: expected \"Field: value\""},
        {"URIs: u\nuris: v\n", "line 2: the field uris is given twice"},
    };
    for (const Case& c : cases) EXPECT_EQ(parseSourcesFile(c.text).error(), c.error);
}

}  // namespace
