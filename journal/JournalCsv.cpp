#include "journal/JournalCsv.h"

namespace kx {

void WriteCsvField(std::ostream& out, std::string_view field)
{
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out << field;
        return;
    }
    out << '"';
    for (char c : field) {
        if (c == '"')
            out << '"';
        out << c;
    }
    out << '"';
}

void WriteCsvRecord(std::ostream& out, const std::vector<std::string_view>& fields)
{
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i)
            out << ',';
        WriteCsvField(out, fields[i]);
    }
    out << "\r\n";
}

} // namespace kx
