#pragma once

#include <memory>
#include <string>

namespace kx {

class CAnswerKeyFilter;
class CJournal;
class CKx_faq_serverDoc;
class CMainFrame;
class CServerRun;

// The application: owns the server run and the answer journal, builds the document, the main frame, the view and its
// panels, forwards the answer keys, tells the crash reporter where to write, and shows the main
// window. Its destruction stops a running server and joins its threads before the window goes, so
// closing the window with the server running ends the program cleanly. Needs a QApplication.
// User-interface thread only.
class CKx_faq_serverApp {
public:
    CKx_faq_serverApp();
    ~CKx_faq_serverApp();
    CKx_faq_serverApp(const CKx_faq_serverApp&) = delete;
    CKx_faq_serverApp& operator=(const CKx_faq_serverApp&) = delete;

    // false when the main window could not be created; the application then ends.
    bool InitInstance();

    // The About box, modal.
    void OnAppAbout();

    CMainFrame* MainFrame() const { return m_frame.get(); }
    CServerRun& ServerRun() const { return *m_serverRun; }
    // The answer journal (journal.sqlite beside cfg.ini), from InitInstance on; null before.
    CJournal* Journal() const { return m_journal.get(); }

    // Receives the crash report path (error_log.txt in the station's data folder) and the version text
    // during InitInstance; set by the station's start-up when a crash reporter is linked.
    using CrashSetup = void (*)(const std::string& reportPath, const char* versionText);
    static void SetCrashSetup(CrashSetup setup);

    static constexpr const char* kVersionText = " v24.0";

private:
    void OpenJournal();
    // cfg.ini's AnsweredLingerSeconds and MemoryLimitMB for the server run's engine.
    void ApplyEngineSettings();

    std::unique_ptr<CServerRun> m_serverRun; // the one the server operations forward to
    // Lives as long as the application: the run and the waiting list report to it; it goes last,
    // after the run stopped and the list ended its rows.
    std::unique_ptr<CJournal> m_journal;
    std::unique_ptr<CAnswerKeyFilter> m_keyFilter;
    std::unique_ptr<CKx_faq_serverDoc> m_document;
    std::unique_ptr<CMainFrame> m_frame;
};

// The station's start-up, shared by main() and tests: the application object, its window and the
// message loop; returns the exit code.
int RunStation(int argc, char** argv);

} // namespace kx
