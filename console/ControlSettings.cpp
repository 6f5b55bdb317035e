/*
 * Keeps the control panel's settings in step with its controls and with cfg.ini. Connect pushes
 * the fields' defaults into the controls, then wires each switch, edit and the address list so
 * that an operator change writes its key at once. Load reads cfg.ini into the controls with
 * signals blocked and writes back only the seconds and the port itself. UpdateData(true) reads the
 * controls back into the fields through ParseDialogInt. The static readers go through ReadCount
 * and need no panel; texts reach cfg.ini as GBK through FieldToGbk.
 */
#include "console/ControlSettings.h"

#include "console/ControlIds.h"
#include "journal/Journal.h"
#include "platform/CodePage.h"
#include "platform/ExePath.h"
#include "platform/IniFile.h"
#include "relay/SplitTarget.h"
#include "relay/ui/MessageNotifier.h"
#include "relay/ui/PanelDlg.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSignalBlocker>
#include <algorithm>
#include <climits>

namespace kx {

namespace {

constexpr const char* kSection = "KX";
constexpr const char* kFileName = "cfg.ini";
// FieldToGbk reads at most this many UTF-16 units of a field before converting.
constexpr int kMaxFieldUnits = 255;

// The splitting group's edits and their cfg.ini keys; their texts are kept as typed.
constexpr std::pair<int, const char*> kSplitTexts[] = {{ControlIds::kSplitThresholdId, "SplitCount"},
    {ControlIds::kSplitTargetId, "SplitHost"}, {ControlIds::kSplitPortId, "SplitPort"}};

// The pool group's edits, their cfg.ini keys and what they show while the key is missing (the
// pool's defaults; an empty station name is the host name and the listening port).
struct PoolText {
    int id;
    const char* key;
    const char* shown;
};
// Load shows `shown` with signals blocked, so a default lands in cfg.ini only once the operator
// edits that field.
constexpr PoolText kPoolTexts[] = {{ControlIds::kPoolHostId, "PoolHost", "127.0.0.1"},
    {ControlIds::kPoolPortId, "PoolPort", "6379"}, {ControlIds::kPoolNameId, "PoolName", "kx"},
    {ControlIds::kStationNameId, "StationName", ""}, {ControlIds::kPoolClaimId, "PoolClaimSeconds", "15"}};

// A whole number of cfg.ini in `directory`, low to high: plain decimal digits only, so that a typo
// never quietly becomes another value. Missing or empty: fallback. Anything else: fallback, and
// problem gets the event-log line that says so with what is kept (it stays empty otherwise).
int ReadCount(const std::string& directory, const char* key, int low, int high, int fallback, std::string& problem,
    const std::string& keeps)
{
    // problem is cleared first, so a caller sees it empty whenever the value is accepted or
    // missing.
    problem.clear();
    const std::string text = CIniFile(directory).ReadString(kSection, key, kFileName);
    const std::size_t first = text.find_first_not_of(" \t");
    const std::size_t last = text.find_last_not_of(" \t");
    if (first == std::string::npos)
        return fallback; // missing or empty
    const std::string digits = text.substr(first, last - first + 1);
    int value = 0;
    // The digit count may not exceed that of high, which keeps value*10 within int: for 36500 at
    // most five digits, so at most 99999.
    bool valid = digits.size() <= std::to_string(high).size();
    for (char c : digits) {
        // Once a non-digit is seen, valid stays false and value stops growing: "1e3" and "+5" both
        // give the fallback.
        valid = valid && c >= '0' && c <= '9';
        if (valid)
            value = value * 10 + (c - '0');
    }
    if (valid && value >= low && value <= high)
        return value;
    // cfg.ini holds GBK, so the rejected text is converted to UTF-8 for the log line.
    problem = std::string("cfg.ini中") + key + "的值无效(" + GbkToUtf8(digits) + ")，" + keeps;
    return fallback;
}

} // namespace

std::string FieldToGbk(const QString& text, std::size_t maxBytes)
{
    // Cutting to whole characters after the conversion keeps a two-byte character from being split
    // at maxBytes.
    std::string gbk = Utf8ToGbk(text.left(kMaxFieldUnits).toStdString());
    gbk.resize(GbkPrefixLength(gbk, maxBytes));
    return gbk;
}

bool ParseDialogInt(const QString& text, bool isUnsigned, std::int64_t& value)
{
    const qsizetype n = text.size();
    auto isBlank = [&](qsizetype k) { return text[k] == u' ' || text[k] == u'\t'; };
    auto isSpace = [&](qsizetype k) { return isBlank(k) || (text[k] >= u'\n' && text[k] <= u'\r'); };
    qsizetype i = 0;
    // Only spaces and tabs are skipped here; `first` is the character that decides whether a zero
    // result counts.
    while (i < n && isBlank(i))
        ++i;
    const QChar first = i < n ? text[i] : QChar();
    // Only a minus right after the blanks is refused here; a minus reached past other white space
    // goes on to the strtoul-style wrap below.
    if (isUnsigned && first == u'-')
        return false;

    // The run-time's strtol/strtoul: more white space, a sign, digits; saturating at 32 bits.
    qsizetype j = i;
    while (j < n && isSpace(j))
        ++j;
    bool negative = false;
    if (j < n && (text[j] == u'+' || text[j] == u'-')) {
        negative = text[j] == u'-';
        ++j;
    }
    const qsizetype digits = j;
    std::int64_t magnitude = 0;
    for (; j < n && text[j] >= u'0' && text[j] <= u'9'; ++j) {
        // Digits past UINT_MAX are consumed but no longer added, so magnitude stays below about
        // 4.3e10 and never overflows 64 bits.
        if (magnitude <= UINT_MAX)
            magnitude = magnitude * 10 + (text[j].unicode() - u'0');
    }
    std::int64_t result = 0;
    if (j > digits) { // otherwise nothing is converted and i stays put
        i = j;
        if (isUnsigned)
            result = magnitude > UINT_MAX ? UINT_MAX : static_cast<std::uint32_t>(negative ? -magnitude : magnitude);
        else
            result = std::clamp<std::int64_t>(negative ? -magnitude : magnitude, INT_MIN, INT_MAX);
    }
    // A zero result passes only when the first non-blank is the digit 0: "abc", "" and "+0" are
    // all refused, "0" and "00" are accepted.
    if (result == 0 && first != u'0')
        return false; // could not convert
    while (i < n && isBlank(i))
        ++i;
    // Anything left after the number and trailing blanks, such as "12x", refuses the whole text.
    if (i != n)
        return false;
    value = result;
    return true;
}

std::string CControlSettings::FolderOf(const std::string& directory)
{
    return directory.empty() ? StationDataDirectory() : directory;
}

int CControlSettings::JournalDays(const std::string& directory, std::string& problem)
{
    // Falls back to the journal's default keep period when the key is missing or refused.
    return ReadCount(directory, "JournalDays", 0, kMaxJournalDays, kJournalDefaultKeepDays, problem,
        "答题记录保留" + std::to_string(kJournalDefaultKeepDays) + "天");
}

int CControlSettings::AnsweredLingerSeconds(const std::string& directory, std::string& problem)
{
    return ReadCount(directory, "AnsweredLingerSeconds", 0, kMaxAnsweredLingerSeconds, kDefaultAnsweredLingerSeconds, problem,
        "答复后连接保留" + std::to_string(kDefaultAnsweredLingerSeconds) + "秒");
}

int CControlSettings::MemoryLimitMB(const std::string& directory, std::string& problem)
{
    // ReadCount accepts 0 to the maximum; values 1 to 31 are then refused here, so 16 gives 0 with
    // the same log line.
    const int mb = ReadCount(directory, "MemoryLimitMB", 0, kMaxMemoryLimitMB, 0, problem, "题目内存上限为本机内存的四分之一");
    if (mb == 0 || mb >= kMinMemoryLimitMB)
        return mb;
    problem = "cfg.ini中MemoryLimitMB的值无效(" + std::to_string(mb) + ")，题目内存上限为本机内存的四分之一";
    return 0;
}

// The folder is resolved once and stays fixed for the object's life.
CControlSettings::CControlSettings(CPanelDlg& panel, std::string directory)
    : m_panel(panel)
    , m_directory(FolderOf(directory))
{
}

CControlSettings::~CControlSettings() = default;

// A fresh CIniFile for each access, so every handler writes straight to the file.
CIniFile CControlSettings::SettingsFile() const
{
    return CIniFile(m_directory);
}

QLineEdit* CControlSettings::Edit(int id) const
{
    return m_panel.Control<QLineEdit>(id);
}

QComboBox* CControlSettings::AddressList() const
{
    return m_panel.Control<QComboBox>(ControlIds::kAddressListId);
}

void CControlSettings::Connect()
{
    m_uiThread.AssertCurrent();
    // Runs before any signal is connected, so putting the defaults (port 12345, seconds 3, split
    // host and count) into the controls writes nothing to cfg.ini.
    UpdateData(false);
    // Connected after the first exchange, so only operator changes and loaded settings write.
    for (auto [id, key] : {std::pair {ControlIds::kMachineAlarmId, "Machine"}, {ControlIds::kMusicAlarmId, "Music"},
             {ControlIds::kSaveId, "Save"}, {ControlIds::kSplitEnabledId, "Split"},
             {ControlIds::kPoolEnabledId, "Pool"}}) {
        // clicked is not emitted by setChecked, so Load and UpdateData(false) ticking a box never
        // write its key.
        connect(m_panel.Control<QAbstractButton>(id), &QAbstractButton::clicked, this,
            [this, id = id, key = key] { OnSwitchClicked(id, key); });
    }
    connect(Edit(ControlIds::kAlarmSecondsId), &QLineEdit::textChanged, this, &CControlSettings::OnAlarmSecondsChanged);
    connect(Edit(ControlIds::kPortId), &QLineEdit::textChanged, this, &CControlSettings::OnPortChanged);
    // The split switch has two slots, run in connection order: its key is written first, then
    // UpdateSplitControls runs, which re-reads every numeric field and may show the integer
    // message.
    connect(m_panel.Control<QAbstractButton>(ControlIds::kSplitEnabledId), &QAbstractButton::clicked, this,
        &CControlSettings::UpdateSplitControls);
    // Only the operator's choice is kept, not the one made for a first start.
    connect(AddressList(), &QComboBox::activated, this, &CControlSettings::OnAddressChosen);
    for (auto [id, key] : kSplitTexts)
        connect(Edit(id), &QLineEdit::textChanged, this, [this, id = id, key = key] { OnTextChanged(id, key); });
    connect(m_panel.Control<QAbstractButton>(ControlIds::kPoolEnabledId), &QAbstractButton::clicked, this,
        &CControlSettings::UpdatePoolControls);
    for (const PoolText& text : kPoolTexts)
        connect(Edit(text.id), &QLineEdit::textChanged, this, [this, text] { OnTextChanged(text.id, text.key); });
}

void CControlSettings::Load()
{
    m_uiThread.AssertCurrent();
    CIniFile ini = SettingsFile();
    // DefaultValue is what ReadInt returns for a missing key, so it is set before each read.
    ini.DefaultValue = 0;
    // A set key only ticks a box; a missing or zero key leaves the box as it was.
    if (ini.ReadInt(kSection, "Machine", kFileName) != 0)
        m_panel.Control<QCheckBox>(ControlIds::kMachineAlarmId)->setChecked(true);

    // Setting the text notifies like typing does, so the value is written back at once.
    ini.DefaultValue = 3;
    {
        QLineEdit* seconds = Edit(ControlIds::kAlarmSecondsId);
        QSignalBlocker block(seconds);
        seconds->setText(QString::number(ini.ReadInt(kSection, "MachineTime", kFileName)));
    }
    // Written once by hand from GetAlarmSeconds, so a missing MachineTime enters cfg.ini as 3 and
    // " 7x" becomes 7.
    OnAlarmSecondsChanged();

    ini.DefaultValue = 0;
    if (ini.ReadInt(kSection, "Music", kFileName) != 0)
        m_panel.Control<QCheckBox>(ControlIds::kMusicAlarmId)->setChecked(true);
    ini.DefaultValue = 0;
    if (ini.ReadInt(kSection, "Save", kFileName) != 0)
        m_panel.Control<QCheckBox>(ControlIds::kSaveId)->setChecked(true);

    ini.DefaultValue = 1;
    // Fit defaults to 1, so pictures are fitted unless cfg.ini says 0.
    m_fit = ini.ReadInt(kSection, "Fit", kFileName) != 0;

    // The address chosen last, while this machine still has it.
    const std::string address = ini.ReadString(kSection, "Address", kFileName);
    // The stored address is GBK and is converted before matching; no match (-1) keeps the list's
    // current choice.
    const int listed = address.empty() ? -1 : AddressList()->findText(QString::fromStdString(GbkToUtf8(address)));
    if (listed >= 0)
        AddressList()->setCurrentIndex(listed);

    // An empty Port leaves the control's text (12345 after Connect) and writes nothing; a set one
    // is written back as text, unparsed.
    std::string port = ini.ReadString(kSection, "Port", kFileName);
    if (!port.empty()) {
        {
            QSignalBlocker block(Edit(ControlIds::kPortId));
            Edit(ControlIds::kPortId)->setText(QString::fromStdString(GbkToUtf8(port)));
        }
        OnPortChanged();
    }

    // The splitting group: loading is no change, so nothing is written back.
    ini.DefaultValue = 0;
    if (ini.ReadInt(kSection, "Split", kFileName) != 0)
        m_panel.Control<QCheckBox>(ControlIds::kSplitEnabledId)->setChecked(true);
    for (auto [id, key] : kSplitTexts) {
        const std::string text = ini.ReadString(kSection, key, kFileName);
        // A missing split text keeps whatever the control already shows.
        if (!text.empty()) {
            QSignalBlocker block(Edit(id));
            Edit(id)->setText(QString::fromStdString(GbkToUtf8(text)));
        }
    }
    // The split fields follow the checkbox directly, without UpdateData(true), so no field is
    // parsed and no message is shown during Load.
    EnableSplitFields(m_panel.Control<QCheckBox>(ControlIds::kSplitEnabledId)->isChecked());

    // The pool group, likewise (the password is never here: see docs/pool.md).
    ini.DefaultValue = 0;
    if (ini.ReadInt(kSection, "Pool", kFileName) != 0)
        m_panel.Control<QCheckBox>(ControlIds::kPoolEnabledId)->setChecked(true);
    for (const PoolText& pool : kPoolTexts) {
        const std::string text = ini.ReadString(kSection, pool.key, kFileName);
        QSignalBlocker block(Edit(pool.id));
        // Pool texts are always set, so a missing key shows the pool default rather than any
        // earlier text.
        Edit(pool.id)->setText(text.empty() ? QString::fromUtf8(pool.shown) : QString::fromStdString(GbkToUtf8(text)));
    }
    UpdatePoolControls();
}

bool CControlSettings::ReadIntField(int id, bool isUnsigned, std::int64_t& value)
{
    QLineEdit* edit = Edit(id);
    if (ParseDialogInt(edit->text(), isUnsigned, value))
        return true;
    // The operator is told, then the refused field gets the focus with its text selected, ready to
    // be retyped.
    MessageNotifier().ShowMessage(&m_panel, QString::fromUtf8(isUnsigned ? "请输入一个正整数。" : "请输入一个整数。"));
    edit->setFocus();
    edit->selectAll();
    return false;
}

bool CControlSettings::UpdateData(bool saveAndValidate)
{
    m_uiThread.AssertCurrent();
    using Ids = ControlIds;
    auto check = [this](int id) { return m_panel.Control<QCheckBox>(id); };
    // Writing to the controls covers only these fields; Save and the pool group are not exchanged.
    if (!saveAndValidate) {
        check(Ids::kMachineAlarmId)->setChecked(m_machineAlarm != 0);
        check(Ids::kMusicAlarmId)->setChecked(m_musicAlarm != 0);
        Edit(Ids::kPortId)->setText(QString::number(m_port));
        check(Ids::kSplitEnabledId)->setChecked(m_splitEnabled != 0);
        Edit(Ids::kSplitTargetId)->setText(m_splitTarget);
        Edit(Ids::kSplitThresholdId)->setText(QString::number(m_splitThreshold));
        Edit(Ids::kSplitPortId)->setText(QString::number(m_splitPort));
        Edit(Ids::kAlarmSecondsId)->setText(QString::number(m_alarmSeconds));
        return true;
    }

    std::int64_t value = 0;
    m_machineAlarm = check(Ids::kMachineAlarmId)->isChecked() ? 1 : 0;
    m_musicAlarm = check(Ids::kMusicAlarmId)->isChecked() ? 1 : 0;
    // Fields are read in this order (port, split count, split port, seconds); a refusal leaves
    // that field and the later ones unchanged, while the switches and split host read before it
    // are already stored.
    if (!ReadIntField(Ids::kPortId, false, value))
        return false;
    // ParseDialogInt has already clamped a signed value to int range, so the narrowing keeps it
    // whole.
    m_port = static_cast<std::int32_t>(value);
    m_splitEnabled = check(Ids::kSplitEnabledId)->isChecked() ? 1 : 0;
    m_splitTarget = Edit(Ids::kSplitTargetId)->text();
    if (!ReadIntField(Ids::kSplitThresholdId, false, value))
        return false;
    m_splitThreshold = static_cast<std::int32_t>(value);
    if (!ReadIntField(Ids::kSplitPortId, false, value))
        return false;
    m_splitPort = static_cast<std::int32_t>(value);
    if (!ReadIntField(Ids::kAlarmSecondsId, true, value))
        return false;
    // Parsed as unsigned, so a minus right after the blanks is refused here.
    m_alarmSeconds = static_cast<std::uint32_t>(value);
    return true;
}

void CControlSettings::UpdateSplitControls()
{
    m_uiThread.AssertCurrent();
    UpdateData(true);
    // m_splitEnabled is refreshed only when the port field parses; otherwise the fields follow its
    // previous value.
    EnableSplitFields(m_splitEnabled != 0);
}

void CControlSettings::UpdatePoolControls()
{
    m_uiThread.AssertCurrent();
    EnablePoolFields(m_panel.Control<QCheckBox>(ControlIds::kPoolEnabledId)->isChecked());
}

void CControlSettings::EnablePoolFields(bool enable)
{
    for (const PoolText& text : kPoolTexts)
        m_panel.Control(text.id)->setEnabled(enable);
}

void CControlSettings::EnableSplitFields(bool enable)
{
    for (int id : {ControlIds::kSplitTargetId, ControlIds::kSplitPortId, ControlIds::kSplitThresholdId})
        m_panel.Control(id)->setEnabled(enable);
}

bool CControlSettings::ReadSplit(SplitSettings& split) const
{
    m_uiThread.AssertCurrent();
    // Reads the controls, not the stored fields, and shows no message on failure.
    split.enabled = m_panel.Control<QCheckBox>(ControlIds::kSplitEnabledId)->isChecked();
    // With splitting off, threshold, port and host are left as the caller had them.
    if (!split.enabled)
        return true;
    std::int64_t threshold = 0;
    std::int64_t port = 0;
    if (!ParseDialogInt(Edit(ControlIds::kSplitThresholdId)->text(), false, threshold)
        || !ParseDialogInt(Edit(ControlIds::kSplitPortId)->text(), false, port))
        return false;
    split.threshold = static_cast<int>(threshold);
    split.port = static_cast<int>(port);
    // The host is trimmed here but written to cfg.ini as typed.
    split.host = Edit(ControlIds::kSplitTargetId)->text().trimmed().toStdString();
    return true;
}

void CControlSettings::OnTextChanged(int id, const char* key)
{
    // At most 255 GBK bytes are written.
    SettingsFile().WriteString(kSection, key, FieldToGbk(Edit(id)->text(), 255).c_str(), kFileName);
}

void CControlSettings::OnSwitchClicked(int id, const char* key)
{
    SettingsFile().WriteInt(key, kSection, kFileName, m_panel.Control<QCheckBox>(id)->isChecked() ? 1 : 0);
}

void CControlSettings::OnAlarmSecondsChanged()
{
    // The parsed number is written, not the text typed.
    SettingsFile().WriteInt("MachineTime", kSection, kFileName, GetAlarmSeconds());
}

void CControlSettings::OnAddressChosen(int index)
{
    SettingsFile().WriteString(kSection, "Address", FieldToGbk(AddressList()->itemText(index), 255).c_str(), kFileName);
}

void CControlSettings::OnPortChanged()
{
    // The port is written as typed text; it is parsed only when UpdateData(true) runs.
    SettingsFile().WriteString(kSection, "Port", FieldToGbk(Edit(ControlIds::kPortId)->text(), 255).c_str(), kFileName);
}

int CControlSettings::IsMachineAlarmOn() const
{
    m_uiThread.AssertCurrent();
    return m_panel.Control<QCheckBox>(ControlIds::kMachineAlarmId)->isChecked() ? 1 : 0;
}

int CControlSettings::IsMusicAlarmOn() const
{
    m_uiThread.AssertCurrent();
    return m_panel.Control<QCheckBox>(ControlIds::kMusicAlarmId)->isChecked() ? 1 : 0;
}

int CControlSettings::IsSaveOn() const
{
    m_uiThread.AssertCurrent();
    return m_panel.Control<QCheckBox>(ControlIds::kSaveId)->isChecked() ? 1 : 0;
}

int CControlSettings::GetAlarmSeconds() const
{
    m_uiThread.AssertCurrent();
    // 510 bytes is room for two bytes per unit read, so the 255-unit cut is the one that applies
    // to most text.
    return ParseProfileInt(FieldToGbk(Edit(ControlIds::kAlarmSecondsId)->text(), 2 * kMaxFieldUnits));
}

} // namespace kx
