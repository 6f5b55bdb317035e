#include "pool/RedisLink.h"

#include "platform/ThreadCheck.h"

#include <QDateTime>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <sys/ioctl.h>
#include <sys/time.h>

namespace kx {

namespace {

constexpr int kAttemptMs = 3000; // a connection that is not ready by then is dropped and retried
constexpr int kReadsPerTurn = 512; // 8 MiB at most before the event loop gets its turn again

// The arguments in hiredis' form.
struct ArgvView {
    explicit ArgvView(const std::vector<std::string_view>& args)
    {
        argv.reserve(args.size());
        lengths.reserve(args.size());
        for (std::string_view arg : args) {
            argv.push_back(arg.data() ? arg.data() : "");
            lengths.push_back(arg.size());
        }
    }
    int Count() const { return static_cast<int>(argv.size()); }
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
};

qint64 NowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

// One hiredis context with its two socket notifiers; the context's data and its event hooks point
// here. It outlives the context: hiredis' clean-up hook marks it ended and it is deleted later, as
// the notifier that called into hiredis may still be on the stack.
struct CRedisLink::Connection final : QObject {
    Connection(Impl* link, redisAsyncContext* context, QObject* parent)
        : QObject(parent)
        , owner(link)
        , ac(context)
        , reader(context->c.fd, QSocketNotifier::Read, this)
        , writer(context->c.fd, QSocketNotifier::Write, this)
    {
        reader.setEnabled(false);
        writer.setEnabled(false);
        // hiredis reads 16 KiB a call: a large reply (a picture) is taken in while it is there, not
        // one slice per turn of the event loop.
        connect(&reader, &QSocketNotifier::activated, this, [this] {
            const int fd = static_cast<int>(reader.socket());
            for (int turn = 0; turn < kReadsPerTurn && ac; ++turn) {
                redisAsyncHandleRead(ac);
                int waiting = 0;
                if (!ac || ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0)
                    break;
            }
        });
        connect(&writer, &QSocketNotifier::activated, this, [this] {
            if (ac)
                redisAsyncHandleWrite(ac);
        });
    }

    Impl* owner; // null once the link let go of it
    redisAsyncContext* ac; // null once hiredis freed it
    bool sentinel = false;
    QSocketNotifier reader;
    QSocketNotifier writer;
};

struct CRedisLink::Impl {
    enum class State { Closed, Waiting, Sentinel, Connecting, Up };

    Impl(CRedisLink& link, RedisTarget t)
        : self(link)
        , target(std::move(t))
    {
        retry.setSingleShot(true);
        attempt.setSingleShot(true);
        QObject::connect(&retry, &QTimer::timeout, &self, [this] { StartAttempt(); });
        QObject::connect(&attempt, &QTimer::timeout, &self, [this] {
            if (state == State::Sentinel || state == State::Connecting)
                Fail(QStringLiteral("连接超时"));
        });
        QObject::connect(&ping, &QTimer::timeout, &self, [this] { Ping(); });
    }

    CRedisLink& self;
    CThreadOwner owner {"pool thread"};
    RedisTarget target;
    std::string channel;
    int backOffFirstMs = 100;
    int backOffMaxMs = 2000;
    int backOffMs = 100;
    int pingEveryMs = 1000;
    int pingDeadMs = 3000;
    State state = State::Closed;
    Connection* connection = nullptr;
    std::size_t nextSentinel = 0;
    std::size_t sentinelsAsked = 0;
    PoolEndpoint primary;
    std::uint64_t generation = 0; // one per connection; a reply of an older one is ignored
    QTimer retry, attempt, ping;
    qint64 pingSentMs = 0; // 0: no PING waits for its reply

    // A command's reply handler until hiredis calls it (with the reply, or with none when the
    // context goes).
    struct Pending {
        Impl* link;
        std::uint64_t generation;
        ReplyHandler handler;
    };

    static void OnReply(redisAsyncContext*, void* reply, void* data)
    {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        if (!reply || !pending || pending->link->generation != pending->generation)
            return;
        if (pending->handler)
            pending->handler(*static_cast<redisReply*>(reply));
    }

    static void OnMessage(redisAsyncContext*, void* reply, void* data)
    {
        auto* connection = static_cast<Connection*>(data);
        if (!reply || !connection || !connection->owner)
            return;
        connection->owner->Subscribed(*static_cast<const redisReply*>(reply));
    }

