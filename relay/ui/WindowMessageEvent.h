#pragma once

#include <QEvent>
#include <cstdint>

namespace kx {

// Event type of a private window message: QEvent::User + its number.
constexpr QEvent::Type WindowMessageType(int message)
{
    return static_cast<QEvent::Type>(QEvent::User + message);
}

// A posted private window message (WM_USER + n) with its two parameters. It owns what the
// message carries until the receiver takes it, so a message that is never handled (its
// receiver was destroyed with it still queued) releases its block or record here:
// WM_LOG_TEXT frees the line, WM_NEW_QUESTION and WM_QUESTION_GONE as ReleaseUndelivered.
class CWindowMessageEvent : public QEvent {
public:
    CWindowMessageEvent(int message, std::uintptr_t wParam, std::uintptr_t lParam);
    ~CWindowMessageEvent() override;
    CWindowMessageEvent(const CWindowMessageEvent&) = delete;
    CWindowMessageEvent& operator=(const CWindowMessageEvent&) = delete;

    int Message() const { return m_message; }
    std::uintptr_t WParam() const { return m_wParam; }
    std::uintptr_t LParam() const { return m_lParam; }

    // The receiver now owns what the message carries; the event releases nothing.
    void Take() { m_taken = true; }

    // Posts the message to receiver (any thread; never waits). false when receiver is null,
    // in which case what the message carries is released at once.
    static bool Post(QObject* receiver, int message, std::uintptr_t wParam = 0, std::uintptr_t lParam = 0);

private:
    int m_message;
    std::uintptr_t m_wParam;
    std::uintptr_t m_lParam;
    bool m_taken = false;
};

} // namespace kx
