#include "pool/PoolView.h"

#include "platform/ThreadCheck.h"
#include "pool/PoolClient.h"
#include "pool/PoolWire.h"
#include "pool/RedisReply.h"

#include <algorithm>
#include <deque>
#include <unordered_set>

namespace kx {

namespace {

constexpr std::size_t kLeftMemory = 4096;

} // namespace

struct CPoolView::Impl {
    Impl(CPoolView& view, CPoolClient& c)
        : self(view)
        , client(c)
    {
        QObject::connect(&client, &CPoolClient::Joined, &self, [this](bool) { Read(); });
        QObject::connect(&client, &CPoolClient::EventsRestarted, &self, [this] { Read(); });
        // A reading under way when Redis went will never be answered.
        QObject::connect(&client, &CPoolClient::Left, &self, [this] {
            current = false;
            reading = false;
            early.clear();
            seq = -1;
        });
        QObject::connect(&client, &CPoolClient::Event, &self, [this](const PoolEvent& event) { Heard(event); });
    }

    CPoolView& self;
    CPoolClient& client;
    CThreadOwner owner {"pool thread"};
    std::vector<PoolEntry> entries;
    long long seq = -1; // the last event applied; -1: none since the last reading
    bool reading = false;
    bool current = false;
    std::vector<PoolEvent> early; // events that came while a reading was under way
    std::deque<std::string> leftOrder;
    std::unordered_set<std::string> left;

    std::vector<PoolEntry>::iterator FindEntry(const std::string& qkey)
    {
        return std::find_if(entries.begin(), entries.end(), [&](const PoolEntry& e) { return e.qkey == qkey; });
    }

    void RememberLeft(const std::string& qkey)
    {
        if (!left.insert(qkey).second)
            return;
        leftOrder.push_back(qkey);
        if (leftOrder.size() > kLeftMemory) {
            left.erase(leftOrder.front());
            leftOrder.pop_front();
        }
    }

    void Read()
    {
        if (reading)
            return;
        early.clear();
        reading = client.Run(PoolScript::Snapshot, {}, [this](const redisReply& reply) { Apply(reply); });
    }

    void Apply(const redisReply& reply)
    {
        reading = false;
        if (!IsArrayReply(&reply) || ReplyCount(&reply) < 2)
            return;
        std::vector<PoolEntry> read;
        for (std::size_t i = 2; i < ReplyCount(&reply); ++i) {
            const redisReply* item = ReplyAt(&reply, i);
            PoolEntry entry;
            if (ReplyCount(item) != 6 || !DecodePoolMeta(ReplyText(ReplyAt(item, 5)), entry.fields))
                continue;
            entry.qkey = std::string(ReplyText(ReplyAt(item, 0)));
            entry.entry = std::string(ReplyText(ReplyAt(item, 1)));
            entry.frontInstance = std::string(ReplyText(ReplyAt(item, 2)));
            entry.frontName = std::string(ReplyText(ReplyAt(item, 3)));
            entry.holder = std::string(ReplyText(ReplyAt(item, 4)));
            entry.fields.front = entry.frontName;
            read.push_back(std::move(entry));
        }
        for (const PoolEntry& old : entries)
            if (std::none_of(read.begin(), read.end(), [&](const PoolEntry& e) { return e.qkey == old.qkey; }))
                RememberLeft(old.qkey);
        entries = std::move(read);
        seq = ReplyInteger(ReplyAt(&reply, 0), 0);
        current = true;
        emit self.Reset();
        std::vector<PoolEvent> pending = std::move(early);
        early.clear();
        for (const PoolEvent& event : pending)
            if (event.seq > seq)
                Heard(event);
    }

    void Heard(const PoolEvent& event)
    {
        if (reading) {
            early.push_back(event);
            return;
        }
        if (seq < 0)
            return; // not read yet: the reading will have it
        if (event.seq != seq + 1) {
            // Missed one, or the pool started its numbering again: read it whole.
            current = false;
            Read();
            if (reading)
                early.push_back(event);
            return;
        }
        seq = event.seq;
        Change(event);
    }

    void Change(const PoolEvent& event)
    {
        const std::vector<std::string>& f = event.fields;
        if (f.empty())
            return;
        const QString qkey = QString::fromStdString(f[0]);
        if (event.op == "add" && f.size() == 6) {
            if (FindEntry(f[0]) != entries.end())
                return;
            PoolEntry entry;
            if (!DecodePoolMeta(f[5], entry.fields))
                return;
            entry.qkey = f[0];
            entry.entry = f[1];
            entry.frontInstance = f[2];
            entry.frontName = f[3];
            entry.holder = f[4];
            entry.fields.front = entry.frontName;
            left.erase(entry.qkey);
            entries.push_back(std::move(entry));
            emit self.Added(entries.back());
        } else if (event.op == "del") {
            const auto it = FindEntry(f[0]);
            RememberLeft(f[0]);
            if (it == entries.end())
                return;
            entries.erase(it);
            emit self.Removed(qkey);
        } else if (event.op == "hold" && f.size() >= 2) {
            const auto it = FindEntry(f[0]);
            if (it == entries.end() || it->holder == f[1])
                return;
            it->holder = f[1];
            emit self.HolderChanged(qkey, QString::fromStdString(f[1]));
        } else if (event.op == "move" && f.size() >= 2) {
            const auto it = FindEntry(f[0]);
            if (it == entries.end())
                return;
            PoolEntry moved = std::move(*it);
            entries.erase(it);
            moved.entry = f[1];
            moved.holder.clear();
            entries.push_back(std::move(moved));
            emit self.Moved(qkey);
        }
    }
};

CPoolView::CPoolView(CPoolClient& client, QObject* parent)
    : QObject(parent)
    , m_impl(std::make_unique<Impl>(*this, client))
{
}

CPoolView::~CPoolView() = default;

const std::vector<PoolEntry>& CPoolView::Entries() const
{
    m_impl->owner.AssertCurrent();
    return m_impl->entries;
}

const PoolEntry* CPoolView::Find(const std::string& qkey) const
{
    m_impl->owner.AssertCurrent();
    const auto it = std::find_if(
        m_impl->entries.begin(), m_impl->entries.end(), [&](const PoolEntry& e) { return e.qkey == qkey; });
    return it == m_impl->entries.end() ? nullptr : &*it;
}

bool CPoolView::Left(const std::string& qkey) const
{
    m_impl->owner.AssertCurrent();
    return m_impl->left.count(qkey) != 0;
}

bool CPoolView::IsCurrent() const
{
    m_impl->owner.AssertCurrent();
    return m_impl->current;
}

} // namespace kx
