#include "Socket/ReadQueue.h"

#include "Socket/AutoLock.h"
#include "Socket/CompletedReadList.h"
#include "Socket/DeferredTrace.h"
#include "Socket/MemoryBudget.h"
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
    if (socket->framingEnded) {
        // Its answer is written, or it sent no message after its message: discarded. A message it
        // had begun goes back now that the receive that may have been made into its body is done.
        ReleaseCurrentLocked(socket);
        return kPutDone;
    }
    ReadItem* item = socket->currentItem;
    // A message whose body could not be allocated has nowhere to put its bytes; the connection is
    // being reported lost, so everything after it is refused until it is closed. (A connection
    // waiting for a body is not read, so no bytes come for it.)
    if (socket->waitingForBody || (item && !item->body))
        return kPutFailed;
    while (left > 0) {
        if (!item) {
            const int started = StartMessage(socket, bytes, left, item, later);
            if (started != kPutDone || !item)
                return started;
        }
        const std::uint32_t take = std::min(left, item->expectedLength - item->received);
        // A receive made straight into the body has its bytes in place already.
        if (bytes != item->body + item->received)
            std::memcpy(item->body + item->received, bytes, take);
        item->received += take;
        bytes += take;
        left -= take;
        if (item->received == item->expectedLength) {
            if (!FinishMessage(socket, item, appended))
                return kPutFailed;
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

int CReadQueue::StartMessage(
    ReadConnection* socket, const std::uint8_t*& bytes, std::uint32_t& left, ReadItem*& item, CDeferredTrace& later)
{
    const std::uint32_t saved = socket->savedLengthCount;
    if (saved + left < 4) {
        // Not even the length is complete: keep the bytes, take no item yet.
        std::memmove(socket->savedLength + saved, bytes, left);
        socket->savedLengthCount = saved + left;
        left = 0;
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
    item->charged = 0;
    std::uint8_t prefix[4];
    std::memcpy(prefix, socket->savedLength, saved);
    const std::uint32_t consumed = 4 - saved;
    std::memcpy(prefix + saved, bytes, consumed);
    socket->savedLengthCount = 0;
    item->expectedLength = std::uint32_t(prefix[0]) | std::uint32_t(prefix[1]) << 8 | std::uint32_t(prefix[2]) << 16
        | std::uint32_t(prefix[3]) << 24;
    item->received = 0;
    bytes += consumed;
    left -= consumed;
    if (!LengthAcceptable(item->expectedLength, later)) {
        if (!socket->completedOne)
            return kPutFailed; // the item stays the connection's: its later bytes are refused too
        // What follows a whole message is no message: that message stands, the rest is ignored.
        KX_TRACE_LATER(later, "Bytes after a complete message are no message. The rest is ignored.");
        EndFramingLocked(socket, true);
        item = nullptr;
        left = 0;
        return kPutDone;
    }
    if (TakeMemory(*item))
        return kPutDone;
    if (!m_resumeSink || !socket->spill || left > socket->spillCapacity) {
        KX_TRACE_LATER(later, "Allocate is failed.");
        return kPutFailed;
    }
    // Not read again until its memory can be had; the bytes after its length wait in the spill.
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

bool CReadQueue::LengthAcceptable(std::uint32_t length, CDeferredTrace& later) const
{
    if (length == 0) {
        KX_TRACE_LATER(later, "Message length 0 is refused.");
        return false;
    }
    if (length > kMaxMessageLength) {
        // Refused at the length word: no real question is that long, and waiting for room for it
        // would hold up every other message.
        KX_TRACE_LATER(later, "Message length %u is above the limit of %u bytes.", length, kMaxMessageLength);
        return false;
    }
    if (length > std::uint64_t(m_bodyPool.UnitCount()) * m_bodyPool.UnitSize()) {
        KX_TRACE_LATER(later, "Allocate is failed.");
        return false;
    }
    if (m_budget && !m_budget->CanEverTake(length)) {
        KX_TRACE_LATER(later, "Message length %u is above the memory limit of %llu bytes.", length,
            static_cast<unsigned long long>(m_budget->Limit()));
        return false;
    }
    return true;
}

bool CReadQueue::TakeMemory(ReadItem& item)
{
    if (m_budget && !m_budget->TryTake(item.expectedLength))
        return false;
    // Bodies are not zero-filled: every byte is received before the message is handed out.
    item.body = static_cast<std::uint8_t*>(m_bodies.Allocate(item.expectedLength, false));
    if (!item.body) {
        if (m_budget)
            m_budget->GiveBack(item.expectedLength);
        return false;
    }
    item.charged = m_budget ? item.expectedLength : 0;
    return true;
}

bool CReadQueue::FinishMessage(ReadConnection* socket, ReadItem* item, bool& appended)
{
    socket->currentItem = nullptr;
    const int posted = m_completed ? m_completed->Append(ReadEvent::kData, socket, item, item->body) : -1;
    appended = appended || m_completed != nullptr;
    if (posted != 1) {
        // Nobody will ever read this message: give its item and body back now.
        ReleaseItemLocked(item);
        return false;
    }
    socket->completedOne = true;
    return true;
}

void CReadQueue::EndFraming(ReadConnection* socket)
{
    if (!socket)
        return;
    CAutoLock guard(m_lock);
    guard.Lock();
    EndFramingLocked(socket, false);
}

void CReadQueue::EndFramingLocked(ReadConnection* socket, bool received)
{
    if (socket->framingEnded)
        return;
    socket->framingEnded = true;
    const bool waited = socket->waitingForBody;
    Unwait(socket);
    socket->spillLength = 0;
    socket->savedLengthCount = 0;
    // A receive may still be outstanding into the body of the message in assembly: that message goes
    // back with the next receive (PutData), or now when the connection is not being read.
    if (received || waited)
        ReleaseCurrentLocked(socket);
    // It is not being read: the resume reads it again, and what it reads is discarded.
    if (waited && m_resumeSink) {
        socket->resumePending = true;
        m_resumeSink(m_resumeContext, socket);
    }
}

void CReadQueue::ReleaseCurrentLocked(ReadConnection* socket)
{
    if (ReadItem* item = socket->currentItem) {
        socket->currentItem = nullptr;
        ReleaseItemLocked(item);
    }
}

void CReadQueue::SetBudget(std::shared_ptr<CMemoryBudget> budget)
{
    if (m_budget)
        m_budget->SetListener(nullptr, nullptr);
    m_budget = std::move(budget);
    if (m_budget)
        m_budget->SetListener(&CReadQueue::OnMemoryReleased, this);
}

void CReadQueue::OnMemoryReleased(void* queue)
{
    auto* self = static_cast<CReadQueue*>(queue);
    if (self->m_waitCount.load() == 0)
        return;
    CAutoLock guard(self->m_lock);
    guard.Lock();
    if (self->m_waitHead)
        self->ResumeWaitingLocked();
}

CMemoryCharge CReadQueue::TakeCharge(ReadItem* item)
{
    if (!item || !m_budget)
        return {};
    CAutoLock guard(m_lock);
    guard.Lock();
    const std::uint32_t bytes = item->charged;
    item->charged = 0;
    return CMemoryCharge(m_budget, bytes);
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
        if (socket->framingEnded)
            ReleaseCurrentLocked(socket); // given its body, then answered: nothing more to frame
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
    ReadConnection* next = m_waitHead;
    while (ReadConnection* socket = next) {
        next = socket->waitNext;
        ReadItem* item = socket->currentItem;
        if (!item) { // cannot happen: a waiting connection keeps its item
            Unwait(socket);
            continue;
        }
        if (!TakeMemory(*item))
            continue; // it waits on; a younger one that fits may go first
        Unwait(socket);
        socket->resumePending = true;
        m_resumeSink(m_resumeContext, socket);
    }
}

void CReadQueue::ReleaseItemLocked(ReadItem* item)
{
    item->socket = nullptr;
    bool freed = item->body != nullptr;
    if (item->charged != 0) {
        m_budget->GiveBack(item->charged);
        item->charged = 0;
        freed = true;
    }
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
    socket->completedOne = false;
    socket->framingEnded = false;
    if (item)
        ReleaseItemLocked(item);
}

void CReadQueue::Destroy()
{
    // Before the lock: a release that runs the listener holds the budget's lock and then wants ours.
    if (m_budget)
        m_budget->SetListener(nullptr, nullptr);
    CAutoLock guard(m_lock);
    guard.Lock();
    ReleaseAllLocked();
}

void CReadQueue::ReleaseAllLocked()
{
    while (m_waitHead)
        Unwait(m_waitHead);
    // Messages still held give their charges back: the budget outlives the Read-Q.
    for (std::uint32_t i = 0; m_items && m_budget && i < m_capacity; ++i)
        if (m_items[i].charged != 0) {
            m_budget->GiveBack(m_items[i].charged);
            m_items[i].charged = 0;
        }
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
