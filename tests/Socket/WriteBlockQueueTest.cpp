#include "Socket/WriteBlockQueue.h"

#include "Socket/TraceLog.h"
#include "SocketTestSupport.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Taken {
    BufferedSocket* socket;
    Bytes data;
    int more;
};

std::vector<Taken> TakeAll(CWriteBlockQueue& queue)
{
    std::vector<Taken> out;
    std::lock_guard<std::mutex> lock(queue.Lock());
    for (;;) {
        Taken t {};
        std::uint8_t block[WriteBlock::kDataSize];
        std::uint32_t length = 0;
        if (queue.Get(t.socket, block, length, t.more) != 1)
            return out;
        t.data.assign(block, block + length);
        out.push_back(t);
    }
}

class WriteBlockQueueTest : public testing::TestWithParam<std::pair<std::uint32_t, std::vector<std::uint32_t>>> { };

TEST_P(WriteBlockQueueTest, SplitsTheFrameInto512BytePieces)
{
    const auto& [length, pieces] = GetParam();
    CWriteBlockQueue queue;
    queue.Init(nullptr, nullptr);
    ASSERT_EQ(queue.Create(8), 1);
    auto* socket = reinterpret_cast<BufferedSocket*>(std::uintptr_t(0x1000));
    const Bytes body = test::Pattern(length, 5);
    ASSERT_EQ(queue.Put(socket, body.data(), length), 1);
    const auto taken = TakeAll(queue);
    ASSERT_EQ(taken.size(), pieces.size());
    Bytes wire;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        EXPECT_EQ(taken[i].data.size(), pieces[i]);
        EXPECT_EQ(taken[i].more, i + 1 < taken.size() ? 1 : 0);
        EXPECT_EQ(taken[i].socket, socket);
        wire.insert(wire.end(), taken[i].data.begin(), taken[i].data.end());
    }
    EXPECT_EQ(wire, test::Frame(body));
}

INSTANTIATE_TEST_SUITE_P(Lengths, WriteBlockQueueTest,
    testing::Values(std::make_pair(292u, std::vector<std::uint32_t> {296}),
        std::make_pair(508u, std::vector<std::uint32_t> {512}),
        std::make_pair(509u, std::vector<std::uint32_t> {512, 1}),
        std::make_pair(1000u, std::vector<std::uint32_t> {512, 492}),
        std::make_pair(0u, std::vector<std::uint32_t> {4})));

TEST(WriteBlockQueueRunOutTest, AMessageThatDoesNotFitLeavesNothingBehind)
{
    test::CTempDir dir;
    CTraceLog trace;
    ASSERT_EQ(trace.SetLogPath((dir.Dir() + "w.log").c_str()), 1);
    CWriteBlockQueue queue;
    queue.Init(&trace, nullptr);
    ASSERT_EQ(queue.Create(4), 1);
    const Bytes body = test::Pattern(1500, 1);
    ASSERT_EQ(queue.Put(nullptr, body.data(), 600), 1); // 2 blocks
    EXPECT_EQ(queue.Put(nullptr, body.data(), 1500), -1); // 3 blocks: only 2 free, fails midway
    EXPECT_EQ(queue.Put(nullptr, body.data(), 5000), -1); // more blocks than the ring holds
    ASSERT_EQ(queue.Put(nullptr, body.data(), 1000), 1); // the 2 rolled-back blocks are free again
    const auto taken = TakeAll(queue);
    ASSERT_EQ(taken.size(), 4u);
    EXPECT_EQ(taken[1].data.size(), 92u);
    EXPECT_EQ(taken[3].data.size(), 492u);
    std::size_t messages = 0;
    const std::string text = test::ReadTree(dir.Path());
    for (std::size_t at = 0; (at = text.find("Msg: No empty write block., ", at)) != std::string::npos; ++at)
        ++messages;
    EXPECT_EQ(messages, 3u); // two failed puts and the final Get on the empty ring
}

} // namespace
} // namespace kx
