#pragma once

#include <cstdint>
#include <string>

namespace kx {

// What the station knows of a question when it arrives.
struct JournalArrival {
    std::int64_t arrivedMs = 0; // ms since the epoch, UTC
    std::uint32_t type = 0; // the request type as sent (0 to 3, or any other number)
    std::string client; // peer address text
    std::uint32_t clientId = 0; // the client value that the answer echoes
    std::string tag; // the client text, UTF-8
    std::uint32_t frames = 0; // pictures in the container
    std::uint64_t bytes = 0; // image container bytes
};

} // namespace kx
