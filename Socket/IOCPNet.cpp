#include "Socket/IOCPNet.h"

#include "Socket/AutoLock.h"
#include "Socket/CompletionWorker.h"
#include "Socket/DeferredTrace.h"
#include "Socket/TcpFrameIO.h"
#include "Socket/TraceLog.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <new>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace kx {

namespace {

// Descriptors the server run asks for: its 2000 connections, the listening socket, the port, the
// duplicates of answer writes and whatever the process has open already, with room to spare.
constexpr rlim_t kDescriptorsWanted = 4096;
// Below this the 2000 records cannot all be connected at once.
constexpr rlim_t kDescriptorsNeeded = CIOCPNet::kRecords + 256;

// Raises the soft descriptor limit towards kDescriptorsWanted, as far as the hard limit allows; the
// soft limit then in force, read back.
rlim_t RaiseDescriptorLimit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kDescriptorsWanted) {
        limit.rlim_cur
            = limit.rlim_max == RLIM_INFINITY ? kDescriptorsWanted : std::min(limit.rlim_max, kDescriptorsWanted);
        setrlimit(RLIMIT_NOFILE, &limit);
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
            return 0;
    }
    return limit.rlim_cur;
}

// Longest pause between two sweeps; shorter time-outs are swept four times per period.
constexpr unsigned kSweepIntervalMs = 1000;
constexpr unsigned kShortestSweepMs = 5;
// Heap memory given back by holders of charges since the last trim before the heap is trimmed.
constexpr std::uint64_t kTrimAfterBytes = 16 * 1024 * 1024;

// While the reader is inside Read (or just gone), the workers leave the port's events to it.
class CReaderInside {
public:
    explicit CReaderInside(CCompletionPort& port)
        : m_port(port)
    {
        m_port.ReaderArrives();
    }
    ~CReaderInside() { m_port.ReaderLeaves(); }
    CReaderInside(const CReaderInside&) = delete;
    CReaderInside& operator=(const CReaderInside&) = delete;

private:
    CCompletionPort& m_port;
};

int ProcessorCount()
{
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

} // namespace

CIOCPNet::CIOCPNet() = default;

CIOCPNet::~CIOCPNet()
{
    Shutdown(); // no-op after the caller's own Shutdown
    for (int i = 0; i < m_workerSlotCount; ++i)
        m_workers[i].~CCompletionWorker();
    m_workerSlotCount = 0;
    m_workers = nullptr;
    m_workerRegion.Free();
    m_workerBuffers.Free();
    m_sendAllocator.FreeAll();
    m_sendPool.Destroy();
    m_completed.Destroy();
    for (std::uint32_t i = 0; i < m_recordCount; ++i)
        m_records[i]->~BufferedSocket();
    m_recordCount = 0;
    m_recordAllocator.FreeAll();
    m_recordPool.Destroy();
}

std::int64_t CIOCPNet::ClockMs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void CIOCPNet::Initialize(const CTraceLog* trace)
{
    m_trace = trace;
    m_readQueue.Init(trace, &m_completed);
    m_readQueue.SetResumeSink(&CIOCPNet::PostResume, this);
    m_writeBlocks.Init(trace, this);
    m_readQueue.Create(kReadQueueItems);
    m_writeBlocks.Create(kWriteBlocks);
    if (m_recordPool.Create(sizeof(BufferedSocket), kRecords) == 1)
        m_recordAllocator.Attach(&m_recordPool);
    m_completed.Create(kReadEvents);
    if (m_sendPool.Create(sizeof(SendRequest), kSendRequests) == 1)
        m_sendAllocator.Attach(&m_sendPool);
    m_records = static_cast<BufferedSocket**>(m_recordListRegion.Allocate(kRecords * sizeof(BufferedSocket*)));
    m_writeIds.Create(kWriteBlocks);
    m_spillRegion.Allocate(std::size_t(kRecords) * kWorkerReceiveSize);
    // Every data event the event pool holds and one loss per record.
    m_batch = static_cast<ReadEvent*>(m_batchRegion.Allocate(std::size_t(kReadEvents + kRecords) * sizeof(ReadEvent)));
    m_batchCapacity = m_batch ? kReadEvents + kRecords : 0;
    m_completed.SetReaderPort(&m_port);
    m_sweep.Prepare(kRecords); // without its room, no connection is given up for a waiting client
    m_idCounter.store(0);
}

