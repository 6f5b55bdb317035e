#include "Socket/CompletionWorker.h"

#include "Socket/AutoLock.h"
#include "Socket/DeferredTrace.h"
#include "Socket/IOCPNet.h"
#include "Socket/TraceLog.h"
#include "platform/ThreadSignalStack.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/mman.h>
#include <system_error>

namespace kx {

namespace {

void* const kWriteWakeUp = reinterpret_cast<void*>(std::uintptr_t {1});
constexpr std::uint32_t kSpillKeepBytes = 4096; // a spill up to one page stays resident
constexpr std::uint32_t kDirectReceiveBytes = 8192; // less than this left: through the worker's buffer

} // namespace

bool IsConnectionError(int error)
{
    switch (error) {
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ESHUTDOWN:
    case EPIPE:
    case ENOTCONN:
    case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

CCompletionWorker::CCompletionWorker(CIOCPNet& engine, char* receiveBuffer, std::uint32_t receiveSize)
    : m_engine(engine)
    , m_receiveBuffer(receiveBuffer)
    , m_receiveSize(receiveSize)
{
}

CCompletionWorker::~CCompletionWorker()
{
    Join();
}

bool CCompletionWorker::Start()
{
    try {
        m_thread = std::thread(&CCompletionWorker::Run, this);
    } catch (const std::system_error& e) {
        errno = e.code().value();
        return false;
    }
    return true;
}

void CCompletionWorker::Join()
{
    if (m_thread.joinable())
        m_thread.join();
}

void CCompletionWorker::Run()
{
    PrepareThreadSignalStack(); // a stack overflow here is reported like one on the main thread
    pthread_setname_np(pthread_self(), "kx-worker");
    CIOCPNet& e = m_engine;
    for (;;) {
        if (e.m_running.load() != 1)
            break;
        CCompletion c;
        const int rc = e.m_port.Get(CCompletionPort::kInfinite, c, m_receiveBuffer, m_receiveSize);
        // Shutdown clears the flag before it wakes the workers: never act on its packets.
        if (e.m_running.load() == 0)
            break;
        if (rc != 1) {
            KX_TRACE(e.m_trace, "GetQueuedCompletionStatus is failed. Error Code = %d", errno);
            continue;
        }
        if (!Dispatch(c))
            break;
    }
}

bool CCompletionWorker::Dispatch(const CCompletion& c)
{
    CIOCPNet& e = m_engine;
    CDeferredTrace later(e.m_trace);
    const bool result = Carry(c, later);
    if (!later.Empty()) {
        // Every lock is left here; what this worker queued for itself goes to the others meanwhile.
        e.m_port.ShareQueued();
        later.Flush();
    }
    return result;
}

bool CCompletionWorker::Carry(const CCompletion& c, CDeferredTrace& later)
{
    CIOCPNet& e = m_engine;
    if (c.key == 0 && c.context == kWriteWakeUp)
        return SendLoop(later);
    auto* context = static_cast<IoContext*>(c.context);
    if (!context) {
        KX_TRACE_LATER(later, "Odd operation.");
        return true;
    }
    const std::uint32_t operation = context->operation.load();
    if (operation == IO_SEND_MORE || operation == IO_SEND_LAST) {
        SendCompleted(c, context, operation);
        return true;
    }
    BufferedSocket* record = c.key != 0 ? reinterpret_cast<BufferedSocket*>(c.key) : context->owner;
    if (c.key != 0 && operation == IO_RESUME) {
        ResumeConnection(record, later);
        return true;
    }
    if (c.key != 0) {
        ReceiveCompleted(c, record, operation, later);
        return true;
    }
    if (c.error != 0) {
        // An accept failed (the port has already retried what a vanished client leaves behind):
        // queue the record for the next client again, so the pool keeps its size.
        KX_TRACE_LATER(later, "GetQueuedCompletionStatus is failed. Error Code = %d", c.error);
        e.RepostAccept(record);
        return true;
    }
    switch (operation) {
    case IO_REACCEPT:
        return Reaccept(record, context, later);
    case IO_ACCEPT:
        AcceptCompleted(c, record, later);
        return true;
    default:
        KX_TRACE_LATER(later, "Odd operation.");
        return true;
    }
}

bool CCompletionWorker::Reaccept(BufferedSocket* record, IoContext* context, CDeferredTrace& later)
{
    CIOCPNet& e = m_engine;
    CAutoLock lock(record->completionLock);
    lock.Lock();
    const std::uint32_t id = record->id.load();
    if (id == 0 || record->Socket() != BufferedSocket::kNoSocket)
        return true; // closed, or connected, since the request was posted
    context->operation.store(IO_ACCEPT);
    if (!e.m_port.StartAccept(e.m_listenSocket, reinterpret_cast<std::uintptr_t>(record), id, &context->overlapped,
            record->AcceptPeer())) {
        KX_TRACE_LATER(later, "WSAAcceptEx is failed. Error Code = %d", errno);
        return false;
    }
    return true;
}

void CCompletionWorker::AcceptCompleted(const CCompletion& c, BufferedSocket* record, CDeferredTrace& later)
{
    CIOCPNet& e = m_engine;
    CAutoLock lock(record->completionLock);
    lock.Lock();
    if (c.armId == 0 || record->id.load() != c.armId || record->Socket() != BufferedSocket::kNoSocket) {
        e.m_port.CloseSocket(c.socket); // not for this arming: nobody else would ever close it
        return;
    }
    record->socket.store(c.socket);
    if (e.ChangeSocketModeAfterAccept(record->Socket()) == -1) {
        KX_TRACE_LATER(later, "ChangeSocketModeAfterAccept is failed.");
        e.ReportLost(record);
    }
    const sockaddr_in* peer = record->AcceptPeer();
    if (!inet_ntop(AF_INET, &peer->sin_addr, record->peerAddress, sizeof record->peerAddress))
        record->peerAddress[0] = '\0';
    record->peerPort = ntohs(peer->sin_port);
    const std::int64_t now = CIOCPNet::ClockMs();
    record->connectedAtMs.store(now);
    record->lastByteAtMs.store(now);
    PostReceive(record, later, true); // a client usually sends right after it connects
}

void CCompletionWorker::ReceiveCompleted(
    const CCompletion& c, BufferedSocket* record, std::uint32_t operation, CDeferredTrace& later)
{
    CIOCPNet& e = m_engine;
    CAutoLock lock(record->completionLock);
    lock.Lock();
    // A completion taken before the reader closed the record belongs to the old connection.
    if (c.armId == 0 || record->id.load() != c.armId)
        return;
    if (c.error != 0) {
        if (!IsConnectionError(c.error))
            KX_TRACE_LATER(later, "GetQueuedCompletionStatus is failed. Error Code = %d", c.error);
        e.ReportLost(record);
        return;
    }
    if (c.bytes == 0) {
        if (operation != IO_REACCEPT && operation != IO_ACCEPT) {
            e.ReportLost(record); // the peer closed the connection
            return;
        }
    } else if (operation == IO_RECV) {
        const std::int64_t now = CIOCPNet::ClockMs();
        record->lastByteAtMs.store(now);
        const int put = e.m_readQueue.Put(CReadQueue::kPutData, record, c.data, c.bytes, &later);
        if (put == CReadQueue::kPutPaused)
            return; // not read again until its memory can be had
        if (put == CReadQueue::kPutFailed) {
            KX_TRACE_LATER(later, "Put is failed.");
            e.ReportLost(record);
        }
    }
    PostReceive(record, later, c.bytes == m_receiveSize); // a full buffer: more is probably waiting
}

void CCompletionWorker::ResumeConnection(BufferedSocket* record, CDeferredTrace& later)
{
    CIOCPNet& e = m_engine;
    CAutoLock lock(record->completionLock);
    lock.Lock();
    if (record->id.load() == 0 || record->Socket() == BufferedSocket::kNoSocket)
        return;
    const std::uint32_t kept = record->spillLength; // stable under the completion lock
    const int put = e.m_readQueue.Resume(record, &later);
    if (put == CReadQueue::kPutNotPending)
        return; // closed since, or resumed by an earlier packet
    // The wait counts against the message time-out; the stall time-out starts again as it is read.
    record->lastByteAtMs.store(CIOCPNet::ClockMs());
    if (put == CReadQueue::kPutPaused)
        return;
    if (kept > kSpillKeepBytes) // rare and large: its pages go back rather than stay resident
        madvise(record->spill, kept, MADV_DONTNEED);
    if (put == CReadQueue::kPutFailed) {
        KX_TRACE_LATER(later, "Put is failed.");
        e.ReportLost(record);
    }
    PostReceive(record, later, true); // its bytes waited in the kernel
}

void CCompletionWorker::PostReceive(BufferedSocket* record, CDeferredTrace& later, bool dataLikely)
{
    CIOCPNet& e = m_engine;
    record->context.operation.store(IO_RECV);
    char* buffer = record->receiveDescriptor.buffer;
    std::uint32_t length = record->receiveDescriptor.length;
    // While body memory is short, a message that starts now may well have to wait: its first
    // receive takes only the record's own 512 bytes, so that little is kept in the spill.
    bool ownBuffer = record->currentItem == nullptr && e.m_readQueue.UnderPressure();
    // The rest of a long message is received straight into its body (never beyond its end): one
    // copy of every byte fewer.
    if (const ReadItem* item = record->currentItem;
        item && item->body && item->expectedLength - item->received >= kDirectReceiveBytes) {
        buffer = reinterpret_cast<char*>(item->body + item->received);
        length = item->expectedLength - item->received;
        ownBuffer = true;
    }
    if (e.m_port.StartRecv(record->Socket(), &record->context.overlapped, buffer, length, dataLikely, ownBuffer))
        return;
    const int error = errno;
    if (!IsConnectionError(error))
        KX_TRACE_LATER(later, "WSARecv is failed. Error Code = %d", error);
    e.ReportLost(record);
}

void CCompletionWorker::ReportLostIfCurrent(BufferedSocket* record, std::uint32_t armId)
{
    CAutoLock lock(record->completionLock);
    lock.Lock();
    if (armId != 0 && record->id.load() == armId)
        m_engine.ReportLost(record);
}

void CCompletionWorker::SendCompleted(const CCompletion& c, IoContext* context, std::uint32_t operation)
{
    CIOCPNet& e = m_engine;
    auto* request = static_cast<SendRequest*>(context->release);
    BufferedSocket* record = context->owner;
    const bool emptySend = c.error == 0 && c.bytes == 0 && request && request->descriptor.length != 0;
    if (request)
        e.m_sendAllocator.Free(request);
    // ECANCELED: the reader closed the connection while the send waited; nothing more to say.
    if (c.error == ECANCELED || !record)
        return;
    if (c.error != 0 && !IsConnectionError(c.error))
        KX_TRACE(e.m_trace, "GetQueuedCompletionStatus is failed. Error Code = %d", c.error);
    if (emptySend || (c.error != 0 && operation == IO_SEND_LAST))
        ReportLostIfCurrent(record, c.armId);
}

bool CCompletionWorker::SendLoop(CDeferredTrace& later)
{
    CIOCPNet& e = m_engine;
    CAutoLock blocks(e.m_writeBlocks.Lock());
    blocks.Lock();
    int more = 0;
    bool failed = false; // a block of this message could not be sent: the rest is dropped
    BufferedSocket* failedRecord = nullptr;
    do {
        auto* request = static_cast<SendRequest*>(e.m_sendAllocator.Allocate(sizeof(SendRequest)));
        if (!request) {
            KX_TRACE_LATER(later, "Allocate is failed.");
            return false;
        }
        BufferedSocket* record = nullptr;
        std::uint32_t length = 0;
        if (e.m_writeBlocks.Get(record, request->data, length, more, &later) != 1) {
            e.m_sendAllocator.Free(request); // nothing queued: this wake-up has nothing to send
            break;
        }
        if (e.m_sendAtMessageStart)
            e.m_sendMessageId = e.m_writeIds.Pop();
        e.m_sendAtMessageStart = more == 0;
        const std::uint32_t id = e.m_sendMessageId;
        const bool last = more == 0;
        CAutoLock lock(record->completionLock);
        lock.Lock();
        if (failed || id == 0 || record->id.load() != id) {
            // The connection was closed (and perhaps re-armed for another client) after Write.
            e.m_sendAllocator.Free(request);
            continue;
        }
        request->socket = record->Socket();
        request->descriptor = BufferedSocket::BufferDescriptor {length, reinterpret_cast<char*>(request->data)};
        request->context.operation.store(last ? IO_SEND_LAST : IO_SEND_MORE);
        request->context.owner = record;
        request->context.release = request;
        if (e.m_port.StartSend(request->socket, &request->context.overlapped, request->descriptor.buffer, length))
            continue;
        // No completion follows a send that failed at once: the request goes back now.
        const int error = errno;
        e.m_sendAllocator.Free(request);
        if (!IsConnectionError(error))
            KX_TRACE_LATER(later, "WSASend is failed. Error Code = %d", error);
        failed = true;
        failedRecord = record;
    } while (more);
    if (failedRecord)
        ReportLostIfCurrent(failedRecord, e.m_sendMessageId);
    return true;
}

} // namespace kx
