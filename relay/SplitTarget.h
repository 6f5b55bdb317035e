#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>

namespace kx {

// The control panel's splitting group (cfg.ini keys Split, SplitCount, SplitHost, SplitPort) as a
// server run takes it at its start.
struct SplitSettings {
    bool enabled = false;
    int threshold = 20; // questions waiting here from which on a new one goes to the target
    std::string host; // host name or dotted IPv4 address, UTF-8
    int port = 12345;
    unsigned connectTimeoutMs = 3000;
    unsigned answerTimeoutMs = 60000; // a question not answered by then comes back here
};

enum class SplitTargetStatus {
    Ok,
    BadThreshold, // below 0
    NoHost, // empty host
    BadPort, // not 1 to 65535
    Unresolved, // the host has no IPv4 address
    ThisStation, // it is the address and port this station listens on
};

// Checks the settings and resolves the host to its first IPv4 address, refusing this station's own
// listening address and port (a question would come straight back). May wait for the resolver.
// Any thread.
SplitTargetStatus ResolveSplitTarget(
    const SplitSettings& settings, const char* listenAddress, std::uint16_t listenPort, sockaddr_in& target);

// The event-log line for a status other than Ok (UTF-8). Any thread.
std::string SplitTargetProblem(SplitTargetStatus status, const SplitSettings& settings);

// "a.b.c.d:port". Any thread.
std::string AddressText(const sockaddr_in& address);

} // namespace kx
