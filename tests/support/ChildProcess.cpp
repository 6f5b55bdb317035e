/*
 * Runs programs under test as forked children with a chosen environment, their output read through
 * close-on-exec pipes. Spawn forks and execs for both users. RunChild waits for a one-shot program
 * and collects stdout and stderr. CServerProcess keeps a long-running program's stdout open across
 * calls and gathers it into m_output, which its ready check, WaitForOutput and Stop all search or
 * return. Every wait has a steady-clock deadline, past which the child gets SIGKILL and is reaped.
 */
#include "tests/support/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kx::test {

namespace {

// Starts argv[0] with argv and exactly env, stdin from /dev/null, stdout to `out` and stderr to
// `err` (-1: inherited), core dumps off. The child's id, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out, int err)
{
    // execve needs non-const char pointers, so the strings are copied and both nullptr-ended
    // arrays are built before fork, leaving the child nothing to allocate.
    std::vector<std::string> argText = argv, envText = env;
    std::vector<char*> args, envp;
    for (std::string& s : argText)
        args.push_back(s.data());
    args.push_back(nullptr);
    for (std::string& s : envText)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // Child only. dup2 copies carry no close-on-exec flag, so they survive execve while
        // descriptors opened with O_CLOEXEC close at it.
        rlimit noCore {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        if (out >= 0)
            dup2(out, STDOUT_FILENO);
        if (err >= 0)
            dup2(err, STDERR_FILENO);
        execve(args[0], args.data(), envp.data());
        // Reached only if execve failed; _exit skips the copied stdio buffers and exit handlers,
        // and the parent sees status 127.
        _exit(127);
    }
    return child;
}

// Reads what fd has until the deadline or until stop(text) says enough; false on end of output.
template<typename Stop>
bool ReadUntil(int fd, std::string& text, std::chrono::steady_clock::time_point deadline, Stop stop)
{
    // Ends when stop(text) holds or the deadline passes (both give true); interrupted polls and
    // reads are retried, while end of file or another read error gives false.
    while (!stop(text)) {
        const long left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                  .count();
        if (left <= 0)
            return true;
        pollfd p {fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR))
            return false;
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

bool ChildOutcome::Exited(int code) const
{
    // A killed child (finished false) counts as neither exited nor signalled, though status holds
    // the SIGKILL result.
    return finished && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool ChildOutcome::Signalled(int signal) const
{
    return finished && WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& without, const std::vector<std::string>& with)
{
    // A name ends at the first '=', or is the whole entry without one. Inherited entries named in
    // without or replaced by with are dropped, then with is appended: with LANG=C, an inherited
    // LANG=en_US becomes LANG=C at the end.
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool drop = false;
        for (const std::string& name : without)
            drop = drop || nameOf(entry) == name;
        for (const std::string& added : with)
            drop = drop || nameOf(entry) == nameOf(added);
        if (!drop)
            env.push_back(entry);
    }
    env.insert(env.end(), with.begin(), with.end());
    return env;
}

ChildOutcome RunChild(
    const std::vector<std::string>& argv, const std::vector<std::string>& env, std::chrono::milliseconds limit)
{
    ChildOutcome outcome;
    if (argv.empty())
        return outcome;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return outcome;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return outcome;
    }
    const pid_t child = Spawn(argv, env, out[1], err[1]);
    // With the parent's write ends closed, a read sees end of file once the child and anything it
    // started have closed theirs.
    close(out[1]);
    close(err[1]);
    if (child < 0) {
        close(out[0]);
        close(err[0]);
        return outcome;
    }
    outcome.started = true;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    bool exited = false;
    bool killed = false;
    // Output is read until both pipes close (a process the child starts may still write) and the
    // child has been reaped; every wait is bounded by the deadline.
    for (;;) {
        // Reaps without blocking; once reaped, only the two pipes are awaited.
        if (!exited && waitpid(child, &outcome.status, WNOHANG) == child)
            exited = true;
        const bool outputClosed = fds[0].fd < 0 && fds[1].fd < 0;
        if (exited && outputClosed)
            break;
        const long left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                  .count();
        // A child still running at the deadline is killed and reaped, so finished ends false; a
        // reaped child whose pipes stay open just stops being read.
        if (left <= 0) {
            if (!exited) {
                kill(child, SIGKILL);
                waitpid(child, &outcome.status, 0);
                killed = true;
            }
            break; // output that someone else still holds open is left unread
        }
        // Slices of at most 50 ms let the WNOHANG check recur; with both pipes closed poll only
        // times out, so 5 ms slices notice the exit sooner.
        const int wait = static_cast<int>(std::min<long>(left, outputClosed ? 5 : 50));
        if (poll(fds, 2, wait) < 0 && errno != EINTR)
            continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a read, whose zero or error result closes that pipe
            // and sets it to -1 so poll skips it.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0)
            close(p.fd);
    outcome.finished = !killed;
    return outcome;
}

CServerProcess::CServerProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
    const std::string& readyLine, std::chrono::milliseconds limit)
{
    if (argv.empty())
        return;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return;
    m_pid = Spawn(argv, env, out[1], -1);
    close(out[1]);
    if (m_pid < 0) {
        close(out[0]);
        return;
    }
    m_out = out[0];
    // The ready line must start a line and end in a newline: for readyLine "ready", "ready\n" and
    // "log\nready\n" match, but "ready" and "already\n" do not.
    const std::string wanted = readyLine + "\n";
    auto printed = [&](const std::string& text) {
        return text.rfind(wanted, 0) == 0 || text.find("\n" + wanted) != std::string::npos;
    };
    ReadUntil(m_out, m_output, std::chrono::steady_clock::now() + limit, printed);
    // ReadUntil's result is ignored; readiness is judged on all output read, so a deadline or end
    // of output before the line leaves m_ready false.
    m_ready = printed(m_output);
}

bool CServerProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit)
{
    if (m_out < 0)
        return false;
    // Searches everything gathered since start, so text printed before this call already satisfies
    // it.
    auto printed = [&](const std::string& output) { return output.find(text) != std::string::npos; };
    ReadUntil(m_out, m_output, std::chrono::steady_clock::now() + limit, printed);
    return printed(m_output);
}

