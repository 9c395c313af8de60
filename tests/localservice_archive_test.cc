// Unit tests of activation archives: the round trip, the atomic export, and
// every kind of archive that import must refuse.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "formats/activation_archive.h"
#include "formats/store.h"

using namespace localservice;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kelmo-archive-test-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

Activation sampleActivation(const std::string& serial) {
    Activation activation;
    activation.serial = serial;
    activation.poolId = "4001";
    activation.productId = "1001";
    activation.productName = "Kelmo OS";
    activation.start = 1700000000;
    activation.end = 1800000000;
    activation.grade = "medium";
    return activation;
}

// One entry of a hand-made archive.
struct Member {
    Member(std::string name_, std::string content_, unsigned type_ = AE_IFREG, std::string linkTarget_ = {},
           bool hardlink_ = false)
        : name(std::move(name_)),
          content(std::move(content_)),
          type(type_),
          linkTarget(std::move(linkTarget_)),
          hardlink(hardlink_) {}
    std::string name;
    std::string content;
    unsigned type;
    std::string linkTarget;  // symlink target, or hard link target with hardlink
    bool hardlink;
};

std::string manifest(int count) {
    return "{\"format\": \"kelmo-subscription-activations\", \"version\": 1, \"activations\": " +
           std::to_string(count) + "}";
}

std::string certificate(const std::string& serial) {
    return serializeActivationCertificate(sampleActivation(serial));
}

// A tar.gz in memory.
std::string makeArchive(const std::vector<Member>& members) {
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
    archive_write_add_filter_gzip(writer.get());
    archive_write_set_format_pax_restricted(writer.get());
    static std::string buffer;
    buffer.assign(std::size_t{64} << 20, '\0');
    size_t used = 0;
    archive_write_open_memory(writer.get(), buffer.data(), buffer.size(), &used);
    for (const Member& member : members) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            archive_entry_free);
        archive_entry_set_pathname(entry.get(), member.name.c_str());
        archive_entry_set_filetype(entry.get(), member.type);
        archive_entry_set_perm(entry.get(), 0600);
        if (member.type == AE_IFLNK) archive_entry_set_symlink(entry.get(), member.linkTarget.c_str());
        if (member.hardlink) archive_entry_set_hardlink(entry.get(), member.linkTarget.c_str());
        if (member.type == AE_IFCHR) archive_entry_set_rdev(entry.get(), makedev(1, 3));
        if (member.type == AE_IFREG && !member.hardlink) {
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(member.content.size()));
        }
        EXPECT_EQ(archive_write_header(writer.get(), entry.get()), ARCHIVE_OK)
            << archive_error_string(writer.get());
        if (!member.content.empty())
            archive_write_data(writer.get(), member.content.data(), member.content.size());
    }
    archive_write_close(writer.get());
    return buffer.substr(0, used);
}

// A plain tar header that announces size bytes, without the data: a writer
// would have to produce them all.
std::string ustarHeader(const std::string& name, std::size_t size) {
    std::string header(512, '\0');
    auto put = [&](std::size_t at, const std::string& text) { header.replace(at, text.size(), text); };
    auto octal = [](std::size_t value, int width) {
        char text[32];
        std::snprintf(text, sizeof text, "%0*zo", width, value);
        return std::string(text);
    };
    put(0, name);
    put(100, octal(0600, 7));
    put(108, octal(0, 7));
    put(116, octal(0, 7));
    put(124, octal(size, 11));
    put(136, octal(0, 11));
    put(148, "        ");
    header[156] = '0';
    put(257, std::string("ustar\0"
                         "00",
                         8));
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    put(148, octal(sum, 6));
    header[154] = '\0';
    return header;
}

