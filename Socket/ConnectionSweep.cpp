#include "Socket/ConnectionSweep.h"

#include "Socket/AutoLock.h"
#include "Socket/IOCPNet.h"
#include "Socket/TraceLog.h"

#include <algorithm>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace kx {

CConnectionSweep::CConnectionSweep(CIOCPNet& engine)
    : m_engine(engine)
{
}

void CConnectionSweep::End(BufferedSocket* r) const
{
    // The client sees the end now (after whatever was written to it), not only once the reader has
    // taken the loss and closes the record.
    shutdown(r->Socket(), SHUT_RDWR);
    m_engine.ReportLost(r);
}

bool CConnectionSweep::Prepare(std::uint32_t records)
{
    void* region = m_region.Allocate(2 * std::size_t(records) * sizeof(Candidate));
    if (!region)
        return false;
    m_answered = static_cast<Candidate*>(region);
    m_silent = m_answered + records;
    m_capacity = records;
    return true;
}

void CConnectionSweep::Run(std::int64_t now)
{
    CIOCPNet& e = m_engine;
    const bool repost = e.m_resumeLost.exchange(false);
    m_answeredCount = 0;
    m_silentCount = 0;
    std::uint32_t waitingForClients = 0;
    for (std::uint32_t i = 0; i < e.m_recordCount; ++i) {
        BufferedSocket* r = e.m_records[i];
        if (repost && e.m_readQueue.IsResumePending(r)
            && !e.m_port.Post(0, reinterpret_cast<std::uintptr_t>(r), &r->resumeContext))
            e.m_resumeLost.store(true);
        if (r->Socket() == BufferedSocket::kNoSocket)
            ++waitingForClients;
        else
            Note(Visit(r, now), r, now);
    }
    // Every record holds a connection: clients in the backlog get room only by a close.
    if (waitingForClients == 0 && m_answeredCount + m_silentCount > 0)
        if (const std::uint32_t backlog = Backlog(); backlog > 0)
            MakeRoom(backlog);
}

CConnectionSweep::Verdict CConnectionSweep::Visit(BufferedSocket* r, std::int64_t now)
{
    CIOCPNet& e = m_engine;
    const unsigned linger = e.m_settings.answeredLingerMs;
    if (const std::int64_t answeredAt = r->answeredAtMs.load(); answeredAt != 0) {
        if (now - answeredAt < linger)
            return Verdict::Answered;
        {
            CAutoLock lock(r->completionLock);
            lock.Lock();
            const std::uint32_t id = r->id.load();
            if (id == 0 || r->Socket() == BufferedSocket::kNoSocket || r->timedOutId == id
                || r->answeredAtMs.load() == 0)
                return Verdict::Keep;
            r->timedOutId = id;
            End(r);
        }
        KX_TRACE(e.m_trace, "Answered %u ms ago and still open. Connection closed.", linger);
        return Verdict::Keep;
    }
    // A question waiting for the operator, and a message waiting for the reader, are never the
    // client's delay.
    if (r->userData.load() != 0 || r->listedMessages.load() != 0)
        return Verdict::Keep;
    bool stalled = false;
    if (!TimedOut(r, now, stalled))
        return Verdict::NoQuestion;
    if (stalled)
        KX_TRACE(e.m_trace, "No byte of a partly received message for %u ms. Connection closed.",
            e.m_settings.stallTimeoutMs);
    else
        KX_TRACE(e.m_trace, "No complete message within %u ms of connecting. Connection closed.",
            e.m_settings.messageTimeoutMs);
    return Verdict::Keep;
}

