#pragma once

#include <QObject>
#include <QPointer>

class QKeyEvent;
class QWidget;

namespace kx {

// Application-wide filter that tells every press of Enter or of the main keyboard's digits 1 to 6
// (AnswerKey), whichever window has the focus, unless a modal box is open or Enter goes to a push
// button (which presses itself). The key itself goes on to the focused widget. The key is told at its
// press; the view hands it to the answer group, which the desk keeps on the question on screen, so it
// never waits behind the questions that keep arriving. The skip key (F2) and the reject key (F4) are
// told too (SkipKey, RejectKey), except while the operator types in the answer edit, where they
// would throw away what was typed. User-interface thread only.
class CAnswerKeyFilter : public QObject {
    Q_OBJECT

public:
    // answerEdit: the answer edit (not owned; may go first).
    explicit CAnswerKeyFilter(QWidget* answerEdit);
    ~CAnswerKeyFilter() override;
    Q_DISABLE_COPY(CAnswerKeyFilter)

    // The key that skips the current question: F2, which no text field takes and no input
    // method composes.
    static constexpr int kSkipKey = Qt::Key_F2;
    // The key that rejects the current question, for the same reasons a function key.
    static constexpr int kRejectKey = Qt::Key_F4;

    // The answer key code of a key press (13, or 0x31 to 0x36), or 0 when it is none.
    static int AnswerKeyCode(const QKeyEvent& event);
    // Whether a key press is `key` without Shift, Ctrl or Alt (the skip and reject keys).
    static bool IsPlainKey(const QKeyEvent& event, int key);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    // An answer key was pressed: its code (13, or 0x31 to 0x36).
    void AnswerKey(int code);
    void SkipKey();
    void RejectKey();

private:
    QPointer<QWidget> m_answerEdit;

    // A press the focused widget ignores travels on to its parents; it counts once.
    const QEvent* m_lastEvent = nullptr;
    QPointer<QObject> m_lastReceiver;
};

} // namespace kx
