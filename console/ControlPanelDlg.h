#pragma once

#include "console/ControlIds.h"
#include "console/ControlSettings.h"
#include "console/PictureSettings.h"
#include "console/QuestionAlarms.h"
#include "console/ServerControl.h"
#include "console/StationSetup.h"
#include "relay/ui/PanelDlg.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kx {

class CAnswerGroup;
class CServerSwitch;

// The control panel (template 130): alarm and saving switches, the statistics button, the server's
// address and port with the start/stop button, the splitting group, and the answer group. It
// composes its parts, each working on its own controls: the settings (CControlSettings: the fields,
// cfg.ini), the server start and stop (CServerControl) and the answer group (CAnswerGroup, a widget
// of its own). It starts the alarms a new question calls for (CQuestionAlarms) and tells the image
// panel its picture switches (CPictureSettings); the view hands both on. User-interface thread only.
class CControlPanelDlg : public CPanelDlg, public ControlIds, public CQuestionAlarms, public CPictureSettings {
    Q_OBJECT

public:
    // server: what the start/stop button drives; setup: where cfg.ini lives, the host lookup and the
    // alarms.
    CControlPanelDlg(CServerSwitch& server, const StationSetup& setup);
    ~CControlPanelDlg() override;
    Q_DISABLE_COPY(CControlPanelDlg)

    // The switches, read from the controls at the moment of the question (CQuestionAlarms).
    int IsMachineAlarmOn() const override;
    int IsMusicAlarmOn() const override;
    int IsSaveOn() const override;
    // Whether the image panel fits pictures to its size (cfg.ini's Fit, read at initialisation).
    bool IsFitOn() const override;
    // The seconds field's leading decimal integer (optional blanks and sign); 0 without digits.
    int GetAlarmSeconds() const;
    // The alarms for a new question, as the switches and the seconds field say at this moment.
    void StartMachineAlarm() override;
    void StartMusicAlarm() override;

    // The answer group; null before the panel is created.
    CAnswerGroup* AnswerGroup() const { return m_answer; }
    CServerControl& ServerControl() const { return *m_server; }
    CControlSettings& Settings() const { return *m_settings; }

    // The server start and stop (CServerControl).
    void OnStartStop();
    void LockServerSettings();
    void UnlockServerSettings();
    void FillHostInfo();

    // The settings (CControlSettings).
    void UpdateSplitControls();
    bool UpdateData(bool saveAndValidate);
    std::int32_t Port() const;

signals:
    // The statistics button was clicked; the view opens the window.
    void StatisticsRequested();

protected:
    void OnInitDialog() override;

private:
    void ScrambleCaptions();

    const AlarmOps& m_alarms;
    std::unique_ptr<CControlSettings> m_settings;
    std::unique_ptr<CServerControl> m_server;
    CAnswerGroup* m_answer = nullptr; // a child of the panel
};

} // namespace kx
