#pragma once

#include "Socket/ReadQueue.h"
#include "platform/CompletionPort.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace kx {

struct BufferedSocket;

// Operation codes of an IoContext.
enum IoOperation : std::uint32_t {
    IO_REACCEPT = 2, // request to post a new accept for the record
    IO_ACCEPT = 3, // accept outstanding
    IO_RECV = 5, // receive outstanding
    IO_SEND_MORE = 6, // send of a write block that has successors
    IO_SEND_LAST = 7, // send of the last write block of a message
    IO_RESUME = 8, // a connection that waited for body memory has its body: frame what it kept, read on
};

// The first part of every operation handed to the completion port; the port gives its address back.
struct IoContext {
    CPortOverlapped overlapped;
    // Read by a worker that may hold a completion of an earlier arming while the reader re-arms the
    // record, hence atomic; the completion's arming id decides whether it is acted on.
    std::atomic<std::uint32_t> operation {0};
    BufferedSocket* owner = nullptr;
    void* release = nullptr; // the SendRequest to return when the operation completes; null in a record
};

// The engine's record of one connection: its socket, receive buffer, framing state (the Read-Q part)
// and peer address. 2000 of them live in the record pool for the whole server run, each armed with an
// accept; a closed record is re-armed in place with a new id and a new accept. The socket is the one
// the accept creates.
// The relay reads Socket(), PeerAddress() and the user word (CIOCPNet::GetUserData).
struct BufferedSocket : ReadConnection {
    static constexpr int kNoSocket = -1; // descriptor 0 is a valid socket here
    static constexpr std::uint32_t kAcceptBufferSize = 64; // 32 bytes local address, 32 remote
    static constexpr std::uint32_t kReceiveBufferSize = 512;
    static constexpr std::uint32_t kPeerAddressSize = 32;

    struct BufferDescriptor {
        std::uint32_t length;
        char* buffer;
    };

    BufferedSocket()
        : receiveDescriptor {kReceiveBufferSize, receiveBuffer}
    {
        context.owner = this;
        resumeContext.owner = this;
        resumeContext.operation.store(IO_RESUME);
    }
    BufferedSocket(const BufferedSocket&) = delete;
    BufferedSocket& operator=(const BufferedSocket&) = delete;

    // The connection's socket handle value; kNoSocket while closed or waiting for a client. Any thread.
    int Socket() const { return socket.load(); }
    // Dotted IPv4 text of the remote end; valid while the connection is delivered by Read.
    const char* PeerAddress() const { return peerAddress; }
    std::uint16_t PeerPort() const { return peerPort; }
    // The remote address the accept stored (second half of the accept buffer).
    sockaddr_in* AcceptPeer() { return reinterpret_cast<sockaddr_in*>(acceptBuffer + kAcceptBufferSize / 2); }

    // (id, current read item, saved length count and bytes: ReadConnection)
    std::atomic<int> socket {kNoSocket};
    alignas(8) char acceptBuffer[kAcceptBufferSize] = {};
    std::uint32_t acceptByteCount = 0;
    IoContext context;
    BufferDescriptor receiveDescriptor;
    char receiveBuffer[kReceiveBufferSize] = {};
    std::atomic<std::uintptr_t> userData {0};
    char peerAddress[kPeerAddressSize] = {};
    std::uint16_t peerPort = 0;
    // Engine clock (CIOCPNet::ClockMs) of the accept, of the last byte received (or of the moment it
    // is read again after waiting for memory) and of its answer (0: none yet). Written under the
    // completion lock, read by the reader's sweep.
    std::atomic<std::int64_t> connectedAtMs {0};
    std::atomic<std::int64_t> lastByteAtMs {0};
    std::atomic<std::int64_t> answeredAtMs {0};
    std::uint32_t timedOutId = 0; // reader only: the arming the sweep has already reported lost
    IoContext resumeContext; // posted with key = this record when it may be read again
    // Held by a worker while it acts on a completion of this record and by the reader while it closes
    // the record, so the arming id checked by the one cannot change under it. Order: after the
    // socket lock and the write-block lock, before the Read-Q lock.
    std::mutex completionLock;
};

} // namespace kx
