#include "relay/Forwarder.h"

#include "platform/ThreadSignalStack.h"
#include "relay/AnswerRecord.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/tcp.h>
#include <new>
#include <pthread.h>
#include <set>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace kx {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kWakeKey = 0; // tickets are never 0
constexpr std::size_t kAnswerFrame = 4 + kAnswerRecordSize;
constexpr int kMaxEvents = 64;

std::uint32_t LengthWord(const std::uint8_t* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8
        | static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

} // namespace

struct CForwarder::Impl {
    enum class State { Connecting, Sending, Receiving };

    // One request out with the target. Forwarder thread only.
    struct Item {
        int fd = -1;
        State state = State::Connecting;
        std::uintptr_t context = 0;
        std::vector<std::uint8_t> frame;
        std::size_t sent = 0;
        std::uint8_t answer[kAnswerFrame + 1] = {}; // one byte more shows a frame that runs on
        std::size_t got = 0;
        Clock::time_point connectBy;
        Clock::time_point answerBy;
        Clock::time_point deadline; // the one it is filed under in `deadlines`
    };

    struct Command {
        std::uint64_t ticket;
        std::uintptr_t context;
        std::vector<std::uint8_t> frame;
        bool cancel;
    };

    Impl(const Settings& s, CForwardHandler& h)
        : settings(s)
        , handler(h)
    {
    }

    void Loop();
    void TakeCommands();
    void Start(Command& command);
    void Progress(std::uint64_t ticket, std::uint32_t events);
    void Advance(std::uint64_t ticket, Item& item);
    void Expire(Clock::time_point now);
    int WaitMs() const;
    void File(std::uint64_t ticket, Item& item, Clock::time_point deadline);
    std::uintptr_t End(std::uint64_t ticket);
    void Fail(std::uint64_t ticket, ForwardFailure why);
    void Wake() const;

    const Settings settings;
    CForwardHandler& handler;
    int epoll = -1;
    int wake = -1;
    std::thread thread;
    std::atomic<bool> stopping {false};
    std::atomic<std::size_t> inFlight {0};

    std::mutex commandLock;
    std::vector<Command> commands; // guarded by commandLock

    std::unordered_map<std::uint64_t, Item> items; // forwarder thread only
    std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines; // forwarder thread only
};

void CForwarder::Impl::Wake() const
{
    const std::uint64_t one = 1;
    // A full counter already wakes the thread.
    [[maybe_unused]] const ssize_t written = write(wake, &one, sizeof one);
}

void CForwarder::Impl::File(std::uint64_t ticket, Item& item, Clock::time_point deadline)
{
    deadlines.erase({item.deadline, ticket});
    item.deadline = deadline;
    deadlines.insert({deadline, ticket});
}

std::uintptr_t CForwarder::Impl::End(std::uint64_t ticket)
{
    auto it = items.find(ticket);
    if (it == items.end())
        return 0;
    const std::uintptr_t context = it->second.context;
    inFlight.fetch_sub(1); // room again before the target can see the end
    deadlines.erase({it->second.deadline, ticket});
    close(it->second.fd); // also leaves the epoll set
    items.erase(it);
    return context;
}

void CForwarder::Impl::Fail(std::uint64_t ticket, ForwardFailure why)
{
    const std::uintptr_t context = End(ticket);
    handler.OnForwardFailed(ticket, context, why);
}

void CForwarder::Impl::Start(Command& command)
{
    const Clock::time_point now = Clock::now();
    Item fresh;
    fresh.context = command.context;
    fresh.frame = std::move(command.frame);
    fresh.answerBy = now + std::chrono::milliseconds(settings.answerTimeoutMs);
    fresh.connectBy = std::min(fresh.answerBy, now + std::chrono::milliseconds(settings.connectTimeoutMs));

    auto [it, inserted] = items.try_emplace(command.ticket, std::move(fresh));
    if (!inserted) {
        inFlight.fetch_sub(1); // a ticket still out: dropped rather than mixed up with the other
        return;
    }
    Item& item = it->second;
    item.deadline = item.connectBy;
    deadlines.insert({item.deadline, command.ticket});

    item.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (item.fd < 0) {
        item.fd = -1;
        deadlines.erase({item.deadline, command.ticket});
        items.erase(it);
        inFlight.fetch_sub(1);
        handler.OnForwardFailed(command.ticket, command.context, ForwardFailure::Unreachable);
        return;
    }
    const int one = 1;
    setsockopt(item.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one); // the answer is one small frame
    epoll_event event {};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = command.ticket;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, item.fd, &event) != 0) {
        Fail(command.ticket, ForwardFailure::Unreachable);
        return;
    }
    const sockaddr_in& target = settings.target;
    if (connect(item.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
        item.state = State::Sending;
        File(command.ticket, item, item.answerBy);
        Advance(command.ticket, item);
    } else if (errno != EINPROGRESS) {
        Fail(command.ticket, ForwardFailure::Unreachable);
    }
}

void CForwarder::Impl::Progress(std::uint64_t ticket, std::uint32_t events)
{
    auto it = items.find(ticket);
    if (it == items.end())
        return; // a connection that ended earlier in this batch
    Item& item = it->second;
    if (item.state == State::Connecting) {
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
            return;
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(item.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0 || !(events & EPOLLOUT)) {
            Fail(ticket, ForwardFailure::Unreachable);
            return;
        }
        item.state = State::Sending;
        File(ticket, item, item.answerBy);
    }
    Advance(ticket, item);
}