    static void OnConnect(const redisAsyncContext* ac, int status)
    {
        auto* connection = static_cast<Connection*>(ac->data);
        if (status == REDIS_OK || !connection || !connection->owner)
            return;
        // hiredis frees the context next; its clean-up hook reports the end.
        connection->owner->endedWhy = QString::fromUtf8(ac->errstr);
    }

    static void AddRead(void* data) { static_cast<Connection*>(data)->reader.setEnabled(true); }
    static void DelRead(void* data) { static_cast<Connection*>(data)->reader.setEnabled(false); }
    static void AddWrite(void* data) { static_cast<Connection*>(data)->writer.setEnabled(true); }
    static void DelWrite(void* data) { static_cast<Connection*>(data)->writer.setEnabled(false); }
    static void Cleanup(void* data)
    {
        auto* connection = static_cast<Connection*>(data);
        const QString why = connection->ac && connection->ac->errstr && connection->ac->errstr[0]
            ? QString::fromUtf8(connection->ac->errstr)
            : QString();
        connection->ac = nullptr;
        connection->reader.setEnabled(false);
        connection->writer.setEnabled(false);
        connection->deleteLater();
        if (Impl* link = connection->owner) {
            connection->owner = nullptr;
            link->Ended(connection, why);
        }
    }

    QString endedWhy; // the connect failure hiredis reported just before it freed the context

    Connection* NewConnection(const PoolEndpoint& endpoint, bool toSentinel, QString& why)
    {
        redisAsyncContext* ac = redisAsyncConnect(endpoint.host.c_str(), endpoint.port);
        if (!ac) {
            why = QStringLiteral("内存不足");
            return nullptr;
        }
        if (ac->err) {
            why = QString::fromUtf8(ac->errstr);
            redisAsyncFree(ac);
            return nullptr;
        }
        // The reader keeps its buffer: freed after each reply it would be grown (and its pages
        // faulted in) again for every picture.
        ac->c.reader->maxbuf = 0;
        auto* connection = new Connection(this, ac, &self);
        connection->sentinel = toSentinel;
        ac->data = connection;
        ac->ev.data = connection;
        ac->ev.addRead = AddRead;
        ac->ev.delRead = DelRead;
        ac->ev.addWrite = AddWrite;
        ac->ev.delWrite = DelWrite;
        ac->ev.cleanup = Cleanup;
        ++generation;
        redisAsyncSetConnectCallback(ac, OnConnect);
        return connection;
    }

    // Lets go of the current connection without hearing of its end.
    void Drop()
    {
        Connection* connection = std::exchange(this->connection, nullptr);
        ++generation;
        if (!connection)
            return;
        connection->owner = nullptr;
        if (connection->ac)
            redisAsyncFree(connection->ac); // inside one of its callbacks hiredis frees it after that
    }

    bool SendOn(Connection* connection, const std::vector<std::string_view>& args, ReplyHandler handler)
    {
        if (!connection || !connection->ac)
            return false;
        ArgvView view(args);
        if (!handler)
            return redisAsyncCommandArgv(
                       connection->ac, nullptr, nullptr, view.Count(), view.argv.data(), view.lengths.data())
                == REDIS_OK;
        auto pending = std::make_unique<Pending>(Pending {this, generation, std::move(handler)});
        if (redisAsyncCommandArgv(
                connection->ac, OnReply, pending.get(), view.Count(), view.argv.data(), view.lengths.data())
            != REDIS_OK)
            return false;
        pending.release(); // OnReply takes it back
        return true;
    }

    void StartAttempt()
    {
        if (state == State::Closed)
            return;
        Drop();
        attempt.start(kAttemptMs);
        sentinelsAsked = 0;
        if (target.sentinels.empty())
            ConnectPrimary(target.server);
        else
            AskSentinel(QString());
    }

