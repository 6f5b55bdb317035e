#include "relay/RequestType.h"

namespace kx {

std::string RequestTypeName(std::uint32_t type)
{
    switch (static_cast<RequestType>(type)) {
    case RequestType::Coordinate:
        return "坐标";
    case RequestType::Option:
        return "选项";
    case RequestType::Other:
        return "其它";
    case RequestType::DoubleCoordinate:
        return "双坐标";
    }
    return "类型" + std::to_string(type);
}

} // namespace kx