void CForwarder::Impl::Advance(std::uint64_t ticket, Item& item)
{
    if (item.state == State::Sending) {
        while (item.sent < item.frame.size()) {
            const ssize_t n = send(item.fd, item.frame.data() + item.sent, item.frame.size() - item.sent, MSG_NOSIGNAL);
            if (n > 0) {
                item.sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return; // the next EPOLLOUT goes on
            } else {
                Fail(ticket, ForwardFailure::Closed);
                return;
            }
        }
        std::vector<std::uint8_t>().swap(item.frame); // the request's memory is not held while waiting
        item.state = State::Receiving;
    }

    // Never more than one byte beyond a whole answer frame is read.
    bool ended = false;
    for (;;) {
        const ssize_t n = recv(item.fd, item.answer + item.got, sizeof item.answer - item.got, 0);
        if (n > 0) {
            item.got += static_cast<std::size_t>(n);
            if ((item.got >= 4 && LengthWord(item.answer) != kAnswerRecordSize) || item.got > kAnswerFrame) {
                Fail(ticket, ForwardFailure::BadAnswer);
                return;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    if (item.got == kAnswerFrame) {
        std::uint8_t answer[kAnswerRecordSize];
        std::memcpy(answer, item.answer + 4, sizeof answer);
        const std::uintptr_t context = End(ticket);
        handler.OnForwardAnswered(ticket, context, answer);
    } else if (ended) {
        Fail(ticket, ForwardFailure::Closed);
    }
}

void CForwarder::Impl::Expire(Clock::time_point now)
{
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
        const std::uint64_t ticket = deadlines.begin()->second;
        const auto it = items.find(ticket);
        if (it == items.end()) {
            deadlines.erase(deadlines.begin());
            continue;
        }
        Fail(ticket, it->second.state == State::Connecting ? ForwardFailure::Unreachable : ForwardFailure::TimedOut);
    }
}

int CForwarder::Impl::WaitMs() const
{
    if (deadlines.empty())
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines.begin()->first - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

void CForwarder::Impl::TakeCommands()
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t drained = read(wake, &count, sizeof count);
    std::vector<Command> taken;
    {
        std::lock_guard<std::mutex> lock(commandLock);
        taken.swap(commands);
    }
    for (Command& command : taken) {
        if (command.cancel)
            End(command.ticket);
        else
            Start(command);
    }
}

void CForwarder::Impl::Loop()
{
    PrepareThreadSignalStack();
    pthread_setname_np(pthread_self(), "kx-forward");
    epoll_event events[kMaxEvents];
    while (!stopping.load()) {
        const int n = epoll_wait(epoll, events, kMaxEvents, WaitMs());
        if (n < 0 && errno != EINTR)
            std::abort(); // the epoll set itself is broken: nothing here could be trusted any more
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeKey)
                TakeCommands();
            else
                Progress(events[i].data.u64, events[i].events);
        }
        Expire(Clock::now());
    }
    // The end of the run: connections close unreported; what was queued is dropped with them.
    for (auto& [ticket, item] : items)
        close(item.fd);
    items.clear();
    deadlines.clear();
    std::lock_guard<std::mutex> lock(commandLock);
    commands.clear();
    inFlight.store(0);
}

CForwarder::CForwarder(const Settings& settings, CForwardHandler& handler)
    : m_impl(std::make_unique<Impl>(settings, handler))
{
    Impl& s = *m_impl;
    s.epoll = epoll_create1(EPOLL_CLOEXEC);
    s.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s.epoll < 0 || s.wake < 0)
        return;
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.u64 = kWakeKey;
    if (epoll_ctl(s.epoll, EPOLL_CTL_ADD, s.wake, &event) != 0)
        return;
    try {
        s.thread = std::thread(&Impl::Loop, &s);
    } catch (const std::system_error&) {
    }
}

CForwarder::~CForwarder()
{
    Impl& s = *m_impl;
    if (s.thread.joinable()) {
        s.stopping.store(true);
        s.Wake();
        s.thread.join();
    }
    if (s.wake >= 0)
        close(s.wake);
    if (s.epoll >= 0)
        close(s.epoll);
}

bool CForwarder::Valid() const
{
    return m_impl->thread.joinable();
}

bool CForwarder::Submit(std::uint64_t ticket, std::uintptr_t context, std::vector<std::uint8_t> frame)
{
    Impl& s = *m_impl;
    if (ticket == kWakeKey || !Valid() || s.stopping.load())
        return false;
    if (s.inFlight.fetch_add(1) >= s.settings.maxInFlight) {
        s.inFlight.fetch_sub(1);
        return false;
    }
    try {
        std::lock_guard<std::mutex> lock(s.commandLock);
        s.commands.push_back({ticket, context, std::move(frame), false});
    } catch (const std::bad_alloc&) {
        s.inFlight.fetch_sub(1);
        return false;
    }
    s.Wake();
    return true;
}

void CForwarder::Cancel(std::uint64_t ticket)
{
    Impl& s = *m_impl;
    if (!Valid())
        return;
    try {
        std::lock_guard<std::mutex> lock(s.commandLock);
        s.commands.push_back({ticket, 0, {}, true});
    } catch (const std::bad_alloc&) {
        return; // the request then ends by itself, and its outcome finds nobody waiting
    }
    s.Wake();
}

std::size_t CForwarder::InFlight() const
{
    return m_impl->inFlight.load();
}

} // namespace kx
