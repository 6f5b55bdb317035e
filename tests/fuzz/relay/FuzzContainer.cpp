// A question's payload as the image panel walks it; the copy has exactly the input's size.
#include "relay/ImageContainer.h"

#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[size]);
    if (size)
        std::memcpy(exact.get(), data, size);
    kx::ImageContainer container = kx::WalkImageContainer(exact.get(), size);
    std::size_t end = kx::kImageContainerHeaderSize;
    for (const auto& frame : container.Frames) {
        // Frames follow each other without gaps and stay inside the payload.
        if (frame.Offset != end + 4 || frame.Length > size - frame.Offset)
            __builtin_trap();
        end = frame.Offset + frame.Length;
    }
    if (container.FrameCount > 0 && container.Frames.size() > static_cast<std::size_t>(container.FrameCount))
        __builtin_trap();
    return 0;
}
