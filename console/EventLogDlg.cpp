#include "console/EventLogDlg.h"

#include "relay/LogLine.h"
#include "relay/Messages.h"
#include "relay/ui/LogTextEvent.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <cstdlib>
#include <iterator>
#include <mutex>

namespace kx {

namespace {

const ControlTemplate kControls[] = {
    {CEventLogDlg::kEditId, ControlKind::LogEdit, "", 0, 0, 200, 120, 0},
};

const DialogTemplate kTemplate = {CEventLogDlg::kTemplateId, 200, 120, false, kControls, std::size(kControls)};

// Where log lines are posted. Guarded so that a line posted from another thread while the panel
// goes away never reaches a destroyed panel; the sink holds the lock only to queue the line.
struct LogChannel {
    std::mutex mutex;
    QObject* receiver = nullptr; // guarded by mutex
};

LogChannel g_channel;

// Only a CR LF pair breaks a line in the operator's edit control; a lone CR or LF shows nothing.
QString DisplayText(const QString& line)
{
    QString shown;
    shown.reserve(line.size());
    for (qsizetype i = 0; i < line.size(); ++i) {
        QChar c = line[i];
        if (c == u'\r' && i + 1 < line.size() && line[i + 1] == u'\n') {
            shown += u'\n';
            ++i;
        } else if (c != u'\r' && c != u'\n') {
            shown += c;
        }
    }
    return shown;
}

} // namespace

CEventLogDlg::CEventLogDlg()
    : CPanelDlg(kTemplate)
{
}

CEventLogDlg::~CEventLogDlg()
{
    SetLogLineSink(nullptr, nullptr);
    {
        std::lock_guard<std::mutex> lock(g_channel.mutex);
        if (g_channel.receiver == this)
            g_channel.receiver = nullptr;
    }
    // Lines still queued for the panel are freed with their events.
}

void CEventLogDlg::OnInitDialog()
{
    Edit()->setPlainText(QString());
    {
        std::lock_guard<std::mutex> lock(g_channel.mutex);
        g_channel.receiver = this;
    }
    SetLogLineSink(&CEventLogDlg::LogSink, &g_channel);
}

void CEventLogDlg::LogSink(void* context, char* line)
{
    auto* channel = static_cast<LogChannel*>(context);
    std::lock_guard<std::mutex> lock(channel->mutex);
    // Without a receiver the line is freed at once.
    CWindowMessageEvent::Post(channel->receiver, std::make_unique<CLogTextEvent>(line));
}

QPlainTextEdit* CEventLogDlg::Edit() const
{
    return Control<QPlainTextEdit>(kEditId);
}

void CEventLogDlg::WindowProc(CWindowMessageEvent& message)
{
    // The event frees the line.
    if (const auto* text = dynamic_cast<const CLogTextEvent*>(&message))
        AppendLogText(text->Line());
}

void CEventLogDlg::ClearLogText()
{
    AssertUiThread();
    m_text.clear();
    Edit()->clear();
}

void CEventLogDlg::AppendLogText(const char* line)
{
    AssertUiThread();
    if (!line)
        return;
    // The test looks at the old text only, so the control holds at most the limit plus one line.
    if (m_text.size() > kMaxKeptText)
        ClearLogText();

    QString text = QString::fromUtf8(line);
    if (text.size() > kMaxLineUnits) {
        // Too long for one line: keep the start and the line end, never half a surrogate pair.
        bool crlf = text.endsWith(QStringLiteral("\r\n"));
        qsizetype keep = kMaxLineUnits - (crlf ? 2 : 0);
        if (text[keep - 1].isHighSurrogate())
            --keep;
        text = text.left(keep) + (crlf ? QStringLiteral("\r\n") : QString());
    }
    m_text += text;

    QPlainTextEdit* edit = Edit();
    QTextCursor cursor = edit->textCursor();
    cursor.movePosition(QTextCursor::End);
    edit->setTextCursor(cursor);
    edit->ensureCursorVisible();
    cursor.insertText(DisplayText(text));
    edit->setTextCursor(cursor);
    edit->ensureCursorVisible();
}

} // namespace kx
