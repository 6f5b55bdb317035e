#pragma once

#include <cstdint>
#include <sys/epoll.h>

namespace kx {
struct CCompletion;
struct CPortOverlapped;
} // namespace kx

namespace kx::port {

class CPortQueue;
class CPortSockets;

// The completion port's own pieces (CCompletionPort keeps them behind its pimpl); nothing outside
// platform/CompletionPort*.cpp and platform/Port*.cpp includes this header.

// epoll tags of the port's own descriptors; a socket's tag is EventData(fd, armId).
constexpr std::uint64_t kWakeTag = ~std::uint64_t {0};
constexpr std::uint64_t kRetryTag = ~std::uint64_t {0} - 1; // the accept retry timer
constexpr std::uint64_t kReaderTag = ~std::uint64_t {0} - 2; // the reader's own wake-up

// Context of a queued packet that is a readiness to act on, not a completion.
inline void* const kReadyMarker = reinterpret_cast<void*>(~std::uintptr_t {0});

// One entry of the port's queue: a completion, or (context kReadyMarker) a readiness whose key is
// the socket's epoll tag and whose byte count its epoll events.
struct Packet {
    int error;
    std::uint32_t bytes;
    std::uintptr_t key;
    void* context;
    std::uint32_t armId;
    int socket = -1; // accepts: the connection's socket
};

inline std::uint64_t EventData(int fd, std::uint32_t armId)
{
    return (std::uint64_t {armId} << 32) | static_cast<std::uint32_t>(fd);
}

// Monotonic milliseconds.
std::int64_t NowMs();

// Registers `fd` in `epollFd` (op EPOLL_CTL_ADD) or arms it again (EPOLL_CTL_MOD) for one input
// event with `tag`: whoever takes that event from epoll arms it again. False (errno) when refused.
inline bool ArmOneShot(int epollFd, int op, int fd, std::uint64_t tag)
{
    epoll_event ev {};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = tag;
    return epoll_ctl(epollFd, op, fd, &ev) == 0;
}

} // namespace kx::port
