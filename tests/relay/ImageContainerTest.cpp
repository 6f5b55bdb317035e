#include "relay/ImageContainer.h"

#include "relay/LogLine.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Status = kx::ImageContainer::Status;

std::vector<std::string> g_lines;

void Collect(void*, char* line)
{
    g_lines.emplace_back(line);
    std::free(line);
}

void Le32(Bytes& b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Header written out by hand: magic, count, delay.
Bytes Header(std::int32_t count, std::int32_t delay)
{
    Bytes b {'K', 'X', 'F', 'Q'};
    Le32(b, static_cast<std::uint32_t>(count));
    Le32(b, static_cast<std::uint32_t>(delay));
    return b;
}

void Frame(Bytes& b, const Bytes& image)
{
    Le32(b, static_cast<std::uint32_t>(image.size()));
    b.insert(b.end(), image.begin(), image.end());
}

struct ImageContainerTest : ::testing::Test {
    void SetUp() override
    {
        g_lines.clear();
        kx::SetLogLineSink(Collect, nullptr);
    }
    void TearDown() override { kx::SetLogLineSink(nullptr, nullptr); }

    // The walk may touch only the given bytes: copy them into a block of exactly that size.
    kx::ImageContainer Walk(const Bytes& bytes, std::size_t length)
    {
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[length]);
        if (length)
            std::memcpy(exact.get(), bytes.data(), length);
        return kx::WalkImageContainer(exact.get(), length);
    }
};

TEST_F(ImageContainerTest, NoMagicOrShortHeaderGivesNothingAndNoLog)
{
    Bytes good = Header(1, 0);
    Frame(good, {1, 2, 3});
    Bytes wrong = good;
    wrong[3] = 'X';
    const struct {
        Bytes bytes;
        std::size_t length;
        Status status;
    } cases[] = {
        {good, 0, Status::NotContainer},
        {good, 3, Status::NotContainer},
        {wrong, wrong.size(), Status::NotContainer},
        {good, 4, Status::ShortHeader},
        {good, 11, Status::ShortHeader},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        auto walk = Walk(c.bytes, c.length);
        EXPECT_EQ(walk.State, c.status);
        EXPECT_TRUE(walk.Frames.empty());
        EXPECT_FALSE(walk.Animates());
    }
    EXPECT_EQ(kx::WalkImageContainer(nullptr, 100).State, Status::NotContainer);
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(ImageContainerTest, NoFramesLogsBothLines)
{
    for (std::int32_t count : {0, -1, INT32_MIN}) {
        g_lines.clear();
        Bytes b = Header(count, 200);
        Frame(b, {1, 2});
        auto walk = Walk(b, b.size());
        EXPECT_EQ(walk.State, Status::NoFrames);
        EXPECT_TRUE(walk.Frames.empty());
        ASSERT_EQ(g_lines.size(), 2u);
        EXPECT_EQ(g_lines[0], "图像帧数: " + std::to_string(count) + ",延时:200\r\n");
        EXPECT_EQ(g_lines[1], "分配图像内存失败\r\n");
    }
}

TEST_F(ImageContainerTest, AnimatesOnlyWithSeveralFramesAndPositiveDelay)
{
    const struct {
        std::int32_t count;
        std::int32_t delay;
        bool animates;
    } cases[] = {{1, 200, false}, {3, 0, false}, {3, -5, false}, {3, 1, true}, {2, 200, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << "/" << c.delay);
        g_lines.clear();
        Bytes b = Header(c.count, c.delay);
        for (std::int32_t i = 0; i < c.count; ++i)
            Frame(b, Bytes(5, static_cast<std::uint8_t>(i)));
        auto walk = Walk(b, b.size());
        EXPECT_EQ(walk.State, Status::Frames);
        EXPECT_EQ(walk.Frames.size(), static_cast<std::size_t>(c.count));
        EXPECT_EQ(walk.Animates(), c.animates);
        EXPECT_FALSE(walk.Truncated);
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_EQ(g_lines[0], "图像帧数: " + std::to_string(c.count) + ",延时:" + std::to_string(c.delay) + "\r\n");
    }
}

TEST_F(ImageContainerTest, EmptyFrameKeepsFollowingPositions)
{
    Bytes b = Header(3, 100);
    Frame(b, {0xAA, 0xBB});
    Frame(b, {});
    Frame(b, {0xCC, 0xDD, 0xEE});
    b.push_back(0x99); // trailing bytes are ignored
    auto walk = Walk(b, b.size());
    ASSERT_EQ(walk.Frames.size(), 3u);
    EXPECT_EQ(walk.Frames[0].Offset, 16u);
    EXPECT_EQ(walk.Frames[0].Length, 2u);
    EXPECT_EQ(walk.Frames[1].Offset, 22u);
    EXPECT_EQ(walk.Frames[1].Length, 0u);
    EXPECT_EQ(walk.Frames[2].Offset, 26u);
    EXPECT_EQ(walk.Frames[2].Length, 3u);
    EXPECT_EQ(b[walk.Frames[2].Offset], 0xCC);
    EXPECT_FALSE(walk.Truncated);
}

TEST_F(ImageContainerTest, FramesRunningPastTheEndAreDropped)
{
    Bytes b = Header(3, 100);
    Frame(b, {1, 2, 3});
    Le32(b, 0xFFFFFFFFu); // second frame claims far more than is there
    b.push_back(7);
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"length beyond the end", b},
        {"length field cut", Bytes(b.begin(), b.begin() + 21)},
        {"count far beyond what fits",
            [] {
                Bytes h = Header(INT32_MAX, 100);
                Frame(h, {1, 2, 3});
                return h;
            }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto walk = Walk(c.bytes, c.bytes.size());
        EXPECT_EQ(walk.State, Status::Frames);
        ASSERT_EQ(walk.Frames.size(), 1u);
        EXPECT_EQ(walk.Frames[0].Offset, 16u);
        EXPECT_EQ(walk.Frames[0].Length, 3u);
        EXPECT_TRUE(walk.Truncated);
        EXPECT_FALSE(walk.Animates());
    }
}

