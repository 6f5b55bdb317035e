// Counts every allocation of the process to show that serving takes no memory from the system.
#include "EngineTestSupport.h"
#include "Socket/TcpFrameIO.h"
#include "tests/support/CountingAllocator.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace kx;
using namespace kx::test;

namespace {

constexpr std::uint32_t kAnswerSize = 292;

TEST_F(EngineFixture, ServingTakesNoMemoryFromTheSystem)
{
    constexpr int kWarmUp = 50;
    constexpr int kMeasured = 400;
    std::atomic<int> served {0};
    std::atomic<bool> failed {false};
    std::atomic<bool> readerDone {false};

    // The reader answers every message at once, alternately with TCPWrite and with the engine's Write.
    std::thread reader([&] {
        std::uint8_t answer[kAnswerSize] = {};
        int messages = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!readerDone.load() && std::chrono::steady_clock::now() < until) {
            EngineRead read;
            if (read.From(*m_net, 50) != CIOCPNet::kReadMessage)
                continue;
            int error = 0;
            const bool ok = ++messages % 2 ? TCPWrite(read.record->Socket(), answer, kAnswerSize, 5000, &error) >= 0
                                           : m_net->Write(read.socketId, read.record, answer, kAnswerSize) == 1;
            if (!ok)
                failed.store(true);
            m_net->ReleaseRead(read.item);
        }
    });
    // One client at a time: connect, a 20 000-byte request, the answer, close.
    auto runClients = [&](int count) {
        static std::uint8_t request[4 + 20000];
        const std::uint32_t length = 20000;
        std::memcpy(request, &length, 4);
        for (int i = 0; i < count; ++i) {
            const int fd = ConnectLoopback(m_port);
            std::uint8_t answer[4 + kAnswerSize];
            if (fd < 0 || !SendAll(fd, request, sizeof request) || !RecvAll(fd, answer, sizeof answer))
                failed.store(true);
            else
                served.fetch_add(1);
            if (fd >= 0)
                close(fd);
        }
    };
    std::thread client(runClients, kWarmUp);
    client.join();
    const long before = test::AllocationCount();
    client = std::thread(runClients, kMeasured); // the thread itself is made before counting stops
    const long afterStart = test::AllocationCount();
    client.join();
    const long after = test::AllocationCount();
    readerDone.store(true);
    reader.join();

    EXPECT_FALSE(failed.load());
    EXPECT_GT(before, 0) << "the counter sees start-up";
    EXPECT_EQ(served.load(), kWarmUp + kMeasured);
    EXPECT_EQ(after - afterStart, 0) << "allocations while serving";
    EXPECT_LE(afterStart - before, 2) << "only the client thread's own start";
    EXPECT_EQ(Trace(), "");
}

} // namespace