bool CConnectionSweep::TimedOut(BufferedSocket* r, std::int64_t now, bool& stalled) const
{
    CIOCPNet& e = m_engine;
    const unsigned messageMs = e.m_settings.messageTimeoutMs;
    const unsigned stallMs = e.m_settings.stallTimeoutMs;
    auto late = [&](bool& messageLate, bool& quiet) {
        messageLate = messageMs != 0 && now - r->connectedAtMs.load() >= messageMs;
        quiet = stallMs != 0 && now - r->lastByteAtMs.load() >= stallMs;
        return messageLate || quiet;
    };
    // A first look without the lock; the decision is taken again under it.
    bool messageLate = false, quiet = false;
    if (!late(messageLate, quiet))
        return false;
    CAutoLock lock(r->completionLock);
    lock.Lock();
    const std::uint32_t id = r->id.load();
    // The accept that set the clocks may have completed since the first look.
    if (id == 0 || r->Socket() == BufferedSocket::kNoSocket || r->timedOutId == id || r->userData.load() != 0
        || r->listedMessages.load() != 0 || !late(messageLate, quiet))
        return false;
    // Waiting for memory is counted against the message time-out; the stall time-out is for a client
    // that holds a message's memory (or its length) and sends nothing, and one that waits is not read.
    const bool partial = !e.m_readQueue.IsWaitingForBody(r) && (r->currentItem != nullptr || r->savedLengthCount > 0);
    stalled = quiet && partial;
    if (!messageLate && !stalled)
        return false;
    r->timedOutId = id;
    End(r);
    return true;
}

void CConnectionSweep::Note(Verdict verdict, BufferedSocket* r, std::int64_t now)
{
    if (verdict == Verdict::Keep || m_answeredCount >= m_capacity || m_silentCount >= m_capacity)
        return;
    const std::uint32_t id = r->id.load();
    if (verdict == Verdict::Answered) {
        m_answered[m_answeredCount++] = Candidate {r, id, r->answeredAtMs.load()};
        return;
    }
    const std::int64_t lastByte = r->lastByteAtMs.load();
    if (now - lastByte >= kEvictMinSilenceMs)
        m_silent[m_silentCount++] = Candidate {r, id, lastByte};
}

std::uint32_t CConnectionSweep::Backlog() const
{
    // For a listening socket the system reports the connections ready for accept here.
    tcp_info info {};
    socklen_t length = sizeof info;
    if (getsockopt(m_engine.m_listenSocket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0
        || info.tcpi_state != TCP_LISTEN)
        return 0;
    return info.tcpi_unacked;
}

void CConnectionSweep::MakeRoom(std::uint32_t count)
{
    auto oldestFirst = [](const Candidate& a, const Candidate& b) { return a.since < b.since; };
    std::uint32_t closed = 0;
    const std::uint32_t answered = std::min(count, m_answeredCount);
    std::partial_sort(m_answered, m_answered + answered, m_answered + m_answeredCount, oldestFirst);
    for (std::uint32_t i = 0; i < answered; ++i)
        if (Evict(m_answered[i], true)) {
            ++closed;
            KX_TRACE(m_engine.m_trace, "Server full. An answered connection closed for a waiting client.");
        }
    const std::uint32_t silent = std::min(count - closed, m_silentCount);
    std::partial_sort(m_silent, m_silent + silent, m_silent + m_silentCount, oldestFirst);
    for (std::uint32_t i = 0; i < silent; ++i)
        if (Evict(m_silent[i], false))
            KX_TRACE(m_engine.m_trace,
                "Server full. The connection silent longest, with no question, closed for a waiting client.");
}

bool CConnectionSweep::Evict(const Candidate& c, bool answered)
{
    BufferedSocket* r = c.record;
    CAutoLock lock(r->completionLock);
    lock.Lock();
    if (c.id == 0 || r->id.load() != c.id || r->Socket() == BufferedSocket::kNoSocket || r->timedOutId == c.id)
        return false;
    if (answered ? r->answeredAtMs.load() == 0 : r->userData.load() != 0 || r->listedMessages.load() != 0)
        return false;
    r->timedOutId = c.id;
    End(r);
    return true;
}

} // namespace kx
