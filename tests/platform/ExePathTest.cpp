// Where the station finds the files it ships with: beside the executable first (a portable copy or
// the build tree), then in an installed tree's share folder.

#include "platform/ExePath.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace {

namespace fs = std::filesystem;

class DataFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kx_exe_path_XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        m_root = pattern;
        fs::create_directories(m_root + "/bin");
        fs::create_directories(m_root + "/share/kx_faq_server");
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    void Touch(const std::string& relative) { std::ofstream(m_root + "/" + relative) << "x"; }

    std::string m_root;
};

TEST_F(DataFileTest, PrefersTheFileBesideTheExecutableThenTheInstalledOne)
{
    const std::string bin = m_root + "/bin/";
    EXPECT_EQ(kx::DataFileFor(bin, "alarm.mp3"), bin + "alarm.mp3") << "neither exists: the portable place";

    Touch("share/kx_faq_server/alarm.mp3");
    EXPECT_EQ(kx::DataFileFor(bin, "alarm.mp3"), bin + "../share/kx_faq_server/alarm.mp3");

    Touch("bin/alarm.mp3");
    EXPECT_EQ(kx::DataFileFor(bin, "alarm.mp3"), bin + "alarm.mp3");

    fs::create_directories(m_root + "/bin/pic.jpg");
    Touch("share/kx_faq_server/pic.jpg");
    EXPECT_EQ(kx::DataFileFor(bin, "pic.jpg"), bin + "../share/kx_faq_server/pic.jpg") << "a folder is no file";
}

TEST(DataFile, LooksBesideThisExecutable)
{
    EXPECT_EQ(kx::DataFile("no-such-file"), kx::BesideExecutable("no-such-file"));
}

} // namespace
