/*
 * Carries private window messages as Qt events of type QEvent::User plus the message number.
 * QCoreApplication::postEvent queues each one for the receiver's thread and takes ownership of it.
 * The message-number form picks the owning subclass for WM_LOG_TEXT, so the line is freed with its
 * event.
 */
#include "relay/ui/WindowMessageEvent.h"

#include "relay/Messages.h"
#include "relay/ui/LogTextEvent.h"

#include <QCoreApplication>

namespace kx {

CWindowMessageEvent::CWindowMessageEvent(int message, std::uintptr_t wParam, std::uintptr_t lParam)
    : QEvent(WindowMessageType(message))
    , m_message(message)
    , m_wParam(wParam)
    , m_lParam(lParam)
{
}

CWindowMessageEvent::~CWindowMessageEvent() = default;

bool CWindowMessageEvent::Post(QObject* receiver, std::unique_ptr<CWindowMessageEvent> event)
{
    // Returning here lets the unique_ptr free the event and whatever it carries.
    if (!receiver || !event)
        return false;
    QCoreApplication::postEvent(receiver, event.release());
    return true;
}

bool CWindowMessageEvent::Post(QObject* receiver, int message, std::uintptr_t wParam, std::uintptr_t lParam)
{
    std::unique_ptr<CWindowMessageEvent> event;
    switch (message) {
    case WM_LOG_TEXT:
        event = std::make_unique<CLogTextEvent>(reinterpret_cast<char*>(wParam));
        break;
    default:
        event = std::make_unique<CWindowMessageEvent>(message, wParam, lParam);
        break;
    }
    return Post(receiver, std::move(event));
}

} // namespace kx
