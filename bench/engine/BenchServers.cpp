/*
 * Runs two loopback benchmark servers that print the same figures, so their memory use can be
 * compared. One wraps the headless mock station; the other is a bare epoll loop that reads one
 * length-prefixed message per connection, answers with a fixed frame and closes. Both block
 * SIGTERM and SIGINT before starting any thread, print "ready", read the allocation count, serve
 * until a signal, and report the difference. A CAllocationReporter lives through that window so a
 * caller can sample the count over stdin; it is built before the start count is read, so its
 * thread's own allocations fall outside the window.
 */
#include "BenchServers.h"

#include "Socket/IOCPNet.h"
#include "tests/support/CountingAllocator.h"
#include "tests/support/Descriptors.h"
#include "tools/mock/MockStation.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kx::bench {

namespace {

// The same set is both blocked and handed to the station's Serve or to signalfd, so a signal ends
// serving instead of killing the process.
sigset_t TerminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Answers each line that comes on stdin with "allocations=<n>" on stdout until stdin ends or the
// reporter is destroyed. Its own steps take no memory, so the window a caller counts holds only
// the server's.
class CAllocationReporter {
public:
    // m_stop is declared before m_thread, so the eventfd exists before Report starts polling it.
    CAllocationReporter()
        : m_stop(eventfd(0, EFD_CLOEXEC))
        , m_thread([this] { Report(); })
    {
    }
    ~CAllocationReporter()
    {
        // Writing 1 makes the eventfd readable, which wakes the poll in Report so join never waits
        // for stdin input.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_stop, &one, sizeof one);
        m_thread.join();
        close(m_stop);
    }
    CAllocationReporter(const CAllocationReporter&) = delete;
    CAllocationReporter& operator=(const CAllocationReporter&) = delete;

private:
    void Report() const
    {
        for (;;) {
            pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {m_stop, POLLIN, 0}};
            if (poll(watched, 2, -1) < 0 && errno != EINTR)
                return;
            // The stop request is checked before stdin, so pending input is ignored once the
            // destructor has signalled.
            if (watched[1].revents)
                return;
            if (!watched[0].revents)
                continue;
            char line[64];
            // Each newline in a chunk gets its own report, so three lines arriving in one read
            // yield three answers; end of stdin or a read error ends the thread.
            const ssize_t n = read(STDIN_FILENO, line, sizeof line);
            if (n <= 0)
                return;
            for (ssize_t i = 0; i < n; ++i) {
                if (line[i] != '\n')
                    continue;
                char text[64];
                const int length = std::snprintf(text, sizeof text, "allocations=%ld\n", test::AllocationCount());
                [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, text, static_cast<std::size_t>(length));
            }
        }
    }

    const int m_stop;
    std::thread m_thread;
};

} // namespace

int RunEngineServer(std::uint16_t port)
{
    test::RaiseDescriptorLimit(8192);
    // Blocked in every thread; the station takes them in Serve.
    const sigset_t signals = TerminationSignals();
    // Set on the main thread before the station or reporter threads exist, so they inherit the
    // mask.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The headless station with an operator who answers every question at once with "bench".
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    // A command line parsed the same way as the mock executable's; kServeAnswer + 3 passes the
    // text after its "OK:" prefix.
    const char* argv[] = {"kx_faq_mock", "--listen", listen.c_str(), "--answer", kServeAnswer + 3};
    MockArguments arguments;
    std::string error;
    // Exit code 2 for bad arguments, 1 for a failed start, 0 after a completed run.
    if (!ParseMockArguments(static_cast<int>(std::size(argv)), argv, arguments, error)) {
        std::fprintf(stderr, "kx_faq_bench: %s\n", error.c_str());
        return 2;
    }
    CMockStation station(arguments, nullptr);
    if (!station.Start()) {
        std::fprintf(stderr, "kx_faq_bench: the engine cannot serve on port %u\n", port);
        return 1;
    }
    long serving = 0;
    {
        // Built before startUp is read, so the thread it creates is allocated outside the counted
        // window.
        const CAllocationReporter reporter;
        std::printf("ready\n");
        std::fflush(stdout);
        const long startUp = test::AllocationCount();
        // Serve takes the blocked set and returns once one of those signals arrives.
        station.Serve(signals);
        serving = test::AllocationCount() - startUp;
    }
    // Runs after the reporter's thread has been joined and serving computed, so shutdown
    // allocations never enter the figure.
    station.Stop();
    const MockCounts counts = station.Counts();
    // The station's notSent is printed as answer_errors, matching the baseline's output field.
    std::printf("allocations=%ld answer_errors=%ld\n", serving, counts.notSent);
    std::fflush(stdout);
    return 0;
}

