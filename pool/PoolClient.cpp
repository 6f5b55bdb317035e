#include "pool/PoolClient.h"

#include "platform/ThreadCheck.h"
#include "pool/PoolWire.h"
#include "pool/RedisReply.h"
#include "relay/LogLine.h"

#include <QTimer>
#include <algorithm>
#include <csignal>
#include <malloc.h>

namespace kx {

namespace {

constexpr int kReapEveryMs = 500;
constexpr int kCallTimeoutMs = 2000; // a blocking step waits no longer for Redis
constexpr int kScriptCount = static_cast<int>(PoolScript::Count);
constexpr int kKeptBlockBytes = 32 * 1024 * 1024; // a picture's bound (16 MiB) and its copies

} // namespace

struct CPoolClient::Impl {
    Impl(CPoolClient& client, Config c)
        : self(client)
        , config(std::move(c))
        , prefix(PoolKeyPrefix(config.poolName))
        , instance(NewPoolInstance())
        , command(config.target, &client)
        , events(config.target, &client)
    {
        events.SetChannel(PoolEventsChannel(prefix));
        QObject::connect(&command, &CRedisLink::Up, &self, [this] { CommandUp(); });
        QObject::connect(&command, &CRedisLink::Down, &self, [this](const QString& why) { CommandDown(why); });
        QObject::connect(&command, &CRedisLink::AttemptFailed, &self, [this](const QString& why) {
            if (state == State::Connecting || state == State::Alone)
                BeAlone(why);
        });
        QObject::connect(&events, &CRedisLink::Up, &self, [this] { emit self.EventsRestarted(); });
        QObject::connect(&events, &CRedisLink::Message, &self, [this](const QByteArray& payload) {
            PoolEvent event;
            if (ParsePoolEvent(std::string_view(payload.constData(), static_cast<std::size_t>(payload.size())), event))
                emit self.Event(event);
        });
        QObject::connect(&beat, &QTimer::timeout, &self, [this] { Beat(); });
        QObject::connect(&reap, &QTimer::timeout, &self, [this] { Run(PoolScript::Reap, {}, {}); });
    }

    CPoolClient& self;
    CThreadOwner owner {"pool thread"};
    Config config;
    std::string prefix;
    std::string instance;
    CRedisLink command;
    CRedisLink events;
    CRedisCall call;
    QTimer beat, reap;
    State state = State::Stopped;
    bool saidAlone = false; // the event log heard that the station is alone, once per loss
    int liveDesks = 0;
    LogSink log;

    int FrontTtlMs() const { return std::max(1000, config.claimMs / 2); }

