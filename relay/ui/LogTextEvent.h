#pragma once

#include "relay/ui/WindowMessageEvent.h"

#include <cstdlib>
#include <memory>

namespace kx {

// WM_LOG_TEXT: one finished log line (malloc'ed, NUL-terminated, ending in CR LF) on its way to the
// event log panel, which it belongs to from the moment it is posted; the event frees it.
class CLogTextEvent : public CWindowMessageEvent {
public:
    // Takes line over (null is allowed). Any thread.
    explicit CLogTextEvent(char* line);
    ~CLogTextEvent() override;

    const char* Line() const { return m_line.get(); }

private:
    struct FreeLine {
        void operator()(char* line) const noexcept { std::free(line); }
    };
    std::unique_ptr<char, FreeLine> m_line;
};

} // namespace kx