int CIOCPNet::CreateServer(const char* address, std::uint16_t port)
{
    if (!address || !*address || port == 0) {
        m_createServerError = EINVAL;
        KX_TRACE(m_trace, "Invalid accept socket information.");
        return -1;
    }
    // Before the port is made: it sizes its table of sockets by the limit in force.
    const rlim_t descriptors = RaiseDescriptorLimit();
    if (descriptors != RLIM_INFINITY && descriptors < kDescriptorsNeeded)
        KX_TRACE(m_trace,
            "Descriptor limit is %d, below the %d the server needs. Clients beyond it wait in the backlog.",
            static_cast<int>(descriptors), static_cast<int>(kDescriptorsNeeded));
    // Room for every completion that can be outstanding at once: sends, accepts, resumes, wake-ups.
    const int workers = 2 * ProcessorCount();
    // Every record waits for a client even when fewer descriptors than records can be had.
    if (!m_port.Create(
            kSendRequests + kWriteBlocks + 2 * kRecords + static_cast<std::uint32_t>(workers) + 64, kRecords)) {
        m_createServerError = errno;
        KX_TRACE(m_trace, "CreateIoCompletionPort is failed. Error code = %d", errno);
        return -1;
    }
    m_running.exchange(1);
    if (!MakeWorkers(workers)) {
        m_createServerError = ENOMEM;
        KX_TRACE(m_trace, "Allocate is failed.");
        return -1;
    }
    m_budget = std::make_shared<CMemoryBudget>(m_settings.MemoryLimitInForce());
    m_readQueue.SetBudget(m_budget);
    if (PrepareAcceptableSockets(address, port) == -1) {
        KX_TRACE(m_trace, "PrepareAcceptableSockets is failed.");
        return -1;
    }
    for (int i = 0; i < workers; ++i) {
        if (!m_workers[i].Start()) {
            m_createServerError = errno;
            KX_TRACE(m_trace, "CreateThread is failed. Error code = %d", errno);
            return -1;
        }
        m_workersStarted = i + 1;
    }
    return 1;
}

bool CIOCPNet::MakeWorkers(int workers)
{
    m_workerCount = workers;
    // One more than the workers: the reader carries completions with the same code.
    const int handlers = workers + 1;
    void* region = m_workerRegion.Allocate(static_cast<std::size_t>(handlers) * sizeof(CCompletionWorker));
    char* buffers
        = static_cast<char*>(m_workerBuffers.Allocate(static_cast<std::size_t>(handlers) * kWorkerReceiveSize));
    if (!region || !buffers)
        return false;
    m_workers = static_cast<CCompletionWorker*>(region);
    for (int i = 0; i < handlers; ++i) {
        new (&m_workers[i])
            CCompletionWorker(*this, buffers + static_cast<std::size_t>(i) * kWorkerReceiveSize, kWorkerReceiveSize);
        m_workerSlotCount = i + 1;
    }
    m_readerWorker = &m_workers[workers];
    return true;
}

int CIOCPNet::Read(unsigned timeoutMs, int& kind, std::uint32_t& socketId, std::uint8_t*& body, std::uint32_t& length,
    BufferedSocket*& record, ReadItem*& item, std::uintptr_t& userData)
{
    if (!m_readerBound.exchange(true))
        m_reader.Bind();
    m_reader.AssertCurrent();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    CReaderInside inside(m_port);
    for (;;) {
        Housekeeping(ClockMs());
        if (m_batchNext == m_batchCount) {
            m_batchNext = 0;
            m_batchCount = m_completed.TakeAll(m_batch, m_batchCapacity);
        }
        if (m_batchNext < m_batchCount) {
            int result = kReadFailed;
            if (!HandOut(m_batch[m_batchNext++], result, kind, socketId, body, length, record, item, userData))
                continue;
            // What this thread queued for itself waits for its next call; should the caller stay away,
            // a worker takes it within a millisecond.
            return result;
        }
        const int waited = WaitForEvents(timeoutMs, deadline);
        if (waited < 0)
            return kReadFailed;
        if (waited == 0) {
            // An idle moment: repeats counted in the trace get their summary line once their window closes.
            if (m_trace)
                m_trace->WriteDueRepeats();
            return kReadTimedOut;
        }
    }
}

