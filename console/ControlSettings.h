#pragma once

#include "platform/ThreadCheck.h"

#include <QObject>
#include <QString>
#include <cstdint>
#include <string>

class QComboBox;
class QLineEdit;

namespace kx {

class CIniFile;
class CPanelDlg;
struct SplitSettings;

// The control panel's settings: the fields it exchanges with its controls (the alarm switches, the
// server port, the splitting group, the alarm seconds) and cfg.ini in the station's data folder, read when
// the panel initialises and written the moment the operator changes a control; the address the
// operator chose last (Address) is chosen again when the machine still has it. Works on the
// controls of the panel it belongs to. User-interface thread only.
class CControlSettings : public QObject {
    Q_OBJECT

public:
    // directory: the folder of cfg.ini; empty: the station's data folder.
    CControlSettings(CPanelDlg& panel, std::string directory);
    ~CControlSettings() override;
    Q_DISABLE_COPY(CControlSettings)

    // Once the controls exist: shows the fields' initial values and starts writing changes.
    void Connect();
    // Reads cfg.ini into the controls; a loaded seconds value and port are written back at once. Runs
    // after the address list is filled.
    void Load();

    // Exchanges the fields with the controls. Reading back stops at the first numeric field that
    // does not parse: the operator is asked for an integer, that field gets the focus, and it and
    // every later field keep their values; the result is then false.
    bool UpdateData(bool saveAndValidate);
    // Enables the splitting fields while the splitting switch is ticked.
    void UpdateSplitControls();
    // Enables the pool's fields while its switch is ticked.
    void UpdatePoolControls();
    // The splitting group as its controls show it now. With splitting on, false when the count or
    // the port is not an integer; with it off, always true (and split.enabled false).
    bool ReadSplit(SplitSettings& split) const;

    // Read from the controls at the moment of the question.
    int IsMachineAlarmOn() const;
    int IsMusicAlarmOn() const;
    int IsSaveOn() const;
    // The seconds field's leading decimal integer (optional blanks and sign); 0 without digits.
    int GetAlarmSeconds() const;
    // cfg.ini's Fit as Load read it (on when missing): whether pictures are fitted to the image panel.
    // The key has no control; it is only read.
    bool IsFitOn() const { return m_fit; }

    // The port the next start uses (its low 16 bits).
    std::int32_t Port() const { return m_port; }
    // The address list (control 1024).
    QComboBox* AddressList() const;

    // The folder of cfg.ini.
    const std::string& Directory() const { return m_directory; }
    // The folder of cfg.ini (and of the answer journal) for a setting of it: the station's data
    // folder when empty. Any thread.
    static std::string FolderOf(const std::string& directory);

    // cfg.ini's JournalDays in `directory`: how many days of answer-journal rows are kept, 0 to
    // kMaxJournalDays (0 keeps all); the journal's default when the key is missing or empty. A value
    // that is not such a number gives the default, and problem gets the event-log line that says so
    // (it stays empty otherwise). User-interface thread.
    static int JournalDays(const std::string& directory, std::string& problem);
    static constexpr int kMaxJournalDays = 36500;

    // cfg.ini's AnsweredLingerSeconds: how long a connection whose answer is written stays open for
    // its client to close it, 0 to kMaxAnsweredLingerSeconds (default 10). MemoryLimitMB: the MiB the
    // questions being received and waiting may take, kMinMemoryLimitMB to kMaxMemoryLimitMB; 0 (the
    // default when missing) leaves it to the engine, a quarter of the machine's memory. Like
    // JournalDays, a value that is not such a number gives the default and problem gets the line
    // that says so. User-interface thread.
    static int AnsweredLingerSeconds(const std::string& directory, std::string& problem);
    static int MemoryLimitMB(const std::string& directory, std::string& problem);
    static constexpr int kDefaultAnsweredLingerSeconds = 10;
    static constexpr int kMaxAnsweredLingerSeconds = 3600;
    static constexpr int kMinMemoryLimitMB = 32;
    static constexpr int kMaxMemoryLimitMB = 1048576;

private:
    CIniFile SettingsFile() const;
    void OnSwitchClicked(int id, const char* key);
    void OnAlarmSecondsChanged();
    void OnPortChanged();
    void OnAddressChosen(int index);
    void OnTextChanged(int id, const char* key);
    void EnableSplitFields(bool enable);
    void EnablePoolFields(bool enable);
    bool ReadIntField(int id, bool isUnsigned, std::int64_t& value);
    QLineEdit* Edit(int id) const;

    CThreadOwner m_uiThread {"user-interface thread"};
    CPanelDlg& m_panel;
    const std::string m_directory;
    int m_machineAlarm = 0;
    int m_musicAlarm = 0;
    std::int32_t m_port = 12345;
    int m_splitEnabled = 0;
    QString m_splitTarget = QStringLiteral("192.168.0.2");
    std::int32_t m_splitThreshold = 20;
    std::int32_t m_splitPort = 12345;
    std::uint32_t m_alarmSeconds = 3;
    bool m_fit = true;
};

// The dialog framework's integer rule for a field: blanks, a number, blanks, nothing else;
// a zero must be written as a digit 0; an unsigned field refuses a minus sign. Values beyond
// 32 bits saturate. False when the text does not parse. Any thread.
bool ParseDialogInt(const QString& text, bool isUnsigned, std::int64_t& value);

// A field's text as 8-bit GBK: at most 255 units read, whole characters, at most maxBytes. Any thread.
std::string FieldToGbk(const QString& text, std::size_t maxBytes);

} // namespace kx
