#pragma once

#include "Socket/BlockPool.h"
#include "Socket/ReadSignal.h"

#include <cstdint>
#include <mutex>

namespace kx {

class CCompletionPort;
struct ReadConnection;
struct ReadItem;

// One finished read: a complete message or a lost connection.
struct ReadEvent {
    enum Kind : std::uint32_t { kLost = 1, kData = 2 };
    std::uint32_t socketId; // the connection's arming id when the event was posted
    std::uint32_t kind;
    ReadConnection* socket;
    ReadItem* item; // null for kLost
    std::uint8_t* body; // null for kLost
    ReadEvent* prev;
    ReadEvent* next;
};

// First-in first-out list of read events with the auto-reset event that wakes the single reader.
// Owned by the engine; its read lock is the engine's read lock.
// Thread contract: Create/Destroy on the owner thread; PostReadEvent, Append and Signal any thread
// (workers); TakeReadEvent/WaitAndTake the reader only.
class CCompletedReadList {
public:
    static constexpr std::uint32_t kDefaultCapacity = 50000;

    CCompletedReadList();
    ~CCompletedReadList();
    CCompletedReadList(const CCompletedReadList&) = delete;
    CCompletedReadList& operator=(const CCompletedReadList&) = delete;

    // Event pool of `capacity` nodes. 1, or 0 when it cannot be mapped.
    int Create(std::uint32_t capacity);
    // Appends an event (kind 1 stays lost, anything else is data) and sets the read event.
    // A loss uses the connection's own node: listed once per arming, it is never dropped (a loss of
    // an earlier arming still listed is moved to the end for the current one). A data event takes a
    // node from the event pool: 1, or -1 when the pool is full (the event is dropped, the read event
    // is still set).
    int PostReadEvent(std::uint32_t kind, ReadConnection* socket, ReadItem* item, std::uint8_t* body);
    // PostReadEvent without the wake-up, for a caller that holds locks the woken reader may want:
    // it calls Signal once it has left them.
    int Append(std::uint32_t kind, ReadConnection* socket, ReadItem* item, std::uint8_t* body);
    // Wakes the reader, on the read event and, when it waits in the port, there.
    void Signal();
    // The port the reader may wait in (not owned; null: none). Owner thread, before use.
    void SetReaderPort(CCompletionPort* port) { m_port = port; }
    // Moves every listed event, oldest first, into `out` (at most `capacity`) under one lock; their
    // nodes are free again at once. The number moved. Reader only.
    std::uint32_t TakeAll(ReadEvent* out, std::uint32_t capacity);
    // Caller holds ReadLock(). Copies the head event to `out` (links cleared), unlinks it and returns
    // its node to the pool. False when the list is empty.
    bool TakeReadEvent(ReadEvent& out);
    // Waits for the read event (timeoutMs 0 = forever), then takes the head event under the read lock
    // and sets the read event again when more remain. 1 taken, -5 time-out, 0 woken with an empty list.
    int WaitAndTake(unsigned timeoutMs, ReadEvent& out);
    // Returns every event still listed to the pool.
    void Clear();
    void Destroy();

    std::mutex& ReadLock() { return m_readLock; }
    CReadSignal& ReadEventSignal() { return m_readEvent; }
    // Caller holds ReadLock() (or is the only thread left).
    std::uint32_t Count() const { return m_count; }

private:
    // m_readLock held.
    void Link(ReadEvent* node);
    void Unlink(ReadEvent* node);

    CBlockPool m_eventPool;
    ReadEvent* m_head = nullptr; // guarded by m_readLock
    ReadEvent* m_tail = nullptr; // guarded by m_readLock
    std::uint32_t m_count = 0; // guarded by m_readLock
    std::mutex m_readLock;
    CReadSignal m_readEvent;
    CCompletionPort* m_port = nullptr;
};

} // namespace kx
