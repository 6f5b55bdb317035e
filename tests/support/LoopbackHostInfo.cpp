/*
 * Fills in a fixed host name and the loopback address as the only address, and returns 1.
 */
#include "LoopbackHostInfo.h"

namespace kx::test {

int LoopbackOnlyHostInfo(HostInfo& info)
{
    info.hostName = "station";
    info.addresses = {"127.0.0.1"};
    return 1;
}

} // namespace kx::test
