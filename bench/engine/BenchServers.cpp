#include "BenchServers.h"

#include "Socket/IOCPNet.h"
#include "tests/support/Descriptors.h"
#include "tools/mock/MockStation.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kx::bench {

namespace {

sigset_t TerminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

} // namespace

int RunEngineServer(std::uint16_t port)
{
    test::RaiseDescriptorLimit(8192);
    // Blocked in every thread; the station takes them in Serve.
    const sigset_t signals = TerminationSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The headless station with an operator who answers every question at once with "bench".
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    const char* argv[] = {"kx_faq_mock", "--listen", listen.c_str(), "--answer", kServeAnswer + 3};
    MockArguments arguments;
    std::string error;
    if (!ParseMockArguments(static_cast<int>(std::size(argv)), argv, arguments, error)) {
        std::fprintf(stderr, "kx_faq_bench: %s\n", error.c_str());
        return 2;
    }
    CMockStation station(arguments, nullptr);
    if (!station.Start()) {
        std::fprintf(stderr, "kx_faq_bench: the engine cannot serve on port %u\n", port);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const long startUp = AllocationCount();
    station.Serve(signals);
    const long serving = AllocationCount() - startUp;
    station.Stop();
    const MockCounts counts = station.Counts();
    std::printf("allocations=%ld answer_errors=%ld\n", startUp < 0 ? -1L : serving, counts.notSent);
    std::fflush(stdout);
    return 0;
}

int RunBaselineServer(std::uint16_t port)
{
    test::RaiseDescriptorLimit(8192);
    const sigset_t signals = TerminationSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int sfd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
        || listen(lfd, CIOCPNet::kListenBacklog) != 0) {
        std::fprintf(stderr, "kx_faq_bench: the baseline cannot serve on port %u\n", port);
        return 1;
    }
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    ev.data.fd = sfd;
    epoll_ctl(ep, EPOLL_CTL_ADD, sfd, &ev);

    // Per descriptor: bytes of the length prefix seen, the length, body bytes seen.
    struct Conn {
        std::uint8_t prefix[4];
        std::uint32_t prefixGot;
        std::uint32_t length;
        std::uint32_t got;
    };
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    std::vector<Conn> conns(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    std::vector<char> scratch(64 * 1024);
    std::uint8_t answer[4 + kAnswerSize] = {};
    const std::uint32_t answerLength = kAnswerSize;
    std::memcpy(answer, &answerLength, 4);
    std::memcpy(answer + 4, "OK:", 3);
    long answerErrors = 0;

    std::printf("ready\n");
    std::fflush(stdout);
    const long startUp = AllocationCount();
    epoll_event events[256];
    for (bool running = true; running;) {
        const int n = epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == sfd) {
                running = false;
            } else if (fd == lfd) {
                for (;;) {
                    const int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c < 0)
                        break;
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
            } else {
                Conn& s = conns[static_cast<std::size_t>(fd)];
                bool done = false;
                for (;;) {
                    const ssize_t r = recv(fd, scratch.data(), scratch.size(), 0);
                    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        close(fd);
                        break;
                    }
                    if (r < 0)
                        break;
                    std::size_t off = 0;
                    while (s.prefixGot < 4 && off < static_cast<std::size_t>(r))
                        s.prefix[s.prefixGot++] = static_cast<std::uint8_t>(scratch[off++]);
                    if (s.prefixGot == 4) {
                        std::memcpy(&s.length, s.prefix, 4);
                        s.got += static_cast<std::uint32_t>(static_cast<std::size_t>(r) - off);
                        if (s.got >= s.length) {
                            done = true;
                            break;
                        }
                    }
                }
                if (done) {
                    if (send(fd, answer, sizeof answer, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof answer))
                        ++answerErrors;
                    close(fd);
                }
            }
        }
    }
    const long serving = AllocationCount() - startUp;
    std::printf("allocations=%ld answer_errors=%ld\n", startUp < 0 ? -1L : serving, answerErrors);
    std::fflush(stdout);
    close(ep);
    close(lfd);
    close(sfd);
    return 0;
}

} // namespace kx::bench
