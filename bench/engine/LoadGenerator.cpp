#include "LoadGenerator.h"

#include "BenchServers.h"
#include "tests/support/Descriptors.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kx::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Header bytes after the 4-byte length prefix. BuildRequest sets the fields at offsets 0, 4, 36
// and 40 and leaves the rest zero.
constexpr std::uint32_t kHeaderSize = 48;
// The receive path reads exactly this many bytes per connection: the 4-byte prefix plus the answer
// body.
constexpr std::uint32_t kAnswerFrame = 4 + kAnswerSize;
constexpr double kDrainSeconds = 10; // in-flight requests still unanswered then count as errors

// State of one slot. An fd of -1 marks the slot as idle. `prefix` keeps the first 4 answer bytes
// because `scratch` is overwritten on every recv. `start` is stamped before socket() is called, so
// latency includes the connect.
struct Conn {
    int fd = -1;
    std::uint32_t sent = 0;
    std::uint32_t got = 0;
    std::uint8_t prefix[4] = {};
    Clock::time_point start;
};

// Builds the frame as the body length (memcpy, so host byte order), then the header, then the
// payload. For example, payload 20000 gives a body of 20048 and a frame of 20052 bytes.
std::vector<std::uint8_t> BuildRequest(std::uint32_t payload)
{
    std::vector<std::uint8_t> frame(4 + kHeaderSize + payload);
    const std::uint32_t body = kHeaderSize + payload;
    std::memcpy(frame.data(), &body, 4);
    std::uint8_t* header = frame.data() + 4;
    const std::uint32_t id = 1, type = 1;
    std::memcpy(header, &id, 4); // client value
    std::memcpy(header + 4, "kx_faq_bench", 12); // client text
    std::memcpy(header + 36, &type, 4); // request type
    std::memcpy(header + 40, &payload, 4); // payload length
    // Each payload byte is the low 8 bits of i*31. For example, byte 9 is 279 mod 256 = 23.
    for (std::uint32_t i = 0; i < payload; ++i)
        frame[4 + kHeaderSize + i] = static_cast<std::uint8_t>(i * 31);
    return frame;
}

} // namespace

