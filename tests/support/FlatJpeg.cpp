/*
 * Encodes a single-colour JPEG in memory with libjpeg. One RGB row is filled with the colour and
 * written once per scanline into a buffer that libjpeg grows; that buffer is then copied into the
 * result and freed.
 */
#include "FlatJpeg.h"

#include <cstdio>
#include <cstdlib>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace kx::test {

std::vector<std::uint8_t> FlatJpeg(int width, int height, std::uint32_t rgb)
{
    std::vector<std::uint8_t> result;
    // A zero or negative size gives an empty result without touching libjpeg.
    if (width <= 0 || height <= 0)
        return result;
    std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * 3);
    for (std::size_t x = 0; x < row.size(); x += 3) {
        // For rgb 0x336699 the row repeats the bytes 0x33, 0x66, 0x99.
        row[x] = static_cast<JSAMPLE>(rgb >> 16);
        row[x + 1] = static_cast<JSAMPLE>(rgb >> 8);
        row[x + 2] = static_cast<JSAMPLE>(rgb);
    }
    // The default error handler exits the process; a helper with valid sizes never meets it.
    jpeg_compress_struct cinfo {};
    jpeg_error_mgr err {};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // jpeg_mem_dest allocates buffer and sets size as compression proceeds; the buffer is released
    // with free after the copy.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, FALSE);
    jpeg_start_compress(&cinfo, TRUE);
    JSAMPROW rows[1] = {row.data()};
    // The same row pointer serves every scanline, so memory stays one row wide whatever the
    // height.
    while (cinfo.next_scanline < cinfo.image_height)
        jpeg_write_scanlines(&cinfo, rows, 1);
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    result.assign(buffer, buffer + size);
    std::free(buffer);
    return result;
}

} // namespace kx::test
