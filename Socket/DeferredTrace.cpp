/*
 * Holds formatted trace lines with their source position and add time, and writes them in order on
 * Flush or at destruction.
 */
#include "Socket/DeferredTrace.h"

#include "Socket/TraceLog.h"

#include <cstdarg>
#include <cstdio>

namespace kx {

// A disabled log is stored as null, so Add keeps nothing and Flush, finding no lines, never uses
// it.
CDeferredTrace::CDeferredTrace(const CTraceLog* settings)
    : m_settings(settings && settings->Enabled() ? settings : nullptr)
{
}

CDeferredTrace::~CDeferredTrace()
{
    Flush();
}

void CDeferredTrace::Add(const char* sourceFile, int line, const char* format, ...)
{
    if (!m_settings || m_count == kCapacity)
        return;
    Line& l = m_lines[m_count++];
    l.sourceFile = sourceFile;
    l.line = line;
    // Stamped at add, so each line shows when its event happened, not when it was written.
    l.when = std::time(nullptr);
    std::va_list args;
    va_start(args, format);
    if (format)
        std::vsnprintf(l.message, sizeof l.message, format, args);
    else
        l.message[0] = '\0';
    va_end(args);
}

void CDeferredTrace::Flush()
{
    for (int i = 0; i < m_count; ++i)
        m_settings->WriteMessage(m_lines[i].when, m_lines[i].sourceFile, m_lines[i].line, m_lines[i].message);
    m_count = 0;
}

} // namespace kx
