// The waiting list under load, measured in the whole station (offscreen) with real clients on
// 127.0.0.1 through the real server run: for N waiting questions, how long a burst of N takes to be
// listed and to leave, the user-interface thread's processor time per question, how long an answer
// key pressed during a burst takes to reach its client, how many digit + Enter answers a closed loop
// gets through per second at N waiting, and the resident memory each waiting question costs. Prints
// figures; asserts nothing. A key press arrives as a real one does: on a descriptor the event loop
// watches, between two of its passes, whatever is queued behind. The memory figures come first, on a
// heap that no burst has used yet; the last line tells what the event log's lines cost.
// Usage: kx_waitlist_bench [sizes, e.g. 200,1000,2000] [burst rounds with keys]
//        (QT_QPA_PLATFORM defaults to offscreen)
#include "console/CWaitListDlg.h"
#include "console/ControlPanelDlg.h"
#include "console/ImagePanelDlg.h"
#include "console/WindowDesk.h"
#include "platform/media/JpegCodec.h"
#include "relay/ImageContainer.h"
#include "relay/LogLine.h"
#include "relay/Question.h"
#include "relay/RequestType.h"
#include "tests/support/ClientCrowd.h"
#include "tests/support/SceneImage.h"
#include "tests/support/StationPanels.h"
#include "tests/support/TestStation.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QSocketNotifier>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kx;
using kx::test::CClientCrowd;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kListBoundMs = 120000; // nothing below waits longer for the station
constexpr int kKeysPerBurst = 30;
constexpr int kKeyPeriodMs = 15;
constexpr double kClosedLoopSeconds = 3.0;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double ThreadCpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::string LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double RssMb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

CWaitListDlg* List()
{
    return test::WaitListPanel();
}

// The client value of the question on screen; 0 when none.
std::uint32_t CurrentId()
{
    const QuestionPtr& question = test::Desk()->Current();
    return question ? question->record.Id : 0;
}

