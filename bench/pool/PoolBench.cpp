// kx_pool_bench: what the pool costs and carries, with one redis-server of its own on 127.0.0.1 and
// the stations as kx_faq_mock --pool (found beside this program).
//   kx_pool_bench [--questions N] [--seconds S] [--claim S] [--no-claim]
// 1. latency: one client at a time, 433 KB, against a station answering directly and through the
//    pool (a front and a desk); p50 and p99 of both and what the pool adds.
// 2. throughput: 2 fronts and 4 desks answering at once, 70 KB, 32 clients per front in a closed loop
//    for S seconds: questions per second.
// 3. memory: N questions waiting (a front, no desk) at 433 KB and at 70 KB: Redis' used memory per
//    waiting question against its picture; then every client leaves: the question keys left.
// 4. withdrawal: a client leaves; how soon its question leaves a station's view (p50, p99 of N).
// 5. claim: a desk killed while it holds a question; how long until another desk's answer reaches
//    the client, against the claim time.
// Prints the load average before and after.
#include "LoadGenerator.h"
#include "pool/PoolClient.h"
#include "pool/PoolView.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Descriptors.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/PollUntil.h"
#include "tests/support/QtLoop.h"
#include "tests/support/RedisServer.h"
#include "tests/support/WaitingClient.h"
#include "tools/FaqClient.h"

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kx;
using namespace kx::test;
using Clock = std::chrono::steady_clock;

namespace {

// Picture sizes are in KiB: 433 × 1024 and 70 × 1024 bytes.
constexpr std::size_t kLargePicture = 433 * 1024;
constexpr std::size_t kMediumPicture = 70 * 1024;
// The pool name is also the prefix of the Redis keys inspected below, such as "bench:v1:index".
constexpr const char* kPool = "bench";

// Reads the 1, 5 and 15 minute load averages; if the file cannot be read, the fields are empty.
std::string LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// readlink does not terminate the buffer, so its length comes from n. On failure n ≤ 0, rfind
// returns npos, npos + 1 is 0, and the result is the bare "kx_faq_mock".
std::string MockPath()
{
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<std::size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1) + "kx_faq_mock";
}

// Nearest-rank percentile: rank ceil(p/100 × n), at least 1 and at most n. For n = 200 and p = 99,
// rank is 198 and index 197. An empty input gives 0.
double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::max(1.0, std::ceil(p / 100.0 * values.size())));
    return values[std::min(rank, values.size()) - 1];
}

// Builds kx_faq_mock command lines against the single Redis server; it keeps a reference, so the
// server must outlive it.
class CBench {
public:
    explicit CBench(CRedisServer& redis)
        : m_redis(redis)
        , m_mock(MockPath())
    {
    }

    // Every station gets the pool address, pool name, station name and claim seconds before its
    // own arguments. A station that never prints its join line is still returned, and only its
    // output is printed to stderr.
    std::unique_ptr<CServerProcess> Station(const std::string& name, std::vector<std::string> args, int claim = 15)
    {
        std::vector<std::string> argv = {m_mock, "--pool", "127.0.0.1:" + std::to_string(m_redis.Port()), "--pool-name",
            kPool, "--name", name, "--claim-seconds", std::to_string(claim)};
        argv.insert(argv.end(), args.begin(), args.end());
        auto process = std::make_unique<CServerProcess>(
            argv, ChildEnvironment({"KX_POOL_PASSWORD"}, {}), std::string("joined pool ") + kPool + " as " + name);
        if (!process->Ready())
            std::fprintf(stderr, "kx_pool_bench: %s did not join:\n%s\n", name.c_str(), process->Output().c_str());
        return process;
    }

    std::unique_ptr<CServerProcess> Front(const std::string& name, std::uint16_t port, int claim = 15)
    {
        return Station(name, {"--listen", "127.0.0.1:" + std::to_string(port), "--front-only"}, claim);
    }

    std::unique_ptr<CServerProcess> Desk(const std::string& name, std::vector<std::string> rules, int claim = 15)
    {
        rules.insert(rules.begin(), "--desk-only");
        return Station(name, rules, claim);
    }

