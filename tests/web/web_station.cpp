// The whole station (window offscreen, server run, queue, answering page) for the page's browser
// tests, which drive it over stdin: each command line gets one reply line on stdout.
//   window                 -> "window <id of the question the window shows, 0 for none>"
//   windowanswer <text>    -> "windowanswer <sent|notSent|notHeld|tooLong|nothing>" (UTF-8 text)
//   windowkey <digit>      -> "windowkey <wall-clock ms when the keys were pressed>": the digit and
//                             Enter pressed on the window, as an operator answers an option question
//   place cw ch fw fh x y  -> "place <left> <top> <width> <height> <frame x> <frame y>" (-1 -1: margin)
//   jpeg w h seed          -> "jpeg <base64 of a w x h JPEG>"
//   quit                   -> ends
// Started as: kx_web_station FOLDER; prints "ready web=<port> station=<port>" once serving. FOLDER
// gets cfg.ini (Web=1 on a free port) and operators.txt (alice and bob, passwords
// "alice password" and "bob password").
#include "console/ImagePlacement.h"
#include "console/Kx_faq_serverApp.h"
#include "console/Kx_faq_serverView.h"
#include "console/MainFrame.h"
#include "console/WindowDesk.h"
#include "platform/CodePage.h"
#include "platform/media/JpegCodec.h"
#include "relay/ServerRun.h"
#include "tests/support/LoopbackHostInfo.h"
#include "tests/support/SceneImage.h"
#include "web/OperatorFile.h"
#include "web/PasswordHash.h"
#include "web/WebDesk.h"
#include "web/WebStation.h"

#include <QApplication>
#include <QByteArray>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unistd.h>

using namespace kx;

namespace {

std::uint16_t FreePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

void NoBeep(int) { }
void NoSound(const std::string&) { }
const AlarmOps kQuiet {&NoBeep, &NoSound};

std::string Command(CKx_faq_serverApp& app, const std::string& line)
{
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    CWindowDesk& desk = app.MainFrame()->View()->Desk();
    if (verb == "window")
        return "window " + std::to_string(desk.Current() ? desk.Current()->id : 0);
    if (verb == "windowanswer") {
        std::string text;
        std::getline(words >> std::ws, text);
        if (!desk.Current())
            return "windowanswer nothing";
        return std::string("windowanswer ")
            + AnswerResultName(desk.Answer(desk.Current()->id, "OK:" + Utf8ToGbk(text)));
    }
    if (verb == "windowkey") {
        int digit = 1;
        words >> digit;
        const auto pressed = std::chrono::system_clock::now().time_since_epoch();
        QTest::keyClick(app.MainFrame(), static_cast<Qt::Key>(Qt::Key_0 + digit));
        QTest::keyClick(app.MainFrame(), Qt::Key_Return);
        return "windowkey " + std::to_string(std::chrono::duration<double, std::milli>(pressed).count());
    }
    if (verb == "place") {
        int cw = 0, ch = 0, fw = 0, fh = 0, x = 0, y = 0;
        words >> cw >> ch >> fw >> fh >> x >> y;
        const FrameView view = PlaceFrame(cw, ch, fw, fh, true);
        const std::optional<PixelPoint> pixel = FramePixelAt(view, x, y);
        std::ostringstream reply;
        reply << "place " << view.left << ' ' << view.top << ' ' << view.width << ' ' << view.height << ' '
              << (pixel ? pixel->x : -1) << ' ' << (pixel ? pixel->y : -1);
        return reply.str();
    }
    if (verb == "jpeg") {
        int w = 0, h = 0, seed = 0;
        words >> w >> h >> seed;
        const std::vector<std::uint8_t> jpeg = EncodeJpeg(test::MakeScene(w, h, seed));
        return "jpeg "
            + QByteArray(reinterpret_cast<const char*>(jpeg.data()), static_cast<qsizetype>(jpeg.size()))
                  .toBase64()
                  .toStdString();
    }
    if (verb == "quit") {
        QApplication::quit();
        return "bye";
    }
    return "unknown";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kx_web_station FOLDER\n");
        return 2;
    }
    QApplication application(argc, argv);
    const std::string folder = std::string(argv[1]) + "/";
    const std::uint16_t webPort = FreePort();
    std::ofstream(folder + "cfg.ini") << "[KX]\r\nWeb=1\r\nWebPort=" << webPort << "\r\n";
    std::string problem;
    if (!COperatorFile(folder).Write(
            {{"alice", HashPassword("alice password")}, {"bob", HashPassword("bob password")}}, problem)) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
    }

    StationSetup setup;
    setup.settingsDirectory = folder;
    setup.hostInfo = &test::LoopbackOnlyHostInfo;
    setup.alarms = &kQuiet;
    setup.pictureBase = folder;
    CKx_faq_serverApp app(setup);
    if (!app.InitInstance() || !app.Web() || !app.Web()->IsRunning())
        return 1;
    const std::uint16_t stationPort = FreePort();
    if (app.ServerRun().Start("127.0.0.1", stationPort) != 1)
        return 1;
    std::printf("ready web=%u station=%u\n", unsigned {app.Web()->Port()}, unsigned {stationPort});
    std::fflush(stdout);

    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            QApplication::quit(); // the test went away
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end = 0;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            std::printf("%s\n", Command(app, line).c_str());
            std::fflush(stdout);
        }
    });
    const int code = QApplication::exec();
    app.ServerRun().Stop();
    return code;
}
