#pragma once

#include "Socket/BlockPool.h"
#include "Socket/CompletedReadList.h"
#include "Socket/MemoryBlock.h"
#include "Socket/MemoryBudget.h"
#include "Socket/TrackedPool.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kx {

class CDeferredTrace;
class CTraceLog;
struct ReadItem;

// What the Read-Q keeps per connection. BufferedSocket derives from it, so a BufferedSocket* is
// passed wherever a ReadConnection* is asked for, and static_cast back where one is handed out.
struct ReadConnection {
    std::atomic<std::uint32_t> id {0}; // arming id; 0 when closed
    ReadItem* currentItem = nullptr; // message being assembled; null between messages
    std::uint32_t savedLengthCount = 0; // 0..4 bytes of a length prefix kept from earlier receives
    std::uint8_t savedLength[4] = {};
    // The connection's own node for its loss, so that a loss never waits for room in the event pool
    // (one per connection: at most as many losses as connections are ever listed). Read lock.
    ReadEvent lossEvent {};
    bool lossListed = false; // read lock
    // Data events of the current arming listed or in the reader's batch, not yet handed out.
    // Raised under the read lock, lowered and reset by the reader.
    std::atomic<std::uint32_t> listedMessages {0};

    // Read-Q lock. A whole message has been framed on this arming (listed for the reader).
    bool completedOne = false;
    // Read-Q lock. Framing has ended for this arming: its answer is written, or it sent bytes after a
    // whole message that are no message. What it sends is discarded until it is closed.
    bool framingEnded = false;

    // Back-pressure (Read-Q lock). A message whose memory (a body from the pool, and its bytes under
    // the memory budget) cannot be had now waits with its item taken and the bytes received after
    // its length kept in `spill`; the connection is not read meanwhile (its bytes wait in the
    // kernel). When memory frees, waiting connections get theirs oldest first (one that still does
    // not fit lets younger ones that do go first) and are handed to the resume sink.
    std::uint8_t* spill = nullptr; // spillCapacity bytes, owned by whoever made the connection
    std::uint32_t spillCapacity = 0;
    std::uint32_t spillLength = 0;
    bool waitingForBody = false; // in the Read-Q's waiting list
    bool resumePending = false; // body given; the spill is still to be framed (CReadQueue::Resume)
    ReadConnection* waitPrev = nullptr;
    ReadConnection* waitNext = nullptr;
};

// One slot of the Read-Q: a message being assembled or waiting for the reader.
struct ReadItem {
    std::uint32_t inUse;
    ReadConnection* socket;
    std::uint32_t expectedLength; // body length from the prefix
    std::uint32_t received; // body bytes stored so far
    std::uint8_t* body; // expectedLength bytes from the body allocator
    std::uint32_t charged; // bytes taken from the memory budget for it (0 without a budget, or taken over)
};

// Turns the byte stream of each connection (4-byte little-endian length + body) into whole messages
// and posts each finished message to the completed-read list.
// Order and fairness of memory: a message whose memory can be had when its length arrives gets it at
// once, whatever waits; the others wait, and are given memory as it frees, oldest first, each one
// that still does not fit letting younger ones that do go first. How long a connection may wait is
// the engine's time-out (the wait counts against it), not the Read-Q's.
// Thread contract: Init/Create/Destroy on the owner thread; Put from the completion workers (one at a
// time per connection); ReleaseItem from the reader; ReleaseConnection from whoever closes.
class CReadQueue {
public:
    static constexpr std::uint32_t kDefaultCapacity = 50000;
    static constexpr std::uint32_t kBodyUnit = 512;
    static constexpr std::uint32_t kBodyUnitsPerItem = 4;
    enum PutMode { kPutLost = 1, kPutData = 2 };
    // Put's results for kPutData: framed; paused for want of body memory (post no receive until the
    // connection is resumed); failed (report the connection lost).
    enum PutResult { kPutDone = 1, kPutPaused = 0, kPutFailed = -1, kPutNotPending = 2 };
    // The longest body a connection may announce. A question is a 48-byte header and its pictures;
    // real ones stay below a few MiB, while a single body announced at the size of the pool would
    // shut every other picture out, so the bound is a sixth of the engine's body pool: six such
    // bodies fit at once, and a larger length is refused at the length word.
    static constexpr std::uint32_t kMaxMessageLength = 16u * 1024 * 1024;
    // Called under the Read-Q lock for each waiting connection that has just been given its body;
    // the sink arranges for Resume to run (never from inside the call).
    using ResumeSink = void (*)(void* context, ReadConnection* connection);