int CIOCPNet::WaitForEvents(unsigned timeoutMs, std::chrono::steady_clock::time_point deadline)
{
    unsigned wait = CReadSignal::kInfinite;
    if (timeoutMs != 0) {
        const auto left
            = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        wait = left > 0 ? static_cast<unsigned>(left) : 0;
    }
    // The next sweep bounds the wait, so time-outs are kept however long the caller waits.
    bool sweepDue = false;
    if (m_recordCount > 0) {
        const std::int64_t toSweep = std::max<std::int64_t>(m_nextSweepMs - ClockMs(), 1);
        if (wait == CReadSignal::kInfinite || toSweep < static_cast<std::int64_t>(wait)) {
            wait = static_cast<unsigned>(toSweep);
            sweepDue = true;
        }
    }
    bool woken;
    if (m_readerWorker && m_running.load() == 1) {
        // Announced before the last look at the list: a worker that lists an event after the look
        // wakes this wait through the port.
        m_port.BeginReaderWait();
        m_batchCount = m_completed.TakeAll(m_batch, m_batchCapacity);
        if (m_batchCount > 0) {
            m_port.CancelReaderWait();
            return 1;
        }
        CCompletion c;
        const int rc = m_port.GetForReader(wait == CReadSignal::kInfinite ? CCompletionPort::kInfinite : wait, c,
            m_readerWorker->ReceiveBuffer(), m_readerWorker->ReceiveSize());
        if (rc == -1) {
            KX_TRACE(m_trace, "WaitForSingleObject is failed. Error Code = %d", errno);
            return -1;
        }
        if (rc == 1)
            DispatchAsReader(c); // what it lists is taken at the top of Read's loop
        woken = rc != 0;
    } else {
        woken = m_completed.ReadEventSignal().Wait(wait);
    }
    return woken || sweepDue ? 1 : 0;
}

bool CIOCPNet::HandOut(const ReadEvent& event, int& result, int& kind, std::uint32_t& socketId, std::uint8_t*& body,
    std::uint32_t& length, BufferedSocket*& record, ReadItem*& item, std::uintptr_t& userData)
{
    auto* socket = static_cast<BufferedSocket*>(event.socket);
    // The reader alone closes and re-arms records, so this comparison cannot go stale: an event of an
    // earlier arming (a second loss, or data that followed a reported loss) is dropped instead of
    // being handed out with the new connection's record and user word.
    if (event.socketId == 0 || socket->id.load() != event.socketId) {
        if (event.item)
            m_readQueue.ReleaseItem(event.item);
        return false;
    }
    kind = static_cast<int>(event.kind);
    if (event.kind == ReadEvent::kLost) {
        userData = socket->userData.load();
        CloseBufferedSocket(event.socketId, socket, event.item);
        result = kReadConnectionLost;
        return true;
    }
    socket->listedMessages.fetch_sub(1);
    socketId = event.socketId;
    body = event.body;
    length = event.item->expectedLength;
    record = socket;
    item = event.item;
    userData = socket->userData.load();
    result = kReadMessage;
    return true;
}

void CIOCPNet::DispatchAsReader(const CCompletion& c)
{
    // A packet that stops a worker is left for the workers.
    if (c.key == 0 && c.context == nullptr && m_running.load() != 1) {
        m_port.Post(0, 0, nullptr);
        return;
    }
    m_readerWorker->Dispatch(c); // a reader never ends: its result is for workers
}

void CIOCPNet::Housekeeping(std::int64_t now)
{
    if (now < m_nextSweepMs)
        return;
    unsigned interval = kSweepIntervalMs;
    for (const unsigned t : {m_settings.messageTimeoutMs, m_settings.stallTimeoutMs, m_settings.answeredLingerMs})
        if (t != 0)
            interval = std::min(interval, std::max(t / 4, kShortestSweepMs));
    m_nextSweepMs = now + interval;
    m_sweep.Run(now);
    // Bodies the reader has released since: their memory stops counting as resident.
    m_readQueue.ReleaseFreeBodyPages();
    if (!m_budget)
        return;
    if (const std::uint32_t bursts = m_budget->Bursts(); bursts != m_tracedBursts) {
        m_tracedBursts = bursts;
        KX_TRACE(m_trace, "Memory limit of %llu bytes reached. New messages wait for memory.",
            static_cast<unsigned long long>(m_budget->Limit()));
    }
    // Copies of questions freed by their holders go back to the system too, not only to the heap.
    m_releasedSinceTrim += m_budget->TakeReleasedBytes();
    if (m_releasedSinceTrim >= kTrimAfterBytes) {
        m_releasedSinceTrim = 0;
        malloc_trim(0);
    }
}

