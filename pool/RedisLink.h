#pragma once

#include "pool/PoolSettings.h"
#include "pool/RedisReply.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct redisReply;

namespace kx {

// Where a link finds the primary and how it logs in.
struct RedisTarget {
    PoolEndpoint server; // the server itself, when there are no sentinels
    std::vector<PoolEndpoint> sentinels; // asked in turn for the primary of `master`
    std::string master;
    std::string password; // AUTH on every connection when not empty (the sentinels too)
};

// One connection to the pool's Redis primary on the Qt event loop of the thread that made it
// (hiredis' asynchronous interface on socket notifiers). It connects again after every loss, with a
// growing pause, asks the sentinels for the primary each time when it has them, and only counts as
// up once the server says it is a primary (a demoted one refuses writes). A subscriber link
// (SetChannel) hears one channel; a command link sends commands and checks every second that the
// server still answers. Its thread only, checked; a link is never deleted from inside its own
// handlers or signals (deleteLater).
class CRedisLink : public QObject {
    Q_OBJECT

public:
    // The reply to one command: an error reply too. A command whose reply never comes (the link
    // went down first) is dropped; the link's Down says so for all of them at once.
    using ReplyHandler = std::function<void(const redisReply& reply)>;

    explicit CRedisLink(RedisTarget target, QObject* parent = nullptr);
    ~CRedisLink() override;
    Q_DISABLE_COPY(CRedisLink)

    // The link listens on `channel` (before Open): Message for each message, Up once subscribed.
    void SetChannel(std::string channel);
    // The pause before the first retry and its bound (it doubles up to there). Before Open.
    void SetBackOff(int firstMs, int maxMs);
    // A command link's check: a PING every `everyMs`; no reply for `deadMs` drops the link.
    void SetLiveness(int everyMs, int deadMs);

    // Connects, and again after each loss, until Close.
    void Open();
    // Ends the connection; nothing is retried and nothing is signalled.
    void Close();
    // Drops the connection and connects again after the pause (the owner found it unusable).
    void Reset(const QString& why);

    bool IsUp() const;
    // The primary it is connected (or connecting) to.
    PoolEndpoint Primary() const;
    const RedisTarget& Target() const;

    // Sends one command (binary-safe arguments, copied at once). false, and nothing is sent, when
    // the link is not up.
    bool Send(const std::vector<std::string_view>& args, ReplyHandler handler = {});

signals:
    void Up();
    // A link that was up went down; it is connecting again.
    void Down(const QString& why);
    // An attempt to connect failed; the next follows after the pause.
    void AttemptFailed(const QString& why);
    void Message(const QByteArray& payload);

private:
    struct Impl;
    struct Connection;
    std::unique_ptr<Impl> m_impl;
};

// A blocking connection to the primary a link found, for the few steps whose outcome the caller
// must have before it goes on (an answer that is accepted or refused). Every wait is bounded.
// Its owner's thread only.
class CRedisCall {
public:
    CRedisCall();
    ~CRedisCall();
    CRedisCall(const CRedisCall&) = delete;
    CRedisCall& operator=(const CRedisCall&) = delete;

    // Runs one command on `primary`, connecting (and logging in) first when needed; null when it
    // could not connect, send or read within `timeoutMs` (the connection is dropped then).
    RedisReplyPtr Run(const PoolEndpoint& primary, const std::string& password,
        const std::vector<std::string_view>& args, int timeoutMs);
    void Drop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace kx
