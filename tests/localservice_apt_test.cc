// Unit tests of the package manager's files of the subscription: the
// catalogue's key and credentials fields, the credentials lines, the tree's
// place and our file names, and the Signed-By field.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "formats/apt_credentials.h"
#include "formats/catalogue.h"
#include "formats/repositories.h"
#include "storage/apt_tree.h"

using namespace localservice;

namespace {

const std::string kKey =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmDMEax2KJBYJKwYBBAHaRw8BAQdA\n=wS5a\n"
    "-----END PGP PUBLIC KEY BLOCK-----\n";

Catalogue withRepository(const std::string& key, bool credentials) {
    Catalogue catalogue = demoCatalogue(1700000000);
    catalogue.repositories = {{"r", "http://127.0.0.1:8080/os", "s", {"main"}, {}, key, credentials, {}}};
    return catalogue;
}

TEST(AptCatalogue, KeyAndCredentialsSurviveWritingAndReading) {
    for (bool credentials : {false, true}) {
        for (const std::string& key : {std::string(), kKey}) {
            std::string text = serializeCatalogue(withRepository(key, credentials));
            // Unset fields stay out, so that older catalogues are written as they were.
            EXPECT_EQ(text.find("\"key\"") != std::string::npos, !key.empty());
            EXPECT_EQ(text.find("\"credentials\"") != std::string::npos, credentials);
            auto parsed = parseCatalogue(text);
            ASSERT_TRUE(parsed.ok()) << parsed.error();
            EXPECT_EQ(parsed.value().repositories.at(0).key, key);
            EXPECT_EQ(parsed.value().repositories.at(0).credentials, credentials);
        }
    }
}

TEST(AptCatalogue, RefusedKeysAndCredentials) {
    struct Case {
        const char* name;
        std::string from;
        std::string to;
        std::string error;
    } cases[] = {
        {"a key that is no key block", "\"credentials\": true", "\"key\": \"ssh-ed25519 AAAA\"",
         "repositories[0].key: not an armored OpenPGP public key block"},
        {"a private key", "\"credentials\": true",
         "\"key\": \"-----BEGIN PGP PRIVATE KEY BLOCK-----\\n-----END PGP PRIVATE KEY BLOCK-----\"",
         "repositories[0].key: not an armored OpenPGP public key block"},
        {"a key that is not a string", "\"credentials\": true", "\"key\": 1",
         "repositories[0].key: expected a string"},
        {"credentials as text", "\"credentials\": true", "\"credentials\": \"yes\"",
         "repositories[0].credentials: true or false"},
    };
    for (const Case& c : cases) {
        std::string text = serializeCatalogue(withRepository("", true));
        std::size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.name;
        auto parsed = parseCatalogue(text.replace(at, c.from.size(), c.to));
        ASSERT_FALSE(parsed.ok()) << c.name;
        EXPECT_EQ(parsed.error(), c.error) << c.name;
    }
}

TEST(AptCatalogue, ArmoredPublicKeys) {
    const std::string begin = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
    const std::string end = "-----END PGP PUBLIC KEY BLOCK-----";
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"a key block", kKey, true},
        {"blanks around it", "\n  " + kKey + "\n", true},
        {"no end", begin + "\nabc\n", false},
        {"text after the end", kKey + "more\n", false},
        {"two blocks", kKey + kKey, false},
        {"a control character", begin + "\n\x1b[31m\n" + end + "\n", false},
        {"too long", begin + "\n" + std::string(common::kMaxRepositoryKeyBytes, 'A') + "\n" + end, false},
        {"empty", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(common::isArmoredPublicKey(c.text), c.accepted) << c.name;
}

TEST(AptCredentials, TheStateRootsFile) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
        std::string login;
        std::string password;
    } cases[] = {
        {"one line", "0f8e-1 abc123\n", true, "0f8e-1", "abc123"},
        {"no line end", "id secret", true, "id", "secret"},
        {"no secret", "id\n", false, "", ""},
        {"three words", "id secret more\n", false, "", ""},
        {"two blanks", "id  secret\n", false, "", ""},
        {"empty", "", false, "", ""},
    };
    for (const Case& c : cases) {
        auto parsed = parseRepositoryCredentials(c.text);
        ASSERT_EQ(parsed.has_value(), c.valid) << c.name;
        if (!parsed) continue;
        EXPECT_EQ(parsed->login, c.login) << c.name;
        EXPECT_EQ(parsed->password, c.password) << c.name;
    }
}

TEST(AptCredentials, MachinesAndLines) {
    struct Case {
        std::string url;
        std::string machine;
    } cases[] = {
        // APT sends credentials over https by default, elsewhere only to an entry naming the scheme.
        {"https://repo.example/os/", "repo.example/os"},
        {"https://repo.example:8443/os", "repo.example:8443/os"},
        {"http://127.0.0.1:8080/os", "http://127.0.0.1:8080/os"},
    };
    for (const Case& c : cases) EXPECT_EQ(credentialsMachine(c.url), c.machine) << c.url;
    EXPECT_EQ(renderAptCredentials({"b.example/x", "a.example/y"}, {"ID", "SECRET"}),
              "# Credentials of the subscription's repositories, written by kelmo-subscription.\n"
              "machine a.example/y login ID password SECRET\n"
              "machine b.example/x login ID password SECRET\n");
}