// Runs the event loop until done() or the bound; false when the bound came first.
template<class Done> bool RunUntil(Done done, int boundMs = kListBoundMs)
{
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(boundMs);
    while (!done()) {
        if (Clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Delivers what the event loop has queued (and what that queues), paints included.
void Settle()
{
    for (int pass = 0; pass < 4; ++pass) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

void Key(QWidget* target, Qt::Key key, const QString& text)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &release);
}

// A digit and Enter, typed somewhere in the console that does not take them.
void PressPair(int digit)
{
    QWidget* target = test::ControlPanel()->Control(CControlPanelDlg::kRequirementId);
    Key(target, static_cast<Qt::Key>(Qt::Key_0 + digit), QString::number(digit));
    Key(target, Qt::Key_Return, QStringLiteral("\r"));
}

// Key presses that arrive like the keyboard's: a thread writes the moment of each press on a pipe
// the event loop watches; the loop types the pair when it gets to the descriptor, and notes which
// question was on screen then.
class CKeyFeed {
public:
    struct Press {
        Clock::time_point at;
        std::uint32_t onScreen; // client value of the current question when typed; 0 for none
    };

    CKeyFeed()
    {
        if (pipe2(m_pipe, O_CLOEXEC) != 0)
            m_pipe[0] = m_pipe[1] = -1;
        fcntl(m_pipe[0], F_SETFL, O_NONBLOCK);
        m_notifier = std::make_unique<QSocketNotifier>(m_pipe[0], QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { Deliver(); });
    }
    ~CKeyFeed()
    {
        Stop();
        m_notifier.reset();
        close(m_pipe[0]);
        close(m_pipe[1]);
    }
    CKeyFeed(const CKeyFeed&) = delete;
    CKeyFeed& operator=(const CKeyFeed&) = delete;

    // Presses `count` pairs, one every periodMs, from `delayMs` on, on a thread of its own.
    void Start(int count, int delayMs, int periodMs)
    {
        Stop();
        m_presses.clear();
        m_stop = false;
        m_thread = std::thread([this, count, delayMs, periodMs] {
            Clock::time_point next = Clock::now() + std::chrono::milliseconds(delayMs);
            for (int i = 0; i < count && !m_stop.load(); ++i) {
                std::this_thread::sleep_until(next);
                const std::int64_t at = Clock::now().time_since_epoch().count();
                if (write(m_pipe[1], &at, sizeof at) != sizeof at)
                    return;
                next += std::chrono::milliseconds(periodMs);
            }
        });
    }
    // Stops pressing; the presses already made are typed now.
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        Deliver();
    }
    const std::vector<Press>& Presses() const { return m_presses; }

private:
    void Deliver()
    {
        std::int64_t at;
        while (read(m_pipe[0], &at, sizeof at) == sizeof at) {
            const std::uint32_t onScreen = CurrentId();
            m_presses.push_back({Clock::time_point(Clock::duration(at)), onScreen});
            PressPair(static_cast<int>(m_presses.size() % 6) + 1);
        }
    }

    int m_pipe[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::thread m_thread;
    std::atomic<bool> m_stop {false};
    std::vector<Press> m_presses;
};

// A JPEG container of about `bytes` bytes (photo-like content, quality 90, 4:3).
std::shared_ptr<const std::vector<std::uint8_t>> PictureOfAbout(std::size_t bytes)
{
    std::vector<std::uint8_t> jpeg;
    std::vector<std::uint8_t> smaller;
    for (int w = 16; w < 8000; w = w * 21 / 20 + 1) {
        jpeg = EncodeJpeg(test::MakeScene(w, w * 3 / 4, 1));
        if (jpeg.size() >= bytes)
            break;
        smaller = jpeg;
    }
    if (!smaller.empty() && bytes - smaller.size() < jpeg.size() - bytes)
        jpeg = smaller;
    return std::make_shared<const std::vector<std::uint8_t>>(
        BuildImageContainer(0, std::vector<std::vector<std::uint8_t>> {jpeg}));
}

struct Percentiles {
    double p50 = 0, p99 = 0, max = 0;
};

Percentiles Summarise(std::vector<double> ms)
{
    if (ms.empty())
        return {};
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[static_cast<std::size_t>(q * double(ms.size() - 1) + 0.5)]; };
    return {at(0.5), at(0.99), ms.back()};
}

// Waits (bounded) until the list is empty and the crowd's connections are closed.
void Empty(CClientCrowd& crowd)
{
    crowd.LeaveAll();
    RunUntil([] { return List()->QuestionCount() == 0; });
    crowd.WaitClosed(10000);
    Settle();
}

struct BurstFigures {
    double listSeconds = 0; // from the first connect to all listed
    double afterLastSent = 0; // from the last request's last byte to all listed
    double cpuMsPerQuestion = 0; // user-interface thread
    double leaveSeconds = 0;
    double leaveCpuMsPerQuestion = 0;
    int listed = 0;
    int ended = 0;
};

BurstFigures Burst(std::uint16_t port, int n, const std::shared_ptr<const std::vector<std::uint8_t>>& payload)
{
    BurstFigures f;
    CClientCrowd crowd(port, static_cast<std::uint32_t>(RequestType::Option), payload);
    const double cpu0 = ThreadCpuSeconds();
    const Clock::time_point start = Clock::now();
    crowd.Ask(n);
    RunUntil([&] { return List()->QuestionCount() + crowd.Ended() >= n; });
    const Clock::time_point listed = Clock::now();
    Settle();
    f.cpuMsPerQuestion = (ThreadCpuSeconds() - cpu0) * 1000.0 / n;
    f.listed = List()->QuestionCount();
    f.ended = crowd.Ended();
    f.listSeconds = Seconds(listed - start);
    Clock::time_point lastSent {};
    for (const CClientCrowd::Request& r : crowd.Requests())
        lastSent = std::max(lastSent, r.sentAt);
    f.afterLastSent = Seconds(listed - lastSent);

    const double cpu1 = ThreadCpuSeconds();
    const Clock::time_point leave = Clock::now();
    crowd.LeaveAll();
    RunUntil([] { return List()->QuestionCount() == 0; });
    f.leaveSeconds = Seconds(Clock::now() - leave);
    Settle();
    f.leaveCpuMsPerQuestion = (ThreadCpuSeconds() - cpu1) * 1000.0 / std::max(1, f.listed);
    crowd.WaitClosed(10000);
    return f;
}

struct KeyFigures {
    std::vector<double> ms; // press to answer bytes, for presses answered on the question on screen
    int presses = 0;
    int onScreenAnswered = 0;
    int noneOnScreen = 0;
};

// A question waits on screen; a burst of n - 1 more arrives while pairs are pressed every
// kKeyPeriodMs. Each press should answer the question on screen when it was pressed.
void KeysDuringBurst(std::uint16_t port, int n, const std::shared_ptr<const std::vector<std::uint8_t>>& payload,
    CKeyFeed& keys, KeyFigures& figures)
{
    CClientCrowd crowd(port, static_cast<std::uint32_t>(RequestType::Option), payload);
    crowd.Ask(1);
    RunUntil([] { return CurrentId() != 0; });
    Settle();
    crowd.Ask(n - 1);
    keys.Start(kKeysPerBurst, 20, kKeyPeriodMs);
    RunUntil([&] { return List()->QuestionCount() + crowd.Answered() + crowd.Ended() >= n; });
    keys.Stop();
    Settle(); // the last presses
    int onScreen = 0;
    for (const CKeyFeed::Press& p : keys.Presses())
        onScreen += p.onScreen != 0 ? 1 : 0;
    // Answers of a station that queues keys come late: wait for them (bounded).
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kListBoundMs);
    while (crowd.Answered() < onScreen && Clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    Settle();
    for (const CKeyFeed::Press& p : keys.Presses()) {
        ++figures.presses;
        if (p.onScreen == 0) {
            ++figures.noneOnScreen;
            continue;
        }
        const CClientCrowd::Request r = crowd.RequestOf(p.onScreen);
        if (r.answeredAt > p.at) {
            ++figures.onScreenAnswered;
            figures.ms.push_back(Seconds(r.answeredAt - p.at) * 1000.0);
        }
    }
    Empty(crowd);
}

// N clients wait; each answered one asks again at once. Pairs are pressed as soon as a new question
// is on screen and the event loop has turned once. Answers per second counted at the station.
double ClosedLoop(std::uint16_t port, int n, const std::shared_ptr<const std::vector<std::uint8_t>>& payload)
{
    CClientCrowd crowd(port, static_cast<std::uint32_t>(RequestType::Option), payload);
    crowd.Ask(n);
    if (!RunUntil([&] { return List()->QuestionCount() + crowd.Ended() >= n; }))
        return 0;
    Settle();
    crowd.SetAskAgain(true);
    const int answered0 = test::Desk()->AnsweredCount();
    const Clock::time_point start = Clock::now();
    const Clock::time_point end
        = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kClosedLoopSeconds));
    std::uint32_t last = 0;
    int digit = 0;
    while (Clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        const std::uint32_t current = CurrentId();
        if (current == 0 || current == last)
            continue;
        last = current;
        PressPair(digit++ % 6 + 1);
    }
    const double rate = (test::Desk()->AnsweredCount() - answered0) / Seconds(Clock::now() - start);
    crowd.SetAskAgain(false);
    Empty(crowd);
    return rate;
}