void CIOCPNet::PostResume(void* engine, ReadConnection* connection)
{
    auto* self = static_cast<CIOCPNet*>(engine);
    auto* record = static_cast<BufferedSocket*>(connection);
    if (!self->m_port.Post(0, reinterpret_cast<std::uintptr_t>(record), &record->resumeContext))
        self->m_resumeLost.store(true);
}

void CIOCPNet::SetConnectionTimeouts(unsigned messageMs, unsigned stallMs)
{
    m_settings.messageTimeoutMs = messageMs;
    m_settings.stallTimeoutMs = stallMs;
}

void CIOCPNet::Configure(const EngineSettings& settings)
{
    m_settings = settings;
}

CMemoryCharge CIOCPNet::TakeCharge(ReadItem* item)
{
    return m_readQueue.TakeCharge(item);
}

bool CIOCPNet::TakeMemoryLimitNotice()
{
    const std::uint32_t bursts = m_budget ? m_budget->Bursts() : 0;
    return m_noticedBursts.exchange(bursts) != bursts;
}

std::uint64_t CIOCPNet::MemoryLimitBytes() const
{
    return m_budget ? m_budget->Limit() : 0;
}

int CIOCPNet::ShutdownIfArmed(std::uint32_t id, BufferedSocket* record)
{
    if (!record || id == 0)
        return -1;
    CAutoLock lock(record->completionLock);
    lock.Lock();
    const int socket = record->Socket();
    if (record->id.load() != id || socket == BufferedSocket::kNoSocket)
        return -1;
    // Under the completion lock: the descriptor is still this connection's, never a reused number.
    shutdown(socket, SHUT_RDWR);
    // A connection held back for body memory has no receive outstanding to see its end.
    if (m_readQueue.IsWaitingForBody(record))
        ReportLost(record);
    return 1;
}

void CIOCPNet::ReleaseRead(ReadItem* item)
{
    m_readQueue.ReleaseItem(item);
}

std::uintptr_t CIOCPNet::SetUserData(std::uintptr_t value, BufferedSocket* record)
{
    if (value == 0 || !record)
        return 0;
    record->userData.exchange(value);
    return value;
}

std::uintptr_t CIOCPNet::GetUserData(BufferedSocket* record)
{
    return record ? record->userData.load() : 0;
}

std::uintptr_t CIOCPNet::TakeUserData(BufferedSocket* record)
{
    if (!m_shutDown.load())
        m_reader.AssertCurrent();
    return record ? record->userData.exchange(0) : 0;
}

int CIOCPNet::Write(std::uint32_t id, BufferedSocket* record, const void* data, std::uint32_t length)
{
    if (!record || (!data && length > 0))
        return -1;
    CDeferredTrace later(m_trace); // written after the socket lock is left
    CAutoLock lock(m_socketLock);
    lock.Lock();
    if (id == 0 || record->id.load() != id)
        return -1; // the connection is gone
    const bool queued = m_writeIds.Push(id);
    if (!queued || m_writeBlocks.Put(record, data, length) == -1) {
        if (queued)
            m_writeIds.DropLast();
        KX_TRACE_LATER(later, "Put is failed.");
        return -1;
    }
    if (!m_port.Post(0, 0, reinterpret_cast<void*>(std::uintptr_t {1}))) {
        KX_TRACE_LATER(later, "PostQueuedCompletionStatus is failed. Error code = %d", errno);
        return -1;
    }
    return 1;
}