    CReadQueue() = default;
    ~CReadQueue();
    CReadQueue(const CReadQueue&) = delete;
    CReadQueue& operator=(const CReadQueue&) = delete;

    // Stores the trace settings and the list finished messages go to (neither owned).
    void Init(const CTraceLog* trace, CCompletedReadList* completed);
    // Item array of `capacity` items and a body pool of 4 x capacity 512-byte units. 1 or -1.
    int Create(std::uint32_t capacity);
    // Where resumed connections go (see ResumeSink); without one, a message that does not fit now
    // fails as if it never could. Owner thread, before use.
    void SetResumeSink(ResumeSink sink, void* context);
    // kPutLost: posts a lost-connection event. kPutData: feeds one receive of any size (framing).
    // Until a message's 4 length bytes are all there, they wait in the connection and take no item.
    // 1; 0 (kPutPaused) when a message's memory cannot be had now: the rest of the bytes is kept in
    // the connection's spill and the caller receives nothing more for it until Resume; -1 (Read-Q
    // full, length 0, above kMaxMessageLength, beyond the pool or the memory budget, event pool full,
    // or the connection's current message already failed): the caller then reports the connection
    // lost, which always succeeds. A refused length on a connection that has completed a message
    // ends its framing instead (1): the message it delivered stands, the rest is discarded.
    // Trace lines go to `later` (a caller that holds locks of its own writes them once it has left
    // them), or are written when the Read-Q lock has been left.
    int Put(int mode, ReadConnection* socket, const void* data, std::uint32_t length, CDeferredTrace* later = nullptr);
    // Moves the put index to the next free item; Read-Q lock held, its trace line kept in `later`.
    // 1, or -1 when every item is in use.
    int SetNextIndexToPut(CDeferredTrace& later);
    // Frames what a resumed connection kept in its spill (discards it once framing has ended). Put's results, or
    // kPutNotPending with nothing done when the connection has no resume pending (it was closed, or resumed already).
    // Same caller contract as Put.
    int Resume(ReadConnection* socket, CDeferredTrace* later = nullptr);
    // True while the connection waits for body memory or for its resume (it is not being read).
    // Any thread.
    bool IsWaitingForBody(const ReadConnection* socket) const;
    // True between the body being given and Resume. Any thread.
    bool IsResumePending(const ReadConnection* socket) const;
    // Returns a delivered item and its body (and its charge, unless taken). Null is ignored.
    void ReleaseItem(ReadItem* item);
    // Reader, before ReleaseItem: the delivered message's charge under the memory budget, for whoever
    // keeps its bytes on; empty without a budget.
    CMemoryCharge TakeCharge(ReadItem* item);
    // Ends the connection's framing (see ReadConnection::framingEnded): its message in assembly goes
    // back with its next receive (one may be outstanding into its body); a connection that waited for
    // memory gives it back at once and is handed to the resume sink, so that it is read (and its
    // bytes discarded) again. Any thread; in the engine under the record's completion lock.
    void EndFraming(ReadConnection* socket);
    // Messages are charged to `budget` (null: none) from their length word until they are released
    // or their charge is taken. Owner thread, before use.
    void SetBudget(std::shared_ptr<CMemoryBudget> budget);
    // On close: returns the connection's message still in assembly (item and body) to the Read-Q,
    // takes it off the waiting list and forgets its saved length bytes and spill.
    void ReleaseConnection(ReadConnection* socket);
    // Body pool, item array and tracked bodies released; also run by the destructor.
    void Destroy();

