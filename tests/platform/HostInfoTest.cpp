/*
 * Checks how host addresses are ordered: interfaces that are down and repeated addresses are
 * dropped, loopback addresses go last, and the rest keep their listed order. It also checks that
 * this machine reports a name with a loopback address last.
 */
#include "platform/HostInfo.h"

#include <gtest/gtest.h>

using kx::InterfaceAddress;

TEST(HostInfo, LoopbackLastInterfaceOrderKept)
{
    const std::vector<InterfaceAddress> interfaces = {
        {{127, 0, 0, 1}, true, true},
        {{192, 168, 1, 5}, true, false},
        {{10, 0, 0, 7}, false, false}, // down
        {{172, 16, 0, 2}, true, false},
        {{192, 168, 1, 5}, true, false}, // listed twice
        {{127, 0, 1, 1}, true, true},
    };
    const std::vector<std::string> expected = {"192.168.1.5", "172.16.0.2", "127.0.0.1", "127.0.1.1"};
    EXPECT_EQ(kx::OrderHostAddresses(interfaces), expected);
}

TEST(HostInfo, ThisMachineHasNameAndLoopback)
{
    kx::HostInfo info;
    // GetHostInfo reports success with 1. The last address must start with "127." because loopback
    // is ordered last.
    ASSERT_EQ(kx::GetHostInfo(info), 1);
    EXPECT_FALSE(info.hostName.empty());
    ASSERT_FALSE(info.addresses.empty());
    EXPECT_EQ(info.addresses.back().rfind("127.", 0), 0u);
}
