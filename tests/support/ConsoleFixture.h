#pragma once

#include "CurrentChangedCounter.h"
#include "LogLines.h"
#include "StationPanels.h"
#include "TestStation.h"
#include "relay/Question.h"

#include <Qt>

class QAbstractButton;
class QLineEdit;
class QString;

namespace kx::test {

// The whole console for a test of answering: the station with its server started on a free
// loopback port, the event log's lines collected and the changes of question each panel is told of
// counted. User-interface thread only.
class CConsoleFixture {
public:
    CConsoleFixture() = default;
    CConsoleFixture(const CConsoleFixture&) = delete;
    CConsoleFixture& operator=(const CConsoleFixture&) = delete;

    // Once per test case.
    bool InstallHooks() { return m_station.InstallHooks(); }
    void RemoveHooks() { m_station.RemoveHooks(); }
    // Per test: a fresh console with the server running; false when it did not start.
    bool Open();
    // Stops the server and closes the console; false when the server would not stop.
    bool Close();

    CTestStation& Station() { return m_station; }
    CLogLines& Log() { return m_log; }
    CCurrentChangedCounter& Counter() { return m_counter; }

    // The answer edit and the option buttons (1 to 6) of the control panel.
    static QLineEdit* AnswerEdit();
    static QAbstractButton* Option(int n);
    // The question on screen (the window's desk holds it); null when none.
    static QuestionPtr Current();
    // Its record; all zero (Data absent) when none.
    static QuestionRecord CurrentRecord();
    // A key pressed somewhere in the console that does not take it (the requirement label).
    static void PressAnswerKey(Qt::Key key);
    // A row of the waiting list as it shows it.
    static QString RowText(int row);
    // The operator picks a row of the waiting list, as a click does.
    static void PickRow(int row);

private:
    CTestStation m_station;
    CLogLines m_log;
    CCurrentChangedCounter m_counter;
};

} // namespace kx::test