// Resident memory per waiting question: a fresh server run, the idle figure, n questions with the
// payload, the figure again. Prints "n/a" when not all of them could be listed.
constexpr int kSettleSeconds = 3;

void MemoryPerQuestion(test::CTestStation& station, int n, const char* name,
    const std::shared_ptr<const std::vector<std::uint8_t>>& payload)
{
    station.StopServer();
    station.StartServer();
    Settle();
    const double idle = RssMb();
    CClientCrowd crowd(station.Port(), static_cast<std::uint32_t>(RequestType::Coordinate), payload);
    const Clock::time_point start = Clock::now();
    crowd.Ask(n);
    RunUntil([&] { return List()->QuestionCount() + crowd.Ended() >= n; });
    const double seconds = Seconds(Clock::now() - start);
    Settle();
    const int listed = List()->QuestionCount();
    int resets = 0;
    for (const CClientCrowd::Request& r : crowd.Requests())
        resets += r.ended ? 1 : 0;
    const double rss = RssMb();
    // The engine hands the pages of body memory that stayed free for a whole time-out sweep back to
    // the system, so the figure that lasts while questions wait is taken a few seconds later.
    const Clock::time_point waitFrom = Clock::now();
    RunUntil([&] { return Clock::now() - waitFrom >= std::chrono::seconds(kSettleSeconds); });
    const double settled = RssMb();
    const double picture = double(payload->size()) / 1024.0;
    std::printf("%5d x %-8s (%7.1f KB): ", n, name, picture);
    if (listed == n) {
        const double perQuestion = (rss - idle) * 1024.0 / n;
        const double perQuestionSettled = (settled - idle) * 1024.0 / n;
        std::printf("RSS idle %6.0f MB, waiting %6.0f MB: %7.1f KB per question = %.2f x the picture; listed in "
                    "%.2f s; %d s later %6.0f MB: %7.1f KB per question = %.2f x the picture\n",
            idle, rss, perQuestion, perQuestion / picture, seconds, kSettleSeconds, settled, perQuestionSettled,
            perQuestionSettled / picture);
    } else {
        std::printf("RSS per question n/a: %d of %d listed, %d connections ended without an answer "
                    "(RSS idle %.0f MB, now %.0f MB)\n",
            listed, n, resets, idle, rss);
    }
    Empty(crowd);
}

