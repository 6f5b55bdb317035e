// The station as an operator runs it, driven from inside for the shutdown test: started through the
// station's own start-up function, it starts the server on a free loopback port, lets a client ask
// a question and keep its connection, and then closes the main window. The test reads the exit code,
// the crash report and the crash notice beside the executable (a copy in a folder of its own).
// Exit codes of its own: 2 the server did not start, 3 the question never arrived.
#include "console/ControlPanelDlg.h"
#include "console/Kx_faq_serverApp.h"
#include "console/MainFrame.h"
#include "tests/support/StationPanels.h"
#include "relay/RequestHeader.h"
#include "relay/ServerRun.h"
#include "tests/support/LoopbackHostInfo.h"
#include "tests/support/LoopbackSocket.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTimer>
#include <cstdint>

using namespace kx;
using namespace kx::test;

namespace {

constexpr int kWaitMs = 10000;

int g_client = -1; // left open: the question still waits when the window closes

void CloseWhenListed(QElapsedTimer clock)
{
    if (WaitListPanel() && WaitListPanel()->QuestionCount() == 1) {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (auto* frame = qobject_cast<CMainFrame*>(window))
                frame->close();
        }
        return;
    }
    if (clock.elapsed() > kWaitMs) {
        QCoreApplication::exit(3);
        return;
    }
    QTimer::singleShot(10, [clock] { CloseWhenListed(clock); });
}

void StartAndAsk()
{
    CControlPanelDlg* controlPanel = ControlPanel();
    const std::uint16_t port = test::FreeLoopbackPort();
    if (!controlPanel || port == 0) {
        QCoreApplication::exit(2);
        return;
    }
    controlPanel->Control<QLineEdit>(CControlPanelDlg::kPortId)->setText(QString::number(port));
    controlPanel->Control<QAbstractButton>(CControlPanelDlg::kStartStopId)->click();
    if (!ServerRunning()) {
        QCoreApplication::exit(2);
        return;
    }
    g_client = test::ConnectLoopback(port, kWaitMs);
    std::uint8_t frame[4 + kRequestHeaderSize] = {std::uint8_t(kRequestHeaderSize)};
    RequestHeader header {};
    header.Type = 0;
    WriteRequestHeader(header, *reinterpret_cast<std::uint8_t(*)[kRequestHeaderSize]>(frame + 4));
    if (g_client < 0 || !test::SendAll(g_client, frame, sizeof frame)) {
        QCoreApplication::exit(3);
        return;
    }
    QElapsedTimer clock;
    clock.start();
    CloseWhenListed(clock);
}

// Runs as the application object is made, before the window exists: the work is queued for the
// message loop.
void QueueTheRun()
{
    QTimer::singleShot(0, &StartAndAsk);
}

} // namespace

int main(int argc, char** argv)
{
    qAddPreRoutine(&QueueTheRun);
    return RunStation(argc, argv, LoopbackStation());
}
