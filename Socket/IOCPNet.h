#pragma once

#include "Socket/BlockPool.h"
#include "Socket/BufferedSocket.h"
#include "Socket/CompletedReadList.h"
#include "Socket/ConnectionSweep.h"
#include "Socket/EngineSettings.h"
#include "Socket/MemoryBlock.h"
#include "Socket/MemoryBudget.h"
#include "Socket/ReadQueue.h"
#include "Socket/TrackedPool.h"
#include "Socket/WriteBlockQueue.h"
#include "Socket/WriteIdQueue.h"
#include "platform/CompletionPort.h"
#include "platform/ThreadCheck.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kx {

class CCompletionWorker;
class CTraceLog;

// The completion-port TCP server engine of one server run: 2000 pre-armed connection records,
// 2 x processors completion workers, one reader that takes complete messages and lost connections
// with Read. All memory is committed by Initialize and CreateServer; serving takes none from the
// system.
// Order of use (server thread): construction, Initialize, Configure, CreateServer, Read loop (reader
// thread), Shutdown, Uninitialize, destruction.
// What clients meet: a connection with no question waiting is closed when it delivers no message in
// time (EngineSettings); once its answer is written it is read no more and closed when the client
// closes or after the answered linger; while every record is connected and clients wait in the
// backlog, answered connections and then the longest silent ones without a question make room
// (CConnectionSweep); messages whose memory is short wait (CReadQueue, CMemoryBudget).
// Locks, outermost first: socket lock, write-block lock, a record's completion lock, Read-Q lock,
// read lock, tracked-pool locks, pool locks; the completion port's own locks are innermost. No trace
// line is written while one of them is held (CDeferredTrace keeps it until they are left).
class CIOCPNet {
public:
    static constexpr std::uint32_t kReadQueueItems = 50000;
    static constexpr std::uint32_t kReadEvents = 50000;
    static constexpr std::uint32_t kWriteBlocks = 50000;
    static constexpr std::uint32_t kSendRequests = 50000;
    static constexpr std::uint32_t kRecords = 2000;
    static constexpr int kListenBacklog = 50000;
    static constexpr std::uint32_t kWorkerReceiveSize = 64 * 1024;
    // See EngineSettings: idle or stalled clients cannot hold records or memory for longer.
    static constexpr unsigned kDefaultMessageTimeoutMs = EngineSettings::kDefaultMessageTimeoutMs;
    static constexpr unsigned kDefaultStallTimeoutMs = EngineSettings::kDefaultStallTimeoutMs;

    enum ReadKind { kReadLost = 1, kReadData = 2 };
    enum ReadResult { kReadMessage = 1, kReadConnectionLost = 0, kReadTimedOut = -5, kReadFailed = -1 };
    enum SocketMode { kNewRecord = 1, kRearmRecord = 2 };

    CIOCPNet();
    ~CIOCPNet();
    CIOCPNet(const CIOCPNet&) = delete;
    CIOCPNet& operator=(const CIOCPNet&) = delete;