std::vector<int> ParseSizes(const char* text)
{
    std::vector<int> sizes;
    std::string s(text);
    for (std::size_t at = 0; at <= s.size();) {
        const std::size_t comma = std::min(s.find(',', at), s.size());
        const int n = std::atoi(s.substr(at, comma - at).c_str());
        if (n > 0)
            sizes.push_back(std::min(n, 2000)); // the station's capacity
        at = comma + 1;
    }
    return sizes;
}

} // namespace

// Watches the image panel's paints: when the next question's picture is first painted after a key,
// and whether a paint in between showed the background alone (a blank between two pictures).
class CPaintWatch : public QObject {
public:
    explicit CPaintWatch(CImagePanelDlg* panel)
        : m_panel(panel)
    {
        panel->installEventFilter(this);
    }
    ~CPaintWatch() override { m_panel->removeEventFilter(this); }
    CPaintWatch(const CPaintWatch&) = delete;
    CPaintWatch& operator=(const CPaintWatch&) = delete;

    // From now on, waits for a paint with a picture of question `id`.
    void Expect(std::uint32_t id)
    {
        m_expected = id;
        m_paintedAt.reset();
    }
    std::optional<Clock::time_point> PaintedAt() const { return m_paintedAt; }
    int Blanks() const { return m_blanks; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_panel && event->type() == QEvent::Paint && !m_paintedAt) {
            const bool picture = m_panel->FrameCount() > 0 && !m_panel->Frame(0).isNull();
            if (picture && CurrentId() == m_expected)
                m_paintedAt = Clock::now();
            else if (!picture && !m_panel->IsShowingNotice())
                ++m_blanks; // neither the last picture nor the next: the background alone
        }
        return false;
    }

private:
    CImagePanelDlg* m_panel;
    std::uint32_t m_expected = 0;
    std::optional<Clock::time_point> m_paintedAt;
    int m_blanks = 0;
};

