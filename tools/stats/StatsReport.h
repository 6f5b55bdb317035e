#pragma once

#include "journal/JournalFigures.h"

#include <ostream>
#include <string>

namespace kx {

// The figures of kx_faq_stats in its three forms. The journal path is shown as given. Any thread.
void WriteStatsText(std::ostream& out, const std::string& journal, const JournalFigures& figures);
void WriteStatsCsv(std::ostream& out, const JournalFigures& figures);
void WriteStatsJson(std::ostream& out, const std::string& journal, const JournalFigures& figures);

} // namespace kx