int CIOCPNet::TCPWriteIfArmed(
    std::uint32_t id, BufferedSocket* record, const void* data, int length, unsigned timeoutMs, int* error)
{
    if (!record || id == 0) {
        if (error)
            *error = ENOTCONN;
        return kTcpFailed;
    }
    // A duplicate taken while the arming still matches keeps naming that connection even if the
    // reader closes the record meanwhile and the kernel hands its number to a new client; the
    // lock is held only for the check, never for the (up to timeoutMs) write.
    int own = -1;
    {
        CAutoLock lock(record->completionLock);
        lock.Lock();
        const int socket = record->Socket();
        if (record->id.load() != id || socket == BufferedSocket::kNoSocket) {
            if (error)
                *error = ENOTCONN;
            return kTcpFailed;
        }
        own = fcntl(socket, F_DUPFD_CLOEXEC, 0);
        if (own < 0) {
            if (error)
                *error = errno;
            return kTcpFailed;
        }
    }
    const int result = TCPWrite(own, data, length, timeoutMs, error);
    close(own);
    if (result == length)
        MarkAnswered(id, record);
    return result;
}

void CIOCPNet::MarkAnswered(std::uint32_t id, BufferedSocket* record)
{
    CAutoLock lock(record->completionLock);
    lock.Lock();
    if (record->id.load() != id || record->Socket() == BufferedSocket::kNoSocket)
        return;
    record->answeredAtMs.store(std::max<std::int64_t>(ClockMs(), 1));
    m_readQueue.EndFraming(record);
}

void CIOCPNet::Shutdown()
{
    m_shutDown.store(true);
    m_running.exchange(0);
    if (m_port.IsOpen()) {
        m_port.ReleaseParked();
        for (int i = 0; i < m_workersStarted; ++i)
            m_port.Post(0, 0, nullptr);
    }
    for (int i = 0; i < m_workersStarted; ++i)
        m_workers[i].Join();
    m_workersStarted = 0;
    if (m_listenSocket != BufferedSocket::kNoSocket) {
        m_port.CloseSocket(m_listenSocket);
        m_listenSocket = BufferedSocket::kNoSocket;
    }
    CloseAllRecords();
    m_port.Destroy();
}

void CIOCPNet::Uninitialize()
{
    m_readQueue.Destroy();
    m_writeBlocks.Destroy();
}

int CIOCPNet::PrepareAcceptableSockets(const char* address, std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        m_createServerError = errno;
        KX_TRACE(m_trace, "socket is failed. Error code = %d", errno);
        return -1;
    }
    m_listenSocket = fd;
    // Only lets a restarted server bind over connections of the previous run still in TIME_WAIT;
    // unlike the Windows option of the same name it never shares a port with another listener.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = inet_addr(address);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        m_createServerError = errno;
        KX_TRACE(m_trace, "bind is failed. Error code = %d", errno);
        return -1;
    }
    if (listen(fd, kListenBacklog) != 0) {
        m_createServerError = errno;
        KX_TRACE(m_trace, "listen is failed. Error code = %d", errno);
        return -1;
    }
    if (AssociateSocketWithCompletionPort(fd, m_port, 0, 0) == 0) {
        KX_TRACE(m_trace, "AssociateSocketWithCompletionPort is failed. Error Code = %d", errno);
        return -1;
    }
    for (std::uint32_t i = 0; i < kRecords; ++i) {
        if (PrepareSocket(kNewRecord, nullptr) == -1) {
            KX_TRACE(m_trace, "PrepareSocket fail Loop = %d", static_cast<int>(i));
            return -1;
        }
    }
    return 1;
}

int CIOCPNet::PrepareSocket(int mode, BufferedSocket* record)
{
    BufferedSocket* r = CreateBufferedSocket(mode, record);
    if (!r) {
        KX_TRACE(m_trace, "CreateBufferedSocket is failed.");
        return -1;
    }
    // The port registers the accepted connection's socket with the record as its key and the
    // record's id as its arming id, so its first receive can complete at once.
    if (SetInitialAcceptMode(r) == -1) {
        KX_TRACE(m_trace, "SetInitialAcceptMode is failed.");
        return -1;
    }
    return 1;
}