// Key press -> the next 1080p picture painted, with n questions waiting: the operator looks at each
// picture for a moment (long enough for the next one to be made ready) before the key goes down.
void KeyToPicture(std::uint16_t port, int n, const std::shared_ptr<const std::vector<std::uint8_t>>& payload)
{
    CClientCrowd crowd(port, static_cast<std::uint32_t>(RequestType::Option), payload);
    crowd.Ask(n);
    CImagePanelDlg* panel = test::ImagePanel();
    if (!RunUntil([&] { return List()->QuestionCount() == n && panel->FrameCount() > 0; })) {
        std::printf("%5d | not all listed in time\n", n);
        Empty(crowd);
        return;
    }
    CPaintWatch watch(panel);
    std::vector<double> ms;
    const int presses = std::min(n - 1, 40);
    for (int i = 0; i < presses; ++i) {
        const QuestionPtr next = test::Desk()->Upcoming();
        RunUntil([&] { return next && panel->ReadyAhead() == next->id; }, 2000);
        Settle();
        const std::uint32_t expected = next ? next->record.Id : 0;
        watch.Expect(expected);
        const Clock::time_point pressed = Clock::now();
        PressPair(i % 6 + 1);
        if (!RunUntil([&] { return watch.PaintedAt().has_value(); }, 5000))
            continue;
        ms.push_back(std::chrono::duration<double, std::milli>(*watch.PaintedAt() - pressed).count());
    }
    const Percentiles p = Summarise(ms);
    std::printf("%5d | p50 %6.1f p99 %6.1f max %6.1f ms (%zu of %d presses) | %d blank paints\n", n, p.p50, p.p99,
        p.max, ms.size(), presses, watch.Blanks());
    std::fflush(stdout);
    Empty(crowd);
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const std::vector<int> sizes = ParseSizes(argc > 1 ? argv[1] : "200,1000,2000");
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (sizes.empty()) {
        std::fprintf(stderr, "usage: kx_waitlist_bench [sizes, e.g. 200,1000,2000] [burst rounds with keys]\n");
        return 2;
    }

    test::CTestStation station;
    if (!station.InstallHooks() || !station.Open() || !station.StartServer()) {
        std::fprintf(stderr, "kx_waitlist_bench: the station did not start\n");
        return 1;
    }
    Settle();
    const auto small = PictureOfAbout(1300);
    std::printf("kx_waitlist_bench: whole station offscreen, real clients on 127.0.0.1, option questions with a "
                "%.1f KB picture; %d burst rounds with keys; load average %s\n",
        double(small->size()) / 1024.0, rounds, LoadAverage().c_str());
    // Memory first, while the heap holds nothing left over from the bursts below.
    std::printf("resident memory per waiting question (coordinate questions, a fresh server run each):\n");
    MemoryPerQuestion(station, 2000, "1.3 KB", small);
    MemoryPerQuestion(station, 2000, "69 KB", PictureOfAbout(69 * 1024));
    const auto large = PictureOfAbout(433 * 1024);
    MemoryPerQuestion(station, 200, "433 KB", large);
    MemoryPerQuestion(station, 1000, "433 KB", large);

    // The operator's wait between two pictures: key -> the next full-HD picture painted.
    {
        const std::vector<std::uint8_t> jpeg = EncodeJpeg(test::MakeScene(1920, 1080, 7));
        const auto fullHd = std::make_shared<const std::vector<std::uint8_t>>(
            BuildImageContainer(0, std::vector<std::vector<std::uint8_t>> {jpeg}));
        std::printf("key -> next 1920x1080 picture painted (%.0f KB JPEG; the next one made ready while the "
                    "operator looks), load average %s:\n",
            double(jpeg.size()) / 1024.0, LoadAverage().c_str());
        for (const int n : {4, 200})
            KeyToPicture(station.Port(), n, fullHd);
    }

    std::printf("%5s | %-34s | %-23s | %-46s | %s\n", "N", "burst listed (after last sent), UI CPU",
        "all leave, UI CPU", "key -> answer at client during a burst", "closed loop");
    CKeyFeed keys;
    for (const int n : sizes) {
        const BurstFigures burst = Burst(station.Port(), n, small);
        KeyFigures key;
        for (int r = 0; r < rounds; ++r)
            KeysDuringBurst(station.Port(), n, small, keys, key);
        const Percentiles p = Summarise(key.ms);
        const double rate = ClosedLoop(station.Port(), n, small);
        std::printf("%5d | %6.2f s (%5.2f s), %5.3f ms/q%s | %6.2f s, %5.3f ms/q | p50 %7.1f p99 %7.1f max %7.1f ms "
                    "(%d/%d) | %6.1f answers/s\n",
            n, burst.listSeconds, burst.afterLastSent, burst.cpuMsPerQuestion,
            burst.listed == n ? "" : " (not all listed)", burst.leaveSeconds, burst.leaveCpuMsPerQuestion, p.p50, p.p99,
            p.max, key.onScreenAnswered, key.presses - key.noneOnScreen, rate);
        std::fflush(stdout);
    }
    std::printf("(key -> answer: presses whose question on screen got that answer / presses that found one; load "
                "average now %s)\n",
        LoadAverage().c_str());

    // What the event log's lines (two per question) cost of the figures above: the largest burst
    // again with every log line dropped before it is formatted for the panel.
    SetLogLineSink(nullptr, nullptr);
    const int largest = *std::max_element(sizes.begin(), sizes.end());
    const BurstFigures quiet = Burst(station.Port(), largest, small);
    KeyFigures quietKeys;
    for (int r = 0; r < rounds; ++r)
        KeysDuringBurst(station.Port(), largest, small, keys, quietKeys);
    const Percentiles q = Summarise(quietKeys.ms);
    std::printf("without the event log's lines, N = %d: listed in %.2f s (%.2f s after the last sent), UI CPU %.3f "
                "ms/q, leave %.2f s; key -> answer p50 %.1f p99 %.1f max %.1f ms\n",
        largest, quiet.listSeconds, quiet.afterLastSent, quiet.cpuMsPerQuestion, quiet.leaveSeconds, q.p50, q.p99,
        q.max);
    std::printf("load average at the end: %s\n", LoadAverage().c_str());

    station.StopServer();
    station.Close();
    station.RemoveHooks();
    return 0;
}