TEST_F(ImageContainerTest, BuilderWritesWhatTheWalkReads)
{
    const std::vector<Bytes> images = {{0xFF, 0xD8, 0xFF, 0xD9}, {}, {0x42}};
    Bytes built = kx::BuildImageContainer(-7, images);
    Bytes expected = Header(3, -7);
    for (const auto& image : images)
        Frame(expected, image);
    EXPECT_EQ(built, expected);

    auto walk = Walk(built, built.size());
    ASSERT_EQ(walk.Frames.size(), 3u);
    EXPECT_EQ(walk.FrameDelay, -7);
    for (std::size_t i = 0; i < images.size(); ++i)
        EXPECT_EQ(
            Bytes(built.begin() + walk.Frames[i].Offset, built.begin() + walk.Frames[i].Offset + walk.Frames[i].Length),
            images[i]);
}

TEST_F(ImageContainerTest, TheFirstFrameAloneIsTheWalksFirstFrame)
{
    Bytes one = Header(2, 0);
    Frame(one, {1, 2, 3});
    Frame(one, {4});
    Bytes empty = Header(1, 0);
    Frame(empty, {});
    Bytes truncated = Header(1, 0);
    Frame(truncated, {1, 2, 3});
    truncated.pop_back();
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"two frames", one},
        {"an empty frame", empty},
        {"a frame past the end", truncated},
        {"no frames", Header(0, 0)},
        {"a negative count", Header(-1, 0)},
        {"a short header", Bytes {'K', 'X', 'F', 'Q', 1}},
        {"no magic", Bytes {'J', 'P', 'E', 'G', 1, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const kx::ImageContainer walk = Walk(c.bytes, c.bytes.size());
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[c.bytes.size()]);
        std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
        kx::ImageFrameSpan first {};
        ASSERT_EQ(kx::FirstImageFrame(exact.get(), c.bytes.size(), first), !walk.Frames.empty());
        if (!walk.Frames.empty()) {
            EXPECT_EQ(first.Offset, walk.Frames.front().Offset);
            EXPECT_EQ(first.Length, walk.Frames.front().Length);
        }
    }
}

} // namespace
