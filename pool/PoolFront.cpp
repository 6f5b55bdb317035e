#include "pool/PoolFront.h"

#include "platform/ThreadCheck.h"
#include "pool/PoolClient.h"
#include "pool/PoolWire.h"
#include "pool/RedisReply.h"

#include <QTimer>
#include <map>
#include <set>
#include <unordered_map>

namespace kx {

namespace {

constexpr int kInboxPollMs = 1000; // the inbox is read on its event, and this often in any case
constexpr const char* kInboxBatch = "500";

} // namespace

struct CPoolFront::Impl {
    struct Entry {
        QuestionPtr question;
        std::string qkey;
        std::string holder;
    };

    Impl(CPoolFront& front, CPoolClient& c)
        : self(front)
        , client(c)
        , inbox(PoolInboxKey(c.Prefix(), c.Instance()))
    {
        QObject::connect(&client, &CPoolClient::Joined, &self, [this](bool) { Joined(); });
        QObject::connect(&client, &CPoolClient::Left, &self, [this] { draining = false; });
        QObject::connect(&client, &CPoolClient::Event, &self, [this](const PoolEvent& event) {
            if (event.op != "inbox" || event.fields.empty() || event.fields[0] != client.Instance())
                return;
            // Delivered at once from the event; the list, read next, then holds nothing new for it.
            if (event.fields.size() == 2)
                Deliver(event.fields[1]);
            Drain({});
        });
        QObject::connect(&poll, &QTimer::timeout, &self, [this] { Drain({}); });
        poll.start(kInboxPollMs);
    }

    CPoolFront& self;
    CPoolClient& client;
    CThreadOwner owner {"pool thread"};
    const std::string inbox;
    std::map<QuestionId, Entry> entries; // in arrival order
    std::unordered_map<std::string, QuestionId> byKey;
    std::set<std::string> withdrawLater; // withdrawn while alone
    bool draining = false;
    bool drainAgain = false;
    QTimer poll;

    void Send(Entry& entry, bool again = false)
    {
        const Question& q = *entry.question;
        const std::string meta = EncodePoolMeta(q);
        const std::string ttl = std::to_string(client.FrontTtlMs());
        const std::string_view picture(
            reinterpret_cast<const char*>(q.record.Data.get()), q.record.Data ? q.record.DataLength : 0);
        // The picture is staged beside the script, in one transaction with it: a script's
        // arguments are copied twice more on their way in.
        const std::string staged = client.Prefix() + "pic:" + entry.qkey + ":new";
        std::vector<std::string_view> push = {"RPUSH", staged};
        for (std::string_view chunk : PoolPictureChunks(picture))
            push.push_back(chunk);
        if (!client.Send({"MULTI"}))
            return;
        if (push.size() > 2)
            client.Send(push);
        client.Run(PoolScript::Publish,
            {client.Instance(), client.StationName(), entry.qkey, meta, entry.holder, ttl, again ? "1" : "0"});
        client.Send({"EXEC"});
    }

    // After every join the front and the pool agree again: answers that wait are delivered first
    // (an answered question never comes back), questions of this front that the pool still lists but
    // the front no longer holds are withdrawn, and those it holds but the pool lost (Redis restarted,
    // a failover dropped the last writes, or the pool took them away) are published again.
    void Joined()
    {
        for (const std::string& qkey : withdrawLater)
            client.Run(PoolScript::Withdraw, {client.Instance(), qkey});
        withdrawLater.clear();
        Drain([this] { Audit(); });
    }

    void Audit()
    {
        const std::string listed = client.Prefix() + "front:" + client.Instance();
        client.Send({"SMEMBERS", listed}, [this](const redisReply& reply) {
            for (std::size_t i = 0; i < ReplyCount(&reply); ++i) {
                const std::string qkey(ReplyText(ReplyAt(&reply, i)));
                if (!byKey.count(qkey))
                    client.Run(PoolScript::Withdraw, {client.Instance(), qkey});
            }
        });
        if (entries.empty())
            return;
        std::vector<QuestionId> asked;
        std::vector<std::string_view> args = {"HMGET"};
        const std::string index = client.Prefix() + "index";
        args.push_back(index);
        for (const auto& [id, entry] : entries) {
            asked.push_back(id);
            args.push_back(entry.qkey);
        }
        client.Send(args, [this, asked](const redisReply& reply) {
            for (std::size_t i = 0; i < asked.size() && i < ReplyCount(&reply); ++i) {
                const auto it = entries.find(asked[i]);
                if (it != entries.end() && IsNilReply(ReplyAt(&reply, i)))
                    Send(it->second, true);
            }
        });
    }

