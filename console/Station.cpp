#include "console/ControlSettings.h"
#include "console/Kx_faq_serverApp.h"
#include "platform/media/Alarms.h"
#include "platform/media/CSoundOutput.h"
#include "relay/ui/DialogTemplate.h"
#include "relay/ui/MessageNotifier.h"
#include "web/OperatorCommand.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#ifdef KX_HAVE_CRASH
#include "crash/CrashNotice.h"
#include "crash/CrashNoticeBox.h"
#include "crash/CrashReporter.h"
#endif

namespace kx {

namespace {

constexpr unsigned kAlarmExitWaitMs = 10000;

// An X server that accepts a connection, as Qt's X11 platform will ask it.
bool XDisplayAnswers()
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool answers = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return answers;
}

// A Wayland compositor listening where a Wayland client would look for it.
bool WaylandAnswers()
{
    if (std::getenv("WAYLAND_SOCKET"))
        return true; // a connection handed over by the compositor
    const char* name = std::getenv("WAYLAND_DISPLAY");
    std::string path = name && *name ? name : "wayland-0";
    if (path[0] != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || !*runtime)
            return false;
        path = std::string(runtime) + "/" + path;
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return answers;
}

// Why Qt could not open a window here, or empty when it can. Qt takes its platform from -platform,
// else QT_QPA_PLATFORM (a ';'-separated list, each name with optional ":options"), else X11 or
// Wayland; without any display server the X11 and Wayland platforms abort the process.
std::string MissingDisplay(int argc, char** argv)
{
    std::string platforms;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            platforms = argv[i + 1];
    if (platforms.empty())
        if (const char* chosen = std::getenv("QT_QPA_PLATFORM"))
            platforms = chosen;
    if (platforms.empty())
        platforms = "xcb;wayland";

    bool wantsX = false;
    bool wantsWayland = false;
    std::string_view rest = platforms;
    while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        std::string_view name = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        name = name.substr(0, name.find(':'));
        if (name == "xcb")
            wantsX = true;
        else if (name.rfind("wayland", 0) == 0)
            wantsWayland = true;
        else if (!name.empty())
            return {}; // offscreen, minimal, vnc, framebuffers: no display server needed here
    }
    if ((wantsX && XDisplayAnswers()) || (wantsWayland && WaylandAnswers()))
        return {};
    std::string reason;
    if (wantsX) {
        const char* display = std::getenv("DISPLAY");
        reason
            = display && *display ? "the X display " + std::string(display) + " does not answer" : "DISPLAY is not set";
    }
    if (wantsWayland)
        reason += std::string(reason.empty() ? "" : ", ") + "no Wayland compositor answers";
    return "no usable display (" + reason + "); start it on a desktop or under xvfb-run";
}

#ifdef KX_HAVE_CRASH
void ShowCrashNotice(const char* text)
{
    // Without a display the notice goes to stderr: Qt would abort and add a report of its own.
    if (!MissingDisplay(0, nullptr).empty()) {
        std::fprintf(stderr, "%s\n", text);
        return;
    }
    ShowCrashNoticeBox(text);
}

void ConfigureCrashReporter(const std::string& reportPath, const char* versionText)
{
    CCrashReporter::SetReportPath(reportPath);
    CCrashReporter::SetVersionText(versionText);
}
#endif

} // namespace

int RunStation(int argc, char** argv, StationSetup setup)
{
    // The operators file is kept from a terminal: no display, no window.
    if (IsOperatorCommand(argc, argv))
        return RunOperatorCommand(
            argc, argv, CControlSettings::FolderOf(setup.settingsDirectory), stdin, stdout, stderr);
#ifdef KX_HAVE_CRASH
    if (HandleCrashNotice(argc, argv, &ShowCrashNotice))
        return 0;
    setup.crashSetup = &ConfigureCrashReporter;
#endif
    // No window can open: a plain refusal, not Qt's abort (which would be reported as a crash).
    if (const std::string missing = MissingDisplay(argc, argv); !missing.empty()) {
        std::fprintf(stderr, "%s: %s\n", kAppName, missing.c_str());
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(kAppName));
    QApplication::setFont(ConsoleFont());

    CKx_faq_serverApp station(setup);
    if (!station.InitInstance())
        return 0;
    const int code = QApplication::exec();
    // Alarms still sounding may finish (bounded), so the sound output closes cleanly; one that
    // runs longer ends with the process, as the alarms always could.
    if (WaitForAlarms(kAlarmExitWaitMs))
        CSoundOutput::Instance().Shutdown();
    return code;
}

} // namespace kx
