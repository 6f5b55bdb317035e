#include "relay/RequestType.h"

#include <gtest/gtest.h>

namespace {

TEST(RequestTypeTest, NamesAndStandInForUnknownValues)
{
    const struct {
        std::uint32_t type;
        const char* name;
    } cases[] = {
        {0, "坐标"},
        {1, "选项"},
        {2, "其它"},
        {3, "双坐标"},
        {4, "类型4"},
        {0xFFFFFFFFu, "类型4294967295"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kx::RequestTypeName(c.type), c.name);
    EXPECT_EQ(kx::RequestTypeName(kx::RequestType::DoubleCoordinate), "双坐标");
}

} // namespace
