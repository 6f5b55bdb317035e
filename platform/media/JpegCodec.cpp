#include "platform/media/JpegCodec.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// jpeglib.h needs FILE and size_t declared first; jerror.h's message list depends on jconfig.h.
#include <jconfig.h>
#include <jerror.h>
#include <jpeglib.h>

namespace kx {

namespace {

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// 0xffRRGGBB as a little-endian uint32 is the byte sequence B, G, R, 0xff.
constexpr J_COLOR_SPACE kPixelSpaceOut = JCS_EXT_BGRA;
constexpr J_COLOR_SPACE kPixelSpaceIn = JCS_EXT_BGRX;
#else
constexpr J_COLOR_SPACE kPixelSpaceOut = JCS_EXT_ARGB;
constexpr J_COLOR_SPACE kPixelSpaceIn = JCS_EXT_XRGB;
#endif

// A progressive file can hold any number of scans, each a full pass over the image; real encoders
// write about ten. The bound keeps a crafted file from costing minutes of CPU.
constexpr int kMaxScans = 1000;

// Rows handed to libjpeg per read/write call.
constexpr int kRowsPerCall = 16;

struct ErrorManager {
    jpeg_error_mgr pub; // first, so a j_common_ptr's err can be cast back
    std::jmp_buf jump;
};

[[noreturn]] void ErrorExit(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// Warnings that mean part of the picture is missing or made up: such an image counts as not decoded.
bool IsDataLossWarning(int code)
{
    switch (code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
        return true;
    default:
        return false;
    }
}

void EmitMessage(j_common_ptr cinfo, int level)
{
    // level < 0 is a warning; trace messages (level >= 0) are ignored. Nothing is ever printed.
    if (level < 0) {
        cinfo->err->num_warnings++;
        if (IsDataLossWarning(cinfo->err->msg_code)) {
            ErrorExit(cinfo);
        }
    }
}

void OutputMessage(j_common_ptr) { }

jpeg_error_mgr* InstallErrorManager(ErrorManager& err)
{
    jpeg_std_error(&err.pub);
    err.pub.error_exit = ErrorExit;
    err.pub.emit_message = EmitMessage;
    err.pub.output_message = OutputMessage;
    return &err.pub;
}

void LimitScans(j_common_ptr cinfo)
{
    if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) {
        ErrorExit(cinfo);
    }
}

// CMYK/YCCK arrive as CMYK from libjpeg. Files with an Adobe marker (nearly all CMYK JPEGs) store the
// inks inverted, as Photoshop writes them; others store them plainly.
void CmykRowToRgb32(const JSAMPLE* cmyk, std::uint32_t* out, JDIMENSION width, bool inverted)
{
    for (JDIMENSION x = 0; x < width; ++x, cmyk += 4) {
        unsigned c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        const unsigned r = (c * k + 127) / 255;
        const unsigned g = (m * k + 127) / 255;
        const unsigned b = (y * k + 127) / 255;
        out[x] = 0xff000000u | (r << 16) | (g << 8) | b;
    }
}

// Runs after the guard is set: a libjpeg error longjmps back to the setjmp in Guarded(), whose callers
// keep every object that outlives it, so no local here or there is left indeterminate.
bool DecodeInto(jpeg_decompress_struct& cinfo, const unsigned char* data, std::size_t length, DecodedImage& out,
    std::uint64_t maxPixels, std::vector<JSAMPLE>& cmykRow)
{
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(length));
    jpeg_read_header(&cinfo, TRUE);

    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : kPixelSpaceOut;
    jpeg_calc_output_dimensions(&cinfo);

    const std::uint64_t pixels = std::uint64_t(cinfo.output_width) * cinfo.output_height;
    if (cinfo.output_width == 0 || cinfo.output_height == 0 || pixels > maxPixels) {
        return false;
    }
    try {
        out.pixels.resize(pixels);
        if (cmyk) {
            cmykRow.resize(std::size_t(cinfo.output_width) * 4 * kRowsPerCall);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }

    jpeg_start_decompress(&cinfo);
    const JDIMENSION width = cinfo.output_width;
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[kRowsPerCall];
        const JDIMENSION first = cinfo.output_scanline;
        const JDIMENSION count = std::min<JDIMENSION>(kRowsPerCall, cinfo.output_height - first);
        for (JDIMENSION i = 0; i < count; ++i) {
            rows[i] = cmyk ? cmykRow.data() + std::size_t(i) * width * 4
                           : reinterpret_cast<JSAMPROW>(out.pixels.data() + std::size_t(first + i) * width);
        }
        const JDIMENSION got = jpeg_read_scanlines(&cinfo, rows, count);
        if (got == 0) {
            return false; // cannot happen with an in-memory source; guards against a spin
        }
        if (cmyk) {
            for (JDIMENSION i = 0; i < got; ++i) {
                CmykRowToRgb32(
                    rows[i], out.pixels.data() + std::size_t(first + i) * width, width, cinfo.saw_Adobe_marker);
            }
        }
    }
    jpeg_finish_decompress(&cinfo);
    out.width = static_cast<int>(cinfo.output_width);
    out.height = static_cast<int>(cinfo.output_height);
    return true;
}

// Encodes `image` (not empty) to the destination already set on `cinfo`.
void EncodeRows(jpeg_compress_struct& cinfo, const DecodedImage& image, int quality)
{
    cinfo.image_width = static_cast<JDIMENSION>(image.width);
    cinfo.image_height = static_cast<JDIMENSION>(image.height);
    cinfo.input_components = 4;
    cinfo.in_color_space = kPixelSpaceIn;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, FALSE);
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t width = static_cast<std::size_t>(image.width);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW rows[kRowsPerCall];
        const JDIMENSION first = cinfo.next_scanline;
        const JDIMENSION count = std::min<JDIMENSION>(kRowsPerCall, cinfo.image_height - first);
        for (JDIMENSION i = 0; i < count; ++i) {
            // libjpeg's row type is not const, but compression only reads the rows.
            rows[i] = reinterpret_cast<JSAMPROW>(const_cast<std::uint32_t*>(image.pixels.data() + (first + i) * width));
        }
        jpeg_write_scanlines(&cinfo, rows, count);
    }
    jpeg_finish_compress(&cinfo);
}