    // Server thread. Builds queues and pools; a part that cannot be built fails its later uses.
    void Initialize(const CTraceLog* trace);
    // Server thread, before CreateServer. Time-outs, answered linger and memory limit (the defaults
    // when it is not called).
    void Configure(const EngineSettings& settings);
    // Server thread, once. Completion port, workers, listening socket, 2000 armed records. 1 or -1;
    // after a failure the caller still runs Shutdown, Uninitialize and destruction.
    int CreateServer(const char* address, std::uint16_t port);
    // Server thread, after CreateServer failed: the system error (errno) of the step that failed, 0 when it had none.
    int CreateServerError() const { return m_createServerError; }
    // Reader thread only (the first thread to call it; checked in builds with thread checks). Waits
    // up to timeoutMs (0: without limit) for the next event. It takes the whole completed-read list
    // at once and hands it out call by call; with nothing listed it waits
    // in the completion port itself and carries what it takes there as a worker would, so that a
    // message it frames is handed out without a thread switch.
    //  1  a message: kind 2, socket id, body and length (valid until ReleaseRead), record, item, user word;
    //  0  a connection was lost and has been closed and re-armed: kind 1 and its user word only;
    // -5  nothing to report within the time-out (trace summaries of repeats that fell due are
    //     written then); -1 the wait failed.
    int Read(unsigned timeoutMs, int& kind, std::uint32_t& socketId, std::uint8_t*& body, std::uint32_t& length,
        BufferedSocket*& record, ReadItem*& item, std::uintptr_t& userData);
    // Reader thread. Gives a delivered message back.
    void ReleaseRead(ReadItem* item);
    // Reader thread, before ReleaseRead: the message's charge under the memory limit. Whoever keeps
    // the message's bytes (a copy of them) keeps the charge with them and lets it go when they go;
    // until then they count against the limit, and new messages wait when it is reached.
    CMemoryCharge TakeCharge(ReadItem* item);
    // Any thread. True once for each burst in which messages began to wait for the memory limit
    // (the first call after the burst began); the limit in bytes.
    bool TakeMemoryLimitNotice();
    std::uint64_t MemoryLimitBytes() const;
    // Reader thread. The value now stored; 0 (nothing stored) when value is 0 or record null.
    std::uintptr_t SetUserData(std::uintptr_t value, BufferedSocket* record);
    // Any thread. 0 for a null record.
    std::uintptr_t GetUserData(BufferedSocket* record);
    // Reader thread; after Shutdown any thread (the reader must have ended). The user word, which is
    // cleared.
    std::uintptr_t TakeUserData(BufferedSocket* record);
    // Any thread. Queues a frame of `length` body bytes for the connection armed as `id`. 1 or -1
    // (the connection is gone, the write blocks are full, or the workers cannot be woken).
    int Write(std::uint32_t id, BufferedSocket* record, const void* data, std::uint32_t length);
    // Any thread. Writes one frame with TCPWrite (blocking up to timeoutMs) on the connection armed as
    // `id`, through a duplicate of its descriptor taken while that arming is current, so the frame can
    // never reach a later client that gets the same descriptor number and the reader is never held up
    // by the write. TCPWrite's result and error; kTcpFailed with error ENOTCONN when that connection
    // is already closed. A whole write is the connection's answer: from then on what the client sends
    // is discarded, and the connection is closed when the client closes it or after the answered
    // linger (EngineSettings::answeredLingerMs); the answer already in the system is sent in full.
    int TCPWriteIfArmed(
        std::uint32_t id, BufferedSocket* record, const void* data, int length, unsigned timeoutMs, int* error);
    // Any thread. Ends the connection armed as `id` (shutdown of both directions, the descriptor stays
    // the record's): the client sees the end of the connection, and the loss follows as for any
    // other (reported by a worker, closed and re-armed by Read). 1 when done, -1 when that
    // connection is already gone.
    int ShutdownIfArmed(std::uint32_t id, BufferedSocket* record);
    // Server thread, before CreateServer. The time-outs of connections with user word 0 (the
    // settings' messageTimeoutMs, stallTimeoutMs); 0 switches one off. Each closed connection is
    // reported lost with a trace line; a connection whose user word is set is never closed so.
    void SetConnectionTimeouts(unsigned messageMs, unsigned stallMs);
    // Server thread. Stops the workers and closes every socket and the port.
    void Shutdown();
    // Server thread, after Shutdown.
    void Uninitialize();

    // Reader thread (Read). Closes the connection armed as `id` and re-arms the record. Always 1.
    int CloseBufferedSocket(std::uint32_t id, BufferedSocket* record, ReadItem* item);

    // The engine's clock in milliseconds (monotonic, coarse). Any thread.
    static std::int64_t ClockMs();

    // Diagnostics and tests.
    int ListeningSocket() const { return m_listenSocket; }
    int WorkerCount() const { return m_workerCount; }
    std::uint32_t RecordCount() const { return m_recordCount; }
    BufferedSocket* RecordAt(std::uint32_t index) const { return index < m_recordCount ? m_records[index] : nullptr; }
    const CReadQueue& ReadQueue() const { return m_readQueue; }

private:
    friend class CCompletionWorker;
    friend class CConnectionSweep;

    // Record operations (the accept pool), the steps of CreateServer, of the workers and of Read.
    // Any thread unless noted; each failure is traced.
    int PrepareAcceptableSockets(const char* address, std::uint16_t port);
    // The worker objects (not started) and the reader's, with their receive buffers; false without memory.
    bool MakeWorkers(int workers);
    int PrepareSocket(int mode, BufferedSocket* record);
    BufferedSocket* CreateBufferedSocket(int mode, BufferedSocket* record);
    int SetInitialAcceptMode(BufferedSocket* record);
    int ChangeSocketModeAfterAccept(int socket);
    int AssociateSocketWithCompletionPort(int handle, CCompletionPort& port, std::uintptr_t key, std::uint32_t armId);
    int RepostAccept(BufferedSocket* record);

