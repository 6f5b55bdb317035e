#pragma once

#include <cstddef>
#include <ctime>

namespace kx {

class CTraceLog;

// Trace lines of an operation that runs under engine locks, kept until the locks are left: writing a
// line takes hundreds of microseconds, and a lock held that long holds up every connection behind it.
// Declared before the lock guards of its scope, it is destroyed after them and writes its lines then,
// in the order they were added, each with the time it was added.
// Thread contract: the thread that created it.
class CDeferredTrace {
public:
    // More than the longest run of lines one engine operation adds (a failed receive: four).
    static constexpr int kCapacity = 8;
    static constexpr std::size_t kMessageSize = 256; // engine messages are short; a longer one is cut

    explicit CDeferredTrace(const CTraceLog* settings);
    ~CDeferredTrace();
    CDeferredTrace(const CDeferredTrace&) = delete;
    CDeferredTrace& operator=(const CDeferredTrace&) = delete;

    // Keeps one message; nothing when the trace is off or kCapacity lines are kept already.
    void Add(const char* sourceFile, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));
    // Writes the kept lines now; the caller holds no engine lock.
    void Flush();
    bool Empty() const { return m_count == 0; }

private:
    struct Line {
        const char* sourceFile;
        int line;
        std::time_t when;
        char message[kMessageSize];
    };

    const CTraceLog* m_settings;
    int m_count = 0;
    Line m_lines[kCapacity];
};

} // namespace kx

// Keeps a trace line with the reporting statement's own file and line, written once locks are left.
#define KX_TRACE_LATER(deferred, ...) (deferred).Add(__FILE__, __LINE__, __VA_ARGS__)
