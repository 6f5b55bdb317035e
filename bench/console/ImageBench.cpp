// How fast a question's picture reaches the screen: JPEG decode per megapixel, one paint of the image
// panel, and the whole road from the change of question (it arrives through the run's road, the
// window's desk holds it and tells the panel) to the frame painted for a full-HD question, plus
// what a resize costs the window (the shown frame is fitted again), what an animation tick costs once
// a ten-frame question is loaded; and what a flat 10000 x 10000 JPEG (and one at the per-question
// bound) costs the window: its longest stall and the memory the station takes. Prints figures;
// asserts nothing.
// Usage: kx_image_bench [rounds]   (QT_QPA_PLATFORM defaults to offscreen)
#include "console/ImageFrames.h"
#include "console/ImagePanelDlg.h"
#include "console/QuestionIntake.h"
#include "console/WindowDesk.h"
#include "platform/media/JpegCodec.h"
#include "queue/QuestionQueue.h"
#include "relay/ImageContainer.h"
#include "relay/Question.h"
#include "relay/ServerRun.h"
#include "tests/support/FlatJpeg.h"
#include "tests/support/SceneImage.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace kx;

namespace {

using kx::test::MakeScene;

struct Figures {
    double median = 0;
    double worst = 0;
};

Figures Summarise(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

// The station's road for one question at a time, as the application arranges it: the run hands it
// to the intake, which takes it into the queue; the window's desk holds it and tells the panel.
class CQuestionSource {
public:
    explicit CQuestionSource(CImagePanelDlg* panel)
        : m_intake(m_queue)
        , m_run(m_intake.Sink())
        , m_desk(m_queue)
    {
        m_intake.SetRoute(&m_run);
        QObject::connect(&m_desk, &CWindowDesk::CurrentChanged, panel, &CImagePanelDlg::ShowQuestion);
        m_desk.Open();
    }
    CQuestionSource(const CQuestionSource&) = delete;
    CQuestionSource& operator=(const CQuestionSource&) = delete;

    // A question of that type and payload, as the run hands it on (its payload copied once, here).
    QuestionPtr Make(std::uint32_t type, const std::vector<std::uint8_t>& payload)
    {
        auto question = std::make_shared<Question>();
        question->id = NextQuestionId();
        question->record.Socket = ++m_socket;
        question->record.Type = type;
        question->record.DataLength = std::uint32_t(payload.size());
        question->record.Data = CopyQuestionBytes(payload.data(), payload.size());
        return question;
    }
    // The question in place of the one before (whose client goes): it arrives and is taken in, and
    // the desk shows it at once.
    void Show(const QuestionPtr& question)
    {
        Drop();
        m_listed = question;
        m_intake.Sink().Arrived(question);
        m_intake.TakeAll();
    }
    // The question shown leaves (its client goes): nothing is on screen.
    void Drop()
    {
        if (!m_listed)
            return;
        m_intake.Sink().Gone(m_listed->id);
        m_listed.reset();
        m_intake.TakeAll();
    }

private:
    CQuestionQueue m_queue;
    CQuestionIntake m_intake;
    CServerRun m_run;
    CWindowDesk m_desk;
    QuestionPtr m_listed;
    std::int32_t m_socket = 0;
};

// Shows the question and returns the milliseconds until the panel has painted its frame (the decode
// runs on the panel's decoder thread; its result comes back as a posted event). The question before
// leaves first, untimed.
double ChangeToPainted(CQuestionSource& questions, CImagePanelDlg* panel, const QuestionPtr& question)
{
    questions.Drop();
    QElapsedTimer clock;
    clock.start();
    questions.Show(question);
    while (panel->IsDecoding())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    panel->repaint(); // the paint the change asked for, done now
    return double(clock.nsecsElapsed()) / 1e6;
}

// A figure of /proc/self/status in MB ("VmRSS", "VmHWM").
double StatusMb(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0)
            return std::stod(line.substr(line.find(':') + 1)) / 1024.0;
    }
    return 0;
}

