#include "console/AnswerKeyFilter.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

namespace kx {

namespace {

constexpr int kEnterKeyCode = 13;

} // namespace

CAnswerKeyFilter::CAnswerKeyFilter(QWidget* answerEdit)
    : m_answerEdit(answerEdit)
{
}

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
    const auto& key = *static_cast<QKeyEvent*>(event);
    const bool skip = IsPlainKey(key, kSkipKey);
    if (skip || IsPlainKey(key, kRejectKey)) {
        // In the answer edit the operator types: a skip there would throw away what was typed.
        if (widget == m_answerEdit)
            return false;
        if (skip)
            emit SkipKey();
        else
            emit RejectKey(); // asks first, in a modal box of its own
        return true;
    }
    const int code = AnswerKeyCode(key);
    // A push button presses itself on Enter; one key, one action.
    if (code == kEnterKeyCode && qobject_cast<QPushButton*>(widget) && widget->isEnabled())
        return false;
    if (code != 0) {
        // Handled at once, on the question on screen.
        const QPointer<QWidget> receiver(widget);
        emit AnswerKey(code);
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

} // namespace kx
