#include "console/Kx_faq_serverApp.h"

#include "Socket/EngineSettings.h"
#include "console/AboutDlg.h"
#include "console/CWaitListDlg.h"
#include "console/ControlSettings.h"
#include "console/Kx_faq_serverDoc.h"
#include "console/Kx_faq_serverView.h"
#include "console/MainFrame.h"
#include "console/PooledServer.h"
#include "console/QuestionIntake.h"
#include "journal/Journal.h"
#include "platform/ExePath.h"
#include "queue/QuestionQueue.h"
#include "relay/LogLine.h"
#include "relay/ServerRun.h"
#include "web/WebSettings.h"
#include "web/WebStation.h"

#include <QApplication>

namespace kx {

CKx_faq_serverApp::CKx_faq_serverApp(StationSetup setup)
    : m_setup(std::move(setup))
    , m_queue(std::make_unique<CQuestionQueue>())
    , m_intake(std::make_unique<CQuestionIntake>(*m_queue))
    , m_serverRun(std::make_unique<CServerRun>(m_intake->Sink()))
    , m_server(std::make_unique<CPooledServer>(*m_serverRun, *m_queue, *m_intake, m_setup.settingsDirectory))
{
    m_intake->SetRoute(m_serverRun.get());
}

CKx_faq_serverApp::~CKx_faq_serverApp()
{
    // The server stops (and leaves the pool) while the queue still takes what it hands back.
    m_server->Stop();
    m_web.reset();
    m_frame.reset(); // the view, its desk and its panels go with it
    m_serverRun->SetJournal(nullptr);
    m_queue.reset(); // ends the questions still listed as stopped
    m_journal.reset(); // writes what is held and ends its thread
}

void CKx_faq_serverApp::OpenJournal()
{
    const std::string folder = CControlSettings::FolderOf(m_setup.settingsDirectory);
    std::string problem;
    JournalSettings settings;
    settings.folder = folder;
    settings.folderRefused = StationDataRefusal(folder);
    settings.keepDays = CControlSettings::JournalDays(folder, problem);
    // Called on the journal's writer thread: one line per change of state, posted.
    settings.notify = [](const JournalNotice& notice) { PostLogLine("%s", JournalNoticeText(notice).c_str()); };
    if (!problem.empty())
        PostLogLine("%s", problem.c_str());
    m_journal = std::make_unique<CJournal>(std::move(settings));
    m_serverRun->SetJournal(m_journal.get());
    m_queue->SetJournal(m_journal.get());
    m_frame->View()->SetJournal(m_journal.get());
    m_frame->SetJournal(QString::fromStdString(m_journal->Path()), m_journal->SessionStartMs());
}

void CKx_faq_serverApp::StartWeb()
{
    const std::string folder = CControlSettings::FolderOf(m_setup.settingsDirectory);
    std::vector<std::string> problems;
    WebStationOptions options;
    options.settings = ReadWebSettings(folder, problems);
    for (const std::string& problem : problems)
        PostLogLine("%s", problem.c_str());
    if (!options.settings.enabled)
        return;
    options.folder = folder;
    m_web = std::make_unique<CWebStation>(*m_queue, std::move(options));
    std::string problem;
    m_web->Start(problem); // a failure is in the event log; the window answers all the same
}

void CKx_faq_serverApp::ApplyEngineSettings()
{
    const std::string folder = CControlSettings::FolderOf(m_setup.settingsDirectory);
    std::string lingerProblem;
    std::string memoryProblem;
    EngineSettings settings;
    settings.answeredLingerMs = 1000u * static_cast<unsigned>(CControlSettings::AnsweredLingerSeconds(folder, lingerProblem));
    settings.memoryLimitBytes = static_cast<std::uint64_t>(CControlSettings::MemoryLimitMB(folder, memoryProblem)) << 20;
    for (const std::string& problem : {lingerProblem, memoryProblem})
        if (!problem.empty())
            PostLogLine("%s", problem.c_str());
    m_serverRun->SetEngineSettings(settings);
}

bool CKx_faq_serverApp::InitInstance()
{
    // Where the station's files live is decided once, before any panel reads or writes one.
    const StationDataFolder& data = StationDataLocation();

    m_document = std::make_unique<CKx_faq_serverDoc>();
    m_document->OnNewDocument();
    m_frame = std::make_unique<CMainFrame>(*m_queue, *m_server, m_setup);
    if (!m_frame->OnCreate())
        return false;
    QObject::connect(m_intake.get(), &CQuestionIntake::OutWithTargetChanged, m_frame->View()->WaitList(),
        &CWaitListDlg::ShowOutWithTarget);
    QObject::connect(
        m_server.get(), &CPooledServer::PoolHeadingChanged, m_frame->View()->WaitList(), &CWaitListDlg::ShowPool);

    // Reports go to the station's data folder, whatever the current directory is.
    if (m_setup.crashSetup)
        m_setup.crashSetup(StationDataPath("error_log.txt"), kVersionText);
    // Once, when the files do not stay beside the executable.
    if (const std::string notice = StationDataNotice(data); !notice.empty())
        PostLogLine("%s", notice.c_str());
    // Once the event log takes lines, so that the journal's first word reaches it.
    OpenJournal();
    ApplyEngineSettings();
    StartWeb();

    m_frame->show();
    return true;
}

void CKx_faq_serverApp::OnAppAbout()
{
    CAboutDlg about(m_frame.get());
    about.exec();
}

} // namespace kx
