#pragma once

#include <cstdint>
#include <string>

namespace kx {

// What the journal tells the station: once per change of state, never once per row.
struct JournalNotice {
    enum class Kind {
        Failing, // the file cannot be written (reason); questions are held in memory meanwhile
        Recovered, // written again; `rows` questions could not be held meanwhile and are not on record
        LostOnClose, // the journal closed while the file still failed; `rows` questions are not on record
        ClosedWaiting, // `rows` questions that an earlier run left waiting were closed as stopped
        NoFile, // the folder may not keep files (reason, UTF-8): nothing is recorded in this run
    };
    Kind kind = Kind::Failing;
    std::string reason; // for Failing: the file's complaint (English); for NoFile: the folder's problem
    std::int64_t rows = 0;
};

// The notice as one line for the operator's event log (UTF-8). Any thread.
std::string JournalNoticeText(const JournalNotice& notice);

} // namespace kx
