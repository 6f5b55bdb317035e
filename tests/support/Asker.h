#pragma once

#include "tools/FaqClient.h"

#include <cstdint>
#include <thread>
#include <vector>

namespace kx::test {

// A client asking one question through the client library on a thread of its own, so that the
// test's thread stays free to answer it. Created and read on one thread.
class CAsker {
public:
    CAsker(std::uint16_t port, std::vector<std::uint8_t> frame, int timeoutMs = kDefaultTimeoutMs);
    ~CAsker();
    CAsker(const CAsker&) = delete;
    CAsker& operator=(const CAsker&) = delete;

    // Waits for the client's end (bounded by its time-out) and gives what it received.
    const ClientAnswer& Answer();

    static constexpr int kDefaultTimeoutMs = 20000;

private:
    void Join();

    std::vector<std::uint8_t> m_frame;
    ClientAnswer m_answer;
    std::thread m_thread;
};

} // namespace kx::test
