/*
 * Runs real redis-server and redis-sentinel child processes on free loopback ports. Each object
 * owns a temporary folder, a port chosen at construction and a child pid. Start spawns the program
 * with its standard streams on /dev/null and sends PING until it answers. End signals the child,
 * waits for it and reaps it. Every command opens a fresh hiredis connection and authenticates
 * first when a password is set, so no connection is kept between calls.
 */
#include "tests/support/RedisServer.h"

#include "tests/support/LoopbackSocket.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <hiredis/hiredis.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// environ is passed to posix_spawnp, so the children inherit this process's environment.
extern char** environ;

namespace kx::test {

namespace {

// The longest wait for a started child to answer PING.
constexpr int kStartMs = 10000;
// The longest wait for a signalled child before it gets SIGKILL.
constexpr int kStopMs = 5000;

bool OnPath(const char* program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    // The test at <= size also visits the empty entry after a trailing ':'. The empty check skips
    // that entry, and also the middle entry of "/a::/b".
    while (at <= dirs.size()) {
        const std::size_t end = dirs.find(':', at);
        const std::string dir = dirs.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return false;
}

// Starts `argv` (argv[0] looked up on PATH) with stdin, stdout and stderr on /dev/null.
pid_t Spawn(const std::vector<std::string>& argv)
{
    // The strings are copied because posix_spawnp takes non-const char*, and the copies must
    // outlive the call.
    std::vector<std::string> text = argv;
    std::vector<char*> args;
    for (std::string& s : text)
        args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 0, 1 and 2 are reopened on /dev/null in the child: stdin read-only, the other
    // two write-only.
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Any nonzero spawn error gives -1, and callers treat pid <= 0 as failure.
    return error == 0 ? pid : -1;
}

// Ends a child: `signal`, then SIGKILL after the bound; always reaps it.
void End(pid_t& pid, int signal)
{
    // A child that was never started or is already reaped is skipped, so Stop and Kill can be
    // called again safely.
    if (pid <= 0)
        return;
    kill(pid, signal);
    int status = 0;
    // waitpid with WNOHANG returns the pid only once the child has ended, and that same call reaps
    // it.
    const bool ended = PollUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kStopMs);
    if (!ended) {
        // The child still runs after kStopMs, so it is killed and reaped with a blocking wait.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // Resetting the pid makes Running() false and lets a later Start spawn a new child.
    pid = -1;
}

RedisReplyPtr RunCommand(std::uint16_t port, const std::string& password, const std::vector<std::string>& args)
{
    // The two-second bound covers both the connect and each reply.
    const timeval limit {2, 0};
    redisContext* context = redisConnectWithTimeout("127.0.0.1", port, limit);
    if (!context || context->err) {
        if (context)
            redisFree(context);
        return nullptr;
    }
    redisSetTimeout(context, limit);
    auto run = [&](const std::vector<std::string>& command) {
        std::vector<const char*> argv;
        std::vector<std::size_t> lengths;
        for (const std::string& a : command) {
            argv.push_back(a.data());
            lengths.push_back(a.size());
        }
        return RedisReplyPtr(static_cast<redisReply*>(
            redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data())));
    };
    // The AUTH reply is freed without being checked; a wrong password shows up in the reply to the
    // real command instead.
    if (!password.empty())
        run({"AUTH", password});
    // The reply is null when the command could not be sent or its reply could not be read.
    RedisReplyPtr reply = run(args);
    redisFree(context);
    return reply;
}

bool Answers(std::uint16_t port, const std::string& password)
{
    const RedisReplyPtr reply = RunCommand(port, password, {"PING"});
    // The server counts as up only when it answers PONG; an error reply does not count.
    return reply && ReplyText(reply.get()) == "PONG";
}

} // namespace

bool RedisServerInstalled()
{
    return OnPath("redis-server");
}

bool RedisSentinelInstalled()
{
    return OnPath("redis-sentinel");
}

CRedisServer::CRedisServer()
    : CRedisServer(Options {})
{
}

// The port is chosen once here, so a restart after Stop or Kill reuses it. When no port was free
// it stays 0, and Start then fails.
CRedisServer::CRedisServer(Options options)
    : m_options(std::move(options))
    , m_folder(std::make_unique<CTempFolder>())
    , m_port(FreeLoopbackPort())
{
}

CRedisServer::~CRedisServer()
{
    Stop();
}

bool CRedisServer::Start()
{
    // When a child is already running, no second one is spawned.
    if (m_pid > 0)
        return true;
    if (m_folder->Path().empty() || m_port == 0)
        return false;
    // Persistence is off (empty --save, no append-only file), the server binds to loopback only,
    // and it stays in the foreground so that the pid is the server's own. Its data and log files
    // go into the temporary folder.
    std::vector<std::string> argv = {"redis-server", "--port", std::to_string(m_port), "--bind", "127.0.0.1", "--save",
        "", "--appendonly", "no", "--dir", m_folder->Path(), "--logfile", m_folder->File("redis.log"), "--daemonize",
        "no", "--protected-mode", "no"};
    if (!m_options.password.empty()) {
        argv.push_back("--requirepass");
        argv.push_back(m_options.password);
    }
    // A replica also gets --masterauth with the same password, so it can authenticate to its
    // primary.
    if (m_options.replicaOf != 0) {
        argv.insert(argv.end(), {"--replicaof", "127.0.0.1", std::to_string(m_options.replicaOf)});
        if (!m_options.password.empty())
            argv.insert(argv.end(), {"--masterauth", m_options.password});
    }
    m_pid = Spawn(argv);
    if (m_pid <= 0)
        return false;
    // The wait ends early when the server answers PING, or when the child has already exited; an
    // exit is recorded by setting m_pid to -1.
    const bool up = PollUntil(
        [&] {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return true;
            }
            return Answers(m_port, m_options.password);
        },
        kStartMs);
    // On a timeout or an early exit, End kills any child still running; it does nothing when the
    // child was already reaped.
    if (!up || m_pid <= 0) {
        End(m_pid, SIGKILL);
        return false;
    }
    return true;
}

