#pragma once

#include "Socket/BufferedSocket.h"
#include "Socket/WriteBlockQueue.h"

#include <cstdint>
#include <thread>

namespace kx {

class CDeferredTrace;
class CIOCPNet;
struct CCompletion;

// One send of one write block, from the engine's send pool; returned when its completion arrives.
struct SendRequest {
    int socket;
    std::uint8_t data[WriteBlock::kDataSize];
    BufferedSocket::BufferDescriptor descriptor;
    IoContext context; // release = this request
};

// True for the errors of a connection that the peer or the network ended (reported lost without a
// trace line).
bool IsConnectionError(int error);

// One completion worker: a thread that takes completions from the engine's port and carries each one
// step further (accept -> first receive, receive -> Read-Q and next receive, loss -> report, send ->
// release), and runs the send loop on a write wake-up. Receives land in the worker's own buffer.
// Thread contract: construction, Start and Join on the engine's server thread.
class CCompletionWorker {
public:
    CCompletionWorker(CIOCPNet& engine, char* receiveBuffer, std::uint32_t receiveSize);
    ~CCompletionWorker();
    CCompletionWorker(const CCompletionWorker&) = delete;
    CCompletionWorker& operator=(const CCompletionWorker&) = delete;

    // False (errno) when the thread cannot be created.
    bool Start();
    // Waits until the worker loop has ended (the engine cleared its running flag and woke it).
    void Join();
    bool Started() const { return m_thread.joinable(); }
    // Carries one completion a step further, with this worker's receive buffer. The worker's own
    // thread, or (for a worker that is never started) the engine's reader, which handles what it
    // takes from the port itself. False when a worker has to end. The steps below that take locks
    // keep their trace lines in `later`, which Dispatch writes once every lock has been left.
    bool Dispatch(const CCompletion& c);
    char* ReceiveBuffer() const { return m_receiveBuffer; }
    std::uint32_t ReceiveSize() const { return m_receiveSize; }

private:
    void Run();
    bool Carry(const CCompletion& c, CDeferredTrace& later);
    bool SendLoop(CDeferredTrace& later);
    void SendCompleted(const CCompletion& c, IoContext* context, std::uint32_t operation);
    bool Reaccept(BufferedSocket* record, IoContext* context, CDeferredTrace& later);
    void AcceptCompleted(const CCompletion& c, BufferedSocket* record, CDeferredTrace& later);
    void ReceiveCompleted(const CCompletion& c, BufferedSocket* record, std::uint32_t operation, CDeferredTrace& later);
    // A connection that waited for body memory frames what it kept and is read again.
    void ResumeConnection(BufferedSocket* record, CDeferredTrace& later);
    // Record's completion lock held and its id current. `dataLikely`: try the receive before waiting.
    void PostReceive(BufferedSocket* record, CDeferredTrace& later, bool dataLikely = false);
    // Reports the record lost when `armId` is still its arming.
    void ReportLostIfCurrent(BufferedSocket* record, std::uint32_t armId);

    CIOCPNet& m_engine;
    char* m_receiveBuffer;
    std::uint32_t m_receiveSize;
    std::thread m_thread;
};

} // namespace kx
