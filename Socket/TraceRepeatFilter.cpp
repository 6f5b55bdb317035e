/*
 * Suppresses repeated trace lines and reports them later as summaries. Offer first closes expired
 * windows through TakeDue, then looks for a used slot with the same line, length, hash and cut
 * text. On a match it only counts a repeat. Otherwise it takes a free slot, or closes and reuses
 * the slot whose window opened first. Close is the one place that turns a slot with repeats into a
 * Summary in the caller's Due and frees the slot.
 */
#include "Socket/TraceRepeatFilter.h"

#include <cstring>

namespace kx {

namespace {

std::uint64_t Hash(const char* text, std::size_t length)
{
    std::uint64_t h = 1469598103934665603ull; // FNV-1a
    for (std::size_t i = 0; i < length; ++i) {
        h ^= static_cast<unsigned char>(text[i]);
        h *= 1099511628211ull;
    }
    return h;
}

// Copies as much of `text` as fits, always terminated.
template<std::size_t N> void CopyCut(char (&to)[N], const char* text)
{
    std::strncpy(to, text, N - 1);
    to[N - 1] = '\0';
}

} // namespace

bool CTraceRepeatFilter::Offer(
    const char* sourceFile, int line, const char* message, std::int64_t nowMs, std::time_t when, Due& due)
{
    // Expired windows are closed before matching, so a line whose window has closed finds no slot
    // and is written again.
    TakeDue(nowMs, due);
    sourceFile = sourceFile ? sourceFile : "";
    message = message ? message : "";
    const std::size_t length = std::strlen(message);
    // The full length and hash are kept, so two long messages that share their first 255
    // characters still differ.
    const std::uint64_t hash = Hash(message, length);
    Slot* free = nullptr;
    Slot* oldest = nullptr;
    for (Slot& s : m_slots) {
        if (!s.used) {
            free = free ? free : &s;
            continue;
        }
        // The integer tests reject most slots cheaply; strncmp is bounded to the stored cut so a
        // long text still matches its truncated copy.
        if (s.line == line && s.messageLength == length && s.messageHash == hash
            && std::strncmp(s.sourceFile, sourceFile, kFileSize - 1) == 0
            && std::strncmp(s.message, message, kMessageSize - 1) == 0) {
            ++s.repeats;
            s.lastWhen = when;
            return false;
        }
        if (!oldest || s.windowStartMs < oldest->windowStartMs)
            oldest = &s;
    }
    Slot* slot = free;
    // Only reached when every slot is used, so at least one used slot was seen and `oldest` is
    // set; its summary follows any expired ones already in `due`.
    if (!slot) {
        Close(*oldest, due);
        slot = oldest;
    }
    slot->used = true;
    CopyCut(slot->sourceFile, sourceFile);
    slot->line = line;
    CopyCut(slot->message, message);
    slot->messageLength = length;
    slot->messageHash = hash;
    slot->windowStartMs = nowMs;
    // The first occurrence is written, so only later ones count.
    slot->repeats = 0;
    slot->lastWhen = when;
    return true;
}

void CTraceRepeatFilter::TakeDue(std::int64_t nowMs, Due& due)
{
    due.count = 0;
    // In the order the windows opened, so that summaries come out as their lines went in.
    for (;;) {
        Slot* next = nullptr;
        for (Slot& s : m_slots)
            if (s.used && nowMs - s.windowStartMs >= kWindowMs && (!next || s.windowStartMs < next->windowStartMs))
                next = &s;
        if (!next)
            return;
        // Close clears `used`, so each pass removes one slot and the loop ends after at most
        // kSlots passes.
        Close(*next, due);
    }
}

void CTraceRepeatFilter::TakeAll(Due& due)
{
    due.count = 0;
    for (;;) {
        Slot* next = nullptr;
        for (Slot& s : m_slots)
            if (s.used && (!next || s.windowStartMs < next->windowStartMs))
                next = &s;
        if (!next)
            return;
        Close(*next, due);
    }
}

bool CTraceRepeatFilter::Counting() const
{
    for (const Slot& s : m_slots)
        if (s.used && s.repeats > 0)
            return true;
    return false;
}

void CTraceRepeatFilter::Close(Slot& slot, Due& due)
{
    // The slot is freed either way; a window without repeats has nothing to report.
    if (slot.repeats > 0 && due.count < kSlots) {
        Summary& out = due.items[due.count++];
        std::memcpy(out.sourceFile, slot.sourceFile, kFileSize);
        out.line = slot.line;
        std::memcpy(out.message, slot.message, kMessageSize);
        out.repeats = slot.repeats;
        out.lastWhen = slot.lastWhen;
    }
    slot.used = false;
}

} // namespace kx
