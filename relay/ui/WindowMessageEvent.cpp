#include "relay/ui/WindowMessageEvent.h"

#include "relay/Messages.h"
#include "relay/WaitListPost.h"

#include <QCoreApplication>
#include <cstdlib>

namespace kx {

CWindowMessageEvent::CWindowMessageEvent(int message, std::uintptr_t wParam, std::uintptr_t lParam)
    : QEvent(WindowMessageType(message))
    , m_message(message)
    , m_wParam(wParam)
    , m_lParam(lParam)
{
}

CWindowMessageEvent::~CWindowMessageEvent()
{
    if (m_taken)
        return;
    if (m_message == WM_LOG_TEXT)
        std::free(reinterpret_cast<void*>(m_wParam));
    else
        ReleaseUndelivered(m_message, m_wParam, m_lParam);
}

bool CWindowMessageEvent::Post(QObject* receiver, int message, std::uintptr_t wParam, std::uintptr_t lParam)
{
    auto* event = new CWindowMessageEvent(message, wParam, lParam);
    if (!receiver) {
        delete event;
        return false;
    }
    QCoreApplication::postEvent(receiver, event);
    return true;
}

} // namespace kx