    // Reads the inbox until it is empty, then runs `then`.
    void Drain(std::function<void()> then)
    {
        if (draining && !then) {
            drainAgain = true;
            return;
        }
        draining = true;
        drainAgain = false;
        const bool sent = client.Send({"LPOP", inbox, kInboxBatch}, [this, then](const redisReply& reply) {
            for (std::size_t i = 0; i < ReplyCount(&reply); ++i)
                Deliver(ReplyText(ReplyAt(&reply, i)));
            draining = false;
            if (ReplyCount(&reply) > 0 || drainAgain)
                Drain(then);
            else if (then)
                then();
        });
        if (!sent)
            draining = false;
    }

    // Takes a question out of both maps; returns its key, empty when it was not here.
    std::string Drop(QuestionId id)
    {
        const auto it = entries.find(id);
        if (it == entries.end())
            return {};
        std::string qkey = std::move(it->second.qkey);
        byKey.erase(qkey);
        entries.erase(it);
        return qkey;
    }

    void Deliver(std::string_view text)
    {
        PoolInboxItem item;
        if (!ParsePoolInboxItem(text, item))
            return;
        const auto key = byKey.find(item.qkey);
        if (key == byKey.end())
            return; // its client is gone, or it was answered already
        const QuestionPtr question = entries.at(key->second).question;
        Drop(key->second);
        const QString desk = QString::fromStdString(item.desk);
        if (item.kind == 'R') {
            emit self.Rejected(question, desk);
            return;
        }
        AnswerRecord record {};
        ReadAnswerRecord(reinterpret_cast<const std::uint8_t*>(item.record.data()), item.record.size(), record);
        emit self.Answered(question, record, desk);
    }
};

CPoolFront::CPoolFront(CPoolClient& client, QObject* parent)
    : QObject(parent)
    , m_impl(std::make_unique<Impl>(*this, client))
{
}

CPoolFront::~CPoolFront() = default;

void CPoolFront::Publish(QuestionPtr question, const std::string& holder)
{
    Impl& s = *m_impl;
    s.owner.AssertCurrent();
    if (!question || s.entries.count(question->id))
        return;
    const QuestionId id = question->id;
    Impl::Entry& entry = s.entries[id];
    entry.question = std::move(question);
    entry.qkey = PoolQuestionKey(s.client.Instance(), id);
    entry.holder = holder;
    s.byKey[entry.qkey] = id;
    s.Send(entry);
}

void CPoolFront::Withdraw(QuestionId id)
{
    Impl& s = *m_impl;
    s.owner.AssertCurrent();
    const std::string qkey = s.Drop(id);
    if (qkey.empty())
        return;
    if (!s.client.Run(PoolScript::Withdraw, {s.client.Instance(), qkey}))
        s.withdrawLater.insert(qkey);
}

void CPoolFront::Forget(QuestionId id)
{
    m_impl->owner.AssertCurrent();
    m_impl->Drop(id);
}

void CPoolFront::SetHolder(QuestionId id, const std::string& desk)
{
    m_impl->owner.AssertCurrent();
    const auto it = m_impl->entries.find(id);
    if (it != m_impl->entries.end())
        it->second.holder = desk;
}

std::string CPoolFront::KeyOf(QuestionId id) const
{
    m_impl->owner.AssertCurrent();
    const auto it = m_impl->entries.find(id);
    return it == m_impl->entries.end() ? std::string() : it->second.qkey;
}

QuestionPtr CPoolFront::Find(const std::string& qkey) const
{
    m_impl->owner.AssertCurrent();
    const auto key = m_impl->byKey.find(qkey);
    return key == m_impl->byKey.end() ? nullptr : m_impl->entries.at(key->second).question;
}

int CPoolFront::Count() const
{
    m_impl->owner.AssertCurrent();
    return static_cast<int>(m_impl->entries.size());
}

} // namespace kx
