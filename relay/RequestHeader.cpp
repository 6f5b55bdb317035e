#include "relay/RequestHeader.h"

#include "relay/WireBytes.h"

#include <cstring>

namespace kx {

bool ReadRequestHeader(const std::uint8_t* bytes, std::size_t length, RequestHeader& header)
{
    if (!bytes || length < kRequestHeaderSize)
        return false;
    header.Id = ReadLe32(bytes);
    std::memcpy(header.Tag, bytes + 4, sizeof header.Tag);
    header.Type = ReadLe32(bytes + 36);
    header.DataLength = ReadLe32(bytes + 40);
    header.Reserved = ReadLe32(bytes + 44);
    return true;
}

void WriteRequestHeader(const RequestHeader& header, std::uint8_t (&bytes)[kRequestHeaderSize])
{
    WriteLe32(bytes, header.Id);
    std::memcpy(bytes + 4, header.Tag, sizeof header.Tag);
    WriteLe32(bytes + 36, header.Type);
    WriteLe32(bytes + 40, header.DataLength);
    WriteLe32(bytes + 44, header.Reserved);
}

} // namespace kx
