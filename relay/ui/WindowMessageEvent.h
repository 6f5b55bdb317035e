#pragma once

#include <QEvent>
#include <cstdint>
#include <memory>

namespace kx {

// Event type of a private window message: QEvent::User + its number.
constexpr QEvent::Type WindowMessageType(int message)
{
    return static_cast<QEvent::Type>(QEvent::User + message);
}

// A posted private window message (WM_USER + n) with its two parameters. A message that hands
// something over is a subclass that owns it (CLogTextEvent), so a message that is never delivered
// frees what it carries with itself.
class CWindowMessageEvent : public QEvent {
public:
    CWindowMessageEvent(int message, std::uintptr_t wParam = 0, std::uintptr_t lParam = 0);
    ~CWindowMessageEvent() override;
    CWindowMessageEvent(const CWindowMessageEvent&) = delete;
    CWindowMessageEvent& operator=(const CWindowMessageEvent&) = delete;

    int Message() const { return m_message; }
    std::uintptr_t WParam() const { return m_wParam; }
    std::uintptr_t LParam() const { return m_lParam; }

    // Posts event to receiver. Any thread; never waits. false when receiver is null; the event, and
    // what it carries, is then freed at once.
    static bool Post(QObject* receiver, std::unique_ptr<CWindowMessageEvent> event);

    // The window-message form: builds the event that the message number calls for from the two
    // parameters and posts it, taking over what they carry (WM_LOG_TEXT: a malloc'ed line). Any
    // thread.
    static bool Post(QObject* receiver, int message, std::uintptr_t wParam = 0, std::uintptr_t lParam = 0);

private:
    int m_message;
    std::uintptr_t m_wParam;
    std::uintptr_t m_lParam;
};

} // namespace kx
