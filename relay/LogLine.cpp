#include "relay/LogLine.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kx {

namespace {

struct SinkSlot {
    LogLineSink sink;
    void* context;
};

// Process-wide: PostLogLine is called from every thread without an object to hand. The current
// slot is swapped as a whole so a poster never sees a sink with another sink's context.
struct LogSinks {
    std::atomic<const SinkSlot*> current {nullptr};
    SinkSlot slots[2] {};
    int next = 0; // the slot the next sink is written to; the setting thread's
};

LogSinks g_sinks;

// Backs up to the start of a UTF-8 sequence so a cut never leaves half a character.
std::size_t Utf8Boundary(const char* text, std::size_t length)
{
    std::size_t end = length;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return end;
}

} // namespace

void SetLogLineSink(LogLineSink sink, void* context)
{
    if (!sink) {
        g_sinks.current.store(nullptr);
        return;
    }
    SinkSlot* slot = &g_sinks.slots[g_sinks.next];
    g_sinks.next ^= 1;
    slot->sink = sink;
    slot->context = context;
    g_sinks.current.store(slot);
}

bool LogLineWanted()
{
    return g_sinks.current.load() != nullptr;
}

void PostLogLine(const char* format, ...)
{
    const SinkSlot* slot = g_sinks.current.load();
    if (!slot)
        return;

    char buffer[kLogLineBuffer];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0)
        return;
    std::size_t length = static_cast<std::size_t>(n);
    if (length > kMaxLogLineText)
        length = Utf8Boundary(buffer, kMaxLogLineText);
    buffer[length++] = '\r';
    buffer[length++] = '\n';
    buffer[length] = '\0';

    char* line = static_cast<char*>(std::malloc(length + 1));
    if (!line)
        return;
    std::memcpy(line, buffer, length + 1);
    slot->sink(slot->context, line);
}

} // namespace kx
