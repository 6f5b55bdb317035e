#pragma once

#include <string>
#include <string_view>

namespace kx {

// The report path used until the application start names error_log.txt: the executable's path with
// the text after the last "." of its file name replaced by "RPT" when that text has at least three
// characters ("station.exe" -> "station.RPT"), else the path with ".RPT" appended ("station" ->
// "station.RPT", "a.b" -> "a.b.RPT"), so that a report never lands in the executable itself. Any thread.
std::string ProvisionalReportPath(std::string_view executablePath);

} // namespace kx