    std::mutex& Lock() { return m_lock; }
    std::uint32_t Capacity() const { return m_capacity; }
    // Items and body units in use; any thread (diagnostics and tests).
    std::uint32_t ItemsInUse() const;
    std::uint32_t BodyUnitsInUse() const { return m_bodyPool.UsedCount(); }
    // Connections waiting for body memory; any thread (diagnostics and tests).
    std::uint32_t WaitingForBody() const;
    // True while connections wait for body memory or the body pool is three quarters full, so that a
    // message that starts now may well have to wait (a hint, without the lock). Any thread.
    bool UnderPressure() const
    {
        return m_waitCount.load(std::memory_order_relaxed) != 0
            || m_bodyPool.UsedHint() >= m_bodyPool.UnitCount() / 4 * 3;
    }
    // Returns the pages of large free body runs to the system (CBlockPool::ReleaseFreePages). Any thread.
    std::size_t ReleaseFreeBodyPages() { return m_bodyPool.ReleaseFreePages(); }

private:
    void ReleaseItemLocked(ReadItem* item); // m_lock held
    // m_lock held. Memory for waiting connections, oldest first, skipping those that do not fit.
    void ResumeWaitingLocked();
    void Unwait(ReadConnection* socket); // m_lock held
    void ReleaseAllLocked(); // m_lock held: bodies, pools and items back to nothing
    // The framing of Put's kPutData; m_lock held. `appended`: an event went to the completed-read
    // list (or was dropped there), so the reader has to be woken.
    int PutData(
        ReadConnection* socket, const std::uint8_t* bytes, std::uint32_t left, bool& appended, CDeferredTrace& later);
    // m_lock held. A message's length word (saved bytes first), an item and its memory: kPutDone with
    // `item` set, or with `item` null when the length is not complete yet (or framing has just
    // ended), kPutPaused, kPutFailed.
    int StartMessage(ReadConnection* socket, const std::uint8_t*& bytes, std::uint32_t& left, ReadItem*& item,
        CDeferredTrace& later);
    // m_lock held. Why a length can never be framed (traced), or true when it can.
    bool LengthAcceptable(std::uint32_t length, CDeferredTrace& later) const;
    // m_lock held. Body and budget for the item; false (nothing taken) when they do not fit now.
    bool TakeMemory(ReadItem& item);
    // m_lock held. The item is listed for the reader; false when it had to be dropped.
    bool FinishMessage(ReadConnection* socket, ReadItem* item, bool& appended);
    // m_lock held. `received`: no receive of the connection is outstanding (one may be made straight
    // into the body of its message in assembly otherwise).
    void EndFramingLocked(ReadConnection* socket, bool received);
    // m_lock held. The connection's message in assembly, if any, goes back.
    void ReleaseCurrentLocked(ReadConnection* socket);
    // The budget's listener: memory came back, waiting connections may fit now.
    static void OnMemoryReleased(void* queue);

    const CTraceLog* m_trace = nullptr;
    CMemoryBlock m_itemRegion;
    ReadItem* m_items = nullptr; // guarded by m_lock
    std::uint32_t m_putIndex = 0; // guarded by m_lock
    std::uint32_t m_capacity = 0;
    CBlockPool m_bodyPool;
    CTrackedPool m_bodies;
    mutable std::mutex m_lock;
    CCompletedReadList* m_completed = nullptr;
    ReadConnection* m_waitHead = nullptr; // guarded by m_lock: connections waiting for a body, oldest first
    ReadConnection* m_waitTail = nullptr; // guarded by m_lock
    std::atomic<std::uint32_t> m_waitCount {0}; // changed under m_lock
    ResumeSink m_resumeSink = nullptr;
    void* m_resumeContext = nullptr;
    std::shared_ptr<CMemoryBudget> m_budget; // set before use
};

} // namespace kx
