/*
 * Sets a console up and tears it down around one test, and reaches the controls a test drives
 * through the station's panels. Open installs the log sink and the desk counter before it starts
 * the server, so lines and changes from the server's start are caught. Close stops the server
 * first, then removes the sink, then closes the station.
 */
#include "ConsoleFixture.h"

#include "StationPanels.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QListView>
#include <QTest>

namespace kx::test {

bool CConsoleFixture::Open()
{
    if (!m_station.Open())
        return false;
    m_log.Install();
    m_counter.Watch(*Desk());
    return m_station.StartServer();
}

bool CConsoleFixture::Close()
{
    const bool stopped = m_station.StopServer();
    m_log.Remove();
    m_station.Close();
    return stopped;
}

QLineEdit* CConsoleFixture::AnswerEdit()
{
    return ControlPanel()->Control<QLineEdit>(CControlPanelDlg::kAnswerTextId);
}

QAbstractButton* CConsoleFixture::Option(int n)
{
    // Option numbers start at 1, so option 1 maps to kFirstOptionId and option 6 to kFirstOptionId
    // + 5.
    return ControlPanel()->Control<QAbstractButton>(CControlPanelDlg::kFirstOptionId + n - 1);
}

QuestionPtr CConsoleFixture::Current()
{
    // Desk() may be null, and then there is no current question.
    return Desk() ? Desk()->Current() : nullptr;
}

QuestionRecord CConsoleFixture::CurrentRecord()
{
    const QuestionPtr question = Current();
    // With no question the record is value-initialised rather than read through a null pointer.
    return question ? question->record : QuestionRecord {};
}

void CConsoleFixture::PressAnswerKey(Qt::Key key)
{
    QTest::keyClick(ControlPanel()->Control(CControlPanelDlg::kRequirementId), key);
}

QString CConsoleFixture::RowText(int row)
{
    return WaitListPanel()->ListBox()->model()->index(row, 0).data().toString();
}

void CConsoleFixture::PickRow(int row)
{
    QListView* list = WaitListPanel()->ListBox();
    list->setCurrentIndex(list->model()->index(row, 0));
}

} // namespace kx::test
