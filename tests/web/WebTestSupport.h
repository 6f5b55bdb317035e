#pragma once

#include "web/WebSessions.h"

#include <QByteArray>
#include <cstdint>

namespace kx::test {

// A clock the test moves by hand, for sessions and log-in limits.
struct FakeClock {
    std::int64_t now = 1'000'000;
    SteadyClock Clock()
    {
        return [this] { return now; };
    }
};

// One raw HTTP request on a fresh loopback connection to port; everything the server sends until it
// closes (at most 20 s), while this thread's event loop runs (the server's owner side answers
// here). User-interface thread.
QByteArray HttpExchange(std::uint16_t port, const QByteArray& request);

} // namespace kx::test