    std::vector<std::string_view> ScriptArgs(PoolScript script, const std::vector<std::string_view>& args) const
    {
        std::vector<std::string_view> all;
        all.reserve(args.size() + 4);
        all.push_back("EVALSHA");
        all.push_back(PoolScriptSha(script));
        all.push_back("0");
        all.push_back(prefix);
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    bool Run(PoolScript script, const std::vector<std::string_view>& args, ReplyHandler handler)
    {
        if (state != State::Joined && script != PoolScript::Join)
            return false;
        return command.Send(ScriptArgs(script, args), [this, script, handler](const redisReply& reply) {
            if (IsErrorReply(&reply)) {
                // A server that forgot the scripts (flushed) gets them again with a new connection.
                if (ReplyText(&reply).substr(0, 8) == "NOSCRIPT")
                    command.Reset(QStringLiteral("脚本丢失"));
                else if (ReplyText(&reply).substr(0, 8) == "READONLY")
                    command.Reset(QStringLiteral("不再是主库"));
                else
                    Log("号池脚本出错(" + std::to_string(static_cast<int>(script))
                        + "): " + std::string(ReplyText(&reply)));
            }
            if (handler)
                handler(reply);
        });
    }

    void Log(const std::string& text) const
    {
        if (log)
            log(text);
        else
            PostLogLine("%s", text.c_str());
    }

    std::string Where() const { return PoolEndpointText(command.Primary()); }

    void BeAlone(const QString& why)
    {
        const bool changed = state != State::Alone;
        state = State::Alone;
        if (changed)
            emit self.Alone();
        if (saidAlone)
            return;
        saidAlone = true;
        Log("号池" + config.poolName + "无法连接(" + why.toStdString() + ")，本机单独答题");
    }

    void CommandUp()
    {
        // The scripts first: on this connection every EVALSHA that follows finds them.
        for (int i = 0; i < kScriptCount; ++i) {
            const std::string_view text = PoolScriptText(static_cast<PoolScript>(i));
            command.Send({"SCRIPT", "LOAD", text});
        }
        Join();
    }

    void Join()
    {
        const std::string ttl = std::to_string(FrontTtlMs());
        const std::vector<std::string_view> args = {config.stationName, instance, ttl, config.front ? "1" : "0"};
        command.Send(ScriptArgs(PoolScript::Join, args), [this](const redisReply& reply) {
            const long long status = ReplyInteger(ReplyAt(&reply, 0), -9);
            UpdateDesks(static_cast<int>(ReplyInteger(ReplyAt(&reply, 1), liveDesks)));
            if (status == 0) {
                if (state != State::Refused)
                    Log("站名" + config.stationName + "已被号池" + config.poolName + "中另一台在线的站使用");
                const bool wasJoined = state == State::Joined;
                state = State::Refused;
                beat.stop();
                reap.stop();
                if (wasJoined)
                    emit self.Left();
                emit self.Refused();
                return;
            }
            if (status != 1 && status != 2)
                return;
            const bool joining = state != State::Joined;
            state = State::Joined;
            saidAlone = false;
            if (joining) {
                Log("号池" + config.poolName + "已连接(" + Where() + ")，站名" + config.stationName);
                beat.start(std::clamp(FrontTtlMs() / 4, 200, 1000));
                reap.start(kReapEveryMs);
            }
            if (joining || status == 2)
                emit self.Joined(status == 2);
        });
    }

    void Beat()
    {
        if (state == State::Joined)
            Join();
    }

    void UpdateDesks(int count)
    {
        if (count == liveDesks)
            return;
        liveDesks = count;
        emit self.LiveDesksChanged(count);
    }

    void CommandDown(const QString& why)
    {
        beat.stop();
        reap.stop();
        call.Drop();
        const bool wasJoined = state == State::Joined;
        state = State::Alone;
        if (wasJoined) {
            saidAlone = true;
            Log("号池" + config.poolName + "连接断开(" + why.toStdString() + ")，本机单独答题");
            emit self.Left();
            emit self.Alone();
        }
    }
};

CPoolClient::CPoolClient(Config config, QObject* parent)
    : QObject(parent)
    , m_impl(std::make_unique<Impl>(*this, std::move(config)))
{
    // hiredis writes to its sockets without MSG_NOSIGNAL: a server that goes must not end the station.
    std::signal(SIGPIPE, SIG_IGN);
    // Every picture passes through a few large buffers (the command, the reply, the question): the
    // allocator keeps them for the next one instead of giving each back to the system, whose pages
    // would be faulted in again for every question.
    mallopt(M_MMAP_THRESHOLD, kKeptBlockBytes);
    mallopt(M_TRIM_THRESHOLD, 4 * kKeptBlockBytes);
}

CPoolClient::~CPoolClient()
{
    Stop();
}

void CPoolClient::SetLog(LogSink log)
{
    m_impl->owner.AssertCurrent();
    m_impl->log = std::move(log);
}

void CPoolClient::SetBackOff(int firstMs, int maxMs)
{
    m_impl->owner.AssertCurrent();
    m_impl->command.SetBackOff(firstMs, maxMs);
    m_impl->events.SetBackOff(firstMs, maxMs);
}

void CPoolClient::Start()
{
    Impl& s = *m_impl;
    s.owner.AssertCurrent();
    if (s.state != State::Stopped)
        return;
    s.state = State::Connecting;
    s.saidAlone = false;
    s.command.Open();
    s.events.Open();
}

void CPoolClient::Stop()
{
    Impl& s = *m_impl;
    s.owner.AssertCurrent();
    if (s.state == State::Stopped)
        return;
    if (s.state == State::Joined)
        RunNow(PoolScript::Leave, {s.config.stationName, s.instance});
    s.beat.stop();
    s.reap.stop();
    s.call.Drop();
    s.command.Close();
    s.events.Close();
    s.state = State::Stopped;
}

CPoolClient::State CPoolClient::GetState() const
{
    m_impl->owner.AssertCurrent();
    return m_impl->state;
}

bool CPoolClient::IsJoined() const
{
    return GetState() == State::Joined;
}

const std::string& CPoolClient::Prefix() const
{
    return m_impl->prefix;
}

const std::string& CPoolClient::Instance() const
{
    return m_impl->instance;
}

const std::string& CPoolClient::StationName() const
{
    return m_impl->config.stationName;
}

const std::string& CPoolClient::PoolName() const
{
    return m_impl->config.poolName;
}

int CPoolClient::ClaimMs() const
{
    return m_impl->config.claimMs;
}

int CPoolClient::FrontTtlMs() const
{
    return m_impl->FrontTtlMs();
}

int CPoolClient::LiveDesks() const
{
    m_impl->owner.AssertCurrent();
    return m_impl->liveDesks;
}

PoolEndpoint CPoolClient::Primary() const
{
    return m_impl->command.Primary();
}

void CPoolClient::Log(const std::string& utf8) const
{
    m_impl->Log(utf8);
}

bool CPoolClient::Run(PoolScript script, const std::vector<std::string_view>& args, ReplyHandler handler)
{
    m_impl->owner.AssertCurrent();
    return m_impl->Run(script, args, std::move(handler));
}

RedisReplyPtr CPoolClient::RunNow(PoolScript script, const std::vector<std::string_view>& args)
{
    Impl& s = *m_impl;
    s.owner.AssertCurrent();
    if (s.state != State::Joined)
        return nullptr;
    std::vector<std::string_view> all = s.ScriptArgs(script, args);
    RedisReplyPtr reply = s.call.Run(s.command.Primary(), s.config.target.password, all, kCallTimeoutMs);
    if (reply && IsErrorReply(reply.get()) && ReplyText(reply.get()).substr(0, 8) == "NOSCRIPT") {
        all[0] = "EVAL";
        all[1] = PoolScriptText(script);
        reply = s.call.Run(s.command.Primary(), s.config.target.password, all, kCallTimeoutMs);
    }
    if (reply && IsErrorReply(reply.get()))
        s.Log("号池脚本出错(" + std::to_string(static_cast<int>(script)) + "): " + std::string(ReplyText(reply.get())));
    return reply;
}

bool CPoolClient::Send(const std::vector<std::string_view>& args, ReplyHandler handler)
{
    m_impl->owner.AssertCurrent();
    if (m_impl->state != State::Joined)
        return false;
    return m_impl->command.Send(args, std::move(handler));
}

} // namespace kx
