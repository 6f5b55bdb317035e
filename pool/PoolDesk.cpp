#include "pool/PoolDesk.h"

#include "platform/ThreadCheck.h"
#include "pool/PoolClient.h"
#include "pool/PoolWire.h"
#include "pool/RedisReply.h"
#include "relay/AnswerRecord.h"

#include <QTimer>
#include <algorithm>
#include <deque>
#include <unordered_map>

namespace kx {

namespace {

constexpr int kRetryMs = 1000; // a wanting desk tries again this often, whatever it heard
constexpr std::size_t kGoneMemory = 4096; // keys of questions that left, for replies that come late

} // namespace

struct CPoolDesk::Impl {
    Impl(CPoolDesk& desk, CPoolClient& c, std::string n)
        : self(desk)
        , client(c)
        , name(std::move(n))
        , ttl(std::to_string(c.ClaimMs()))
    {
        QObject::connect(&client, &CPoolClient::Event, &self, [this](const PoolEvent& event) { Heard(event); });
        QObject::connect(&client, &CPoolClient::Joined, &self, [this](bool) {
            gone.clear();
            goneOrder.clear();
            heldSeq = 0;
            // What it holds is checked by its next renewal: a question it adopted is published
            // again only after this.
            TryTake();
        });
        // A take (or its picture) under way when Redis went will never be answered: the desk takes
        // again once the station has joined.
        QObject::connect(&client, &CPoolClient::Left, &self, [this] {
            taking = false;
            if (!held.empty() && !told) {
                held.clear();
                wanting = true;
            }
        });
        QObject::connect(&retry, &QTimer::timeout, &self, [this] { TryTake(); });
        QObject::connect(&renew, &QTimer::timeout, &self, [this] { Renew(); });
        renew.start(std::max(300, client.ClaimMs() / 3));
    }

    CPoolDesk& self;
    CPoolClient& client;
    CThreadOwner owner {"pool thread"};
    const std::string name;
    const std::string ttl;
    std::string held;
    long long heldSeq = 0; // the event number the reply that handed it over came with
    bool told = false; // Took told of what it holds (its picture came)
    bool wanting = false;
    bool taking = false;
    bool takeAgain = false; // something came while a take was under way
    QTimer retry, renew;
    // Questions that left lately, with the number of the event that said so: a reply that hands
    // one over came on another connection and may be older news. Forgotten when Redis may have
    // started its numbering again.
    std::deque<std::string> goneOrder;
    std::unordered_map<std::string, long long> gone;

    void RememberGone(const std::string& qkey, long long seq)
    {
        const auto [it, added] = gone.emplace(qkey, seq);
        it->second = std::max(it->second, seq);
        if (!added)
            return;
        goneOrder.push_back(qkey);
        if (goneOrder.size() > kGoneMemory) {
            gone.erase(goneOrder.front());
            goneOrder.pop_front();
        }
    }

    void LoseHeld(bool isGone)
    {
        const QString qkey = QString::fromStdString(std::exchange(held, std::string()));
        told = false;
        emit self.Lost(qkey, isGone);
        if (wanting)
            TryTake(); // it wanted one before this news came
    }

    void Heard(const PoolEvent& event)
    {
        if (event.fields.empty())
            return;
        const std::string& qkey = event.fields[0];
        // News of the held question older than the reply that handed it over is no news.
        const bool aboutHeld = qkey == held && event.seq > heldSeq;
        if (event.op == "del") {
            RememberGone(qkey, event.seq);
            if (aboutHeld)
                LoseHeld(true);
        } else if (event.op == "hold") {
            if (aboutHeld && event.fields.size() > 1 && event.fields[1] != name)
                LoseHeld(false);
        }
        if (wanting
            && (event.op == "add" || event.op == "move"
                || (event.op == "hold" && event.fields.size() > 1 && event.fields[1].empty())))
            TryTake();
    }