TEST(LocalArchive, ExportedActivationsImportAsTheyWere) {
    TempDir dir;
    std::vector<Activation> activations = {sampleActivation("111"), sampleActivation("222")};
    activations[1].productId = "2001";
    fs::path path = dir.path / "act.tar.gz";
    auto written = writeActivationArchive(path, activations, 1700000000);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    auto read = readActivationArchive(path, ArchiveLimits{});
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_EQ(read.value().size(), 2u);
    EXPECT_EQ(read.value()[0].serial, "111");
    EXPECT_EQ(read.value()[1].productId, "2001");
    EXPECT_EQ(read.value()[0].source, "import");
    EXPECT_EQ(serializeActivationCertificate(read.value()[0]),
              serializeActivationCertificate(activations[0]));
    // Nothing but the archive is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(LocalArchive, FailedExportLeavesNothingUnderTheName) {
    TempDir dir;
    fs::path target = dir.path / "taken";
    fs::create_directory(target);
    fs::create_directory(target / "inside");  // rename cannot replace a non-empty directory
    EXPECT_FALSE(writeActivationArchive(target, {sampleActivation("1")}, 0).ok());
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
    EXPECT_FALSE(writeActivationArchive(dir.path / "missing" / "a.tar.gz", {sampleActivation("1")}, 0).ok());
}

TEST(LocalArchive, RefusesWhatIsNotAWellFormedActivationArchive) {
    const std::string folder = "kelmo-activations/";
    const std::string good = folder + "123.json";
    struct Case {
        const char* name;
        std::vector<Member> members;
        std::string reason;
    } cases[] = {
        {"absolute path", {{"/etc/passwd", "x"}}, "the entry \"/etc/passwd\" has an absolute path"},
        {"dot-dot",
         {{folder + "../../x.json", "x"}},
         "the entry \"kelmo-activations/../../x.json\" leads out of the archive with \"..\""},
        {"symbolic link",
         {{good, "", AE_IFLNK, "/etc/passwd"}},
         "the entry \"kelmo-activations/123.json\" is a symbolic link"},
        {"hard link",
         {{folder + "manifest.json", manifest(1)}, {good, "", AE_IFREG, folder + "manifest.json", true}},
         "the entry \"kelmo-activations/123.json\" is a hard link"},
        {"device", {{good, "", AE_IFCHR}}, "the entry \"kelmo-activations/123.json\" is a character device"},
        {"named pipe", {{good, "", AE_IFIFO}}, "the entry \"kelmo-activations/123.json\" is a named pipe"},
        {"foreign file",
         {{"README", "hello"}},
         "the entry \"README\" does not belong to an activation archive"},
        {"foreign folder",
         {{"etc/", "", AE_IFDIR}},
         "the entry \"etc/\" does not belong to an activation archive"},
        {"no manifest",
         {{good, certificate("123")}},
         "it is not an activation archive of kelmo-subscription (no manifest)"},
        {"foreign manifest",
         {{folder + "manifest.json", "{\"format\": \"zip\", \"activations\": 0}"}},
         "its manifest is not one of an activation archive"},
        {"count mismatch",
         {{folder + "manifest.json", manifest(2)}, {good, certificate("123")}},
         "its manifest announces 2 activations but it holds 1"},
        {"serial and name disagree",
         {{folder + "manifest.json", manifest(1)}, {folder + "999.json", certificate("123")}},
         "the entry \"kelmo-activations/999.json\" holds the serial 123"},
        {"broken certificate",
         {{folder + "manifest.json", manifest(1)}, {good, "{"}},
         "the entry \"kelmo-activations/123.json\" cannot be read: line 1, column 2: syntax error while "
         "parsing object "
         "key - unexpected end of input; expected string literal"},
    };
    for (const Case& c : cases) {
        auto read = readActivationArchiveFromMemory(makeArchive(c.members), ArchiveLimits{});
        EXPECT_FALSE(read.ok()) << c.name;
        EXPECT_EQ(read.error(), "The archive is refused: " + c.reason) << c.name;
    }
}

