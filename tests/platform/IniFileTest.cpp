/*
 * Checks CIniFile and ParseProfileInt on files in a temporary folder. Reading a missing file
 * returns defaults without creating it. Writing creates the file and section, or updates the first
 * matching key in place, and keeps other lines and the file's line endings.
 */
#include "platform/IniFile.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace fs = std::filesystem;
using kx::CIniFile;

namespace {

class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kx_ini_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string Path() const { return m_dir + "/cfg.ini"; }
    void Put(const std::string& bytes) const { std::ofstream(Path(), std::ios::binary) << bytes; }
    std::string Get() const
    {
        std::ifstream in(Path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string m_dir;
};

} // namespace

// ParseProfileInt takes the leading integer after whitespace and an optional sign, and gives 0
// when there is none. "- 3" gives 0 because a space after the sign ends the number. 4294967297 is
// 2^32 + 1, so the 32-bit wrap leaves 1.
TEST(ProfileInt, LeadingIntegerRule)
{
    const struct {
        const char* text;
        int value;
    } cases[] = {
        {"abc", 0}, {" 12a", 12}, {"-4", -4}, {"+7", 7}, {"", 0}, {"\t5", 5}, {"- 3", 0}, {"007", 7},
        {"4294967297", 1}, // wraps like the 32-bit original
    };
    for (const auto& c : cases)
        EXPECT_EQ(kx::ParseProfileInt(c.text), c.value) << '"' << c.text << '"';
}

TEST_F(IniFileTest, MissingFileGivesDefaultsAndIsNotCreatedByReads)
{
    // DefaultValue is what ReadInt returns for an absent key. Neither read may create cfg.ini.
    CIniFile ini(m_dir);
    ini.DefaultValue = 3;
    EXPECT_EQ(ini.ReadInt("KX", "MachineTime", "cfg.ini"), 3);
    EXPECT_EQ(ini.ReadString("KX", "Port", "cfg.ini"), "");
    EXPECT_FALSE(fs::exists(Path()));
}

TEST_F(IniFileTest, FirstWriteCreatesFileAndSection)
{
    CIniFile ini(m_dir);
    // WriteInt takes the key before the section, unlike ReadInt and WriteString. A new file gets
    // CR LF line endings.
    EXPECT_EQ(ini.WriteInt("MachineTime", "KX", "cfg.ini", 3), 1);
    EXPECT_EQ(Get(), "[KX]\r\nMachineTime=3\r\n");
    EXPECT_EQ(ini.WriteString("KX", "Port", "", "cfg.ini"), 1);
    // Rewriting an existing key keeps its position, so Port stays after MachineTime.
    EXPECT_EQ(ini.WriteInt("MachineTime", "KX", "cfg.ini", -4), 1);
    EXPECT_EQ(Get(), "[KX]\r\nMachineTime=-4\r\nPort=\r\n");
    EXPECT_EQ(ini.ReadString("KX", "Port", "cfg.ini"), "");
}

TEST_F(IniFileTest, ReadsValuesAsTheOriginalPlatformDoes)
{
    // Written on the original platform: CR LF, GBK comment, other sections, odd spacing and case.
    Put("; \xc5\xe4\xd6\xc3\r\n[Other]\r\nMachine=9\r\n[kx]\r\n machine = 1 \r\nMachineTime=abc\r\nMusic= 12a\r\n"
        "Save=-4\r\nPort=\"2000\"\r\nEmpty=\r\n[KX]\r\nSave=5\r\n");
    CIniFile ini(m_dir);
    ini.DefaultValue = 77;
    // Section and key names match regardless of case and surrounding spaces. The first [kx]
    // section wins over the later [KX].
    EXPECT_EQ(ini.ReadInt("KX", "Machine", "cfg.ini"), 1);
    EXPECT_EQ(ini.ReadInt("KX", "MachineTime", "cfg.ini"), 0);
    EXPECT_EQ(ini.ReadInt("KX", "Music", "cfg.ini"), 12);
    EXPECT_EQ(ini.ReadInt("KX", "Save", "cfg.ini"), -4); // the first section of that name counts
    // An empty value gives DefaultValue, while the non-numeric "abc" above gives 0.
    EXPECT_EQ(ini.ReadInt("KX", "Empty", "cfg.ini"), 77);
    EXPECT_EQ(ini.ReadInt("KX", "Absent", "cfg.ini"), 77);
    // Surrounding double quotes are stripped from the value.
    EXPECT_EQ(ini.ReadString("KX", "Port", "cfg.ini"), "2000");
}

TEST_F(IniFileTest, WritesUpdateInPlaceAndKeepOtherLines)
{
    const std::string before
        = "; \xc5\xe4\xd6\xc3\r\n[Other]\r\nPort=1\r\n\r\n[kx]\r\nPORT=2000\r\nMusic=1\r\n\r\n[Z]\r\nx=y";
    Put(before);
    CIniFile ini(m_dir);
    // PORT in [kx] is matched and keeps its spelling. Save is appended at the end of its section,
    // before the blank line. [Fresh] goes at the end of the file, after x=y receives a line
    // ending.
    ini.WriteString("KX", "Port", "3000", "cfg.ini");
    ini.WriteInt("Save", "KX", "cfg.ini", 1);
    ini.WriteInt("Machine", "Fresh", "cfg.ini", 0);
    EXPECT_EQ(Get(),
        "; \xc5\xe4\xd6\xc3\r\n[Other]\r\nPort=1\r\n\r\n[kx]\r\nPORT=3000\r\nMusic=1\r\nSave=1\r\n\r\n"
        "[Z]\r\nx=y\r\n[Fresh]\r\nMachine=0\r\n");
}

TEST_F(IniFileTest, LfFileStaysLfAndLongValuesAreCut)
{
    Put("[KX]\nMusic=0\n");
    CIniFile ini(m_dir);
    // All 300 characters are written, but ReadString returns at most kMaxStringValue of them.
    ini.WriteString("KX", "Port", std::string(300, '7').c_str(), "cfg.ini");
    EXPECT_EQ(Get(), "[KX]\nMusic=0\nPort=" + std::string(300, '7') + "\n");
    EXPECT_EQ(ini.ReadString("KX", "Port", "cfg.ini"), std::string(CIniFile::kMaxStringValue, '7'));
}

TEST_F(IniFileTest, UnwritableFileLosesTheChange)
{
    CIniFile ini(m_dir + "/missing-dir");
    // The write fails with 0 and does not create the missing folder.
    EXPECT_EQ(ini.WriteInt("Machine", "KX", "cfg.ini", 1), 0);
    EXPECT_FALSE(fs::exists(m_dir + "/missing-dir"));
}
