#pragma once

#include "pool/PoolScripts.h"
#include "pool/RedisLink.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

struct PoolEvent;

// A station's membership of the pool: a command link and an events link to the primary, the
// station's name held while it lives (a second live station with the same name is refused), its
// beat, the pool's clean-up of dead fronts and desks (every station runs it), and the scripts. Its
// front and desks work through it. Without Redis the station is alone: it says so once in the event
// log and joins again when Redis returns. The thread that made it only (the user-interface thread
// in the station), checked.
class CPoolClient : public QObject {
    Q_OBJECT

public:
    struct Config {
        RedisTarget target;
        std::string poolName = "kx";
        std::string stationName;
        int claimMs = 15000;
        bool front = true; // it publishes questions (its name then also keeps its questions alive)
    };
    enum class State { Stopped, Connecting, Joined, Alone, Refused };
    using ReplyHandler = CRedisLink::ReplyHandler;
    using LogSink = std::function<void(const std::string& utf8)>;

    explicit CPoolClient(Config config, QObject* parent = nullptr);
    // Stops (Stop).
    ~CPoolClient() override;
    Q_DISABLE_COPY(CPoolClient)

    // Where the lines for the operator go (the event log by default).
    void SetLog(LogSink log);
    // Link back-off bounds, for tests that restart Redis often.
    void SetBackOff(int firstMs, int maxMs);

    void Start();
    // Leaves the pool (its front's questions go with it; bounded wait) and closes the links.
    void Stop();

    State GetState() const;
    bool IsJoined() const;
    const std::string& Prefix() const;
    const std::string& Instance() const;
    const std::string& StationName() const;
    const std::string& PoolName() const;
    int ClaimMs() const;
    // How long a front's beat keeps its questions: half the claim time, at least a second.
    int FrontTtlMs() const;
    int LiveDesks() const;
    PoolEndpoint Primary() const;
    void Log(const std::string& utf8) const;

    // Runs a script on the command link; the handler gets its reply (an error reply too). false
    // when not joined. The arguments follow the key prefix.
    bool Run(PoolScript script, const std::vector<std::string_view>& args, ReplyHandler handler = {});
    // Runs a script and waits for its reply, at most a few seconds; null when not joined or when
    // Redis did not answer.
    RedisReplyPtr RunNow(PoolScript script, const std::vector<std::string_view>& args);
    // A plain command on the command link; false when not joined.
    bool Send(const std::vector<std::string_view>& args, ReplyHandler handler = {});

signals:
    // Joined, first or again. republish: the pool did not know this station's front (its first
    // join, or Redis lost its questions or took them away): its front publishes them all again.
    void Joined(bool republish);
    // Redis went away: the station is alone until it joins again.
    void Left();
    // The station is alone now: Redis could not be reached (at the start, or after Left).
    void Alone();
    // The station's name belongs to another live station.
    void Refused();
    // One change in the pool.
    void Event(const kx::PoolEvent& event);
    // The events link (re)started: what happened meanwhile is unknown, views read the pool again.
    void EventsRestarted();
    void LiveDesksChanged(int count);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace kx
