#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kx {

// Where one frame's JPEG image lies inside the container bytes.
struct ImageFrameSpan {
    std::size_t Offset;
    std::size_t Length;
};

// The frames found in a question's payload: magic "KXFQ", FrameCount, FrameDelay (both signed
// 32-bit little-endian), then FrameCount frames of a 32-bit length and that many image bytes.
struct ImageContainer {
    enum class Status {
        NotContainer, // absent, fewer than 4 bytes, or no magic: nothing shown, nothing logged
        ShortHeader, // magic but fewer than 12 bytes: no frames, nothing logged
        NoFrames, // FrameCount <= 0 or the frame table could not be allocated (logged)
        Frames, // FrameCount > 0; Frames holds every frame that lies wholly inside the bytes
    };

    Status State = Status::NotContainer;
    std::int32_t FrameCount = 0; // as read from the header
    std::int32_t FrameDelay = 0; // milliseconds per frame, as read
    std::vector<ImageFrameSpan> Frames; // in order; may be fewer than FrameCount
    bool Truncated = false; // a frame ran past the end; the walk stopped before it

    // Animation runs only with more than one frame and a positive delay.
    bool Animates() const { return Frames.size() > 1 && FrameDelay > 0; }
};

// Walks a container of length bytes; never reads past data[length - 1]. Posts "图像帧数: %d,延时:%d"
// once the header is read, and "分配图像内存失败" when there are no frames to hold (FrameCount <= 0)
// or the frame table cannot be allocated. A hostile FrameCount costs nothing: the table never
// grows beyond the (length - 12) / 4 frames that can fit. With said false the same walk says nothing
// (a picture made ready before its question is shown). Any thread.
ImageContainer WalkImageContainer(const std::uint8_t* data, std::size_t length, bool said = true);

// The first frame of the walk (Frames.front()) without the frame table and without a word: false
// when the walk would find no frame. Never reads past data[length - 1]; allocates nothing. Any thread.
bool FirstImageFrame(const std::uint8_t* data, std::size_t length, ImageFrameSpan& frame);

// Builds a container holding images as frames, in order, with frameDelay. Any thread.
std::vector<std::uint8_t> BuildImageContainer(
    std::int32_t frameDelay, std::span<const std::vector<std::uint8_t>> images);

constexpr std::size_t kImageContainerHeaderSize = 12;

} // namespace kx
