// The station as an operator runs it, driven from inside for the data folder test: started through
// the station's own start-up function, it writes each kind of file it keeps: cfg.ini (the Save
// switch), a trace line (a start on a port that is taken), a saved picture (a question while Save
// is on). Then it prints its crash report path and its event log and closes the main window.
// Exit codes of its own: 2 the server did not start, 3 the question could not be sent.
#include "console/ControlPanelDlg.h"
#include "console/EventLogDlg.h"
#include "console/Kx_faq_serverApp.h"
#include "console/MainFrame.h"
#include "tests/support/StationPanels.h"
#include "crash/CrashReporter.h"
#include "platform/ExePath.h"
#include "relay/ServerRun.h"
#include "tests/support/LoopbackHostInfo.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/PictureRequest.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

using namespace kx;
using namespace kx::test;

namespace {

constexpr int kWaitMs = 10000;

int g_client = -1;

bool StartOn(std::uint16_t port)
{
    CControlPanelDlg* controlPanel = ControlPanel();
    controlPanel->Control<QLineEdit>(CControlPanelDlg::kPortId)->setText(QString::number(port));
    controlPanel->Control<QAbstractButton>(CControlPanelDlg::kStartStopId)->click();
    return ServerRunning();
}

void Finish()
{
    std::printf("report=%s\n", CCrashReporter::ReportPath().c_str());
    std::printf("log=%s\n", EventLogPanel()->LogText().toStdString().c_str());
    std::fflush(stdout);
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* frame = qobject_cast<CMainFrame*>(window))
            frame->close();
    }
}

// Until the event log has the line of the successful start (every earlier line is in by then) and,
// where pictures can be written at all, until the picture is saved.
void FinishWhenWritten(QElapsedTimer clock)
{
    const bool started = EventLogPanel()->LogText().contains(QString::fromUtf8("创建服务器成功"));
    const bool saved = !QDir(QString::fromStdString(StationDataPath("pic"))).isEmpty(QDir::Files)
        || !IsWritableFolder(StationDataDirectory());
    if ((started && saved) || clock.elapsed() > kWaitMs) {
        Finish();
        return;
    }
    QTimer::singleShot(10, [clock] { FinishWhenWritten(clock); });
}

void WriteEachFile()
{
    CControlPanelDlg* controlPanel = ControlPanel();
    controlPanel->Control<QAbstractButton>(CControlPanelDlg::kSaveId)->click();
    {
        const test::CLoopbackListener taken;
        if (StartOn(test::LocalPortOf(taken.Fd()))) {
            QCoreApplication::exit(2);
            return;
        }
    }
    const std::uint16_t port = test::FreeLoopbackPort();
    if (port == 0 || !StartOn(port)) {
        QCoreApplication::exit(2);
        return;
    }
    const std::vector<std::uint8_t> request = test::PictureRequest(1, RequestType::Coordinate, 32, 24);
    g_client = test::ConnectLoopback(port, kWaitMs);
    if (g_client < 0 || !test::SendAll(g_client, request.data(), request.size())) {
        QCoreApplication::exit(3);
        return;
    }
    QElapsedTimer clock;
    clock.start();
    FinishWhenWritten(clock);
}

// Runs as the application object is made, before the window exists: the work is queued.
void QueueTheRun()
{
    QTimer::singleShot(0, &WriteEachFile);
}

} // namespace

int main(int argc, char** argv)
{
    qAddPreRoutine(&QueueTheRun);
    const int code = RunStation(argc, argv, LoopbackStation());
    if (g_client >= 0)
        close(g_client);
    return code;
}
