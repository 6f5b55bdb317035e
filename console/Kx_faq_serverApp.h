#pragma once

#include "console/StationSetup.h"

#include <memory>
#include <string>

namespace kx {

class CJournal;
class CKx_faq_serverDoc;
class CMainFrame;
class CPooledServer;
class CQuestionIntake;
class CQuestionQueue;
class CServerRun;
class CWebStation;

// The application: owns the answer journal, the queue of waiting questions, the intake that takes
// the run's questions into it, and the server run; builds the document, the main frame, the view and
// its panels, hands each what it uses, tells the crash reporter where to write, and shows the main
// window. Its destruction stops a running server and joins its threads before the window goes, so
// closing the window with the server running ends the program cleanly. Needs a QApplication.
// User-interface thread only.
class CKx_faq_serverApp {
public:
    explicit CKx_faq_serverApp(StationSetup setup = {});
    ~CKx_faq_serverApp();
    CKx_faq_serverApp(const CKx_faq_serverApp&) = delete;
    CKx_faq_serverApp& operator=(const CKx_faq_serverApp&) = delete;

    // false when the main window could not be created; the application then ends.
    bool InitInstance();

    // The About box, modal.
    void OnAppAbout();

    CMainFrame* MainFrame() const { return m_frame.get(); }
    CServerRun& ServerRun() const { return *m_serverRun; }
    // The server as the control panel drives it: the run and its place in the pool.
    CPooledServer& Server() const { return *m_server; }
    CQuestionQueue& Queue() const { return *m_queue; }
    CQuestionIntake& Intake() const { return *m_intake; }
    // The answer journal (journal.sqlite beside cfg.ini), from InitInstance on; null before.
    CJournal* Journal() const { return m_journal.get(); }
    const StationSetup& Setup() const { return m_setup; }
    // The answering page (cfg.ini Web=1), from InitInstance on; null when it is off.
    CWebStation* Web() const { return m_web.get(); }

    static constexpr const char* kVersionText = " v24.0";

private:
    void OpenJournal();
    // The answering page when cfg.ini switches it on; its problems go to the event log.
    void StartWeb();
    // cfg.ini's AnsweredLingerSeconds and MemoryLimitMB for the server run's engine.
    void ApplyEngineSettings();

    const StationSetup m_setup;
    // Lives as long as the application: the run and the queue report to it; it goes last, after
    // the run stopped and the queue ended its rows.
    std::unique_ptr<CJournal> m_journal;
    std::unique_ptr<CQuestionQueue> m_queue;
    std::unique_ptr<CQuestionIntake> m_intake;
    std::unique_ptr<CServerRun> m_serverRun; // hands its questions to the intake; goes first
    std::unique_ptr<CPooledServer> m_server; // the run and its place in the pool, as the button drives them
    std::unique_ptr<CWebStation> m_web; // its desks leave the queue when it goes, before the window
    std::unique_ptr<CKx_faq_serverDoc> m_document;
    std::unique_ptr<CMainFrame> m_frame;
};

// The station's start-up, shared by main() and tests: the application object made with `setup` (the
// crash reporter is added when linked), its window and the message loop; returns the exit code.
int RunStation(int argc, char** argv, StationSetup setup = {});

} // namespace kx