// Lists a question holding one flat JPEG, which becomes current, and prints the window's longest
// stall (the longest time between two turns of the event loop, change and paint included), the time
// until the frame was painted, and the station's memory before, at its peak and after.
void FlatQuestion(CQuestionSource& questions, CImagePanelDlg* panel, int width, int height)
{
    const std::vector<std::uint8_t> jpeg = test::FlatJpeg(width, height, 0x808080);
    const QuestionPtr question
        = questions.Make(0, BuildImageContainer(0, std::vector<std::vector<std::uint8_t>> {jpeg}));
    questions.Drop();
    while (panel->IsDecoding()) // the question before, if its frames are still on their way
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from here
    const double before = StatusMb("VmRSS:");

    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 longest = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    probe.start(0);
    questions.Show(question);
    while (panel->FrameCount() == 0 || panel->IsDecoding() || clock.nsecsElapsed() - last > 2'000'000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    panel->repaint();
    const double painted = double(clock.nsecsElapsed()) / 1e6;
    QCoreApplication::processEvents();
    probe.stop();
    longest = std::max(longest, clock.nsecsElapsed() - last);
    std::printf("flat %dx%d JPEG (%zu KB): window stalls at most %.2f ms, painted after %.2f ms, frame %s; "
                "memory %.0f MB before, %.0f MB peak, %.0f MB after\n",
        width, height, jpeg.size() / 1024, double(longest) / 1e6, painted,
        panel->Frame(0).isNull() ? "refused" : "shown", before, StatusMb("VmHWM:"), StatusMb("VmRSS:"));
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;

    const std::vector<std::uint8_t> fullHd = EncodeJpeg(MakeScene(1920, 1080, 0));
    const double fullHdMp = 1920.0 * 1080.0 / 1e6;
    std::printf("kx_image_bench: %d rounds, full-HD JPEG %zu KB (quality %d)\n", rounds, fullHd.size() / 1024,
        kJpegSaveQuality);

    {
        std::vector<double> ms;
        DecodedImage image;
        for (int i = 0; i < rounds; ++i) {
            QElapsedTimer clock;
            clock.start();
            DecodeJpeg(fullHd.data(), fullHd.size(), image);
            ms.push_back(double(clock.nsecsElapsed()) / 1e6);
        }
        const Figures f = Summarise(ms);
        std::printf("decode 1920x1080:             %7.2f ms median, %7.2f ms worst, %6.2f ms per megapixel\n", f.median,
            f.worst, f.median / fullHdMp);
    }

    QWidget view;
    view.resize(1200, 800);
    auto* panel = new CImagePanelDlg(StationSetup {});
    panel->Create(&view);
    panel->setGeometry(150, 0, 760, 800); // about what the panel gets in a full-HD main window
    CQuestionSource questions(panel);
    view.show();
    QCoreApplication::processEvents();

    const std::vector<std::uint8_t> still = BuildImageContainer(0, std::vector<std::vector<std::uint8_t>> {fullHd});
    {
        std::vector<double> ms;
        for (int i = 0; i < rounds; ++i)
            ms.push_back(ChangeToPainted(questions, panel, questions.Make(0, still)));
        if (panel->FrameCount() != 1 || panel->Frame(0).isNull()) {
            std::fprintf(stderr, "the full-HD question did not load\n");
            return 1;
        }
        const Figures f = Summarise(ms);
        std::printf(
            "question change -> painted:  %7.2f ms median, %7.2f ms worst (1920x1080, one frame)\n", f.median, f.worst);
    }
    {
        QImage target(panel->size(), QImage::Format_ARGB32_Premultiplied);
        std::vector<double> ms;
        for (int i = 0; i < rounds * 10; ++i) {
            QElapsedTimer clock;
            clock.start();
            panel->render(&target);
            ms.push_back(double(clock.nsecsElapsed()) / 1e6);
        }
        if (target.pixel(panel->width() / 2, panel->height() / 2) == CImagePanelDlg::kBackground) {
            std::fprintf(stderr, "the panel painted no frame\n");
            return 1;
        }
        const Figures f = Summarise(ms);
        std::printf("paint one frame (%dx%d panel):  %7.3f ms median, %7.3f ms worst\n", panel->width(),
            panel->height(), f.median, f.worst);
    }
    {
        // A resize prepares the shown frame again for the new size, once, on the window's thread.
        ChangeToPainted(questions, panel, questions.Make(0, still));
        std::vector<double> ms;
        for (int i = 0; i < rounds; ++i) {
            panel->resize(i % 2 ? QSize(760, 800) : QSize(700, 700));
            QElapsedTimer clock;
            clock.start();
            panel->repaint();
            ms.push_back(double(clock.nsecsElapsed()) / 1e6);
        }
        panel->resize(760, 800);
        const Figures f = Summarise(ms);
        std::printf("resize -> painted, full HD fitted again: %7.2f ms median, %7.2f ms worst\n", f.median, f.worst);
    }
    FlatQuestion(questions, panel, 10000, 10000);
    FlatQuestion(questions, panel, 4000, 4000);
    {
        std::vector<std::vector<std::uint8_t>> frames;
        for (int i = 0; i < 10; ++i)
            frames.push_back(EncodeJpeg(MakeScene(640, 480, i)));
        const double load = ChangeToPainted(questions, panel, questions.Make(0, BuildImageContainer(100, frames)));
        std::vector<qint64> keys;
        for (int i = 0; i < panel->FrameCount(); ++i)
            keys.push_back(panel->Frame(i).cacheKey());
        std::vector<double> ms;
        for (int i = 0; i < rounds * 10; ++i) {
            QElapsedTimer clock;
            clock.start();
            panel->OnFrameTimer();
            panel->repaint();
            ms.push_back(double(clock.nsecsElapsed()) / 1e6);
        }
        bool same = panel->FrameCount() == 10;
        for (int i = 0; same && i < panel->FrameCount(); ++i)
            same = panel->Frame(i).cacheKey() == keys[std::size_t(i)];
        const Figures f = Summarise(ms);
        std::printf("10 x 640x480 animation: load %.2f ms, tick + paint %.3f ms median, %.3f ms worst; "
                    "frames %s across %d ticks\n",
            load, f.median, f.worst, same ? "decoded once, reused" : "NOT REUSED", rounds * 10);
    }
    return 0;
}
