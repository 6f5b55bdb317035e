#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kx {

// A decoded picture: width × height pixels, each 0xffRRGGBB in a uint32 (the layout of
// QImage::Format_RGB32), rows top to bottom with no padding between them.
struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;

    // True when there is no usable picture (also when the sizes and the pixel count disagree).
    bool IsEmpty() const;
};

// Largest picture the decoder accepts, in pixels (width × height). A few bytes of header can claim a
// 65500 × 65500 image; 100 megapixels (400 MB of pixels) is far beyond any question picture.
inline constexpr std::uint64_t kMaxJpegPixels = 100'000'000;

// Quality of saved pictures on the IJG scale.
inline constexpr int kJpegSaveQuality = 90;

// Decodes one JPEG image held in memory at full size into `out`. Grayscale, RGB, YCbCr, CMYK and YCCK
// inputs all come out as RGB32. Anything else — not a JPEG, corrupt, truncated, larger than
// maxPixels — leaves `out` empty and returns false; nothing is printed and the process never exits.
// An orientation recorded in the file's metadata is not applied. Reads only [data, data + length).
// Thread contract: any thread (no shared state).
bool DecodeJpeg(const void* data, std::size_t length, DecodedImage& out, std::uint64_t maxPixels = kMaxJpegPixels);

// The picture size a JPEG image's header declares, the size DecodeJpeg would give, read without
// decoding any pixel. false (and both sizes 0) when the bytes are not a JPEG image or its header is
// cut or corrupt. Reads only [data, data + length). Thread contract: any thread (no shared state).
bool ReadJpegSize(const void* data, std::size_t length, int& width, int& height);

enum class JpegWriteResult {
    Written, // the file holds the encoded picture
    EmptyImage, // the image was empty: the file was created (or truncated) and left empty
    OpenFailed, // the file could not be created; nothing was written
    WriteFailed // encoding or writing failed part way; the file may be incomplete
};

// Creates or overwrites `path` and, unless the image is empty, writes it there as a JPEG of the given
// quality (IJG scale, baseline tables not forced). The file is opened before anything is encoded, so
// an empty image leaves an empty file. Thread contract: any thread.
JpegWriteResult EncodeJpegFile(const DecodedImage& image, const std::string& path, int quality = kJpegSaveQuality);

// Encodes to memory instead of a file; returns an empty vector for an empty image or on failure.
// Thread contract: any thread.
std::vector<std::uint8_t> EncodeJpeg(const DecodedImage& image, int quality = kJpegSaveQuality);

} // namespace kx