TEST(AptTree, WhereTheFilesGo) {
    struct Case {
        const char* name;
        std::string root;
        std::string setting;
        std::string sources;
    } cases[] = {
        {"the system's state root", "/var/lib/kelmo-subscription", "", "/etc/apt/sources.list.d"},
        {"the system's, spelt otherwise", "/var/lib//kelmo-subscription/", "", "/etc/apt/sources.list.d"},
        {"any other root", "/tmp/r", "", "/tmp/r/apt/etc/apt/sources.list.d"},
        {"the setting wins", "/var/lib/kelmo-subscription", "/srv/chroot",
         "/srv/chroot/etc/apt/sources.list.d"},
    };
    for (const Case& c : cases) {
        AptTree tree = aptTree(c.root, c.setting);
        EXPECT_EQ(tree.sources.string(), c.sources) << c.name;
        EXPECT_EQ(tree.credentials.parent_path().parent_path(), tree.sources.parent_path()) << c.name;
    }
    AptTree tree = aptTree("/tmp/r", "");
    EXPECT_EQ(sourcesFilePath(tree, "os").string(), "/tmp/r/apt/etc/apt/sources.list.d/kelmo-os.sources");
    EXPECT_EQ(keyringPath(tree, "os").string(), "/tmp/r/apt/etc/apt/keyrings/kelmo-os.asc");
    EXPECT_EQ(tree.credentials.string(), "/tmp/r/apt/etc/apt/auth.conf.d/kelmo-subscription.conf");
}

TEST(AptTree, OurSourcesFileNames) {
    struct Case {
        std::string file;
        std::string repository;
    } cases[] = {
        {"kelmo-os.sources", "os"},   {"kelmo-kelmo-os-main.sources", "kelmo-os-main"},
        {"debian.sources", ""},       {"kelmo-.sources", ""},
        {"kelmo-os.sources.bak", ""}, {"kelmo-os.list", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(repositoryOfSourcesFile(c.file), c.repository) << c.file;
}

TEST(AptSources, SignedByNamesTheKeyringAndWins) {
    Repository repository{"r",
                          "https://repo.example/os",
                          "s",
                          {"main"},
                          {{"Signed-By", {"/elsewhere.gpg"}}, {"Architectures", {"amd64"}}},
                          kKey,
                          false,
                          {}};
    EXPECT_EQ(renderSourcesFile(repository, true, "/k/kelmo-r.asc"),
              "# Repository r of the subscription, written by kelmo-subscription.\n"
              "Types: deb\nURIs: https://repo.example/os\nSuites: s\nComponents: main\nEnabled: yes\n"
              "Signed-By: /k/kelmo-r.asc\nArchitectures: amd64\n");
    // Without a key of its own the catalogue's option stays.
    EXPECT_NE(renderSourcesFile(repository, true).find("Signed-By: /elsewhere.gpg\n"), std::string::npos);
}

TEST(AptSources, AnEmbeddedKeyIsOneMultiLineFieldThatReadsBack) {
    Repository repository{
        "r", "https://repo.example/os", "s", {"main"}, {{"Architectures", {"amd64"}}}, kKey, false, {}};
    const std::string text = renderSourcesFile(repository, true, kKey);
    EXPECT_EQ(text,
              "# Repository r of the subscription, written by kelmo-subscription.\n"
              "Types: deb\nURIs: https://repo.example/os\nSuites: s\nComponents: main\nEnabled: yes\n"
              "Signed-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mDMEax2KJBYJKwYBBAHaRw8BAQdA\n =wS5a\n"
              " -----END PGP PUBLIC KEY BLOCK-----\nArchitectures: amd64\n");
    // The empty line of the armor must not end the stanza: the fields after
    // the key still belong to it, and switching Enabled keeps the key whole.
    for (const std::string& file : {text, setSourcesEnabled(text, false)}) {
        auto entry = parseSourcesFile(file);
        ASSERT_TRUE(entry.ok()) << entry.error();
        EXPECT_EQ(entry.value().options.at("Signed-By"), std::set<std::string>{"embedded-key"});
        EXPECT_EQ(entry.value().options.at("Architectures"), std::set<std::string>{"amd64"});
    }
    EXPECT_NE(setSourcesEnabled(text, false).find("Enabled: no\nSigned-By:\n -----BEGIN"), std::string::npos);
    EXPECT_TRUE(isEmbeddedKey(kKey));
    EXPECT_FALSE(isEmbeddedKey("/k/kelmo-r.asc"));
}

TEST(AptTree, ReachableByOthersNeedsEverySearchBitAbove) {
    const auto top = std::filesystem::temp_directory_path() / ("kelmo-reach-" + std::to_string(::getpid()));
    using std::filesystem::perms;
    if ((std::filesystem::status(top.parent_path()).permissions() & perms::others_exec) == perms::none)
        GTEST_SKIP() << "the temporary folder is closed to others";
    std::filesystem::create_directories(top / "a" / "b");
    struct Case {
        std::filesystem::perms mode;
        bool reachable;
    } cases[] = {
        {std::filesystem::perms::owner_all | std::filesystem::perms::others_exec, true},
        {std::filesystem::perms::owner_all, false},
    };
    for (const Case& c : cases) {
        std::filesystem::permissions(top / "a", c.mode);
        EXPECT_EQ(reachableByOthers(top / "a" / "b" / "key.asc"), c.reachable) << static_cast<int>(c.mode);
        // A folder still to be made is made searchable; what exists above decides.
        EXPECT_EQ(reachableByOthers(top / "a" / "missing" / "key.asc"), c.reachable);
    }
    std::filesystem::permissions(top / "a", std::filesystem::perms::owner_all);
    std::filesystem::remove_all(top);
}

}  // namespace
