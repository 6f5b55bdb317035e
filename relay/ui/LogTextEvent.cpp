/*
 * The line's address rides in wParam, while the unique_ptr frees the line with the event.
 */
#include "relay/ui/LogTextEvent.h"

#include "relay/Messages.h"

namespace kx {

CLogTextEvent::CLogTextEvent(char* line)
    : CWindowMessageEvent(WM_LOG_TEXT, reinterpret_cast<std::uintptr_t>(line))
    , m_line(line)
{
}

CLogTextEvent::~CLogTextEvent() = default;

} // namespace kx