BufferedSocket* CIOCPNet::CreateBufferedSocket(int mode, BufferedSocket* record)
{
    CDeferredTrace later(m_trace); // written after the socket lock is left
    CAutoLock lock(m_socketLock);
    lock.Lock();
    BufferedSocket* r = record;
    if (mode == kNewRecord) {
        void* memory = m_records ? m_recordAllocator.Allocate(sizeof(BufferedSocket)) : nullptr;
        if (!memory) {
            KX_TRACE_LATER(later, "Allocate is failed. Error Code = %d", ENOMEM);
            return nullptr;
        }
        r = new (memory) BufferedSocket();
        if (auto* spills = static_cast<std::uint8_t*>(m_spillRegion.Get())) {
            r->spill = spills + std::size_t(m_recordCount) * kWorkerReceiveSize;
            r->spillCapacity = kWorkerReceiveSize;
        }
        m_records[m_recordCount++] = r;
    }
    if (!r)
        return nullptr;
    std::uint32_t id = m_idCounter.fetch_add(1) + 1;
    if (id == 0)
        id = m_idCounter.fetch_add(1) + 1; // 0 means closed
    r->id.store(id);
    // No socket yet: on Linux the accept itself creates the connection's socket.
    r->socket.store(BufferedSocket::kNoSocket);
    r->receiveDescriptor = BufferedSocket::BufferDescriptor {BufferedSocket::kReceiveBufferSize, r->receiveBuffer};
    r->userData.store(0);
    return r;
}

int CIOCPNet::SetInitialAcceptMode(BufferedSocket* record)
{
    record->context.operation.store(IO_ACCEPT);
    record->context.release = nullptr;
    if (!m_port.StartAccept(m_listenSocket, reinterpret_cast<std::uintptr_t>(record), record->id.load(),
            &record->context.overlapped, record->AcceptPeer())) {
        KX_TRACE(m_trace, "WSAAcceptEx is failed. Error Code = %d", errno);
        return -1;
    }
    return 1;
}

int CIOCPNet::ChangeSocketModeAfterAccept(int socket)
{
    // The accepted socket already carries the listening socket's properties; only a record without
    // a socket cannot be updated.
    if (socket < 0) {
        KX_TRACE(m_trace, "setsockopt is failed. Error code = %d", EBADF);
        return -1;
    }
    return 1;
}

int CIOCPNet::AssociateSocketWithCompletionPort(
    int handle, CCompletionPort& port, std::uintptr_t key, std::uint32_t armId)
{
    if (!port.Associate(handle, key, armId)) {
        KX_TRACE(m_trace, "CreateIoCompletionPort is failed. Error code = %d", errno);
        return 0;
    }
    return 1;
}

int CIOCPNet::CloseBufferedSocket(std::uint32_t id, BufferedSocket* record, ReadItem* item)
{
    if (!record || record->Socket() == BufferedSocket::kNoSocket)
        return 1;
    CAutoLock lock(m_socketLock);
    lock.Lock();
    if (record->id.load() != id)
        return 1; // already closed and re-armed for another connection
    {
        CAutoLock completion(record->completionLock);
        completion.Lock();
        m_port.CloseSocket(record->socket.exchange(BufferedSocket::kNoSocket));
        record->id.store(0);
        record->userData.store(0);
        record->listedMessages.store(0);
        record->answeredAtMs.store(0);
        // The message still in assembly goes back with its body; the saved length bytes are forgotten.
        m_readQueue.ReleaseConnection(record);
    }
    if (item)
        m_readQueue.ReleaseItem(item);
    lock.Unlock();
    PrepareSocket(kRearmRecord, record);
    return 1;
}

int CIOCPNet::RepostAccept(BufferedSocket* record)
{
    CDeferredTrace later(m_trace); // written after the socket lock is left
    CAutoLock lock(m_socketLock);
    lock.Lock();
    record->context.operation.store(IO_REACCEPT);
    record->context.owner = record;
    if (!m_port.Post(0, 0, &record->context)) {
        KX_TRACE_LATER(later, "PostQueuedCompletionStatus is failed. Error code = %d", errno);
        return -1;
    }
    return 1;
}

void CIOCPNet::ReportLost(BufferedSocket* record)
{
    m_readQueue.Put(CReadQueue::kPutLost, record, nullptr, 0);
}

void CIOCPNet::CloseAllRecords()
{
    CAutoLock lock(m_socketLock);
    lock.Lock();
    for (std::uint32_t i = 0; i < m_recordCount; ++i) {
        BufferedSocket* r = m_records[i];
        // Never between an arming check and its duplicate (TCPWriteIfArmed).
        CAutoLock completion(r->completionLock);
        completion.Lock();
        const int fd = r->socket.exchange(BufferedSocket::kNoSocket);
        if (fd != BufferedSocket::kNoSocket)
            m_port.CloseSocket(fd);
        r->id.store(0);
    }
}

} // namespace kx
