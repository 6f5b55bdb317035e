// Where the station finds the files it ships with: beside the executable first (a portable copy or
// the build tree), then in an installed tree's share folder. Where it keeps the files it writes:
// beside a writable executable, else in the user's data folder, made private and never through a
// link or someone else's folder.

#include "platform/ExePath.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Gives each test a fresh folder under /tmp laid out like an installed tree, with bin beside
// share/kx_faq_server. From the executable's folder, bin/../share/kx_faq_server is then the
// installed data folder.
class DataFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the trailing XXXXXX in place and returns null on failure. The array
        // must be writable, and the assertion ends SetUp before m_root is taken from a failed
        // pattern.
        char pattern[] = "/tmp/kx_exe_path_XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        m_root = pattern;
        fs::create_directories(m_root + "/bin");
        fs::create_directories(m_root + "/share/kx_faq_server");
    }
    void TearDown() override
    {
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    // Creates or truncates the file with one byte. The parent folder must already exist, because
    // the stream only opens the file.
    void Touch(const std::string& relative) { std::ofstream(m_root + "/" + relative) << "x"; }

    std::string m_root;
};

TEST_F(DataFileTest, PrefersTheFileBesideTheExecutableThenTheInstalledOne)
{
    const std::string bin = m_root + "/bin/";
    // When the file exists in neither place, the expected answer is the path beside the
    // executable.
    EXPECT_EQ(kx::DataFileFor(bin, "alarm.mp3"), bin + "alarm.mp3") << "neither exists: the portable place";

    Touch("share/kx_faq_server/alarm.mp3");
    EXPECT_EQ(kx::DataFileFor(bin, "alarm.mp3"), bin + "../share/kx_faq_server/alarm.mp3");

    Touch("bin/alarm.mp3");
    EXPECT_EQ(kx::DataFileFor(bin, "alarm.mp3"), bin + "alarm.mp3");

    // A directory named pic.jpg beside the executable must not win. Only a regular file there
    // counts, so the lookup falls through to the share copy.
    fs::create_directories(m_root + "/bin/pic.jpg");
    Touch("share/kx_faq_server/pic.jpg");
    EXPECT_EQ(kx::DataFileFor(bin, "pic.jpg"), bin + "../share/kx_faq_server/pic.jpg") << "a folder is no file";
}

TEST(DataFile, LooksBesideThisExecutable)
{
    // DataFile is expected to search from this executable's own folder. With no such file
    // anywhere, it gives the portable place.
    EXPECT_EQ(kx::DataFile("no-such-file"), kx::BesideExecutable("no-such-file"));
}