int RunBaselineServer(std::uint16_t port)
{
    test::RaiseDescriptorLimit(8192);
    const sigset_t signals = TerminationSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Registered with epoll below; its readiness is how a blocked SIGTERM or SIGINT ends the loop.
    const int sfd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Lets a rerun bind the port while earlier connections are still in TIME_WAIT.
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // Loopback only, like the engine server, and it uses the engine's backlog so both queue
    // connections alike.
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
        || listen(lfd, CIOCPNet::kListenBacklog) != 0) {
        std::fprintf(stderr, "kx_faq_bench: the baseline cannot serve on port %u\n", port);
        return 1;
    }
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev {};
    // Level-triggered, so a descriptor with unread data is reported again on the next wait.
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    ev.data.fd = sfd;
    epoll_ctl(ep, EPOLL_CTL_ADD, sfd, &ev);

    // Per descriptor: bytes of the length prefix seen, the length, the message's own block (made when
    // the length is known, as big as the message) and the body bytes in it.
    struct Conn {
        std::uint8_t prefix[4];
        std::uint32_t prefixGot;
        std::uint32_t length;
        std::uint32_t got;
        // Also the phase flag: null while the prefix is gathered, non-null once the length is
        // known.
        std::uint8_t* body;
    };
    constexpr std::uint32_t kMaxMessage = 16u * 1024 * 1024; // the engine's bound too
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Indexed by descriptor number, so its size bounds which descriptors can be tracked: a soft
    // limit of 8192 gives 8192 slots, capped at 1 << 20.
    std::vector<Conn> conns(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    std::vector<std::uint8_t> scratch(64 * 1024); // the first read: the prefix and what follows it
    std::uint8_t answer[4 + kAnswerSize] = {};
    const std::uint32_t answerLength = kAnswerSize;
    // The length is copied in host byte order, as receive reads it; the 292-byte body starts with
    // "OK:" and the rest stays zero, 296 bytes on the wire.
    std::memcpy(answer, &answerLength, 4);
    std::memcpy(answer + 4, "OK:", 3);
    long answerErrors = 0;
    // Resets the slot before closing, so the next connection given the same descriptor number
    // starts with an empty Conn.
    auto drop = [&](int fd) {
        Conn& s = conns[static_cast<std::size_t>(fd)];
        std::free(s.body);
        s = Conn {};
        close(fd);
    };
    // Reads what has come; true once the whole message is held, false when the connection is gone
    // (dropped) or more is to come.
    auto receive = [&](int fd) {
        Conn& s = conns[static_cast<std::size_t>(fd)];
        for (;;) {
            ssize_t r = 0;
            // Before the length is known, reads go to scratch; afterwards they go straight into
            // the body, asking only for the bytes still missing.
            if (!s.body) {
                r = recv(fd, scratch.data(), scratch.size(), 0);
            } else {
                r = recv(fd, s.body + s.got, s.length - s.got, 0);
            }
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return false;
            // Zero means the peer ended the stream; that and any error other than EAGAIN drop the
            // connection.
            if (r <= 0) {
                drop(fd);
                return false;
            }
            const auto got = static_cast<std::size_t>(r);
            if (s.body) {
                s.got += static_cast<std::uint32_t>(got);
            } else {
                std::size_t off = 0;
                while (s.prefixGot < 4 && off < got)
                    s.prefix[s.prefixGot++] = scratch[off++];
                // A prefix split over reads: after a 2-byte read, prefixGot is 2 and the loop
                // reads again for the other two.
                if (s.prefixGot < 4)
                    continue;
                std::memcpy(&s.length, s.prefix, 4);
                // Lengths above 16 MiB are refused before any memory is taken.
                if (s.length > kMaxMessage) {
                    drop(fd);
                    return false;
                }
                // At least one byte, so a zero length still leaves body non-null; then got is 0,
                // and 0 >= 0 returns true at once.
                s.body = static_cast<std::uint8_t*>(std::malloc(std::max<std::uint32_t>(s.length, 1)));
                if (!s.body) {
                    drop(fd);
                    return false;
                }
                // Body bytes that came with the prefix: a 100-byte first read with length 50 gives
                // off 4 and got min(96, 50) = 50, so the message is complete in one read.
                s.got = static_cast<std::uint32_t>(std::min<std::size_t>(got - off, s.length));
                std::memcpy(s.body, scratch.data() + off, s.got);
            }
            if (s.got >= s.length)
                return true;
        }
    };

    long serving = 0;
    {
        const CAllocationReporter reporter;
        std::printf("ready\n");
        std::fflush(stdout);
        const long startUp = test::AllocationCount();
        epoll_event events[256];
        // Ends once the signalfd is readable; the other events in that batch are still handled.
        for (bool running = true; running;) {
            const int n = epoll_wait(ep, events, 256, -1);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == sfd) {
                    running = false;
                } else if (fd == lfd) {
                    // Accepts until accept4 fails, which on the nonblocking listener includes
                    // having no pending connection left.
                    for (;;) {
                        const int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                        if (c < 0)
                            break;
                        // A descriptor with no slot is closed at once.
                        if (static_cast<std::size_t>(c) >= conns.size()) {
                            close(c);
                            continue;
                        }
                        conns[static_cast<std::size_t>(c)] = Conn {};
                        epoll_event cev {};
                        cev.events = EPOLLIN;
                        cev.data.fd = c;
                        epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                    }
                } else if (receive(fd)) {
                    // One send of all 296 bytes; a short or failed send counts as an error, and
                    // the connection is dropped either way, one message per connection.
                    if (send(fd, answer, sizeof answer, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof answer))
                        ++answerErrors;
                    drop(fd);
                }
            }
        }
        // Read while the reporter still lives, so only the loop's allocations are counted.
        serving = test::AllocationCount() - startUp;
    }
    std::printf("allocations=%ld answer_errors=%ld\n", serving, answerErrors);
    std::fflush(stdout);
    // Frees bodies of connections still mid-message when the loop ended; free on a null body does
    // nothing.
    for (std::size_t fd = 0; fd < conns.size(); ++fd)
        std::free(conns[fd].body);
    close(ep);
    close(lfd);
    close(sfd);
    return 0;
}

} // namespace kx::bench