void CServerProcess::ReadAvailable()
{
    // Takes only what poll reports at once (timeout 0) and stops at the first empty or failed
    // read, leaving m_out open.
    for (;;) {
        if (m_out < 0)
            return;
        pollfd p {m_out, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return;
        char buffer[4096];
        const ssize_t n = read(m_out, buffer, sizeof buffer);
        if (n <= 0)
            return;
        m_output.append(buffer, static_cast<std::size_t>(n));
    }
}

CServerProcess::~CServerProcess()
{
    Stop();
}

void CServerProcess::Kill()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
    close(m_out);
    m_out = -1;
    m_pid = -1;
    m_ready = false;
}

ChildOutcome CServerProcess::Stop(std::chrono::milliseconds limit)
{
    ChildOutcome outcome;
    if (m_pid <= 0)
        return outcome;
    outcome.started = true;
    // After SIGTERM, stdout is drained until end of file or the deadline, as the predicate never
    // holds, so a child writing on its way out is not stalled by a full pipe.
    kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ReadUntil(m_out, m_output, deadline, [](const std::string&) { return false; });
    outcome.finished = true;
    // The exit is then checked every 5 ms; past the deadline SIGKILL follows and finished turns
    // false. stderr was inherited, so only out is filled.
    while (waitpid(m_pid, &outcome.status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &outcome.status, 0);
            outcome.finished = false;
            break;
        }
        poll(nullptr, 0, 5);
    }
    close(m_out);
    m_out = -1;
    m_pid = -1;
    m_ready = false;
    outcome.out = std::move(m_output);
    return outcome;
}

} // namespace kx::test