    void AskSentinel(const QString& lastWhy)
    {
        Drop();
        if (sentinelsAsked >= target.sentinels.size()) {
            Fail(QStringLiteral("没有哨兵给出主库") + (lastWhy.isEmpty() ? QString() : "(" + lastWhy + ")"));
            return;
        }
        ++sentinelsAsked;
        const PoolEndpoint sentinel = target.sentinels[nextSentinel++ % target.sentinels.size()];
        state = State::Sentinel;
        QString why;
        connection = NewConnection(sentinel, true, why);
        if (!connection) {
            AskSentinel(QString::fromStdString(PoolEndpointText(sentinel)) + ": " + why);
            return;
        }
        if (!target.password.empty())
            SendOn(connection, {"AUTH", target.password}, {}); // a sentinel without a password refuses it
        SendOn(connection, {"SENTINEL", "get-master-addr-by-name", target.master},
            [this, sentinel](const redisReply& reply) {
                PoolEndpoint found;
                const std::string port(ReplyText(ReplyAt(&reply, 1)));
                if (ReplyCount(&reply) != 2
                    || !ParsePoolEndpoint(std::string(ReplyText(ReplyAt(&reply, 0))) + ":" + port, found)) {
                    AskSentinel(QString::fromStdString(PoolEndpointText(sentinel)) + QStringLiteral(": 不知道主库"));
                    return;
                }
                ConnectPrimary(found);
            });
    }

    void ConnectPrimary(const PoolEndpoint& endpoint)
    {
        Drop();
        primary = endpoint;
        state = State::Connecting;
        QString why;
        connection = NewConnection(endpoint, false, why);
        if (!connection) {
            Fail(why);
            return;
        }
        if (!target.password.empty())
            SendOn(connection, {"AUTH", target.password}, [this](const redisReply& reply) {
                if (IsErrorReply(&reply))
                    Fail(QStringLiteral("认证失败: ") + QString::fromUtf8(ReplyText(&reply)));
            });
        // A demoted primary accepts the connection but refuses writes: only a primary will do.
        SendOn(connection, {"ROLE"}, [this](const redisReply& reply) {
            if (state != State::Connecting)
                return;
            if (ReplyText(ReplyAt(&reply, 0)) != "master") {
                Fail(IsErrorReply(&reply) ? QString::fromUtf8(ReplyText(&reply)) : QStringLiteral("不是主库"));
                return;
            }
            if (channel.empty()) {
                BecomeUp();
                return;
            }
            ArgvView view({"SUBSCRIBE", channel});
            redisAsyncCommandArgv(
                connection->ac, OnMessage, connection, view.Count(), view.argv.data(), view.lengths.data());
        });
    }

    void Subscribed(const redisReply& reply)
    {
        const std::string_view kind = ReplyText(ReplyAt(&reply, 0));
        if (kind == "message") {
            const std::string_view payload = ReplyText(ReplyAt(&reply, 2));
            emit self.Message(QByteArray(payload.data(), static_cast<qsizetype>(payload.size())));
        } else if (kind == "subscribe" && state == State::Connecting) {
            BecomeUp();
        }
    }

    void BecomeUp()
    {
        state = State::Up;
        attempt.stop();
        backOffMs = backOffFirstMs;
        pingSentMs = 0;
        if (channel.empty() && pingEveryMs > 0)
            ping.start(pingEveryMs);
        emit self.Up();
    }

    void Fail(const QString& why)
    {
        Drop();
        attempt.stop();
        state = State::Waiting;
        retry.start(backOffMs);
        backOffMs = std::min(backOffMs * 2, backOffMaxMs);
        emit self.AttemptFailed(why);
    }

    void Lose(const QString& why)
    {
        Drop();
        ping.stop();
        state = State::Waiting;
        retry.start(backOffMs);
        emit self.Down(why);
    }

    // hiredis ended a connection of its own accord (the server closed it, a read failed, the
    // connect was refused).
    void Ended(Connection* ended, const QString& why)
    {
        if (ended != connection)
            return;
        connection = nullptr;
        const QString reason = !why.isEmpty() ? why : !endedWhy.isEmpty() ? endedWhy : QStringLiteral("连接断开");
        endedWhy.clear();
        if (state == State::Up)
            Lose(reason);
        else if (state == State::Sentinel)
            AskSentinel(reason);
        else if (state == State::Connecting)
            Fail(reason);
    }

    void Ping()
    {
        if (state != State::Up)
            return;
        if (pingSentMs != 0) {
            if (NowMs() - pingSentMs > pingDeadMs)
                Lose(QStringLiteral("服务器无响应"));
            return;
        }
        pingSentMs = NowMs();
        SendOn(connection, {"PING"}, [this](const redisReply&) { pingSentMs = 0; });
    }

