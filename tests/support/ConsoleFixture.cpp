#include "ConsoleFixture.h"

#include "console/ControlPanelDlg.h"
#include "console/ImagePanelDlg.h"
#include "console/Panels.h"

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
    m_counter.counts.clear();
    ControlPanel()->installEventFilter(&m_counter);
    ImagePanel()->installEventFilter(&m_counter);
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
    return ControlPanel()->Control<QAbstractButton>(CControlPanelDlg::kFirstOptionId + n - 1);
}

QuestionRecord CConsoleFixture::Current()
{
    QuestionRecord question {};
    WaitListPanel()->GetSelectedQuestion(question);
    return question;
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
