#pragma once

#include "journal/JournalFigures.h"
#include "journal/JournalReader.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kx {

// What a statistics view shows, read at one moment.
struct StatisticsSnapshot {
    JournalReadStatus status = JournalReadStatus::Ok;
    std::string error; // why it could not be read
    std::int64_t nowMs = 0;
    JournalFigures today; // questions that ended since the local midnight of nowMs
    JournalFigures session; // questions that ended since the session began
};

// Reads snapshots of a journal on a thread of its own ("kx-stats-read"), so that a view that
// refreshes every few seconds never reads the file on the user-interface thread. The file may
// appear, change or go away between reads.
class CStatisticsFeed {
public:
    // deliver is called on the feed's thread with each snapshot; it must only post.
    CStatisticsFeed(std::string path, std::function<void(StatisticsSnapshot)> deliver);
    // Ends the thread after the read in progress, if any. Owner's thread.
    ~CStatisticsFeed();
    CStatisticsFeed(const CStatisticsFeed&) = delete;
    CStatisticsFeed& operator=(const CStatisticsFeed&) = delete;

    // Asks for a snapshot as of nowMs; a request not yet started is replaced. Any thread.
    void Request(std::int64_t nowMs, std::int64_t sessionStartMs);

private:
    struct Shared;
    std::unique_ptr<Shared> m_shared;
};

} // namespace kx