    // A mock listening without the pool and answering itself, ready once it prints its listening
    // line; this is the baseline for the pool's added latency.
    std::unique_ptr<CServerProcess> Direct(std::uint16_t port)
    {
        return std::make_unique<CServerProcess>(
            std::vector<std::string> {m_mock, "--listen", "127.0.0.1:" + std::to_string(port), "--answer", "direct"},
            ChildEnvironment({}, {}), "listening on 127.0.0.1:" + std::to_string(port));
    }

    const std::string& Mock() const { return m_mock; }

private:
    CRedisServer& m_redis;
    std::string m_mock;
};

// Round trips of one question at a time, in ms; an unanswered one is left out and counted.
std::vector<double> RoundTrips(std::uint16_t port, int questions, std::size_t pictureBytes, int& failed)
{
    // Every question carries the same payload of repeated 0x5a bytes and uses its index as its id.
    const std::vector<std::uint8_t> payload(pictureBytes, 0x5a);
    std::vector<double> times;
    for (int i = 0; i < questions; ++i) {
        const std::vector<std::uint8_t> frame = BuildRequestFrame(static_cast<std::uint32_t>(i), "bench", 2, payload);
        const auto start = Clock::now();
        const ClientAnswer answer = AskQuestion("127.0.0.1", port, frame, 10000);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // Only Ok answers enter the times, so the percentiles cover answered questions alone,
        // while `failed` accumulates across calls.
        if (answer.status == ClientStatus::Ok)
            times.push_back(ms);
        else
            ++failed;
    }
    return times;
}

void Latency(CBench& bench, int questions)
{
    const std::uint16_t directPort = FreeLoopbackPort();
    auto direct = bench.Direct(directPort);
    const std::uint16_t frontPort = FreeLoopbackPort();
    auto front = bench.Front("front", frontPort);
    auto desk = bench.Desk("desk", {"--answer", "pool"});
    int failedDirect = 0, failedPool = 0;
    // Ten warm-up questions on each path are discarded, and their failures are reset.
    RoundTrips(directPort, 10, kLargePicture, failedDirect); // warm-up
    RoundTrips(frontPort, 10, kLargePicture, failedPool);
    failedDirect = failedPool = 0;
    std::vector<double> d, p;
    // In rounds, so that the stations' lines are read before their pipes fill.
    for (int done = 0; done < questions; done += 50) {
        // The last round may be short: 120 questions run as 50, 50 and 20.
        const int round = std::min(50, questions - done);
        // Direct and pool rounds alternate, so drift over the run affects both alike.
        const std::vector<double> direct1 = RoundTrips(directPort, round, kLargePicture, failedDirect);
        const std::vector<double> pool1 = RoundTrips(frontPort, round, kLargePicture, failedPool);
        d.insert(d.end(), direct1.begin(), direct1.end());
        p.insert(p.end(), pool1.begin(), pool1.end());
        for (CServerProcess* s : {direct.get(), front.get(), desk.get()})
            s->ReadAvailable();
    }
    // "added" is the difference of the two percentiles, not a percentile of per-question
    // differences.
    std::printf("latency picture=%zu questions=%d direct_p50_ms=%.2f direct_p99_ms=%.2f pool_p50_ms=%.2f "
                "pool_p99_ms=%.2f added_p50_ms=%.2f added_p99_ms=%.2f unanswered=%d\n",
        kLargePicture, questions, Percentile(d, 50), Percentile(d, 99), Percentile(p, 50), Percentile(p, 99),
        Percentile(p, 50) - Percentile(d, 50), Percentile(p, 99) - Percentile(d, 99), failedDirect + failedPool);
    std::fflush(stdout);
}

