#pragma once

#include "relay/ui/PanelDlg.h"

class QPlainTextEdit;

namespace kx {

// The event log panel (template 133): the operator's running record. Lines come from
// PostLogLine on any thread as posted WM_LOG_TEXT events; only a short tail is kept.
// User-interface thread only, except where noted.
class CEventLogDlg : public CPanelDlg {
    Q_OBJECT

public:
    static constexpr int kTemplateId = 133;
    static constexpr int kEditId = 1020;
    // Once the text is longer than this, the next line starts it again from empty.
    static constexpr int kMaxKeptText = 1024;
    // Longest line kept, in UTF-16 units with its CR LF (the rest is cut).
    static constexpr int kMaxLineUnits = 511;

    CEventLogDlg();
    ~CEventLogDlg() override;
    Q_DISABLE_COPY(CEventLogDlg)

    // Adds one UTF-8 line at the end; CR LF breaks the line.
    void AppendLogText(const char* line);
    void ClearLogText();

    // The text as the operator's edit control holds it: every line with its own line end
    // (CR LF, or LF CR LF after a line that already ended in LF).
    const QString& LogText() const { return m_text; }
    QPlainTextEdit* Edit() const;

protected:
    void OnInitDialog() override;
    void WindowProc(CWindowMessageEvent& message) override;

private:
    static void LogSink(void* context, char* line);

    QString m_text;
};

} // namespace kx
