#pragma once

#include "RecordingNotifier.h"
#include "console/StationSetup.h"

#include <QStringList>
#include <QTemporaryDir>
#include <cstdint>
#include <memory>

namespace kx {
class CKx_faq_serverApp;
class CKx_faq_serverView;
} // namespace kx

namespace kx::test {

// The whole console for end-to-end tests: settings in a temporary folder, only 127.0.0.1 offered,
// message boxes recorded, and the server started through its button on a free loopback port.
// User-interface thread only.
class CTestStation {
public:
    CTestStation();
    ~CTestStation();
    CTestStation(const CTestStation&) = delete;
    CTestStation& operator=(const CTestStation&) = delete;

    // Once per test case: installs the settings folder, host information and message-box hooks.
    bool InstallHooks();
    void RemoveHooks();

    // Per test: a fresh console (false when it cannot start), with no message recorded yet.
    bool Open();
    // Types a free loopback port and clicks Start; true when the server runs.
    bool StartServer();
    // Clicks Stop when the server runs and delivers what that posted; true when no server runs.
    bool StopServer();
    void Close();

    CKx_faq_serverApp* App() const { return m_app.get(); }
    // The open station's view (its panels and desk); null when none is open.
    CKx_faq_serverView* View() const;
    // What the next Open hands the station; InstallHooks fills it.
    StationSetup& Setup() { return m_setup; }
    std::uint16_t Port() const { return m_port; }
    QStringList& Messages() { return m_notifier.messages; }
    CRecordingNotifier& Notifier() { return m_notifier; }

    // Delivers posted events, including those that delivering them posts.
    static void Drain();

private:
    QTemporaryDir m_settings;
    StationSetup m_setup;
    CRecordingNotifier m_notifier;
    std::unique_ptr<CKx_faq_serverApp> m_app;
    std::uint16_t m_port = 0;
};

} // namespace kx::test
