#pragma once

#include <ostream>
#include <string_view>
#include <vector>

namespace kx {

// RFC 4180: a field holding a comma, a double quote, CR or LF is put in double quotes with each
// double quote doubled; records end in CR LF. Any thread.
void WriteCsvField(std::ostream& out, std::string_view field);
void WriteCsvRecord(std::ostream& out, const std::vector<std::string_view>& fields);

} // namespace kx
