#include "crash/ReportPath.h"

namespace kx {

std::string ProvisionalReportPath(std::string_view executablePath)
{
    // Only a dot in the file name counts: one in a directory name is no extension.
    size_t nameStart = executablePath.rfind('/');
    nameStart = nameStart == std::string_view::npos ? 0 : nameStart + 1;
    size_t dot = executablePath.rfind('.');
    if (dot != std::string_view::npos && dot >= nameStart && executablePath.size() - dot - 1 >= 3)
        return std::string(executablePath.substr(0, dot + 1)) + "RPT";
    return std::string(executablePath) + ".RPT";
}

} // namespace kx
