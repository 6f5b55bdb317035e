#pragma once

#include "Socket/IOCPNet.h"

#include <cstdint>

namespace kx {

// The out-values of one CIOCPNet::Read, so that a reader loop takes one line per call.
struct EngineRead {
    int kind = 0;
    std::uint32_t socketId = 0;
    std::uint8_t* body = nullptr;
    std::uint32_t length = 0;
    BufferedSocket* record = nullptr;
    ReadItem* item = nullptr;
    std::uintptr_t userData = 0;

    // Reader thread only. Reads the next event into the fields; CIOCPNet::Read's result.
    int From(CIOCPNet& net, unsigned timeoutMs)
    {
        return net.Read(timeoutMs, kind, socketId, body, length, record, item, userData);
    }
};

} // namespace kx
