#include "BenchServers.h"

#include "Socket/EngineRead.h"
#include "Socket/IOCPNet.h"
#include "Socket/TcpFrameIO.h"
#include "Socket/TraceLog.h"
#include "relay/AnswerRecord.h"
#include "relay/QuestionRecord.h"
#include "relay/RequestHeader.h"
#include "tests/support/Descriptors.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <thread>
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
    // Blocked in every thread; the main thread takes it with sigwait.
    const sigset_t signals = TerminationSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    CTraceLog trace; // off: the benchmark measures serving, not tracing
    CIOCPNet net;
    net.Initialize(&trace);
    if (net.CreateServer("127.0.0.1", port) != 1) {
        std::fprintf(stderr, "kx_faq_bench: the engine cannot serve on port %u\n", port);
        net.Shutdown();
        net.Uninitialize();
        return 1;
    }
    std::atomic<bool> stop {false};
    std::atomic<long> answerErrors {0};
    // The relay's data path with an operator who answers at once, with the relay's own answer:
    // Id and Tag echoed, the text kServeAnswer. Like the relay, a message shorter than a request
    // header gets no answer.
    std::thread reader([&] {
        while (!stop.load()) {
            EngineRead read;
            const int r = read.From(net, 100);
            if (r == CIOCPNet::kReadFailed)
                break;
            if (r != CIOCPNet::kReadMessage)
                continue;
            RequestHeader header;
            if (ReadRequestHeader(read.body, read.length, header)) {
                QuestionRecord question {};
                question.Id = header.Id;
                CopyTagField(question.Tag, header.Tag);
                AnswerRecord record;
                BuildAnswerRecord(question, kServeAnswer, record);
                std::uint8_t answer[kAnswerRecordSize];
                WriteAnswerRecord(record, answer);
                int error = 0;
                if (TCPWrite(read.record->Socket(), answer, sizeof answer, 10000, &error) < 0)
                    answerErrors.fetch_add(1);
            }
            net.ReleaseRead(read.item);
        }
    });
    std::printf("ready\n");
    std::fflush(stdout);
    const long startUp = AllocationCount();
    int signal = 0;
    sigwait(&signals, &signal);
    const long serving = AllocationCount() - startUp;
    stop.store(true);
    reader.join();
    std::printf("allocations=%ld answer_errors=%ld\n", startUp < 0 ? -1L : serving, answerErrors.load());
    std::fflush(stdout);
    net.Shutdown();
    net.Uninitialize();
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
