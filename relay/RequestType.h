#pragma once

#include <cstdint>
#include <string>

namespace kx {

// How the operator answers a question; the value travels as the request's Type field.
enum class RequestType : std::uint32_t {
    Coordinate = 0,
    Option = 1,
    Other = 2,
    DoubleCoordinate = 3,
};

// UTF-8 name of a request type ("坐标", "选项", "其它", "双坐标"). A value outside 0 to 3 has no
// name; it gets the stand-in "类型" followed by its decimal value (e.g. "类型5"). Any thread.
std::string RequestTypeName(std::uint32_t type);

inline std::string RequestTypeName(RequestType type)
{
    return RequestTypeName(static_cast<std::uint32_t>(type));
}

} // namespace kx