LoadResult RunLoad(std::uint16_t port, int connections, std::uint32_t payload, double seconds, double warmUpSeconds)
{
    // Leaves headroom of 256 descriptors beyond one socket per connection.
    test::RaiseDescriptorLimit(static_cast<unsigned long>(connections) + 256);
    const std::vector<std::uint8_t> request = BuildRequest(payload);
    const auto requestSize = static_cast<std::uint32_t>(request.size());
    sockaddr_in server {};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    LoadResult result;
    std::vector<Conn> conns(static_cast<std::size_t>(connections));
    std::vector<std::uint32_t> latencies;
    // Space for 4,194,304 samples, so push_back does not reallocate until that many answers are
    // counted.
    latencies.reserve(1 << 22);
    // A shared receive buffer. Only the first 4 bytes of each answer are kept, in `prefix`.
    std::vector<char> scratch(kAnswerFrame);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    // The three deadlines. With a warm-up of 1 s and seconds = 3, answers are counted between 1 s
    // and 4 s, and the loop ends by 14 s at the latest.
    const Clock::time_point measured
        = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmUpSeconds));
    const Clock::time_point end
        = measured + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const Clock::time_point drainEnd
        = end + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kDrainSeconds));
    // Counts the slots with fd >= 0. After `end`, the loop waits until this count reaches zero.
    int open = 0;

    // Every path that undoes a successful ++open goes through here, so `open` stays equal to the
    // number of live slots.
    auto finish = [&](Conn& c) {
        close(c.fd); // also leaves the epoll set
        c.fd = -1;
        --open;
    };
    // A non-blocking connect normally returns EINPROGRESS. EPOLLOUT then fires when the connect
    // completes or fails. A failure here counts an error and leaves the slot idle, and the main
    // loop recreates it later.
    auto start = [&](std::size_t i) {
        Conn& c = conns[i];
        c = Conn {};
        c.start = Clock::now();
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
            ++result.errors;
            return;
        }
        if (connect(c.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS) {
            ++result.errors;
            close(c.fd);
            c.fd = -1;
            return;
        }
        ++open;
        epoll_event ev {};
        ev.events = EPOLLOUT;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    };
    // Reopens the slot only before `end`, so no new requests start during the drain.
    auto failed = [&](Conn& c, std::size_t i, Clock::time_point now) {
        ++result.errors;
        finish(c);
        if (now < end)
            start(i);
    };

    for (std::size_t i = 0; i < conns.size(); ++i)
        start(i);
    std::vector<epoll_event> events(1024);
    for (;;) {
        Clock::time_point now = Clock::now();
        // After `end`, no slots are recreated. Before `end`, idle slots are recreated only while
        // fewer than a million errors have been counted.
        if (now >= end) {
            if (open == 0 || now >= drainEnd)
                break;
        } else {
            // Slots whose connect failed at once get another try.
            for (std::size_t i = 0; i < conns.size(); ++i)
                if (conns[i].fd < 0 && result.errors < 1000000)
                    start(i);
        }
        // The 100 ms time-out lets the loop recheck the deadlines and idle slots even when no
        // events arrive.
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        now = Clock::now();
        for (int k = 0; k < n; ++k) {
            const std::size_t i = events[k].data.u64;
            Conn& c = conns[i];
            if (c.fd < 0)
                continue;
            // Send phase. EPOLLOUT signals that the connect has finished, and EPOLLERR means it
            // failed.
            if (c.sent < requestSize) {
                if (events[k].events & EPOLLERR) {
                    failed(c, i, now);
                    continue;
                }
                // MSG_NOSIGNAL turns a peer reset into an error return instead of SIGPIPE. A
                // partial send resumes at `c.sent` on the next EPOLLOUT.
                const ssize_t s = send(c.fd, request.data() + c.sent, requestSize - c.sent, MSG_NOSIGNAL);
                if (s < 0) {
                    if (errno != EAGAIN && errno != EWOULDBLOCK)
                        failed(c, i, now);
                    continue;
                }
                c.sent += static_cast<std::uint32_t>(s);
                // Switches the interest to EPOLLIN only. Otherwise level-triggered EPOLLOUT would
                // wake every wait.
                if (c.sent == requestSize) {
                    epoll_event ev {};
                    ev.events = EPOLLIN;
                    ev.data.u64 = i;
                    epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                }
                continue;
            }
            // Reads no more than the rest of this answer. Each recv writes to the start of
            // `scratch`.
            const ssize_t r = recv(c.fd, scratch.data(), kAnswerFrame - c.got, 0);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            // A return of 0 means the peer closed before the whole answer arrived.
            if (r <= 0) {
                failed(c, i, now);
                continue;
            }
            // Copies only the bytes that fall within the answer's first 4. For example, with got =
            // 2 and r = 10, scratch[0..1] goes into prefix[2..3].
            for (std::uint32_t b = 0; b < static_cast<std::uint32_t>(r) && c.got + b < 4; ++b)
                c.prefix[c.got + b] = static_cast<std::uint8_t>(scratch[b]);
            c.got += static_cast<std::uint32_t>(r);
            if (c.got < kAnswerFrame)
                continue;
            std::uint32_t length;
            std::memcpy(&length, c.prefix, 4);
            if (length != kAnswerSize) {
                failed(c, i, now);
                continue;
            }
            // Answers from warm-up or from the drain close the slot without being counted. Latency
            // is truncated to whole microseconds.
            if (c.start >= measured && now <= end) {
                ++result.requests;
                latencies.push_back(static_cast<std::uint32_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(now - c.start).count()));
            }
            // One answer per connection. Reopening at once keeps `connections` requests in flight
            // until `end`.
            finish(c);
            if (now < end)
                start(i);
        }
    }
    for (Conn& c : conns)
        if (c.fd >= 0) {
            ++result.errors; // never answered
            finish(c);
        }
    close(ep);

    // Reports the requested window length, not the elapsed time.
    result.seconds = seconds;
    if (!latencies.empty()) {
        // Uses index floor(q*(n-1)). With 1000 samples, p50 is index 499 and p99 is index 989.
        // nth_element reorders `latencies` again on each call.
        auto at = [&](double q) {
            const auto k = static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1));
            std::nth_element(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(k), latencies.end());
            return static_cast<long>(latencies[k]);
        };
        result.p50Us = at(0.50);
        result.p99Us = at(0.99);
        result.maxUs = static_cast<long>(*std::max_element(latencies.begin(), latencies.end()));
    }
    return result;
}

} // namespace kx::bench