// Calls body() with libjpeg's errors turned into a false result. All state lives in the caller.
template<typename Body> bool Guarded(ErrorManager& err, Body&& body)
{
    if (setjmp(err.jump)) {
        return false;
    }
    return body();
}

} // namespace

bool DecodedImage::IsEmpty() const
{
    return width <= 0 || height <= 0
        || pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

bool DecodeJpeg(const void* data, std::size_t length, DecodedImage& out, std::uint64_t maxPixels)
{
    out = DecodedImage {};
    // Two bytes of SOI and two of EOI at the very least; anything shorter is not worth starting.
    if (data == nullptr || length < 4) {
        return false;
    }
    std::vector<JSAMPLE> cmykRow;
    jpeg_decompress_struct cinfo {};
    jpeg_progress_mgr progress {};
    ErrorManager err {};
    cinfo.err = InstallErrorManager(err);
    const bool ok = Guarded(err, [&] {
        jpeg_create_decompress(&cinfo);
        progress.progress_monitor = LimitScans;
        cinfo.progress = &progress;
        return DecodeInto(cinfo, static_cast<const unsigned char*>(data), length, out, maxPixels, cmykRow);
    });
    jpeg_destroy_decompress(&cinfo);
    if (!ok) {
        out = DecodedImage {};
    }
    return ok;
}

bool ReadJpegSize(const void* data, std::size_t length, int& width, int& height)
{
    width = 0;
    height = 0;
    if (data == nullptr || length < 4) {
        return false;
    }
    jpeg_decompress_struct cinfo {};
    ErrorManager err {};
    JDIMENSION w = 0;
    JDIMENSION h = 0;
    cinfo.err = InstallErrorManager(err);
    const bool ok = Guarded(err, [&] {
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, static_cast<const unsigned char*>(data), static_cast<unsigned long>(length));
        jpeg_read_header(&cinfo, TRUE);
        w = cinfo.image_width;
        h = cinfo.image_height;
        return true;
    });
    jpeg_destroy_decompress(&cinfo);
    if (!ok || w == 0 || h == 0) {
        return false;
    }
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return true;
}

std::vector<std::uint8_t> EncodeJpeg(const DecodedImage& image, int quality)
{
    std::vector<std::uint8_t> result;
    if (image.IsEmpty()) {
        return result;
    }
    jpeg_compress_struct cinfo {};
    ErrorManager err {};
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    cinfo.err = InstallErrorManager(err);
    const bool ok = Guarded(err, [&] {
        jpeg_create_compress(&cinfo);
        jpeg_mem_dest(&cinfo, &buffer, &size);
        EncodeRows(cinfo, image, quality);
        return true;
    });
    jpeg_destroy_compress(&cinfo);
    if (ok) {
        try {
            result.assign(buffer, buffer + size);
        } catch (const std::bad_alloc&) {
            result.clear();
        }
    }
    std::free(buffer);
    return result;
}

JpegWriteResult EncodeJpegFile(const DecodedImage& image, const std::string& path, int quality)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return JpegWriteResult::OpenFailed;
    }
    if (image.IsEmpty()) {
        return std::fclose(file) == 0 ? JpegWriteResult::EmptyImage : JpegWriteResult::WriteFailed;
    }
    jpeg_compress_struct cinfo {};
    ErrorManager err {};
    cinfo.err = InstallErrorManager(err);
    const bool encoded = Guarded(err, [&] {
        jpeg_create_compress(&cinfo);
        jpeg_stdio_dest(&cinfo, file);
        EncodeRows(cinfo, image, quality);
        return true;
    });
    jpeg_destroy_compress(&cinfo);
    const bool flushed = encoded && std::fflush(file) == 0 && std::ferror(file) == 0;
    const bool closed = std::fclose(file) == 0;
    return flushed && closed ? JpegWriteResult::Written : JpegWriteResult::WriteFailed;
}

} // namespace kx