void CRedisServer::Stop()
{
    End(m_pid, SIGTERM);
}

void CRedisServer::Kill()
{
    End(m_pid, SIGKILL);
}

RedisReplyPtr CRedisServer::Command(const std::vector<std::string>& args) const
{
    return RunCommand(m_port, m_options.password, args);
}

long long CRedisServer::DbSize() const
{
    // Not DBSIZE: it also counts keys past their time that Redis has not swept yet.
    const RedisReplyPtr reply = Command({"KEYS", "*"});
    // The result is -1 for a missing reply or for one that is not an array, such as an error.
    return reply && IsArrayReply(reply.get()) ? static_cast<long long>(ReplyCount(reply.get())) : -1;
}

std::vector<std::string> CRedisServer::Keys(const std::string& pattern) const
{
    std::vector<std::string> keys;
    const RedisReplyPtr reply = Command({"KEYS", pattern});
    // A null reply ends the loop at once, which gives an empty list.
    for (std::size_t i = 0; reply && i < ReplyCount(reply.get()); ++i)
        keys.emplace_back(ReplyText(ReplyAt(reply.get(), i)));
    return keys;
}

long long CRedisServer::UsedMemory() const
{
    const RedisReplyPtr reply = Command({"INFO", "memory"});
    const std::string_view text = reply ? ReplyText(reply.get()) : std::string_view();
    const std::string_view field = "used_memory:";
    const std::size_t at = text.find(field);
    if (at == std::string_view::npos)
        return -1;
    // Up to 24 characters after "used_memory:" are parsed. atoll stops at the first non-digit,
    // such as the line end, and gives 0 when no number follows.
    return std::atoll(std::string(text.substr(at + field.size(), 24)).c_str());
}

// As with CRedisServer, the port is picked once, at construction.
CRedisSentinel::CRedisSentinel(std::string master, std::uint16_t primaryPort, int quorum)
    : m_master(std::move(master))
    , m_primaryPort(primaryPort)
    , m_quorum(quorum)
    , m_folder(std::make_unique<CTempFolder>())
    , m_port(FreeLoopbackPort())
{
}

CRedisSentinel::~CRedisSentinel()
{
    Stop();
}

bool CRedisSentinel::Start()
{
    if (m_pid > 0)
        return true;
    if (m_folder->Path().empty() || m_port == 0)
        return false;
    // A sentinel rewrites its configuration file: it lives in the sentinel's own folder.
    const std::string config = m_folder->File("sentinel.conf");
    {
        std::ofstream file(config);
        // With down-after 1000 ms the primary is taken as down after one second. A
        // failover-timeout of 4000 ms and parallel-syncs of 1 keep failovers short and reconfigure
        // one replica at a time.
        file << "port " << m_port << "\nbind 127.0.0.1\nprotected-mode no\ndir " << m_folder->Path() << "\nlogfile "
             << m_folder->File("sentinel.log") << "\nsentinel monitor " << m_master << " 127.0.0.1 " << m_primaryPort
             << " " << m_quorum << "\nsentinel down-after-milliseconds " << m_master
             << " 1000\nsentinel failover-timeout " << m_master << " 4000\nsentinel parallel-syncs " << m_master
             << " 1\n";
        // The stream is checked after writing, so a file that could not be opened or written makes
        // Start fail before anything is spawned.
        if (!file)
            return false;
    }
    m_pid = Spawn({"redis-sentinel", config});
    if (m_pid <= 0)
        return false;
    // A sentinel has no password, so PING is sent without AUTH.
    const bool up = PollUntil([&] { return Answers(m_port, {}); }, kStartMs);
    if (!up)
        End(m_pid, SIGKILL);
    return up;
}

void CRedisSentinel::Stop()
{
    End(m_pid, SIGTERM);
}

RedisReplyPtr CRedisSentinel::Command(const std::vector<std::string>& args) const
{
    return RunCommand(m_port, {}, args);
}

std::uint16_t CRedisSentinel::PrimaryPort() const
{
    const RedisReplyPtr reply = Command({"SENTINEL", "get-master-addr-by-name", m_master});
    // Element 1 of the reply is taken as the port, and the fallback 0 of ReplyInteger covers a
    // sentinel that names no primary.
    return static_cast<std::uint16_t>(ReplyInteger(ReplyAt(reply.get(), 1), 0));
}

} // namespace kx::test
