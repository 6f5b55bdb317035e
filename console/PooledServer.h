#pragma once

#include "platform/ThreadCheck.h"
#include "relay/ServerSwitch.h"

#include <QObject>
#include <QString>
#include <memory>
#include <string>

namespace kx {

class CPoolStation;
class CQuestionIntake;
class CQuestionQueue;
class CServerRun;

// The server as the control panel's button drives it: the server run and, while cfg.ini says
// Pool=1, the station's place in the pool of stations from each start to its stop. The pool's
// settings are read from cfg.ini at the start (the control panel writes them as they change); a
// setting that cannot work, or a password file that anyone but its owner may read, refuses the
// start. User-interface thread only.
class CPooledServer : public QObject, public CServerSwitch {
    Q_OBJECT

public:
    // settingsDirectory: the folder of cfg.ini (empty: the station's data folder).
    CPooledServer(CServerRun& run, CQuestionQueue& queue, CQuestionIntake& intake, std::string settingsDirectory);
    // Stops the server (Stop).
    ~CPooledServer() override;
    Q_DISABLE_COPY(CPooledServer)

    int Start(const char* address, std::uint16_t port) override;
    int Stop() override;
    bool IsRunning() const override;
    void SetSplit(const SplitSettings& settings) override;

    // The station's place in the pool since the last start with Pool=1 (it left at the stop); null
    // otherwise.
    CPoolStation* Pool() const { return m_pool.get(); }

signals:
    // The pool's name and its live desks, or that the station is alone ("号池kx 3台在线"); empty when
    // the station is in no pool.
    void PoolHeadingChanged(const QString& heading);

private:
    bool StartPool(std::uint16_t port);

    CThreadOwner m_uiThread {"user-interface thread"};
    CServerRun& m_run;
    CQuestionQueue& m_queue;
    CQuestionIntake& m_intake;
    const std::string m_settingsDirectory;
    std::unique_ptr<CPoolStation> m_pool;
};

} // namespace kx
