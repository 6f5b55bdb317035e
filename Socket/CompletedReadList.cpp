/*
 * Keeps finished reads in one doubly linked first-in first-out list guarded by m_readLock. Data
 * events use nodes from a block pool sized by Create, while a loss uses the node embedded in its
 * connection. Workers append and wake the single reader through Signal; the reader drains with
 * TakeAll or WaitAndTake, and TakeReadEvent returns each node to where it came from.
 */
#include "Socket/CompletedReadList.h"

#include "Socket/AutoLock.h"
#include "Socket/ReadQueue.h"
#include "platform/CompletionPort.h"

namespace kx {

CCompletedReadList::CCompletedReadList() = default;

CCompletedReadList::~CCompletedReadList()
{
    Destroy();
}

int CCompletedReadList::Create(std::uint32_t capacity)
{
    CAutoLock guard(m_readLock);
    guard.Lock();
    // The list is emptied before the pool is created again, which replaces any earlier pool's
    // regions.
    m_head = m_tail = nullptr;
    m_count = 0;
    return m_eventPool.Create(sizeof(ReadEvent), capacity);
}

void CCompletedReadList::Signal()
{
    m_readEvent.Set();
    if (m_port)
        m_port->WakeReader();
}

std::uint32_t CCompletedReadList::TakeAll(ReadEvent* out, std::uint32_t capacity)
{
    CAutoLock guard(m_readLock);
    guard.Lock();
    std::uint32_t n = 0;
    while (n < capacity && TakeReadEvent(out[n]))
        ++n;
    return n;
}

int CCompletedReadList::PostReadEvent(std::uint32_t kind, ReadConnection* socket, ReadItem* item, std::uint8_t* body)
{
    const int result = Append(kind, socket, item, body);
    // Set even when the event was dropped, so the reader never sleeps on a list that changed; set
    // after the read lock is left, so the woken reader does not block on it at once.
    Signal();
    return result;
}

int CCompletedReadList::Append(std::uint32_t kind, ReadConnection* socket, ReadItem* item, std::uint8_t* body)
{
    // The arming id is read once, before the lock, and stamped on the event.
    const std::uint32_t id = socket ? socket->id.load() : 0;
    CAutoLock guard(m_readLock);
    guard.Lock();
    if (kind == ReadEvent::kLost) {
        if (!socket)
            return -1;
        ReadEvent* node = &socket->lossEvent;
        // A node still listed for an older arming is unlinked and refilled, so it reappears at the
        // tail with the current id.
        if (socket->lossListed) {
            if (node->socketId == id)
                return 1; // already on its way, behind everything this arming delivered before
            Unlink(node);
        }
        *node = ReadEvent {id, ReadEvent::kLost, socket, nullptr, nullptr, nullptr, nullptr};
        socket->lossListed = true;
        Link(node);
        return 1;
    }
    // One pool unit holds one ReadEvent; Allocate zero-fills it before it is overwritten.
    auto* node = static_cast<ReadEvent*>(m_eventPool.Allocate(sizeof(ReadEvent)));
    if (!node)
        return -1;
    *node = ReadEvent {id, ReadEvent::kData, socket, item, body, nullptr, nullptr};
    Link(node);
    // Only data events of a connection with a nonzero id are counted in listedMessages.
    if (socket && id != 0)
        socket->listedMessages.fetch_add(1);
    return 1;
}

void CCompletedReadList::Link(ReadEvent* node)
{
    node->prev = m_tail;
    node->next = nullptr;
    if (m_tail)
        m_tail->next = node;
    else
        m_head = node;
    m_tail = node;
    ++m_count;
}

void CCompletedReadList::Unlink(ReadEvent* node)
{
    (node->prev ? node->prev->next : m_head) = node->next;
    (node->next ? node->next->prev : m_tail) = node->prev;
    node->prev = node->next = nullptr;
    --m_count;
}

bool CCompletedReadList::TakeReadEvent(ReadEvent& out)
{
    ReadEvent* node = m_head;
    if (!node)
        return false;
    out = *node;
    out.prev = out.next = nullptr;
    Unlink(node);
    // A loss node belongs to its connection, not the pool, so it is never handed to
    // m_eventPool.Free.
    if (node->kind == ReadEvent::kLost)
        node->socket->lossListed = false; // the connection's own node: free for its next loss
    else
        m_eventPool.Free(node);
    return true;
}

int CCompletedReadList::WaitAndTake(unsigned timeoutMs, ReadEvent& out)
{
    if (!m_readEvent.Wait(timeoutMs == 0 ? CReadSignal::kInfinite : timeoutMs))
        return -5;
    CAutoLock guard(m_readLock);
    guard.Lock();
    const bool taken = TakeReadEvent(out);
    // The read event resets on each wake, so it is set again while events remain and the next wait
    // returns at once.
    if (m_count > 0)
        m_readEvent.Set();
    return taken ? 1 : 0;
}

void CCompletedReadList::Clear()
{
    CAutoLock guard(m_readLock);
    guard.Lock();
    ReadEvent scratch;
    while (TakeReadEvent(scratch)) { }
}

void CCompletedReadList::Destroy()
{
    Clear();
    m_eventPool.Destroy();
}

} // namespace kx
