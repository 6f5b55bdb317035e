#include "crash/ReportPath.h"

#include <gtest/gtest.h>

namespace {

TEST(ReportPathTest, ProvisionalPathNeverIsTheExecutableItself)
{
    struct Case {
        const char* executable;
        const char* report;
    };
    const Case cases[] = {
        {"/opt/station/station.exe", "/opt/station/station.RPT"},
        {"/opt/station/station.binary", "/opt/station/station.RPT"}, // the rest after the dot is cut
        {"/opt/station/kx_faq_server", "/opt/station/kx_faq_server.RPT"},
        {"/opt/station/a.b", "/opt/station/a.b.RPT"}, // too short to be replaced
        {"/opt/station/a.bc", "/opt/station/a.bc.RPT"},
        {"/opt/v1.2.dir/station", "/opt/v1.2.dir/station.RPT"}, // a dot in a directory is no extension
        {"/opt/station/station.", "/opt/station/station..RPT"},
        {"", ".RPT"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kx::ProvisionalReportPath(c.executable), c.report) << c.executable;
}

} // namespace
