// The pool's settings in cfg.ini and the password's two sources.
#include "pool/PoolSettings.h"

#include "platform/IniFile.h"
#include "tests/support/TempFolder.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kx;
using namespace kx::test;

namespace {

class PoolSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("KX_POOL_PASSWORD"); }
    void TearDown() override { unsetenv("KX_POOL_PASSWORD"); }

    void WriteIni(const std::string& text) { std::ofstream(folder.File("cfg.ini")) << "[KX]\r\n" << text; }
    PoolSettings Read(std::vector<std::string>& problems)
    {
        CIniFile ini(folder.Path() + "/");
        return ReadPoolSettings(ini, "cfg.ini", problems);
    }

    CTempFolder folder;
};

TEST_F(PoolSettingsTest, NoKeysKeepTheStationOnItsOwn)
{
    WriteIni("Port=12345\r\n");
    std::vector<std::string> problems;
    const PoolSettings settings = Read(problems);
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(settings, PoolSettings {});
    EXPECT_FALSE(settings.enabled);
    EXPECT_EQ(settings.server, (PoolEndpoint {"127.0.0.1", 6379}));
    EXPECT_EQ(settings.name, "kx");
    EXPECT_EQ(settings.claimSeconds, 15);
}

TEST_F(PoolSettingsTest, EveryKeyIsReadAndWrittenBack)
{
    // cfg.ini holds GBK: 前台1.
    WriteIni("Pool=1\r\nPoolHost=redis.local\r\nPoolPort=6380\r\nPoolName=hall-2\r\nStationName=\xc7\xb0\xcc\xa8"
             "1\r\n"
             "PoolClaimSeconds=30\r\nPoolSentinels=127.0.0.1:26379, 127.0.0.1:26380\r\nPoolMaster=kxmaster\r\n"
             "PoolPasswordFile=/etc/kx/pool.pw\r\n");
    std::vector<std::string> problems;
    const PoolSettings settings = Read(problems);
    EXPECT_TRUE(problems.empty());
    EXPECT_TRUE(settings.enabled);
    EXPECT_EQ(settings.server, (PoolEndpoint {"redis.local", 6380}));
    EXPECT_EQ(settings.name, "hall-2");
    EXPECT_EQ(settings.stationName, "前台1");
    EXPECT_EQ(settings.claimSeconds, 30);
    EXPECT_EQ(settings.sentinels, (std::vector<PoolEndpoint> {{"127.0.0.1", 26379}, {"127.0.0.1", 26380}}));
    EXPECT_EQ(settings.master, "kxmaster");
    EXPECT_EQ(settings.passwordFile, "/etc/kx/pool.pw");
    EXPECT_EQ(PoolSettingsProblem(settings), "");

    CTempFolder other;
    CIniFile ini(other.Path() + "/");
    ASSERT_EQ(WritePoolSettings(ini, "cfg.ini", settings), 1);
    std::vector<std::string> again;
    EXPECT_EQ(ReadPoolSettings(ini, "cfg.ini", again), settings);
    EXPECT_TRUE(again.empty());
}

TEST_F(PoolSettingsTest, ValuesThatCannotBeUsedKeepTheirDefaultsWithALineEach)
{
    struct Case {
        const char* line;
        const char* key;
    };
    const Case cases[] = {{"Pool=yes", "Pool"}, {"PoolHost=bad host!", "PoolHost"}, {"PoolPort=70000", "PoolPort"},
        {"PoolName=a:b", "PoolName"}, {"StationName=two words", "StationName"},
        {"PoolClaimSeconds=1", "PoolClaimSeconds"}, {"PoolSentinels=127.0.0.1", "PoolSentinels"}};
    for (const Case& c : cases) {
        WriteIni(std::string(c.line) + "\r\n");
        std::vector<std::string> problems;
        const PoolSettings settings = Read(problems);
        ASSERT_EQ(problems.size(), 1u) << c.line;
        EXPECT_NE(problems[0].find(std::string("cfg.ini中") + c.key + "的值无效"), std::string::npos) << problems[0];
        PoolSettings expected;
        EXPECT_EQ(settings, expected) << c.line;
    }
}

TEST_F(PoolSettingsTest, SentinelsNeedTheMonitoredName)
{
    PoolSettings settings;
    settings.sentinels = {{"127.0.0.1", 26379}};
    EXPECT_NE(PoolSettingsProblem(settings).find("PoolMaster"), std::string::npos);
    settings.master = "m";
    EXPECT_EQ(PoolSettingsProblem(settings), "");
}

TEST_F(PoolSettingsTest, NamesAndEndpoints)
{
    for (const char* good : {"a", "station-1:12345", "前台", "a/b@c"})
        EXPECT_TRUE(IsValidStationName(good)) << good;
    for (const char* bad : {"", "a b", "a|b", "a\x1f", "\xe5\x89", "\xff"})
        EXPECT_FALSE(IsValidStationName(bad)) << bad;
    EXPECT_FALSE(IsValidStationName(std::string(65, 'a')));
    PoolEndpoint e;
    EXPECT_TRUE(ParsePoolEndpoint("localhost:1", e));
    for (const char* bad : {":1", "h:", "h:0", "h:65536", "h h:1", "h:1x"})
        EXPECT_FALSE(ParsePoolEndpoint(bad, e)) << bad;
    const std::string name = DefaultStationName(12345);
    EXPECT_TRUE(IsValidStationName(name));
    EXPECT_EQ(name.substr(name.size() - 6), ":12345");
}

TEST_F(PoolSettingsTest, ThePasswordComesFromTheEnvironmentFirst)
{
    PoolSettings settings;
    settings.passwordFile = folder.File("missing");
    setenv("KX_POOL_PASSWORD", "from env", 1);
    std::string password, problem;
    EXPECT_TRUE(ReadPoolPassword(settings, password, problem));
    EXPECT_EQ(password, "from env");
    unsetenv("KX_POOL_PASSWORD");
    settings.passwordFile.clear();
    EXPECT_TRUE(ReadPoolPassword(settings, password, problem));
    EXPECT_EQ(password, "");
}

TEST_F(PoolSettingsTest, APasswordFileOnlyItsOwnerMayReadIsReadAndNoOtherIs)
{
    const std::string path = folder.File("pool.pw");
    std::ofstream(path) << "s3cret\nsecond line\n";
    PoolSettings settings;
    settings.passwordFile = path;
    std::string password, problem;
    struct Case {
        mode_t mode;
        bool ok;
    };
    for (const Case c :
        {Case {0600, true}, Case {0400, true}, Case {0640, false}, Case {0604, false}, Case {0620, false}}) {
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        EXPECT_EQ(ReadPoolPassword(settings, password, problem), c.ok) << std::oct << c.mode;
        if (c.ok) {
            EXPECT_EQ(password, "s3cret");
        } else {
            EXPECT_NE(problem.find("只有本用户可读"), std::string::npos) << problem;
            EXPECT_EQ(problem.find("s3cret"), std::string::npos);
        }
    }
    // A symbolic link is not followed, a folder is no file, a missing file says so.
    const std::string link = folder.File("link.pw");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    for (const std::string& bad : {link, folder.Path(), folder.File("missing")}) {
        settings.passwordFile = bad;
        EXPECT_FALSE(ReadPoolPassword(settings, password, problem)) << bad;
        EXPECT_FALSE(problem.empty());
    }
}

} // namespace
