// Unit tests of the state root's defences: a root, a file or a folder in it
// that another user placed or could have changed is refused, and no symbolic
// link or FIFO in it is followed or opened as a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "storage/state_root.h"

using namespace localservice;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kOtherUser = 65534;

// A scratch folder holding a state root "root" and a file outside it.
struct HostileRoot {
    // mkdtemp fills in the XXXXXX of the pattern in place, so the pattern must be a writable
    // string. Only base and outside are created here: whether root exists, and what it is, is left
    // to each case.
    HostileRoot() {
        std::string pattern = (fs::temp_directory_path() / "kelmo-root-test-XXXXXX").string();
        base = ::mkdtemp(pattern.data());
        root = base / "root";
        outside = base / "outside";
        std::ofstream(outside) << "outside";
    }
    // This runs before remove_all so the state root no longer refers to the root inside the
    // scratch folder when that folder is deleted.
    ~HostileRoot() {
        openStateRoot(base / "closed");  // drops the pinned descriptor
        fs::remove_all(base);
    }
    // This reads the whole outside file. The tests compare it with "outside" to prove that no step
    // wrote through a link pointing out of the root.
    std::string outsideText() const {
        std::ifstream in(outside);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    fs::path base, root, outside;
};

// chmod follows create_directory because the mode create_directory gives depends on the umask. A
// 0700 folder of the test's own user is the shape that passes every check, and the cases then
// spoil one property of it.
void makeRoot(const fs::path& root) {
    fs::create_directory(root);
    ::chmod(root.c_str(), 0700);
}

// What the first step that refuses says; "" when every step succeeded.
std::string firstFailure(const HostileRoot& h) {
    // The four steps run in the order a run takes them: open, lock, read state, write settings.
    // Returning at the first refusal means each case's expected text belongs to the step meant to
    // refuse; a FIFO lock, for example, stops the run before the state file is read.
    if (auto opened = openStateRoot(h.root); !opened.ok()) return opened.error();
    RootPaths paths = rootPaths(h.root);
    if (auto lock = lockStateRoot(paths); !lock.ok()) return lock.error();
    // 1 << 20 caps the read at 1048576 bytes, far above the tiny files planted here.
    if (auto read = readFileIfPresent(paths.state, 1 << 20); !read.ok()) return read.error();
    // In the fresh-root case this write also succeeds, so firstFailure returns "" and proves that
    // the checks refuse only planted dangers.
    if (auto written = writeFileAtomic(paths.settings, "[server]\n"); !written.ok()) return written.error();
    return {};
}

TEST(LocalStateRoot, HostileRootsAreRefusedAndNothingIsFollowed) {
    // Only root may chown a file to another uid, so the cases that plant foreign files cannot be
    // built otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "making files of another user needs root";
    // For each case, plant spoils a fresh HostileRoot before firstFailure runs, and failure is the
    // exact text of the first refusal.
    struct Case {
        const char* name;
        std::function<void(const HostileRoot&)> plant;
        std::string failure;  // with ROOT for the state root
    } cases[] = {
        {"a fresh root", [](const HostileRoot&) {}, ""},
        {"the root is a symbolic link",
         [](const HostileRoot& h) {
             makeRoot(h.base / "elsewhere");
             fs::create_directory_symlink(h.base / "elsewhere", h.root);
         },
         "The state root ROOT is a symbolic link; it is not followed"},
        {"the root can be written by everyone",
         [](const HostileRoot& h) {
             makeRoot(h.root);
             ::chmod(h.root.c_str(), 0777);
         },
         "The state root ROOT can be written by other users; it is not used, as another user could steer "
         "this one"},
        {"the root belongs to another user",
         [](const HostileRoot& h) {
             makeRoot(h.root);
             // ASSERT inside the lambda ends only the lambda, but gtest still records the failure,
             // so the case fails rather than testing an unplanted root.
             ASSERT_EQ(::chown(h.root.c_str(), kOtherUser, kOtherUser), 0);
         },
         "The state root ROOT belongs to another user (uid 65534); it is not used, as another user could "
         "steer this one"},
        {"the lock belongs to another user",
         [](const HostileRoot& h) {
             makeRoot(h.root);
             std::ofstream(h.root / ".lock");
             ASSERT_EQ(::chown((h.root / ".lock").c_str(), kOtherUser, kOtherUser), 0);
         },
         "The lock ROOT/.lock belongs to another user (uid 65534), who could block every run; remove it"},
        {"the lock is a FIFO",
         [](const HostileRoot& h) {
             makeRoot(h.root);
             // A plain open of a FIFO for reading blocks until a writer appears. A step that
             // opened the lock without checking its type would hang the test rather than fail it.
             ASSERT_EQ(::mkfifo((h.root / ".lock").c_str(), 0600), 0);
         },
         "The lock ROOT/.lock is not a regular file; remove it"},
        {"the state file is a FIFO",
         [](const HostileRoot& h) {
             makeRoot(h.root);
             ASSERT_EQ(::mkfifo((h.root / "state.json").c_str(), 0600), 0);
         },
         "Cannot read ROOT/state.json: not a regular file"},
        {"the state file is a symbolic link",
         [](const HostileRoot& h) {
             makeRoot(h.root);
             // The link points at the outside file, whose text is checked after the case to show
             // the read neither followed the link nor changed the file.
             fs::create_symlink(h.outside, h.root / "state.json");
         },
         "Cannot read ROOT/state.json: it is a symbolic link"},
        {"the state file belongs to another user",
         [](const HostileRoot& h) {
             makeRoot(h.root);
             std::ofstream(h.root / "state.json") << "{}";
             ASSERT_EQ(::chown((h.root / "state.json").c_str(), kOtherUser, kOtherUser), 0);
         },
         "Cannot read ROOT/state.json: it belongs to another user (uid 65534)"},
    };
    for (const Case& c : cases) {
        // Each case gets its own scratch folder, so what one case plants never reaches the next.
        HostileRoot h;
        c.plant(h);
        std::string expected = c.failure;
        // Only the first ROOT is replaced, which is enough because each expected message holds at
        // most one. The fresh case's "" finds none and stays empty.
        if (auto at = expected.find("ROOT"); at != std::string::npos)
            expected.replace(at, 4, h.root.string());
        EXPECT_EQ(firstFailure(h), expected) << c.name;
        // These checks run after every case, whatever its outcome. The outside file is unchanged,
        // no a.sources appeared beside the root, and nothing was written into a symlinked root's
        // target.
        EXPECT_EQ(h.outsideText(), "outside") << c.name;
        EXPECT_FALSE(fs::exists(h.base / "a.sources")) << c.name;
        EXPECT_FALSE(fs::exists(h.base / "elsewhere" / "state.json")) << c.name;
    }
}

// Here the link passes the open step because only the file inside the root is a link. The write
// must then replace the link itself with a regular file rather than follow it.
TEST(LocalStateRoot, AWriteReplacesALinkAndNeverWritesThroughIt) {
    HostileRoot h;
    makeRoot(h.root);
    fs::create_symlink(h.outside, h.root / "state.json");
    ASSERT_TRUE(openStateRoot(h.root).ok());
    ASSERT_TRUE(writeFileAtomic(h.root / "state.json", "{}\n").ok());
    EXPECT_EQ(h.outsideText(), "outside");
    EXPECT_FALSE(fs::is_symlink(h.root / "state.json"));
}

// A 0755 root, readable by others but writable by none of them, is accepted rather than refused,
// and is narrowed to 0700.
TEST(LocalStateRoot, TheRootIsMadePrivate) {
    HostileRoot h;
    fs::create_directory(h.root);
    ::chmod(h.root.c_str(), 0755);
    ASSERT_TRUE(openStateRoot(h.root).ok());
    struct stat info {};
    ASSERT_EQ(::stat(h.root.c_str(), &info), 0);
    // Masking with 07777 drops the file-type bits of st_mode and keeps the permission, setuid,
    // setgid and sticky bits. An exact 0700 therefore also rules out those special bits.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_TRUE(ensurePrivateDirectory(h.root / "sources.list.d").ok());
    ASSERT_EQ(::stat((h.root / "sources.list.d").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// isRootFile decides by the path's text against the root's known names, not by resolving it.
// /r/x/../state.json is therefore not the root's own, even though it names /r/state.json.
TEST(LocalJournal, OnlyTheFilesOfTheRootAreItsOwn) {
    RootPaths paths = rootPaths("/r");
    struct Case {
        const char* path;
        bool own;
    } cases[] = {
        {"/r/state.json", true},
        {"/r/catalogue.json", true},
        {"/r/kelmo-subscription.conf", true},
        {"/r/repository-access.cert", true},
        {"/r/repository-credentials", true},
        // A registration journals the token and key with the state.
        {"/r/server-token", true},
        {"/r/server-key.pub", true},
        // Sources files are APT's, written apart from the journal.
        {"/r/apt/etc/apt/sources.list.d/kelmo-os-main.sources", false},
        {"/r/sources.list.d/../../etc/cron.d/x.sources", false},
        {"/r/journal", false},
        {"/r/.lock", false},
        {"/r/other.json", false},
        {"/etc/cron.d/job", false},
        {"/r/x/../state.json", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isRootFile(paths, c.path), c.own) << c.path;
}

}  // namespace
