#include "Socket/ReadQueue.h"

#include "Socket/AutoLock.h"
#include "Socket/CompletedReadList.h"
#include "Socket/DeferredTrace.h"
#include "Socket/TraceLog.h"

#include <algorithm>
#include <cstring>

namespace kx {

CReadQueue::~CReadQueue()
{
    Destroy();
}

void CReadQueue::Init(const CTraceLog* trace, CCompletedReadList* completed)
{
    m_trace = trace;
    m_completed = completed;
    m_items = nullptr;
    m_putIndex = 0;
}

int CReadQueue::Create(std::uint32_t capacity)
{
    CDeferredTrace later(m_trace); // written after the lock is left
    CAutoLock guard(m_lock);
    guard.Lock();
    ReleaseAllLocked();
    if (capacity == 0 || capacity > UINT32_MAX / kBodyUnitsPerItem) {
        KX_TRACE_LATER(later, "Allocate is failed.");
        return -1;
    }
    m_items = static_cast<ReadItem*>(m_itemRegion.Allocate(std::size_t(capacity) * sizeof(ReadItem)));
    if (!m_items) {
        KX_TRACE_LATER(later, "Allocate is failed.");
        return -1;
    }
    m_capacity = capacity;
    if (m_bodyPool.Create(kBodyUnit, kBodyUnitsPerItem * capacity) != 1 || m_bodies.Attach(&m_bodyPool) != 1) {
        KX_TRACE_LATER(later, "Allocate is failed.");
        return -1;
    }
    return 1;
}

int CReadQueue::SetNextIndexToPut(CDeferredTrace& later)
{
    if (!m_items || m_capacity == 0) {
        KX_TRACE_LATER(later, "Read-Q is full. Set a bigger Read-Q.");
        return -1;
    }
    const std::uint32_t start = m_putIndex;
    if (!m_items[start].inUse)
        return 1;
    for (;;) {
        ++m_putIndex;
        if (m_putIndex >= m_capacity)
            m_putIndex = 0;
        if (m_putIndex == start) {
            KX_TRACE_LATER(later, "Read-Q is full. Set a bigger Read-Q.");
            return -1;
        }
        if (!m_items[m_putIndex].inUse)
            return 1;
    }
}

int CReadQueue::Put(int mode, ReadConnection* socket, const void* data, std::uint32_t length, CDeferredTrace* later)
{
    if (!socket)
        return -1;
    if (mode == kPutLost)
        return m_completed ? m_completed->PostReadEvent(ReadEvent::kLost, socket, nullptr, nullptr) : -1;
    if (mode != kPutData || (!data && length > 0))
        return -1;

    CDeferredTrace own(m_trace); // written after the Read-Q lock is left, unless the caller keeps them
    bool appended = false;
    int result;
    {
        CAutoLock guard(m_lock);
        guard.Lock();
        result = PutData(socket, static_cast<const std::uint8_t*>(data), length, appended, later ? *later : own);
    }
    // The reader is woken only now, so that it does not wake straight into the Read-Q lock.
    if (appended)
        m_completed->Signal();
    return result;
}

int CReadQueue::PutData(
    ReadConnection* socket, const std::uint8_t* bytes, std::uint32_t left, bool& appended, CDeferredTrace& later)
{
    ReadItem* item = socket->currentItem;
    // A message whose body could not be allocated has nowhere to put its bytes; the connection is
    // being reported lost, so everything after it is refused until it is closed. (A connection
    // waiting for a body is not read, so no bytes come for it.)
    if (socket->waitingForBody || (item && !item->body))
        return kPutFailed;
    while (left > 0) {
        if (!item) {
            std::uint32_t saved = socket->savedLengthCount;
            if (saved + left < 4) {
                // Not even the length is complete: keep the bytes, take no item yet.
                std::memmove(socket->savedLength + saved, bytes, left);
                socket->savedLengthCount = saved + left;
                return kPutDone;
            }
            if (SetNextIndexToPut(later) == -1) {
                KX_TRACE_LATER(later, "SetNextIndexToPut is failed.");
                return kPutFailed;
            }
            item = &m_items[m_putIndex];
            socket->currentItem = item;
            item->inUse = 1;
            item->socket = socket;
            std::uint8_t prefix[4];
            std::memcpy(prefix, socket->savedLength, saved);
            const std::uint32_t consumed = 4 - saved;
            std::memcpy(prefix + saved, bytes, consumed);
            socket->savedLengthCount = 0;
            item->expectedLength = std::uint32_t(prefix[0]) | std::uint32_t(prefix[1]) << 8
                | std::uint32_t(prefix[2]) << 16 | std::uint32_t(prefix[3]) << 24;
            item->received = 0;
            // Bodies are not zero-filled: every byte is received before the message is handed out.
            if (item->body) {
                m_bodies.Free(item->body);
                item->body = nullptr;
            }
            bytes += consumed;
            left -= consumed;
            const std::uint64_t poolBytes = std::uint64_t(m_bodyPool.UnitCount()) * m_bodyPool.UnitSize();
            if (item->expectedLength > kMaxMessageLength) {
                // Refused at the length word: no real question is that long, and waiting for room
                // for it would hold up every other message.
                KX_TRACE_LATER(later, "Message length %u is above the limit of %u bytes.", item->expectedLength,
                    kMaxMessageLength);
                return kPutFailed;
            }
            // Messages wait for their bodies in the order they arrived: while any waits, a new one
            // joins the end of the line instead of taking memory freed for the oldest.
            const bool canWait = item->expectedLength != 0 && item->expectedLength <= poolBytes && m_resumeSink
                && socket->spill && left <= socket->spillCapacity;
            if (!canWait || !m_waitHead)
                item->body = static_cast<std::uint8_t*>(m_bodies.Allocate(item->expectedLength, false));
            if (!item->body && canWait) {
                std::memmove(socket->spill, bytes, left);
                socket->spillLength = left;
                socket->waitingForBody = true;
                socket->waitPrev = m_waitTail;
                socket->waitNext = nullptr;
                (m_waitTail ? m_waitTail->waitNext : m_waitHead) = socket;
                m_waitTail = socket;
                ++m_waitCount;
                return kPutPaused;
            }
            if (!item->body) {
                KX_TRACE_LATER(later, "Allocate is failed.");
                return kPutFailed;
            }
        }
        const std::uint32_t take = std::min(left, item->expectedLength - item->received);
        // A receive made straight into the body has its bytes in place already.
        if (bytes != item->body + item->received)
            std::memcpy(item->body + item->received, bytes, take);
        item->received += take;
        bytes += take;
        left -= take;
        if (item->received == item->expectedLength) {
            socket->currentItem = nullptr;
            const int posted = m_completed ? m_completed->Append(ReadEvent::kData, socket, item, item->body) : -1;
            appended = appended || m_completed != nullptr;
            if (posted != 1) {
                // Nobody will ever read this message: give its item and body back now.
                ReleaseItemLocked(item);
                return kPutFailed;
            }
            item = nullptr;
        }
        if (left > 0 && left <= 4) {
            // The start of the next length; the next receive begins that message.
            std::memmove(socket->savedLength, bytes, left);
            socket->savedLengthCount = left;
            return kPutDone;
        }
    }
    return kPutDone;
}

void CReadQueue::SetResumeSink(ResumeSink sink, void* context)
{
    CAutoLock guard(m_lock);
    guard.Lock();
    m_resumeSink = sink;
    m_resumeContext = context;
}

int CReadQueue::Resume(ReadConnection* socket, CDeferredTrace* later)
{
    if (!socket)
        return kPutFailed;
    CDeferredTrace own(m_trace); // written after the Read-Q lock is left, unless the caller keeps them
    bool appended = false;
    int result = kPutDone;
    {
        CAutoLock guard(m_lock);
        guard.Lock();
        if (!socket->resumePending)
            return kPutNotPending;
        socket->resumePending = false;
        const std::uint32_t length = socket->spillLength;
        socket->spillLength = 0;
        // The bytes may stay in the spill for the next wait: PutData moves them with memmove.
        if (length > 0)
            result = PutData(socket, socket->spill, length, appended, later ? *later : own);
    }
    if (appended)
        m_completed->Signal();
    return result;
}

bool CReadQueue::IsWaitingForBody(const ReadConnection* socket) const
{
    CAutoLock guard(m_lock);
    guard.Lock();
    return socket && (socket->waitingForBody || socket->resumePending);
}

bool CReadQueue::IsResumePending(const ReadConnection* socket) const
{
    CAutoLock guard(m_lock);
    guard.Lock();
    return socket && socket->resumePending;
}

std::uint32_t CReadQueue::WaitingForBody() const
{
    CAutoLock guard(m_lock);
    guard.Lock();
    return m_waitCount.load();
}

void CReadQueue::Unwait(ReadConnection* socket)
{
    if (!socket->waitingForBody)
        return;
    (socket->waitPrev ? socket->waitPrev->waitNext : m_waitHead) = socket->waitNext;
    (socket->waitNext ? socket->waitNext->waitPrev : m_waitTail) = socket->waitPrev;
    socket->waitPrev = socket->waitNext = nullptr;
    socket->waitingForBody = false;
    --m_waitCount;
}

void CReadQueue::ResumeWaitingLocked()
{
    while (ReadConnection* socket = m_waitHead) {
        ReadItem* item = socket->currentItem;
        if (!item) { // cannot happen: a waiting connection keeps its item
            Unwait(socket);
            continue;
        }
        item->body = static_cast<std::uint8_t*>(m_bodies.Allocate(item->expectedLength, false));
        if (!item->body)
            return; // the oldest waits on; the others wait behind it
        Unwait(socket);
        socket->resumePending = true;
        m_resumeSink(m_resumeContext, socket);
    }
}

void CReadQueue::ReleaseItemLocked(ReadItem* item)
{
    item->socket = nullptr;
    const bool freed = item->body != nullptr;
    if (item->body) {
        // Every body is tracked; the direct free only guards against an untracked one being lost.
        if (m_bodies.Free(item->body) == 0)
            m_bodyPool.Free(item->body);
        item->body = nullptr;
    }
    item->expectedLength = 0;
    item->received = 0;
    item->inUse = 0;
    if (freed && m_waitHead)
        ResumeWaitingLocked();
}

void CReadQueue::ReleaseItem(ReadItem* item)
{
    if (!item)
        return;
    CAutoLock guard(m_lock);
    guard.Lock();
    if (!m_items || item < m_items || item >= m_items + m_capacity)
        return;
    ReleaseItemLocked(item);
}

void CReadQueue::ReleaseConnection(ReadConnection* socket)
{
    if (!socket)
        return;
    CAutoLock guard(m_lock);
    guard.Lock();
    Unwait(socket);
    socket->resumePending = false;
    socket->spillLength = 0;
    ReadItem* item = socket->currentItem;
    socket->currentItem = nullptr;
    socket->savedLengthCount = 0;
    if (item)
        ReleaseItemLocked(item);
}

void CReadQueue::Destroy()
{
    CAutoLock guard(m_lock);
    guard.Lock();
    ReleaseAllLocked();
}

void CReadQueue::ReleaseAllLocked()
{
    while (m_waitHead)
        Unwait(m_waitHead);
    m_bodies.FreeAll();
    m_bodyPool.Destroy();
    m_itemRegion.Free();
    m_items = nullptr;
    m_capacity = 0;
    m_putIndex = 0;
}

std::uint32_t CReadQueue::ItemsInUse() const
{
    CAutoLock guard(m_lock);
    guard.Lock();
    std::uint32_t count = 0;
    for (std::uint32_t i = 0; i < m_capacity; ++i)
        count += m_items[i].inUse ? 1 : 0;
    return count;
}

} // namespace kx
