#include "relay/LogLine.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_lines;

void Collect(void* context, char* line)
{
    EXPECT_EQ(context, &g_lines);
    g_lines.emplace_back(line);
    std::free(line);
}

struct LogLineTest : ::testing::Test {
    void SetUp() override
    {
        g_lines.clear();
        kx::SetLogLineSink(Collect, &g_lines);
    }
    void TearDown() override { kx::SetLogLineSink(nullptr, nullptr); }
};

} // namespace

TEST_F(LogLineTest, AppendsCrLfEvenAfterLf)
{
    kx::PostLogLine("Create server is failed.\n");
    kx::PostLogLine("%s", "");
    kx::PostLogLine("socket lost id = %d", 7);
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[0], "Create server is failed.\n\r\n");
    EXPECT_EQ(g_lines[1], "\r\n");
    EXPECT_EQ(g_lines[2], "socket lost id = 7\r\n");
}

TEST_F(LogLineTest, DroppedWithoutSink)
{
    kx::SetLogLineSink(nullptr, nullptr);
    kx::PostLogLine("lost");
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(LogLineTest, LongLineIsCutAtCharacterBoundary)
{
    std::string text;
    while (text.size() < 2000)
        text += "图"; // 3 bytes in UTF-8
    kx::PostLogLine("%s", text.c_str());
    ASSERT_EQ(g_lines.size(), 1u);
    const std::string& line = g_lines[0];
    ASSERT_LE(line.size(), kx::kMaxLogLineText + 2);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    EXPECT_EQ((line.size() - 2) % 3, 0u); // whole characters only
}
