/*
 * Checks CEvent: after one Set, exactly one zero-timeout Wait succeeds, and a Set from another
 * thread ends an infinite Wait.
 */
#include "platform/Event.h"

#include <gtest/gtest.h>
#include <thread>

using kx::CEvent;

TEST(Event, AutoResetReleasesOneWaitPerSet)
{
    CEvent event("Global\\server_state");
    EXPECT_FALSE(event.Wait(0));
    event.Set();
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(10)); // consumed by the first wait
}

TEST(Event, SetFromAnotherThreadWakesWaiter)
{
    CEvent event;
    std::thread t([&] { event.Set(); });
    EXPECT_TRUE(event.Wait(CEvent::kInfinite));
    t.join();
}