    // The question a take or skip reply (or the rest of an answer's, from `at`) names; false when
    // there is none.
    bool ReadTaken(const redisReply& reply, PoolHeld& taken, Question& fields, long long& seq, std::size_t at = 0)
    {
        if (ReplyCount(&reply) != at + 6)
            return false;
        seq = ReplyInteger(ReplyAt(&reply, at + 5), 0);
        taken.qkey = std::string(ReplyText(ReplyAt(&reply, at)));
        taken.frontInstance = std::string(ReplyText(ReplyAt(&reply, at + 2)));
        taken.frontName = std::string(ReplyText(ReplyAt(&reply, at + 3)));
        if (!DecodePoolMeta(ReplyText(ReplyAt(&reply, at + 4)), fields))
            return false;
        fields.front = taken.frontName;
        return true;
    }

    // A reply that hands the desk a question (from `at`): it holds it now, unless it left meanwhile
    // (the reply came after the news of its end). Took follows once its picture is here.
    bool Hold(const redisReply& reply, std::size_t at = 0)
    {
        PoolHeld taken;
        Question fields;
        long long seq = 0;
        if (!ReadTaken(reply, taken, fields, seq, at))
            return false;
        const auto left = gone.find(taken.qkey);
        if (left != gone.end() && left->second > seq) {
            held.clear();
            return false;
        }
        held = taken.qkey;
        heldSeq = seq;
        told = false;
        wanting = false;
        retry.stop();
        Fetch(std::move(taken), std::move(fields));
        return true;
    }

    // The picture travels apart from the scripts (a script's strings are copies of copies); a
    // question that leaves meanwhile is no longer told.
    void Fetch(PoolHeld taken, Question fields)
    {
        const std::string key = client.Prefix() + "pic:" + taken.qkey;
        const std::string qkey = taken.qkey;
        const bool sent = client.Send({"LRANGE", key, "0", "-1"},
            [this, taken = std::move(taken), fields = std::move(fields)](const redisReply& reply) mutable {
                if (held != taken.qkey)
                    return;
                std::vector<std::string_view> pieces;
                for (std::size_t i = 0; i < ReplyCount(&reply); ++i)
                    pieces.push_back(ReplyText(ReplyAt(&reply, i)));
                taken.question = MakePoolQuestion(fields, pieces);
                if (!taken.question) {
                    LoseHeld(false);
                    return;
                }
                wanting = false;
                retry.stop();
                told = true;
                emit self.Took(taken);
            });
        if (!sent && held == qkey)
            LoseHeld(false);
    }

    void TryTake()
    {
        if (!wanting || !held.empty())
            return;
        if (taking) {
            // A question may have come after the take under way looked: look again when it returns.
            takeAgain = true;
            return;
        }
        taking = true;
        takeAgain = false;
        const bool sent = client.Run(PoolScript::Take, {name, ttl, ""}, [this](const redisReply& reply) {
            taking = false;
            if (!wanting || !held.empty())
                return;
            if (Hold(reply))
                return;
            if (takeAgain)
                TryTake();
            else if (wanting && !retry.isActive())
                retry.start(kRetryMs);
        });
        if (!sent)
            taking = false;
        if (!retry.isActive())
            retry.start(kRetryMs);
    }

    void Renew()
    {
        const std::string qkey = held;
        client.Run(PoolScript::Renew, {name, ttl, qkey}, [this, qkey](const redisReply& reply) {
            const long long status = ReplyInteger(ReplyAt(&reply, 0), 1);
            if (qkey.empty() || qkey != held || status == 1)
                return;
            LoseHeld(status == 0);
        });
    }

