#include "Socket/ReadSignal.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace kx {
namespace {

TEST(ReadSignalTest, AutoResetAndSetsWhileSetCountOnce)
{
    CReadSignal signal;
    EXPECT_FALSE(signal.Wait(0));
    EXPECT_FALSE(signal.Wait(5));
    signal.Set();
    signal.Set();
    EXPECT_TRUE(signal.Wait(0));
    EXPECT_FALSE(signal.Wait(5)); // both Sets were one signal, consumed above
    signal.Set();
    EXPECT_TRUE(signal.Wait(CReadSignal::kInfinite));
}

// Two threads hand a token back and forth through two signals: a lost wake-up would leave one side
// asleep until its bounded wait gives up.
TEST(ReadSignalTest, PingPongLosesNoWakeUp)
{
    constexpr int kRounds = 20000;
    CReadSignal ping;
    CReadSignal pong;
    std::atomic<int> missed {0};
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (!ping.Wait(5000)) {
                missed.fetch_add(1);
                return;
            }
            pong.Set();
        }
    });
    for (int i = 0; i < kRounds && missed.load() == 0; ++i) {
        ping.Set();
        if (!pong.Wait(5000)) {
            missed.fetch_add(1);
            break;
        }
    }
    if (missed.load() != 0)
        ping.Set(); // let the other side end
    other.join();
    EXPECT_EQ(missed.load(), 0);
}

// Several sleepers: each Set releases at least one of them and every Set is eventually consumed.
TEST(ReadSignalTest, EverySleeperIsReleasedBySets)
{
    constexpr int kThreads = 3;
    CReadSignal signal;
    std::atomic<int> woken {0};
    std::thread threads[kThreads];
    for (auto& t : threads)
        t = std::thread([&] {
            if (signal.Wait(10000))
                woken.fetch_add(1);
        });
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (woken.load() < kThreads && std::chrono::steady_clock::now() < giveUp) {
        signal.Set();
        std::this_thread::yield();
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(woken.load(), kThreads);
}

} // namespace
} // namespace kx
