#pragma once

#include "pool/RedisReply.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// A real redis-server (and redis-sentinel) for the pool's tests and benchmarks: on a free port of
// 127.0.0.1, without persistence, in a temporary folder of its own; stopped, and its folder removed,
// with the object, also when a test fails.
namespace kx::test {

class CTempFolder;

// Whether redis-server (redis-sentinel) can be run here.
bool RedisServerInstalled();
bool RedisSentinelInstalled();

class CRedisServer {
public:
    struct Options {
        std::string password; // requirepass when not empty
        std::uint16_t replicaOf = 0; // a replica of the server on 127.0.0.1 at that port
    };

    CRedisServer();
    explicit CRedisServer(Options options);
    ~CRedisServer();
    CRedisServer(const CRedisServer&) = delete;
    CRedisServer& operator=(const CRedisServer&) = delete;

    // Starts it on its port (the same port again after Stop or Kill) and waits until it answers, at
    // most 10 s; false when it does not.
    bool Start();
    // Ends it (SIGTERM, SIGKILL after 5 s) and waits for it.
    void Stop();
    // Ends it at once (SIGKILL), as a crash or a power cut would.
    void Kill();
    bool Running() const { return m_pid > 0; }
    std::uint16_t Port() const { return m_port; }

    // One command on a blocking connection of its own (2 s bound); null when it cannot be had.
    RedisReplyPtr Command(const std::vector<std::string>& args) const;
    long long DbSize() const; // live keys; -1 when they cannot be read
    std::vector<std::string> Keys(const std::string& pattern = "*") const;
    long long UsedMemory() const; // used_memory of INFO memory; -1 when it cannot be read

private:
    Options m_options;
    std::unique_ptr<CTempFolder> m_folder;
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
};

// A sentinel that watches the primary named `master` at 127.0.0.1:primaryPort with quorum
// `quorum`; it takes a primary as down after one second without an answer.
class CRedisSentinel {
public:
    CRedisSentinel(std::string master, std::uint16_t primaryPort, int quorum);
    ~CRedisSentinel();
    CRedisSentinel(const CRedisSentinel&) = delete;
    CRedisSentinel& operator=(const CRedisSentinel&) = delete;

    bool Start();
    void Stop();
    std::uint16_t Port() const { return m_port; }
    // The primary's port as this sentinel names it now; 0 when it names none.
    std::uint16_t PrimaryPort() const;
    // One command to the sentinel (2 s bound); null when it cannot be had.
    RedisReplyPtr Command(const std::vector<std::string>& args) const;

private:
    std::string m_master;
    std::uint16_t m_primaryPort;
    int m_quorum;
    std::unique_ptr<CTempFolder> m_folder;
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
};

} // namespace kx::test