    void Close()
    {
        state = State::Closed;
        retry.stop();
        attempt.stop();
        ping.stop();
        Drop();
    }
};

CRedisLink::CRedisLink(RedisTarget target, QObject* parent)
    : QObject(parent)
    , m_impl(std::make_unique<Impl>(*this, std::move(target)))
{
}

CRedisLink::~CRedisLink()
{
    m_impl->Close();
}

void CRedisLink::SetChannel(std::string channel)
{
    m_impl->owner.AssertCurrent();
    m_impl->channel = std::move(channel);
}

void CRedisLink::SetBackOff(int firstMs, int maxMs)
{
    m_impl->owner.AssertCurrent();
    m_impl->backOffFirstMs = std::max(1, firstMs);
    m_impl->backOffMaxMs = std::max(m_impl->backOffFirstMs, maxMs);
    m_impl->backOffMs = m_impl->backOffFirstMs;
}

void CRedisLink::SetLiveness(int everyMs, int deadMs)
{
    m_impl->owner.AssertCurrent();
    m_impl->pingEveryMs = everyMs;
    m_impl->pingDeadMs = deadMs;
}

void CRedisLink::Open()
{
    m_impl->owner.AssertCurrent();
    if (m_impl->state != Impl::State::Closed)
        return;
    m_impl->state = Impl::State::Waiting;
    m_impl->backOffMs = m_impl->backOffFirstMs;
    m_impl->StartAttempt();
}

void CRedisLink::Close()
{
    m_impl->owner.AssertCurrent();
    m_impl->Close();
}

void CRedisLink::Reset(const QString& why)
{
    m_impl->owner.AssertCurrent();
    switch (m_impl->state) {
    case Impl::State::Up:
        m_impl->Lose(why);
        break;
    case Impl::State::Sentinel:
    case Impl::State::Connecting:
        m_impl->Fail(why);
        break;
    default:
        break;
    }
}

bool CRedisLink::IsUp() const
{
    m_impl->owner.AssertCurrent();
    return m_impl->state == Impl::State::Up;
}

PoolEndpoint CRedisLink::Primary() const
{
    m_impl->owner.AssertCurrent();
    return m_impl->primary;
}

const RedisTarget& CRedisLink::Target() const
{
    return m_impl->target;
}

bool CRedisLink::Send(const std::vector<std::string_view>& args, ReplyHandler handler)
{
    m_impl->owner.AssertCurrent();
    if (m_impl->state != Impl::State::Up)
        return false;
    return m_impl->SendOn(m_impl->connection, args, std::move(handler));
}

struct CRedisCall::Impl {
    CThreadOwner owner {"pool thread"};
    redisContext* context = nullptr;
    PoolEndpoint at;

    void Drop()
    {
        if (context)
            redisFree(context);
        context = nullptr;
    }
};

CRedisCall::CRedisCall()
    : m_impl(std::make_unique<Impl>())
{
}

CRedisCall::~CRedisCall()
{
    m_impl->Drop();
}

void CRedisCall::Drop()
{
    m_impl->owner.AssertCurrent();
    m_impl->Drop();
}

RedisReplyPtr CRedisCall::Run(
    const PoolEndpoint& primary, const std::string& password, const std::vector<std::string_view>& args, int timeoutMs)
{
    Impl& s = *m_impl;
    s.owner.AssertCurrent();
    if (s.context && !(s.at == primary))
        s.Drop();
    const timeval limit {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (!s.context) {
        s.context = redisConnectWithTimeout(primary.host.c_str(), primary.port, limit);
        s.at = primary;
        if (!s.context || s.context->err || redisSetTimeout(s.context, limit) != REDIS_OK) {
            s.Drop();
            return nullptr;
        }
        s.context->reader->maxbuf = 0;
        if (!password.empty()) {
            ArgvView view({"AUTH", password});
            RedisReplyPtr auth(static_cast<redisReply*>(
                redisCommandArgv(s.context, view.Count(), view.argv.data(), view.lengths.data())));
            if (!auth || IsErrorReply(auth.get())) {
                s.Drop();
                return nullptr;
            }
        }
    }
    ArgvView view(args);
    RedisReplyPtr reply(
        static_cast<redisReply*>(redisCommandArgv(s.context, view.Count(), view.argv.data(), view.lengths.data())));
    if (!reply)
        s.Drop();
    return reply;
}

} // namespace kx