    // Lost-connection report for a record whose completion lock is held and whose id matched.
    void ReportLost(BufferedSocket* record);
    // Reader thread, from Read: at most once per sweep interval, the connection sweep; returns the
    // pages of large free body runs, and heap memory freed by holders of charges, to the system.
    void Housekeeping(std::int64_t now);
    // Reader thread, from Read with nothing to hand out: waits in the port (or on the read event)
    // until something may be listed, the sweep is due or the deadline passed. 1 look again, 0 the
    // deadline passed with nothing, -1 the wait failed.
    int WaitForEvents(unsigned timeoutMs, std::chrono::steady_clock::time_point deadline);
    // A whole answer was written on the connection armed as `id`: it reads no more.
    void MarkAnswered(std::uint32_t id, BufferedSocket* record);
    // Reader thread: one event of its batch to the caller's out-values; false when it is dropped
    // (an earlier arming's).
    bool HandOut(const ReadEvent& event, int& result, int& kind, std::uint32_t& socketId, std::uint8_t*& body,
        std::uint32_t& length, BufferedSocket*& record, ReadItem*& item, std::uintptr_t& userData);
    // Reader thread: a completion it took from the port.
    void DispatchAsReader(const CCompletion& c);
    // Resume sink of the Read-Q (Read-Q lock held): the record's resume goes to the port.
    static void PostResume(void* engine, ReadConnection* connection);
    void CloseAllRecords();

    const CTraceLog* m_trace = nullptr;
    CReadQueue m_readQueue;
    CWriteBlockQueue m_writeBlocks;
    std::atomic<std::uint32_t> m_idCounter {0};
    CCompletionPort m_port;
    int m_workerCount = 0;
    std::atomic<int> m_running {0};
    int m_listenSocket = BufferedSocket::kNoSocket;
    int m_createServerError = 0;
    // The thread that reads: the first to call Read; checked on every call after.
    CThreadOwner m_reader {"reader thread"};
    std::atomic<bool> m_readerBound {false};
    CBlockPool m_recordPool;
    CTrackedPool m_recordAllocator;
    CCompletedReadList m_completed; // holds the read lock, the event pool and the read event
    std::mutex m_socketLock; // arming, closing and Write
    CMemoryBlock m_workerRegion; // the CCompletionWorker array; the last one is the reader's, never started
    CCompletionWorker* m_readerWorker = nullptr;
    // The reader's batch: events taken from the completed-read list, handed out one per Read.
    CMemoryBlock m_batchRegion;
    ReadEvent* m_batch = nullptr; // reader only
    std::uint32_t m_batchCapacity = 0;
    std::uint32_t m_batchCount = 0; // reader only
    std::uint32_t m_batchNext = 0; // reader only
    CCompletionWorker* m_workers = nullptr;
    int m_workerSlotCount = 0;
    int m_workersStarted = 0;
    CMemoryBlock m_workerBuffers; // one receive buffer of kWorkerReceiveSize per worker and the reader
    CBlockPool m_sendPool;
    CTrackedPool m_sendAllocator;
    // Every record ever created, in creation order (Shutdown closes their sockets, destruction ends them).
    CMemoryBlock m_recordListRegion;
    BufferedSocket** m_records = nullptr; // guarded by m_socketLock while serving
    std::uint32_t m_recordCount = 0; // guarded by m_socketLock while serving
    // Pushed under the socket lock (Write), popped under the write-block lock (the send loop).
    CWriteIdQueue m_writeIds;
    // Spill areas of the records (kWorkerReceiveSize each): address space, resident only while used.
    CMemoryBlock m_spillRegion;
    EngineSettings m_settings; // server thread before CreateServer, then read only
    CConnectionSweep m_sweep {*this}; // reader only
    std::shared_ptr<CMemoryBudget> m_budget; // made by CreateServer
    std::atomic<std::uint32_t> m_noticedBursts {0};
    std::uint32_t m_tracedBursts = 0; // reader only
    std::uint64_t m_releasedSinceTrim = 0; // reader only
    std::atomic<bool> m_shutDown {false};
    std::int64_t m_nextSweepMs = 0; // reader only
    std::atomic<bool> m_resumeLost {false}; // a resume could not be posted: the next sweep posts again
    bool m_sendAtMessageStart = true; // guarded by the write-block lock
    std::uint32_t m_sendMessageId = 0; // guarded by the write-block lock
};

} // namespace kx
