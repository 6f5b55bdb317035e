#pragma once

#include "platform/HostInfo.h"

namespace kx::test {

// A host information source that offers only 127.0.0.1, so that a console under test serves on
// the loopback address alone. Any thread.
int LoopbackOnlyHostInfo(HostInfo& info);

} // namespace kx::test
