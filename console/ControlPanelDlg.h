#pragma once

#include "platform/HostInfo.h"
#include "relay/ui/PanelDlg.h"
#include "relay/ui/QuestionAlarms.h"

#include <QString>
#include <cstdint>
#include <string>

class QComboBox;
class QLineEdit;

namespace kx {

// The control panel (template 130): alarm and saving switches, the server's address and port
// with the start/stop button, the (unsupported) splitting group, and the answer controls.
// Its switches, the alarm length and the port live in cfg.ini beside the executable, read at
// initialisation and written the moment a control changes. It starts the alarms a new question calls
// for (CQuestionAlarms, handed to the waiting list by the view). User-interface thread only.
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
    };

    // The server run the start/stop button drives; replaceable for tests.
    struct ServerOps {
        int (*start)(const char* address, std::uint16_t port);
        int (*stop)();
        bool (*running)();
    };
    using HostInfoSource = int (*)(HostInfo& info);
    // How the alarms are started; replaceable for tests.
    struct AlarmOps {
        void (*machine)(int seconds);
        void (*music)(const std::string& path);
    };

    CControlPanelDlg();
    ~CControlPanelDlg() override;
    Q_DISABLE_COPY(CControlPanelDlg)

    // Read from the controls at the moment of the question.
    int IsMachineAlarmOn() const override;
    int IsMusicAlarmOn() const override;
    int IsSaveOn() const;
    // The seconds field's leading decimal integer (optional blanks and sign); 0 without digits.
    int GetAlarmSeconds() const;
    bool IsSendEnabled() const;
    // Answer text helpers for the image panel; texts are UTF-8.
    void SetAnswerText(const QByteArray& text);
    bool HasAnswerText() const;
    // Appends "|" and text when the answer edit is not empty; an empty edit is left alone.
    void AppendCoordinate(const QByteArray& text);

    // Reads, checks and sends the answer edit's text as "OK:" + its GBK form for the current
    // question: refuses an empty text, a double coordinate without "|" and a text that does not
    // fit the answer record, each with a message box. Called by Send, a second click on an option,
    // Enter and the image panel's double click. Blocks while the answer is written (up to 10 s).
    void SubmitAnswer();
    // Sets the answer controls for the current question (on WM_CURRENT_CHANGED).
    void UpdateAnswerControls();
    // Option button n (1 to 6) clicked: the first click chooses the digit, a second one sends it.
    void SelectOption(int n);

    // The alarms for a new question, as the switches and the seconds field say at this moment.
    void StartMachineAlarm() override;
    void StartMusicAlarm() override;

    // The start/stop button's action: starts or stops the server and locks or unlocks the settings.
    void OnStartStop();
    void LockServerSettings();
    void UnlockServerSettings();
    // Enables the splitting fields while the splitting switch is ticked.
    void UpdateSplitControls();
    // Lists this machine's addresses (first selected) and shows its name.
    void FillHostInfo();
    // Exchanges the fields with the controls. Reading back stops at the first numeric field that
    // does not parse: the operator is asked for an integer, that field gets the focus, and it and
    // every later field keep their values; the result is then false.
    bool UpdateData(bool saveAndValidate);

    // The port the next start uses (its low 16 bits).
    std::int32_t Port() const { return m_port; }

    // Test seams: where cfg.ini lives (the executable's directory when empty), the server run, the
    // host lookup and the alarms (the real ones when null). User-interface thread.
    static void SetSettingsDirectory(const std::string& directory);
    static void SetServerOps(const ServerOps* ops);
    static void SetHostInfoSource(HostInfoSource source);
    static void SetAlarmOps(const AlarmOps* ops);

protected:
    void OnInitDialog() override;
    void WindowProc(CWindowMessageEvent& message) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnAnswerKey(int key);
    void SetOptionTicks(int ticked);
    void LoadSettings();
    void ScrambleCaptions();
    void OnSwitchClicked(int id, const char* key);
    void OnAlarmSecondsChanged();
    void OnPortChanged();
    void SetCaption(int id, const char* text);
    bool ReadIntField(int id, bool isUnsigned, std::int64_t& value);
    QLineEdit* Edit(int id) const;

    QComboBox* m_addressList = nullptr;
    int m_machineAlarm = 0;
    int m_musicAlarm = 0;
    std::int32_t m_port = 12345;
    int m_splitEnabled = 0;
    QString m_splitTarget = QStringLiteral("192.168.0.2");
    std::int32_t m_splitThreshold = 20;
    std::int32_t m_splitPort = 12345;
    std::uint32_t m_alarmSeconds = 3;
};

// The dialog framework's integer rule for a field: blanks, a number, blanks, nothing else;
// a zero must be written as a digit 0; an unsigned field refuses a minus sign. Values beyond
// 32 bits saturate. False when the text does not parse.
bool ParseDialogInt(const QString& text, bool isUnsigned, std::int64_t& value);

} // namespace kx