    PoolEnd End(char kind, const std::string& record)
    {
        if (held.empty())
            return PoolEnd::NotHeld;
        const std::string qkey = held;
        const RedisReplyPtr reply = client.RunNow(
            PoolScript::Answer, {name, qkey, std::string_view(&kind, 1), record, client.Instance(), ttl});
        if (!reply || IsErrorReply(reply.get()))
            return PoolEnd::NoPool;
        held.clear();
        const long long result = ReplyInteger(ReplyAt(reply.get(), 0), 0);
        if (result == 2 || result == 1) {
            Hold(*reply, 1); // the next question, taken in the same step (told once its picture is here)
            return result == 2 ? PoolEnd::Local : PoolEnd::Delivered;
        }
        const char* what = kind == 'A' ? "答案" : "拒绝";
        if (result == 0)
            client.Log("号池: 题目" + qkey + "已不在号池(客户已离开)，" + what + "未送出");
        else
            client.Log("号池: 题目" + qkey + "已不归本台" + name + "，迟到的" + what + "被拒绝");
        return result == 0 ? PoolEnd::Gone : PoolEnd::NotHeld;
    }
};

CPoolDesk::CPoolDesk(CPoolClient& client, std::string name, QObject* parent)
    : QObject(parent)
    , m_impl(std::make_unique<Impl>(*this, client, std::move(name)))
{
}

CPoolDesk::~CPoolDesk() = default;

const std::string& CPoolDesk::Name() const
{
    return m_impl->name;
}

const std::string& CPoolDesk::HeldKey() const
{
    m_impl->owner.AssertCurrent();
    return m_impl->held;
}

void CPoolDesk::Want()
{
    Impl& s = *m_impl;
    s.owner.AssertCurrent();
    s.wanting = true;
    s.TryTake();
}

void CPoolDesk::StopWanting()
{
    m_impl->owner.AssertCurrent();
    m_impl->wanting = false;
    m_impl->retry.stop();
}

void CPoolDesk::Choose(const std::string& qkey)
{
    Impl& s = *m_impl;
    s.owner.AssertCurrent();
    const bool sent = s.client.Run(PoolScript::Take, {s.name, s.ttl, qkey}, [this, qkey](const redisReply& reply) {
        if (!m_impl->Hold(reply))
            emit Refused(QString::fromStdString(qkey));
    });
    if (!sent)
        emit Refused(QString::fromStdString(qkey));
}

void CPoolDesk::Release()
{
    StopWanting();
    Impl& s = *m_impl;
    if (s.held.empty())
        return;
    s.held.clear();
    s.client.Run(PoolScript::Release, {s.name, "0"});
}

void CPoolDesk::Adopt(const std::string& qkey)
{
    StopWanting();
    Impl& s = *m_impl;
    s.held = qkey;
    s.heldSeq = 0;
    s.told = true; // its owner shows it already
}

void CPoolDesk::Forget()
{
    StopWanting();
    m_impl->held.clear();
}

void CPoolDesk::Skip()
{
    Impl& s = *m_impl;
    s.owner.AssertCurrent();
    const std::string qkey = s.held;
    if (qkey.empty()) {
        emit Refused(QString());
        return;
    }
    const bool sent = s.client.Run(PoolScript::Skip, {s.name, s.ttl, qkey}, [this, qkey](const redisReply& reply) {
        Impl& s = *m_impl;
        if (qkey != s.held)
            return;
        if (!IsArrayReply(&reply) && ReplyInteger(&reply, 1) == 0) {
            s.LoseHeld(false);
            return;
        }
        if (!s.Hold(reply))
            emit Refused(QString::fromStdString(qkey));
    });
    if (!sent)
        emit Refused(QString::fromStdString(qkey));
}

PoolEnd CPoolDesk::Answer(const AnswerRecord& record)
{
    m_impl->owner.AssertCurrent();
    return m_impl->End('A', AnswerRecordBytes(record));
}

PoolEnd CPoolDesk::Reject()
{
    m_impl->owner.AssertCurrent();
    return m_impl->End('R', std::string());
}

void CPoolDesk::Leave()
{
    StopWanting();
    Impl& s = *m_impl;
    s.renew.stop();
    s.held.clear();
    s.client.RunNow(PoolScript::Release, {s.name, "1"});
}

} // namespace kx
