// Unit tests of detecting the host's products: product files, os-release,
// dpkg's status file, the catalogue's recognition rules, and the detection
// over a fixture folder that stands for the host's "/".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "formats/catalogue.h"
#include "formats/product_files.h"
#include "storage/host_products.h"

using namespace localservice;
namespace fs = std::filesystem;

namespace {

// Only id and name are required; version and architecture default to empty. Key order, surrounding
// newlines and non-ASCII text in a name are accepted as they are.
TEST(ProductFiles, GoodFilesRead) {
    struct Case {
        std::string text;
        ProductFile expected;
    } cases[] = {
        {R"({"id": "2001", "name": "Kelmo Database Server"})", {"2001", "Kelmo Database Server", "", ""}},
        {R"({"id":"7","name":"X","version":"14.1","architecture":"amd64"})", {"7", "X", "14.1", "amd64"}},
        {"\n{ \"architecture\": \"all\", \"name\": \"Ünïcode name\", \"id\": \"12\" }\n",
         {"12", "Ünïcode name", "", "all"}},
    };
    for (const Case& c : cases) {
        auto parsed = parseProductFile(c.text);
        ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
        EXPECT_EQ(parsed.value().id, c.expected.id) << c.text;
        EXPECT_EQ(parsed.value().name, c.expected.name) << c.text;
        EXPECT_EQ(parsed.value().version, c.expected.version) << c.text;
        EXPECT_EQ(parsed.value().architecture, c.expected.architecture) << c.text;
    }
}

// The id must be a non-empty digit string, not a JSON number. The name must be one non-empty line,
// unknown keys are refused, and text after the object is a syntax error.
TEST(ProductFiles, BadFilesRefusedWithTheField) {
    struct Case {
        std::string text;
        std::string errorPart;
    } cases[] = {
        {"", "syntax error"},
        {"[]", "expected an object"},
        {R"({"name": "X"})", "id"},
        {R"({"id": "2001"})", "name"},
        {R"({"id": "20a1", "name": "X"})", "id"},
        {R"({"id": 2001, "name": "X"})", "id"},
        {R"({"id": "", "name": "X"})", "id"},
        {R"({"id": "1", "name": ""})", "name: empty"},
        {R"({"id": "1", "name": "two\nlines"})", "name"},
        {R"({"id": "1", "name": "X", "arch": "amd64"})", "arch: unknown field"},
        {R"({"id": "1", "name": "X", "architecture": "amd 64"})", "architecture"},
        {R"({"id": "1", "name": "X", "version": 3})", "version"},
        {R"({"id": "1", "name": "X"} trailing)", "syntax error"},
    };
    for (const Case& c : cases) {
        auto parsed = parseProductFile(c.text);
        ASSERT_FALSE(parsed.ok()) << c.text;
        // Matching a substring lets the message carry more context than errorPart.
        EXPECT_NE(parsed.error().find(c.errorPart), std::string::npos) << c.text << ": " << parsed.error();
    }
}

// Single and double quotes are stripped, and the backslash escapes for quote, backslash and dollar
// are resolved. Surrounding blanks and a trailing CR are trimmed. Comments, lowercase keys,
// unterminated quotes and lines without "=" are dropped, while an empty assignment is kept.
TEST(OsRelease, FieldsAsTheFormatQuotesThem) {
    const std::string text =
        "# a comment\n"
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
        "NAME='Debian GNU/Linux'\n"
        "ID=debian\n"
        "  ID_LIKE=\"ubuntu debian\"  \n"
        "VERSION_ID=\"12\"\r\n"
        "ESCAPED=\"say \\\"hi\\\" \\\\ \\$x\"\n"
        "broken=lowercase key\n"
        "UNTERMINATED=\"open\n"
        "EMPTY=\n"
        "not an assignment\n";
    auto fields = parseOsRelease(text);
    std::map<std::string, std::string> expected = {
        {"PRETTY_NAME", "Debian GNU/Linux 12 (bookworm)"},
        {"NAME", "Debian GNU/Linux"},
        {"ID", "debian"},
        {"ID_LIKE", "ubuntu debian"},
        {"VERSION_ID", "12"},
        {"ESCAPED", "say \"hi\" \\ $x"},
        {"EMPTY", ""},
    };
    // Comparing the whole map also proves that broken, UNTERMINATED and the bare line left no
    // entry.
    EXPECT_EQ(fields, expected);
}

// Only stanzas whose status is exactly "install ok installed" count, whatever the field order. An
// indented " Package:" line is a continuation, not a field. The result is limited to the wanted
// names: "unwanted" is installed but not asked for, and "absent" never appears.
TEST(DpkgStatus, OnlyInstalledPackagesCount) {
    const std::string status =
        "Package: base-files\n"
        "Status: install ok installed\n"
        "Description: files\n"
        " Package: fake-continuation\n"
        "\n"
        "Package: removed-one\n"
        "Status: deinstall ok config-files\n"
        "\n"
        "Package: half\n"
        "Status: install reinstreq half-installed\n"
        "\n"
        "Status: install ok installed\n"
        "Package: status-first\n"
        "\n"
        "Package: unwanted\n"
        "Status: install ok installed\n";
    std::set<std::string> wanted = {"base-files",   "removed-one",       "half",
                                    "status-first", "fake-continuation", "absent"};
    EXPECT_EQ(installedPackages(status, wanted), (std::set<std::string>{"base-files", "status-first"}));
    // An empty wanted set yields nothing, even though packages are installed.
    EXPECT_TRUE(installedPackages(status, {}).empty());
}

// A field rule needs every named os-release field to be present and exactly equal, so "ubunt" and
// a VERSION_ID of 22.04 fail, and so does VARIANT_ID, which the host lacks. A package rule needs
// that package to be installed. A rule naming neither matches nothing.
TEST(Recognition, RulesMatchTheHost) {
    const std::map<std::string, std::string> os = {
        {"ID", "ubuntu"}, {"ID_LIKE", "debian"}, {"VERSION_ID", "24.04"}};
    const std::set<std::string> packages = {"base-files"};
    struct Case {
        common::Recognition rule;
        bool matches;
    } cases[] = {
        {{{{"ID", "ubuntu"}}, ""}, true},
        {{{{"ID", "debian"}}, ""}, false},
        {{{{"ID_LIKE", "debian"}}, ""}, true},
        {{{{"ID", "ubuntu"}, {"VERSION_ID", "24.04"}}, ""}, true},
        {{{{"ID", "ubuntu"}, {"VERSION_ID", "22.04"}}, ""}, false},
        {{{{"VARIANT_ID", "server"}}, ""}, false},
        {{{{"ID", "ubunt"}}, ""}, false},
        {{{}, "base-files"}, true},
        {{{}, "kelmo-release"}, false},
        {{{}, ""}, false},
    };
    for (const Case& c : cases) {
        // On failure the rule is printed in its JSON form.
        EXPECT_EQ(recognises(c.rule, os, packages), c.matches) << common::recognitionsJson({c.rule}).dump();
    }
}

// The demo catalogue with its operating-system product's rules replaced.
std::string catalogueWithRules(const std::string& rules) {
    // The text from the first "recognised_by" key up to the next "\n  }," line is replaced, so
    // anything between that key and the closing brace is swapped for the new rules.
    std::string text = serializeCatalogue(demoCatalogue(1700000000));
    std::size_t at = text.find("\"recognised_by\"");
    EXPECT_NE(at, std::string::npos);
    std::size_t end = text.find("\n  },", at);
    return text.replace(at, end - at, "\"recognised_by\": " + rules);
}

// Each error names its path, down to the entry index and field. An entry needs exactly one of
// package or os_release. The package must be a Debian package name, so "x" and "Base_Files" fail.
// os_release needs at least one uppercase field name, each with a one-word string value.
TEST(Recognition, CatalogueRulesReadStrictly) {
    struct Case {
        std::string rules;
        std::string error;  // "" when the catalogue reads
    } cases[] = {
        {R"([{"package": "base-files"}, {"os_release": {"ID": "debian", "VERSION_ID": "12"}}])", ""},
        {"[]", ""},
        {R"({"package": "x"})", "os_product.recognised_by: expected an array"},
        {R"(["debian"])", "os_product.recognised_by[0]: expected an object"},
        {R"([{}])", "os_product.recognised_by[0]: expected either \"package\" or \"os_release\""},
        {R"([{"package": "ab", "os_release": {"ID": "x"}}])",
         "os_product.recognised_by[0]: expected either \"package\" or \"os_release\""},
        {R"([{"package": "Base_Files"}])",
         "os_product.recognised_by[0].package: expected a Debian package name"},
        {R"([{"package": "x"}])", "os_product.recognised_by[0].package: expected a Debian package name"},
        {R"([{"os_release": {}}])", "os_product.recognised_by[0].os_release: names no field"},
        {R"([{"os_release": {"id": "debian"}}])",
         "os_product.recognised_by[0].os_release: expected an os-release field name, not \"id\""},
        {R"([{"os_release": {"ID": "two words"}}])",
         "os_product.recognised_by[0].os_release.ID: expected one word without blanks"},
        {R"([{"os_release": {"ID": 1}}])", "os_product.recognised_by[0].os_release.ID"},
        {R"([{"dpkg": "base-files"}])", "os_product.recognised_by[0].dpkg: unknown field"},
    };
    for (const Case& c : cases) {
        auto parsed = parseCatalogue(catalogueWithRules(c.rules));
        // An empty expected error means the catalogue must read, and its rules must then survive a
        // round trip.
        if (c.error.empty()) {
            ASSERT_TRUE(parsed.ok()) << c.rules << ": " << parsed.error();
            // Rules survive writing and reading.
            auto again = parseCatalogue(serializeCatalogue(parsed.value()));
            ASSERT_TRUE(again.ok());
            // The rules are compared through their JSON form.
            EXPECT_EQ(common::recognitionsJson(again.value().osProduct.recognisedBy),
                      common::recognitionsJson(parsed.value().osProduct.recognisedBy));
        } else {
            ASSERT_FALSE(parsed.ok()) << c.rules;
            EXPECT_NE(parsed.error().find(c.error), std::string::npos) << c.rules << ": " << parsed.error();
        }
    }
}

// With no rules the key is left out of the text, not written as an empty array, and reading that
// text back gives empty rules.
TEST(Recognition, CatalogueWithoutRulesKeepsItsBytes) {
    Catalogue catalogue = demoCatalogue(1700000000);
    catalogue.osProduct.recognisedBy.clear();
    const std::string text = serializeCatalogue(catalogue);
    EXPECT_EQ(text.find("recognised_by"), std::string::npos);
    auto parsed = parseCatalogue(text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_TRUE(parsed.value().osProduct.recognisedBy.empty());
}

// Each test gets a fresh directory under /tmp, used as the host's root, with both product folders,
// etc and var/lib/dpkg created empty. It is removed afterwards.
class HostFolder : public ::testing::Test {
   protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so pattern then holds the created path. The ASSERT
        // ends the test if creation fails.
        char pattern[] = "/tmp/kelmo-host-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        top = pattern;
        fs::create_directories(top / kPackageProductsFolder);
        fs::create_directories(top / kAdministratorProductsFolder);
        fs::create_directories(top / "etc");
        fs::create_directories(top / "var/lib/dpkg");
    }
    void TearDown() override { fs::remove_all(top); }
    void write(const fs::path& relative, const std::string& text) {
        // Writing in binary mode keeps the bytes exact, and each call overwrites the file.
        std::ofstream out(top / relative, std::ios::binary);
        out << text;
    }
    // Each detected product becomes "id=name" in the order detection returns them, so the
    // comparisons also check order.
    std::vector<std::string> ids(const std::vector<common::Product>& known) {
        std::vector<std::string> result;
        for (const InstalledProduct& product : detectHostProducts(top, known))
            result.push_back(product.id + "=" + product.name);
        return result;
    }
    fs::path top;
};

TEST_F(HostFolder, ProductFilesAndRulesMakeTheInstalledProducts) {
    common::Product os;
    os.id = "1001";
    os.name = "Kelmo OS";
    // Either rule is enough: os-release ID=debian, or the kelmo-release package installed.
    os.recognisedBy = {{{{"ID", "debian"}}, ""}, {{}, "kelmo-release"}};
    common::Product tools;
    tools.id = "2002";
    tools.name = "Kelmo Database Tools";
    tools.recognisedBy = {{{}, "kelmo-db-tools"}};

    EXPECT_TRUE(ids({os, tools}).empty());  // a bare host has nothing

    write("etc/os-release", "ID=debian\n");
    EXPECT_EQ(ids({os, tools}), (std::vector<std::string>{"1001=Kelmo OS"}));
    // Without any known products, even a matching os-release recognises nothing.
    EXPECT_TRUE(ids({}).empty());  // no rules from a server: nothing recognised

    write("etc/os-release", "ID=fedora\n");
    write("var/lib/dpkg/status",
          "Package: kelmo-release\nStatus: install ok installed\n\nPackage: kelmo-db-tools\nStatus: "
          "deinstall ok "
          "config-files\n");
    // The ID no longer matches, but kelmo-release is installed, so the OS product still shows.
    // kelmo-db-tools is only config-files, so the tools product does not.
    EXPECT_EQ(ids({os, tools}), (std::vector<std::string>{"1001=Kelmo OS"}));

    write(fs::path(kPackageProductsFolder) / "2001.json",
          R"({"id": "2001", "name": "Kelmo Database Server"})");
    write(fs::path(kPackageProductsFolder) / "3001.json", R"({"id": "3001", "name": "Packaged name"})");
    // It has no name, so it is skipped without failing the others.
    write(fs::path(kPackageProductsFolder) / "broken.json", R"({"id": "3002"})");
    // The .dpkg-old suffix and a leading dot below both keep a file out.
    write(fs::path(kPackageProductsFolder) / "3003.json.dpkg-old", R"({"id": "3003", "name": "Left over"})");
    write(fs::path(kPackageProductsFolder) / ".hidden.json", R"({"id": "3004", "name": "Hidden"})");
    // The override is matched by the id inside the file, not by the file name.
    write(fs::path(kAdministratorProductsFolder) / "mine.json",
          R"({"id": "3001", "name": "Administrator's name"})");
    write(fs::path(kAdministratorProductsFolder) / "os.json",
          R"({"id": "1001", "name": "Kelmo OS at this site"})");
    // 1001 takes the administrator's name, 2001 comes from its package file, and 3001 shows the
    // administrator's name over the packaged one.
    EXPECT_EQ(ids({os, tools}),
              (std::vector<std::string>{"1001=Kelmo OS at this site", "2001=Kelmo Database Server",
                                        "3001=Administrator's name"}));

    // A product goes when its file goes, and with it the override.
    fs::remove(top / kPackageProductsFolder / "2001.json");
    fs::remove(top / kAdministratorProductsFolder / "mine.json");
    // Removing the override brings back 3001's packaged name, while the OS override stays.
    EXPECT_EQ(ids({os, tools}),
              (std::vector<std::string>{"1001=Kelmo OS at this site", "3001=Packaged name"}));
}

TEST_F(HostFolder, OsReleaseFallsBackToUsrLib) {
    common::Product os;
    os.id = "1001";
    os.name = "Kelmo OS";
    os.recognisedBy = {{{{"ID_LIKE", "debian"}}, ""}};
    fs::create_directories(top / "usr/lib");
    // With no etc/os-release, usr/lib/os-release is read, and its ID_LIKE=debian matches.
    write("usr/lib/os-release", "ID=ubuntu\nID_LIKE=debian\n");
    EXPECT_EQ(ids({os}), (std::vector<std::string>{"1001=Kelmo OS"}));
    write("etc/os-release", "ID=fedora\n");  // /etc's file wins when present
    // The etc file is used on its own and not merged with usr/lib: it has no ID_LIKE, so the rule
    // fails.
    EXPECT_TRUE(ids({os}).empty());
}

// The environment variable is restored at the end so later tests see no override.
TEST(HostFilesTop, OnlyTheSystemRootOrTheVariableDetects) {
    ::unsetenv("KELMO_SUBSCRIPTION_HOST_ROOT");
    EXPECT_EQ(hostFilesTop(true), fs::path("/"));
    // With the variable unset, true gives "/" and false gives no path.
    EXPECT_FALSE(hostFilesTop(false).has_value());
    ::setenv("KELMO_SUBSCRIPTION_HOST_ROOT", "/tmp/host", 1);
    EXPECT_EQ(hostFilesTop(false), fs::path("/tmp/host"));
    // A set variable wins whatever the argument is.
    EXPECT_EQ(hostFilesTop(true), fs::path("/tmp/host"));
    ::unsetenv("KELMO_SUBSCRIPTION_HOST_ROOT");
}

}  // namespace
