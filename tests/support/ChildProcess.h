#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

// Programs under test run as child processes: their exit, their output and nothing left behind.
namespace kx::test {

struct ChildOutcome {
    bool started = false; // false: the program could not be started at all
    bool finished = false; // false: it outlived its time limit and was killed
    int status = 0; // as waitpid gives it
    std::string out; // everything it wrote on stdout
    std::string err; // everything it wrote on stderr

    bool Exited(int code) const;
    bool Signalled(int signal) const;
};

// The environment of this process without the variables named in `without` (whole names), plus
// `with` ("NAME=value" entries, which replace inherited ones of the same name). Any thread.
std::vector<std::string> ChildEnvironment(
    const std::vector<std::string>& without, const std::vector<std::string>& with);

// Runs argv[0] (a path) with argv and exactly env, core dumps off, stdin from /dev/null, stdout and
// stderr captured; waits until it has ended and its output is closed, at most `limit`, then kills
// it. Leaves no descriptor or process behind. Any thread (blocks).
ChildOutcome RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
    std::chrono::milliseconds limit = std::chrono::minutes(2));

// A program that serves until it is told to stop: started with argv and exactly env (stdout
// captured, stderr inherited), ready once it has printed readyLine as a line of its own. Stop()
// (also the destructor) sends SIGTERM and waits, with SIGKILL after the limit.
class CServerProcess {
public:
    CServerProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& readyLine, std::chrono::milliseconds limit = std::chrono::seconds(20));
    ~CServerProcess();
    CServerProcess(const CServerProcess&) = delete;
    CServerProcess& operator=(const CServerProcess&) = delete;

    // It printed readyLine within the limit and still runs.
    bool Ready() const { return m_ready; }
    // Reads its output until `text` has appeared in it, at most `limit`; whether it did.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Reads what it has printed meanwhile, without waiting (a busy program never blocks on a full pipe).
    void ReadAvailable();
    // Everything it has printed so far (as read by the constructor, WaitForOutput and ReadAvailable).
    const std::string& Output() const { return m_output; }
    // Ends it: SIGTERM, then everything it still writes on stdout until it exits (at most limit).
    ChildOutcome Stop(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Ends it at once (SIGKILL, as a crash or a power cut would) and reaps it.
    void Kill();
    bool Running() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    bool m_ready = false;
    std::string m_output;
};

} // namespace kx::test
