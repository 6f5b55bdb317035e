// Log-in attempts per address and per account: a burst, then one more per interval.
#include "web/LoginLimiter.h"

#include "WebTestSupport.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

TEST(LoginLimiterTest, AnAccountGetsFiveAttemptsThenOneAMinuteFromAnyAddress)
{
    test::FakeClock clock;
    CLoginLimiter limiter(clock.Clock());
    int retry = 0;
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(limiter.Allow("10.0.0." + std::to_string(i), "alice", retry)) << i;
    EXPECT_FALSE(limiter.Allow("10.0.0.9", "alice", retry));
    EXPECT_EQ(retry, 60);
    EXPECT_TRUE(limiter.Allow("10.0.0.9", "bob", retry)); // another account is not held up
    clock.now += 59000;
    EXPECT_FALSE(limiter.Allow("10.0.0.9", "alice", retry));
    EXPECT_EQ(retry, 1);
    clock.now += 1000;
    EXPECT_TRUE(limiter.Allow("10.0.0.9", "alice", retry));
    EXPECT_FALSE(limiter.Allow("10.0.0.9", "alice", retry));
    limiter.Succeeded("alice");
    EXPECT_TRUE(limiter.Allow("10.0.0.9", "alice", retry));
}

TEST(LoginLimiterTest, AnAddressGetsTenAttemptsThenOneEveryThirtySecondsForAnyAccount)
{
    test::FakeClock clock;
    CLoginLimiter limiter(clock.Clock());
    int retry = 0;
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(limiter.Allow("127.0.0.1", "user" + std::to_string(i), retry)) << i;
    EXPECT_FALSE(limiter.Allow("127.0.0.1", "fresh", retry));
    EXPECT_EQ(retry, 30);
    EXPECT_TRUE(limiter.Allow("127.0.0.2", "fresh", retry));
    clock.now += 30000;
    EXPECT_TRUE(limiter.Allow("127.0.0.1", "fresh2", retry));
    // A success refills the account, never the address.
    limiter.Succeeded("fresh2");
    EXPECT_FALSE(limiter.Allow("127.0.0.1", "fresh2", retry));
}

TEST(LoginLimiterTest, ManyAddressesStayBounded)
{
    test::FakeClock clock;
    CLoginLimiter limiter(clock.Clock());
    int retry = 0;
    for (std::size_t i = 0; i < 3 * CLoginLimiter::kMaxTracked; ++i) {
        ++clock.now;
        limiter.Allow("a" + std::to_string(i), "x" + std::to_string(i), retry);
    }
    // The newest address still has its own count.
    for (int i = 0; i < 10; ++i)
        limiter.Allow("newest", "y" + std::to_string(i), retry);
    EXPECT_FALSE(limiter.Allow("newest", "z", retry));
}

} // namespace
} // namespace kx
