#include "console/AnswerKeyFilter.h"

#include "console/ControlPanelDlg.h"
#include "relay/Messages.h"
#include "relay/ui/CWaitListDlg.h"
#include "relay/ui/PanelAccess.h"
#include "relay/ui/WindowMessageEvent.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QWidget>

namespace kx {

namespace {

constexpr int kEnterKeyCode = 13;

} // namespace

CAnswerKeyFilter::~CAnswerKeyFilter() = default;

int CAnswerKeyFilter::AnswerKeyCode(const QKeyEvent& event)
{
    const int key = event.key();
    // Enter of either block is the same key code on the original platform.
    if (key == Qt::Key_Return || key == Qt::Key_Enter)
        return kEnterKeyCode;
    if (key >= Qt::Key_1 && key <= Qt::Key_6 && !(event.modifiers() & Qt::KeypadModifier))
        return 0x31 + (key - Qt::Key_1);
    return 0;
}

bool CAnswerKeyFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    if (!watched->isWidgetType()) {
        // The window gets the press first, then hands it to a widget: a new press starts here.
        m_lastEvent = nullptr;
        m_lastReceiver.clear();
        return false;
    }
    auto* widget = static_cast<QWidget*>(watched);
    auto* last = qobject_cast<QWidget*>(m_lastReceiver.data());
    const bool propagated = event == m_lastEvent && last && last->parentWidget() == widget;
    m_lastEvent = event;
    m_lastReceiver = widget;
    if (propagated)
        return false;

    // Keys typed in a modal box (a refusal, the About box) belong to it: the Enter that dismisses a
    // refusal would otherwise submit the same answer again and open the next box.
    if (QApplication::activeModalWidget())
        return false;
    QWidget* controlPanel = g_controlPanel.load();
    // A key acts on the question on screen now: the control panel first catches up with any change
    // of question the list has made, whatever else waits in the queue.
    if (controlPanel)
        QCoreApplication::sendPostedEvents(controlPanel, WindowMessageType(WM_CURRENT_CHANGED));

    const auto& key = *static_cast<QKeyEvent*>(event);
    const bool skip = IsPlainKey(key, kSkipKey);
    if (skip || IsPlainKey(key, kRejectKey)) {
        CWaitListDlg* waitList = g_waitListPanel.load();
        if (!waitList || IsAnswerEdit(widget))
            return false;
        if (skip)
            waitList->SkipSelected();
        else
            waitList->RejectSelected(); // asks first, in a modal box of its own
        return true;
    }
    const int code = AnswerKeyCode(key);
    // A push button presses itself on Enter; one key, one action.
    if (code == kEnterKeyCode && qobject_cast<QPushButton*>(widget) && widget->isEnabled())
        return false;
    if (code != 0 && controlPanel) {
        // Handled at once, never queued behind the questions that keep arriving.
        const QPointer<QWidget> receiver(widget);
        CWindowMessageEvent message(WM_ANSWER_KEY, static_cast<std::uintptr_t>(code));
        QCoreApplication::sendEvent(controlPanel, &message);
        // A refusal box may have taken keys of its own meanwhile; this press is still the one on its
        // way to the focused widget and its parents.
        m_lastEvent = receiver ? event : nullptr;
        m_lastReceiver = receiver.data();
    }
    return false; // the key also reaches the focused widget
}

bool CAnswerKeyFilter::IsPlainKey(const QKeyEvent& event, int key)
{
    return event.key() == key && (event.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

bool CAnswerKeyFilter::IsAnswerEdit(const QWidget* widget)
{
    QWidget* controlPanel = g_controlPanel.load();
    return controlPanel && widget->parentWidget() == controlPanel
        && widget->objectName() == QString::number(CControlPanelDlg::kAnswerTextId);
}

} // namespace kx
