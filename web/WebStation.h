#pragma once

#include "web/WebSessions.h"
#include "web/WebSettings.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kx {

class CQuestionQueue;

struct WebStationOptions {
    WebSettings settings;
    std::string folder; // where operators.txt lives (cfg.ini's folder), with its trailing '/'
    int pingSeconds = 10; // a page that does not answer a ping within this is gone
    SteadyClock clock = SteadyMs; // sessions and log-in limits
};

// The answering page: serves it, logs operators in (operators.txt, argon2id, rate-limited per
// address and account), keeps their sessions (a random 256-bit token in an HttpOnly, SameSite=Strict
// cookie, Secure with WebSecure=1; ended by log-out, WebIdleMinutes without use, or the operator's
// removal) and makes each logged-in page a desk of the queue (CWebDesk). Every page's WebSocket is
// checked for its Origin and session before it is taken, and every message for its session and
// form before it acts. Owner thread only (the queue's: the user-interface thread).
class CWebStation {
public:
    CWebStation(CQuestionQueue& queue, WebStationOptions options);
    // Stops.
    ~CWebStation();
    CWebStation(const CWebStation&) = delete;
    CWebStation& operator=(const CWebStation&) = delete;

    // Listens on the settings' address and port (0: any free port); false with problem otherwise.
    bool Start(std::string& problem);
    // Every page's desk leaves the queue, every connection ends.
    void Stop();
    bool IsRunning() const;
    std::uint16_t Port() const;
    // Pages logged in and open now.
    int DeskCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace kx