void Throughput(CBench& bench, double seconds)
{
    const std::uint16_t ports[2] = {FreeLoopbackPort(), FreeLoopbackPort()};
    std::vector<std::unique_ptr<CServerProcess>> stations;
    stations.push_back(bench.Front("front1", ports[0]));
    stations.push_back(bench.Front("front2", ports[1]));
    for (int i = 1; i <= 4; ++i)
        stations.push_back(bench.Desk("desk" + std::to_string(i), {"--answer", "pool"}));
    constexpr int kConnections = 32;
    bench::LoadResult results[2];
    // Counts the load threads still running; the main thread drains station output until it
    // reaches zero.
    std::atomic<int> running {2};
    std::thread loads[2];
    for (int i = 0; i < 2; ++i)
        loads[i] = std::thread([&, i] {
            results[i] = bench::RunLoad(ports[i], kConnections, kMediumPicture, seconds);
            --running;
        });
    // The stations print a line per question: their pipes are read meanwhile, never left to fill.
    while (running > 0) {
        for (auto& s : stations)
            s->ReadAvailable();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread& load : loads)
        load.join();
    const long requests = results[0].requests + results[1].requests;
    // Uses the longer of the two load spans, with the requests of both fronts over it. The printed
    // p50 and p99 come from the first front's load.
    const double span = std::max(results[0].seconds, results[1].seconds);
    std::printf("throughput fronts=2 desks=4 picture=%zu connections=%d seconds=%.1f questions=%ld errors=%ld "
                "questions_per_s=%.0f p50_ms=%.1f p99_ms=%.1f\n",
        kMediumPicture, 2 * kConnections, span, requests, results[0].errors + results[1].errors,
        span > 0 ? requests / span : 0.0, results[0].p50Us / 1000.0, results[0].p99Us / 1000.0);
    std::fflush(stdout);
    // Drains whatever the stations printed after the load ended.
    for (auto& s : stations)
        s->ReadAvailable();
}

void Memory(CBench& bench, CRedisServer& redis, int questions)
{
    const std::uint16_t port = FreeLoopbackPort();
    auto front = bench.Front("front", port);
    // The hash whose length HLEN reports is used as the count of waiting questions.
    const std::string index = std::string(kPool) + ":v1:index";
    for (const std::size_t picture : {kLargePicture, kMediumPicture}) {
        // Used memory is sampled before the clients connect; the per-question figure is the growth
        // divided by `questions`.
        const long long before = redis.UsedMemory();
        std::vector<std::unique_ptr<CWaitingClient>> clients;
        for (int i = 0; i < questions; ++i)
            clients.push_back(std::make_unique<CWaitingClient>(port, static_cast<std::uint32_t>(i), "m", picture));
        PollUntil(
            [&] {
                const RedisReplyPtr n = redis.Command({"HLEN", index});
                return ReplyInteger(n.get(), 0) == questions;
            },
            60000);
        const long long after = redis.UsedMemory();
        const double perQuestion = static_cast<double>(after - before) / questions;
        // Destroys every waiting client; the poll below then waits, for up to 30000, until the
        // index is empty.
        clients.clear();
        PollUntil(
            [&] {
                front->ReadAvailable();
                return ReplyInteger(redis.Command({"HLEN", index}).get(), -1) == 0;
            },
            30000);
        // Counts the picture keys, queue and index still present; DbSize is printed beside it as
        // every key left.
        const std::size_t questionKeys = redis.Keys(std::string(kPool) + ":v1:pic:*").size()
            + redis.Keys(std::string(kPool) + ":v1:queue").size() + redis.Keys(index).size();
        std::printf("memory picture=%zu waiting=%d used_memory_per_question=%.0f ratio_to_picture=%.3f "
                    "question_keys_left=%zu keys_left=%lld\n",
            picture, questions, perQuestion, perQuestion / static_cast<double>(picture), questionKeys, redis.DbSize());
        std::fflush(stdout);
    }
}

