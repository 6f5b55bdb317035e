#include "console/Kx_faq_serverApp.h"

#include "Socket/EngineSettings.h"
#include "console/AboutDlg.h"
#include "console/AnswerKeyFilter.h"
#include "console/ControlSettings.h"
#include "console/Kx_faq_serverDoc.h"
#include "console/MainFrame.h"
#include "console/Panels.h"
#include "journal/Journal.h"
#include "platform/ExePath.h"
#include "relay/LogLine.h"
#include "relay/ServerRun.h"

#include <QApplication>

namespace kx {

namespace {

CKx_faq_serverApp::CrashSetup g_crashSetup = nullptr;

} // namespace

void CKx_faq_serverApp::SetCrashSetup(CrashSetup setup)
{
    g_crashSetup = setup;
}

CKx_faq_serverApp::CKx_faq_serverApp()
    : m_serverRun(std::make_unique<CServerRun>())
{
}

CKx_faq_serverApp::~CKx_faq_serverApp()
{
    // The server stops while the panels still take what it hands back.
    m_serverRun->Stop();
    if (m_keyFilter && qApp)
        qApp->removeEventFilter(m_keyFilter.get());
    m_frame.reset(); // the view and its panels go with it; the list ends its rows as stopped
    m_serverRun->SetJournal(nullptr);
    m_journal.reset(); // writes what is held and ends its thread
}

void CKx_faq_serverApp::OpenJournal()
{
    std::string problem;
    JournalSettings settings;
    settings.folder = CControlSettings::Directory();
    settings.keepDays = CControlSettings::JournalDays(problem);
    // Called on the journal's writer thread: one line per change of state, posted.
    settings.notify = [](const JournalNotice& notice) { PostLogLine("%s", JournalNoticeText(notice).c_str()); };
    if (!problem.empty())
        PostLogLine("%s", problem.c_str());
    m_journal = std::make_unique<CJournal>(std::move(settings));
    m_serverRun->SetJournal(m_journal.get());
    if (CWaitListDlg* waitList = WaitListPanel())
        waitList->SetJournal(m_journal.get());
    m_frame->SetJournal(QString::fromStdString(m_journal->Path()), m_journal->SessionStartMs());
}

void CKx_faq_serverApp::ApplyEngineSettings()
{
    std::string lingerProblem;
    std::string memoryProblem;
    EngineSettings settings;
    settings.answeredLingerMs = 1000u * static_cast<unsigned>(CControlSettings::AnsweredLingerSeconds(lingerProblem));
    settings.memoryLimitBytes = static_cast<std::uint64_t>(CControlSettings::MemoryLimitMB(memoryProblem)) << 20;
    for (const std::string& problem : {lingerProblem, memoryProblem})
        if (!problem.empty())
            PostLogLine("%s", problem.c_str());
    m_serverRun->SetEngineSettings(settings);
}

bool CKx_faq_serverApp::InitInstance()
{
    // Where the station's files live is decided once, before any panel reads or writes one.
    const StationDataFolder& data = StationDataLocation();
    m_keyFilter = std::make_unique<CAnswerKeyFilter>();
    qApp->installEventFilter(m_keyFilter.get());

    m_document = std::make_unique<CKx_faq_serverDoc>();
    m_document->OnNewDocument();
    m_frame = std::make_unique<CMainFrame>();
    if (!m_frame->OnCreate())
        return false;

    // Reports go to the station's data folder, whatever the current directory is.
    if (g_crashSetup)
        g_crashSetup(StationDataPath("error_log.txt"), kVersionText);
    // Once, when the files do not stay beside the executable.
    if (const std::string notice = StationDataNotice(data); !notice.empty())
        PostLogLine("%s", notice.c_str());
    // Once the event log takes lines, so that the journal's first word reaches it.
    OpenJournal();
    ApplyEngineSettings();

    m_frame->show();
    return true;
}

void CKx_faq_serverApp::OnAppAbout()
{
    CAboutDlg about(m_frame.get());
    about.exec();
}

} // namespace kx