// Returns the permission bits of the path itself, not of a link's target, because lstat does not
// follow links. Returns 0 when the path does not exist, and no expected mode equals 0.
mode_t ModeOf(const std::string& path)
{
    struct stat info { };
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Each case resets the xdg folder and home/.local, runs its preparation, and calls
// ChooseStationDataFolder. It then checks the kind, the named folder, the problem text and what
// was made on disk.
TEST_F(DataFileTest, KeepsWrittenFilesBesideAWritableExecutableElseInTheUsersDataFolder)
{
    using Kind = kx::StationDataFolder::Kind;
    const std::string bin = m_root + "/bin/";
    const std::string home = m_root + "/home";
    const std::string xdg = m_root + "/xdg";
    const std::string other = m_root + "/other";
    fs::create_directories(home);
    fs::create_directories(other);
    struct Case {
        const char* name;
        bool exeDirWritable;
        const char* xdgDataHome; // relative to the test folder unless it starts with '!' (taken as it is)
        std::function<void()> prepare;
        Kind kind;
        std::string folder; // the user's data folder the choice names ("" for none)
        // The problem text the choice must carry, empty when there is none. It is also embedded in
        // the refusal notice checked below.
        std::string problem;
    };
    const std::string homeData = home + "/.local/share/kx_faq_server";
    const std::string xdgData = xdg + "/kx_faq_server";
    const auto chownable = geteuid() == 0; // only root can hand a folder to someone else
    const Case cases[] = {
        {"a portable copy", true, "/xdg", {}, Kind::BesideExecutable, "", ""},
        {"XDG_DATA_HOME", false, "/xdg", {}, Kind::UserData, xdgData, ""},
        {"XDG_DATA_HOME with a trailing slash", false, "/xdg//", {}, Kind::UserData, xdgData, ""},
        {"XDG_DATA_HOME unset", false, nullptr, {}, Kind::UserData, homeData, ""},
        {"XDG_DATA_HOME empty", false, "!", {}, Kind::UserData, homeData, ""},
        {"XDG_DATA_HOME relative", false, "!xdg", {}, Kind::UserData, homeData, ""},
        // Another user could plant a link in a folder they may write: the station's own is made private.
        {"an existing folder open to everyone", false, "/xdg",
            [&] {
                // A folder that is already open is still accepted. The UserData branch then
                // expects mode 0700, so the choice tightens the folder's permissions.
                fs::create_directories(xdgData);
                ASSERT_EQ(chmod(xdgData.c_str(), 0777), 0);
            },
            Kind::UserData, xdgData, ""},
        {"an existing folder open to its group", false, "/xdg",
            [&] {
                fs::create_directories(xdgData);
                ASSERT_EQ(chmod(xdgData.c_str(), 0750), 0);
            },
            Kind::UserData, xdgData, ""},
        {"a symbolic link", false, "/xdg",
            [&] {
                fs::create_directories(xdg);
                // The link's target, other, must stay empty; the Refused branch checks this.
                // Nothing may be created through the link.
                fs::create_directory_symlink(other, xdgData);
            },
            Kind::Refused, xdgData, "是符号链接"},
        {"a dangling symbolic link", false, "/xdg",
            [&] {
                fs::create_directories(xdg);
                // This case is refused even though the target is missing. The check must therefore
                // look at the link itself rather than follow it.
                fs::create_directory_symlink(other + "/missing", xdgData);
            },
            Kind::Refused, xdgData, "是符号链接"},
        {"a file", false, "/xdg",
            [&] {
                fs::create_directories(xdg);
                // A regular file sits exactly where the data folder should be.
                std::ofstream(xdgData) << "x";
            },
            Kind::Refused, xdgData, "不是文件夹"},
        {"a parent that is a file", false, "/xdg", [&] { std::ofstream(xdg) << "x"; }, Kind::Refused, xdgData,
            "无法创建: Not a directory"},
        {"someone else's folder (root only)", false, "/xdg",
            [&] {
                fs::create_directories(xdgData);
                // Hands the folder to another uid and gid, which only root can do. It is then
                // opened to everyone, so the later 0777 check shows that a refused folder is not
                // touched.
                ASSERT_EQ(chown(xdgData.c_str(), 65534, 65534), 0);
                ASSERT_EQ(chmod(xdgData.c_str(), 0777), 0);
            },
            Kind::Refused, xdgData, "不属于当前用户"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Root-only cases are skipped when chown would fail.
        if (std::string(c.name).find("root only") != std::string::npos && !chownable)
            continue;
        std::error_code ignored;
        // Each case starts with no xdg folder and no .local under home, so a link or file left by
        // one case never shapes the next.
        fs::remove_all(xdg, ignored);
        fs::remove_all(home + "/.local", ignored);
        if (c.prepare)
            c.prepare();
        // Decodes the Case encoding. A null pointer means the variable is unset. A leading '!'
        // passes the rest as it is, so "!" gives an empty value and "!xdg" a relative one. Any
        // other value is appended to m_root, so "/xdg//" becomes m_root + "/xdg//", which must
        // still resolve to xdgData.
        const std::string xdgValue = !c.xdgDataHome ? std::string()
            : c.xdgDataHome[0] == '!'               ? std::string(c.xdgDataHome + 1)
                                                    : m_root + c.xdgDataHome;
        // bin ends in a slash, and a user folder is expected back with "/" appended. Returned
        // directories therefore always carry a trailing separator.
        const kx::StationDataFolder choice = kx::ChooseStationDataFolder(
            bin, c.exeDirWritable, c.xdgDataHome ? xdgValue.c_str() : nullptr, home.c_str());
        EXPECT_EQ(choice.kind, c.kind);
        EXPECT_EQ(choice.userFolder, c.folder);
        EXPECT_EQ(choice.problem, c.problem);
        switch (c.kind) {
        case Kind::BesideExecutable:
            EXPECT_EQ(choice.directory, bin);
            EXPECT_EQ(kx::StationDataNotice(choice), "");
            // Choosing a portable copy must create nothing under home.
            EXPECT_FALSE(fs::exists(homeData)) << "nothing is made for a portable copy";
            break;
        case Kind::UserData:
            EXPECT_EQ(choice.directory, c.folder + "/");
            EXPECT_TRUE(fs::is_directory(c.folder));
            EXPECT_EQ(ModeOf(c.folder), 0700u);
            if (c.folder == homeData) {
                // When the fallback under home is used, each missing parent made on the way is
                // private too.
                EXPECT_EQ(ModeOf(home + "/.local"), 0700u) << "missing parents are private too";
                EXPECT_EQ(ModeOf(home + "/.local/share"), 0700u);
            }
            EXPECT_EQ(kx::StationDataNotice(choice), "数据文件夹: " + c.folder);
            break;
        case Kind::Refused:
            // On refusal, the directory falls back to the executable's folder.
            EXPECT_EQ(choice.directory, bin) << "nothing goes where the link or the other user points";
            EXPECT_EQ(kx::StationDataNotice(choice), "数据文件夹不可用: " + c.folder + " (" + c.problem + ")");
            // The link's target has received nothing.
            EXPECT_TRUE(fs::is_empty(other));
            if (std::string(c.name).find("someone else") != std::string::npos) {
                EXPECT_EQ(ModeOf(c.folder), 0777u) << "someone else's folder is left as it is";
            }
            break;
        }
    }
}

// StationDataLocation hands out one object kept for the process, so two calls give the same
// address. StationDataPath appends its name to that choice's directory.
TEST(StationDataFolder, IsDecidedOnceForThisExecutable)
{
    const kx::StationDataFolder& choice = kx::StationDataLocation();
    EXPECT_EQ(&kx::StationDataLocation(), &choice);
    EXPECT_EQ(kx::StationDataPath("cfg.ini"), choice.directory + "cfg.ini");
    // The tests run from the build tree, a folder they can write.
    EXPECT_EQ(choice.kind, kx::StationDataFolder::Kind::BesideExecutable);
    // In the portable case, the data directory is the executable's own folder.
    EXPECT_EQ(kx::StationDataDirectory(), kx::ExecutableDir());
}

} // namespace
