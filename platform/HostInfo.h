#pragma once

#include <string>
#include <vector>

namespace kx {

// What the control panel shows about this machine: its name and its IPv4 addresses as
// dotted text, ordered like the resolver of the original platform gives them for its
// own host: interface addresses that are not loopback first, in interface order, then
// the loopback ones. Thread contract: any thread.
struct HostInfo {
    std::string hostName;
    std::vector<std::string> addresses;
};

// 1 on success; 0 when the name cannot be read or the machine has no IPv4 address.
int GetHostInfo(HostInfo& info);

// One IPv4 address of an interface, as the system lists them.
struct InterfaceAddress {
    unsigned char bytes[4]; // network order
    bool up;
    bool loopback;
};

// The ordering rule on its own: interfaces that are down are left out, duplicates once.
std::vector<std::string> OrderHostAddresses(const std::vector<InterfaceAddress>& interfaces);

} // namespace kx