TEST(LocalArchive, LimitsOnEntriesAndBytesHold) {
    const std::string folder = "kelmo-activations/";
    std::vector<Member> many = {{folder + "manifest.json", manifest(3)}};
    for (const char* serial : {"1", "2", "3"})
        many.push_back({folder + serial + ".json", certificate(serial)});
    std::string bytes = makeArchive(many);
    EXPECT_TRUE(readActivationArchiveFromMemory(bytes, ArchiveLimits{4, 1 << 20}).ok());
    EXPECT_EQ(readActivationArchiveFromMemory(bytes, ArchiveLimits{3, 1 << 20}).error(),
              "The archive is refused: it holds more than 3 entries");
    EXPECT_EQ(readActivationArchiveFromMemory(bytes, ArchiveLimits{4, 500}).error(),
              "The archive is refused: it holds more than 500 bytes");
    // A header that announces a huge entry is refused before it is read.
    std::string bomb = ustarHeader(folder + "manifest.json", std::size_t{1} << 30);
    EXPECT_EQ(readActivationArchiveFromMemory(bomb, ArchiveLimits{}).error(),
              "The archive is refused: it holds more than 16777216 bytes");
    // Data that inflates past the limit is stopped while it is read.
    std::string zeros(std::size_t{20} << 20, '0');
    std::string inflating = makeArchive({{folder + "manifest.json", zeros}});
    EXPECT_LT(inflating.size(), std::size_t{1} << 20);
    EXPECT_EQ(readActivationArchiveFromMemory(inflating, ArchiveLimits{}).error(),
              "The archive is refused: it holds more than 16777216 bytes");
}

TEST(LocalArchive, MemoryStaysBoundedWhateverTheLimitsSay) {
    const std::string folder = "kelmo-activations/";
    const ArchiveLimits generous{1000, std::size_t{1} << 30};
    // The overall bound is capped: the limits cannot allow more than 64 MiB.
    std::string bomb = ustarHeader(folder + "1.json", std::size_t{1} << 30);
    EXPECT_EQ(readActivationArchiveFromMemory(bomb, generous).error(),
              "The archive is refused: it holds more than 67108864 bytes");
    // One entry holds one certificate: more than 1 MiB is refused, announced
    // or inflated while it is read.
    const std::string tooLarge =
        "The archive is refused: the entry \"kelmo-activations/1.json\" is larger than 1048576 bytes, too "
        "large "
        "for a certificate";
    EXPECT_EQ(
        readActivationArchiveFromMemory(ustarHeader(folder + "1.json", (std::size_t{1} << 20) + 1), generous)
            .error(),
        tooLarge);
    std::string zeros((std::size_t{1} << 20) + 1, '0');
    std::string inflating = makeArchive({{folder + "1.json", zeros}});
    EXPECT_EQ(readActivationArchiveFromMemory(inflating, generous).error(), tooLarge);
    // Exactly 1 MiB passes the bound and fails only as a certificate.
    std::string exact(std::size_t{1} << 20, ' ');
    std::string error =
        readActivationArchiveFromMemory(makeArchive({{folder + "1.json", exact}}), generous).error();
    EXPECT_EQ(error.find("larger than"), std::string::npos) << error;
    EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
}

TEST(LocalArchive, DamagedOrMissingArchivesSayWhy) {
    TempDir dir;
    fs::path path = dir.path / "act.tar.gz";
    ASSERT_TRUE(writeActivationArchive(path, {sampleActivation("1"), sampleActivation("2")}, 0).ok());
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t cut : {bytes.size() / 4, bytes.size() / 2, bytes.size() - 10}) {
        auto read = readActivationArchiveFromMemory(bytes.substr(0, cut), ArchiveLimits{});
        EXPECT_FALSE(read.ok()) << "cut at " << cut;
    }
    EXPECT_EQ(
        readActivationArchive(dir.path / "none.tar.gz", ArchiveLimits{}).error(),
        "Cannot open the archive " + (dir.path / "none.tar.gz").string() + ": No such file or directory");
    auto foreign = readActivationArchiveFromMemory("this is no archive at all, just text", ArchiveLimits{});
    EXPECT_FALSE(foreign.ok());
    EXPECT_NE(foreign.error().find("The archive "), std::string::npos);
}

}  // namespace
