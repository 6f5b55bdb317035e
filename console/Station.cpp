#include "console/Kx_faq_serverApp.h"
#include "platform/media/Alarms.h"
#include "platform/media/CSoundOutput.h"
#include "relay/ui/DialogTemplate.h"
#include "relay/ui/MessageNotifier.h"

#include <QApplication>

#ifdef KX_HAVE_CRASH
#include "crash/CrashNotice.h"
#include "crash/CrashReporter.h"

#include <QMessageBox>
#endif

namespace kx {

namespace {

constexpr unsigned kAlarmExitWaitMs = 10000;

#ifdef KX_HAVE_CRASH
void ShowCrashNotice(const char* text)
{
    int argc = 1;
    char name[] = "kx_faq_server";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QMessageBox::critical(nullptr, QString::fromUtf8(kAppName), QString::fromUtf8(text));
}

void ConfigureCrashReporter(const std::string& reportPath, const char* versionText)
{
    CCrashReporter::SetReportPath(reportPath);
    CCrashReporter::SetVersionText(versionText);
}
#endif

} // namespace

int RunStation(int argc, char** argv)
{
#ifdef KX_HAVE_CRASH
    if (HandleCrashNotice(argc, argv, &ShowCrashNotice))
        return 0;
    CKx_faq_serverApp::SetCrashSetup(&ConfigureCrashReporter);
#endif
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(kAppName));
    QApplication::setFont(ConsoleFont());

    CKx_faq_serverApp station;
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
