/*
 * Collects the host name and IPv4 addresses. GetHostInfo turns each IPv4 entry from getifaddrs
 * into an InterfaceAddress, and OrderHostAddresses renders them as dotted text, with non-loopback
 * addresses before loopback ones, skipping down interfaces and duplicates.
 */
#include "platform/HostInfo.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

namespace kx {

std::vector<std::string> OrderHostAddresses(const std::vector<InterfaceAddress>& interfaces)
{
    std::vector<std::string> result;
    // Two passes keep interface order within each group: the first takes non-loopback addresses,
    // the second loopback ones.
    for (bool wantLoopback : {false, true}) {
        for (const InterfaceAddress& a : interfaces) {
            if (!a.up || a.loopback != wantLoopback)
                continue;
            char text[16];
            std::snprintf(text, sizeof text, "%d.%d.%d.%d", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
            if (std::find(result.begin(), result.end(), text) == result.end())
                result.emplace_back(text);
        }
    }
    return result;
}

int GetHostInfo(HostInfo& info)
{
    info = HostInfo {};
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return 0;

    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return 0;
    std::vector<InterfaceAddress> interfaces;
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET)
            continue;
        InterfaceAddress a {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        std::memcpy(a.bytes, &sin->sin_addr.s_addr, 4);
        a.up = (it->ifa_flags & IFF_UP) != 0;
        // A 127.x.x.x address counts as loopback even on an interface without the loopback flag.
        a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0 || a.bytes[0] == 127;
        interfaces.push_back(a);
    }
    ::freeifaddrs(list);

    info.addresses = OrderHostAddresses(interfaces);
    // With no address the call fails, and info stays cleared, with an empty name.
    if (info.addresses.empty())
        return 0;
    info.hostName = name;
    return 1;
}

} // namespace kx
