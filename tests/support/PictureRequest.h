#pragma once

#include "relay/RequestType.h"

#include <cstdint>
#include <vector>

namespace kx::test {

// A framed request (tag "pic") whose payload is a container with one width × height JPEG of one
// colour (0xff336699). Any thread.
std::vector<std::uint8_t> PictureRequest(std::uint32_t id, RequestType type, int width, int height);

} // namespace kx::test
