#pragma once

#include "console/ControlSettings.h"
#include "console/ServerControl.h"
#include "relay/ui/PanelDlg.h"
#include "relay/ui/QuestionAlarms.h"

#include <cstdint>
#include <memory>
#include <string>

class QByteArray;

namespace kx {

class CAnswerEntry;

// The control panel (template 130): alarm and saving switches, the statistics button, the server's address and port
// with the start/stop button, the splitting group, and the answer controls. It
// composes three parts, each working on its own controls: the settings (CControlSettings: the
// fields, cfg.ini), the server start and stop (CServerControl) and the answer entry (CAnswerEntry).
// It starts the alarms a new question calls for (CQuestionAlarms, handed to the waiting list by
// the view). User-interface thread only.
class CControlPanelDlg : public CPanelDlg, public CQuestionAlarms {
    Q_OBJECT

public:
    static constexpr int kTemplateId = 130;
    enum ControlId {
        kMachineAlarmId = 1000,
        kMusicAlarmId = 1001,
        kHostNameId = 1003,
        kStartStopId = 1004,
        kPortId = 1005,
        kSplitEnabledId = 1006,
        kSplitThresholdId = 1007,
        kSplitTargetId = 1008,
        kSplitPortId = 1009,
        kRequirementId = 1010,
        kAnswerTextId = 1011,
        kSendId = 1012,
        kFirstOptionId = 1013, // to 1018
        kAnswerGroupId = 1019,
        kSaveId = 1020,
        kAlarmSecondsId = 1022,
        kAddressListId = 1024,
        kStatisticsId = 1040,
    };

    using ServerOps = CServerControl::ServerOps;
    using HostInfoSource = CServerControl::HostInfoSource;
    // How the alarms are started; replaceable for tests.
    struct AlarmOps {
        void (*machine)(int seconds);
        void (*music)(const std::string& path);
    };

    CControlPanelDlg();
    ~CControlPanelDlg() override;
    Q_DISABLE_COPY(CControlPanelDlg)

    // The switches, read from the controls at the moment of the question (CQuestionAlarms).
    int IsMachineAlarmOn() const override;
    int IsMusicAlarmOn() const override;
    int IsSaveOn() const;
    // Whether the image panel fits pictures to its size (cfg.ini's Fit, read at initialisation).
    bool IsFitOn() const;
    // The seconds field's leading decimal integer (optional blanks and sign); 0 without digits.
    int GetAlarmSeconds() const;
    // The alarms for a new question, as the switches and the seconds field say at this moment.
    void StartMachineAlarm() override;
    void StartMusicAlarm() override;

    // The answer entry (CAnswerEntry), for the image panel and the keys.
    bool IsSendEnabled() const;
    void SetAnswerText(const QByteArray& text);
    bool HasAnswerText() const;
    void AppendCoordinate(const QByteArray& text);
    void SubmitAnswer();
    void UpdateAnswerControls();
    void SelectOption(int n);

    // The server start and stop (CServerControl).
    void OnStartStop();
    void LockServerSettings();
    void UnlockServerSettings();
    void FillHostInfo();

    // The settings (CControlSettings).
    void UpdateSplitControls();
    bool UpdateData(bool saveAndValidate);
    std::int32_t Port() const;

    // Test seams: where cfg.ini lives (the station's data folder when empty), the server run, the
    // host lookup and the alarms (the real ones when null). User-interface thread.
    static void SetSettingsDirectory(const std::string& directory);
    static void SetServerOps(const ServerOps* ops);
    static void SetHostInfoSource(HostInfoSource source);
    static void SetAlarmOps(const AlarmOps* ops);

signals:
    // The statistics button was clicked; the view opens the window.
    void StatisticsRequested();

protected:
    void OnInitDialog() override;
    void WindowProc(CWindowMessageEvent& message) override;

private:
    void ScrambleCaptions();

    std::unique_ptr<CControlSettings> m_settings;
    std::unique_ptr<CServerControl> m_server;
    std::unique_ptr<CAnswerEntry> m_answer;
};

} // namespace kx