void Withdrawal(CBench& bench, CRedisServer& redis, int questions)
{
    const std::uint16_t port = FreeLoopbackPort();
    auto front = bench.Front("front", port);
    // A station named "watcher", not a front, whose view lists the pool's waiting questions.
    CPoolClient::Config config;
    config.target.server = {"127.0.0.1", redis.Port()};
    config.poolName = kPool;
    config.stationName = "watcher";
    config.front = false;
    CPoolClient client(config);
    client.SetLog([](const std::string&) {});
    CPoolView view(client);
    client.Start();
    // Measurement starts only once the view reports it is current.
    WaitFor([&] { return view.IsCurrent(); }, 10000);
    std::vector<double> times;
    for (int i = 0; i < questions; ++i) {
        front->ReadAvailable();
        CWaitingClient asker(port, static_cast<std::uint32_t>(i), "w", 1000);
        // If the view does not show exactly the one question, that question is skipped, so the
        // printed count is times.size(), which may be below `questions`.
        if (!WaitFor([&] { return view.Entries().size() == 1; }, 5000))
            continue;
        const auto start = Clock::now();
        // Timed from the client leaving until the view is empty.
        asker.Leave();
        if (WaitFor([&] { return view.Entries().empty(); }, 5000))
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    client.Stop();
    std::printf("withdrawal questions=%zu p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n", times.size(), Percentile(times, 50),
        Percentile(times, 99), times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()));
    std::fflush(stdout);
}

void Claim(CBench& bench, CRedisServer& redis, int claim)
{
    const std::uint16_t port = FreeLoopbackPort();
    auto front = bench.Front("front", port, claim);
    auto slow = bench.Desk("slow", {"--answer", "slow", "--delay", "86400000"}, claim);
    CWaitingClient asker(port, 1, "claim", kLargePicture);
    // XPENDING on the queue's "desks" group returns entries of the form id, consumer, idle time,
    // deliveries. Element 1 of the first entry naming "slow" means that desk holds the question.
    const bool held = PollUntil(
        [&] {
            const RedisReplyPtr r
                = redis.Command({"XPENDING", std::string(kPool) + ":v1:queue", "desks", "-", "+", "1"});
            return ReplyText(ReplyAt(ReplyAt(r.get(), 0), 1)) == "slow";
        },
        10000);
    // The quick desk starts only after "slow" holds the question, so it can answer only by
    // claiming it.
    auto quick = bench.Desk("quick", {"--answer", "quick"}, claim);
    const auto start = Clock::now();
    slow->Kill();
    // An answer is looked for only if the hold was seen, for up to claim + 10 seconds after the
    // kill.
    const bool answered
        = held && PollUntil([&] { return asker.Poll() == CWaitingClient::State::Answered; }, (claim + 10) * 1000);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("claim claim_seconds=%d answered=%s answer=%s seconds_from_kill=%.2f bound_seconds=%d\n", claim,
        answered ? "yes" : "no", asker.Answer().c_str(), seconds, claim + 1);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    int questions = 200;
    double seconds = 5;
    int claim = 15;
    bool claimRun = true;
    // Unknown arguments are ignored, and so is a value flag given last without a value. Questions
    // are at least 10, seconds at least 1, and claim is clamped to 2..3600.
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--no-claim")
            claimRun = false;
        else if (i + 1 < argc && name == "--questions")
            questions = std::max(10, std::atoi(argv[++i]));
        else if (i + 1 < argc && name == "--seconds")
            seconds = std::max(1.0, std::atof(argv[++i]));
        else if (i + 1 < argc && name == "--claim")
            claim = std::clamp(std::atoi(argv[++i]), 2, 3600);
    }
    // The Qt application object is created before any pool client is built.
    QCoreApplication application(argc, argv);
    // Raised for the many sockets and child pipes open at once, such as up to 200 waiting clients
    // in the memory run.
    RaiseDescriptorLimit(4096);
    std::printf("load_average_before=%s\n", LoadAverage().c_str());
    CRedisServer redis;
    if (!RedisServerInstalled() || !redis.Start()) {
        std::fprintf(stderr, "kx_pool_bench: redis-server does not start\n");
        return 1;
    }
    CBench bench(redis);
    // The mock must be executable beside this program before any section runs.
    if (access(bench.Mock().c_str(), X_OK) != 0) {
        std::fprintf(stderr, "kx_pool_bench: no %s\n", bench.Mock().c_str());
        return 1;
    }
    Latency(bench, questions);
    Throughput(bench, seconds);
    // The memory run holds at most 200 questions waiting at once.
    Memory(bench, redis, std::min(questions, 200));
    Withdrawal(bench, redis, questions);
    if (claimRun)
        Claim(bench, redis, claim);
    std::printf("load_average_after=%s\n", LoadAverage().c_str());
    return 0;
}
