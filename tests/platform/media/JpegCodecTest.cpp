/*
 * Tests a JPEG codec by building smooth colour gradients, encoding them and checking that decoding
 * gives the same colours back within a tolerance. Images come either from MakeGradient through the
 * codec's own EncodeJpeg, or from per-pixel samplers through libjpeg directly in EncodeRaw, which
 * covers many encoder settings and colour spaces. Bad streams are made by cutting or patching a
 * valid one at offsets that FindMarker locates. DecodeJpeg and ReadJpegSize must then fail without
 * printing anything and must leave empty outputs. File-writing tests run inside a temporary
 * directory that each test creates in SetUp and removes in TearDown.
 */
#include "platform/media/JpegCodec.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <jpeglib.h>
#include <memory>
#include <string>
#include <vector>

namespace kx {
namespace {

namespace fs = std::filesystem;

// Channels are held as int so that ExpectClose can subtract them and get signed differences.
struct Rgb {
    int r, g, b;
};

// A smooth colour gradient: red grows to the right, green downwards, blue fixed.
Rgb GradientAt(int x, int y, int w, int h)
{
    // The w > 1 and h > 1 guards avoid a division by zero in the 1×1 round trip. With kW = 40, x =
    // 20 gives 20 * 255 / 39 = 130 after integer division.
    return {w > 1 ? x * 255 / (w - 1) : 0, h > 1 ? y * 255 / (h - 1) : 0, 96};
}

DecodedImage MakeGradient(int w, int h)
{
    DecodedImage image;
    image.width = w;
    image.height = h;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Rgb c = GradientAt(x, y, w, h);
            // Packs each pixel as 0xAARRGGBB with alpha fully opaque, so (255, 0, 96) becomes
            // 0xffff0060.
            image.pixels.push_back(
                0xff000000u | std::uint32_t(c.r) << 16 | std::uint32_t(c.g) << 8 | std::uint32_t(c.b));
        }
    }
    return image;
}

// Largest and mean per-channel difference against an expected colour function; also checks alpha.
void ExpectClose(
    const DecodedImage& image, int w, int h, const std::function<Rgb(int, int)>& expected, int maxDiff, double meanDiff)
{
    ASSERT_EQ(image.width, w);
    ASSERT_EQ(image.height, h);
    // The later per-pixel indexing relies on exactly one packed word per pixel, stored row by row.
    ASSERT_EQ(image.pixels.size(), std::size_t(w) * std::size_t(h));
    int worst = 0;
    double total = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::uint32_t p = image.pixels[std::size_t(y) * std::size_t(w) + std::size_t(x)];
            // A decoded JPEG has no alpha channel, so every pixel must come back fully opaque.
            ASSERT_EQ(p >> 24, 0xffu) << "alpha at " << x << "," << y;
            const Rgb e = expected(x, y);
            for (const int d : {int(p >> 16 & 0xff) - e.r, int(p >> 8 & 0xff) - e.g, int(p & 0xff) - e.b}) {
                worst = std::max(worst, std::abs(d));
                total += std::abs(d);
            }
        }
    }
    EXPECT_LE(worst, maxDiff);
    // The mean is taken over every channel sample. For 40×24 that is 2880 samples, so a mean limit
    // of 5.0 allows a summed difference of at most 14400.
    EXPECT_LE(total / (3.0 * w * h), meanDiff);
}

// Encodes raw samples with libjpeg itself, so the decoder meets what other encoders write.
std::vector<std::uint8_t> EncodeRaw(int w, int h, J_COLOR_SPACE space, int components,
    const std::function<void(int x, int y, JSAMPLE* out)>& sample,
    const std::function<void(jpeg_compress_struct&)>& tweak)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    // With the standard error manager, libjpeg errors end the process instead of returning, so
    // this helper suits only streams that are known to be valid.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // jpeg_mem_dest allocates and grows the buffer itself and sets size when compression finishes;
    // the buffer is released with std::free after it is copied.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = JDIMENSION(w);
    cinfo.image_height = JDIMENSION(h);
    cinfo.input_components = components;
    cinfo.in_color_space = space;
    // jpeg_set_defaults chooses its defaults from in_color_space, so the colour space must be set
    // before this call.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    // The tweak runs after the defaults and quality are applied, so it can override them before
    // compression starts.
    if (tweak) {
        tweak(cinfo);
    }
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(std::size_t(w) * std::size_t(components));
    while (cinfo.next_scanline < cinfo.image_height) {
        for (int x = 0; x < w; ++x) {
            // next_scanline is the row about to be written, so it serves as the sampler's y.
            sample(x, int(cinfo.next_scanline), row.data() + std::size_t(x) * std::size_t(components));
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<std::uint8_t> bytes(buffer, buffer + size);
    std::free(buffer);
    return bytes;
}

// At 4:2:0 sampling an MCU is 16×16, so 40×24 leaves partial MCUs in both directions.
constexpr int kW = 40;
constexpr int kH = 24;

// Holds one libjpeg encoding setup together with the colours expected after decoding it.
struct Variant {
    const char* name;
    J_COLOR_SPACE space;
    int components;
    std::function<void(int, int, JSAMPLE*)> sample;
    std::function<void(jpeg_compress_struct&)> tweak;
    std::function<Rgb(int, int)> expected;
};

void RgbSample(int x, int y, JSAMPLE* out)
{
    const Rgb c = GradientAt(x, y, kW, kH);
    out[0] = JSAMPLE(c.r);
    out[1] = JSAMPLE(c.g);
    out[2] = JSAMPLE(c.b);
}

Rgb RgbExpected(int x, int y)
{
    return GradientAt(x, y, kW, kH);
}

Rgb GrayExpected(int x, int y)
{
    const int v = GradientAt(x, y, kW, kH).r;
    return {v, v, v};
}

// Adobe-marked CMYK stores inverted inks, so the inverted values of (C,M,Y,K) = (255-r, 255-g, 255-b, 0) are
// (r, g, b, 255); plain CMYK stores the inks as they are.
void InvertedCmykSample(int x, int y, JSAMPLE* out)
{
    RgbSample(x, y, out);
    // In the inverted convention a K of 255 means no black ink, so the colour comes from C, M and
    // Y alone.
    out[3] = 255;
}

void PlainCmykSample(int x, int y, JSAMPLE* out)
{
    const Rgb c = GradientAt(x, y, kW, kH);
    out[0] = JSAMPLE(255 - c.r);
    out[1] = JSAMPLE(255 - c.g);
    out[2] = JSAMPLE(255 - c.b);
    // Without an Adobe marker the inks are stored as they are, so here K = 0 means no black.
    out[3] = 0;
}

std::vector<Variant> Variants()
{
    return {
        {"baseline420", JCS_RGB, 3, RgbSample, nullptr, RgbExpected},
        {"full444", JCS_RGB, 3, RgbSample,
            [](jpeg_compress_struct& c) {
                // The first component is luma after the default YCbCr conversion; setting it to
                // 1×1 removes chroma subsampling.
                c.comp_info[0].h_samp_factor = 1;
                c.comp_info[0].v_samp_factor = 1;
            },
            RgbExpected},
        {"progressive", JCS_RGB, 3, RgbSample, [](jpeg_compress_struct& c) { jpeg_simple_progression(&c); },
            RgbExpected},
        {"arithmetic", JCS_RGB, 3, RgbSample, [](jpeg_compress_struct& c) { c.arith_code = TRUE; }, RgbExpected},
        {"restarts", JCS_RGB, 3, RgbSample, [](jpeg_compress_struct& c) { c.restart_interval = 1; }, RgbExpected},
        {"storedRgb", JCS_RGB, 3, RgbSample, [](jpeg_compress_struct& c) { jpeg_set_colorspace(&c, JCS_RGB); },
            RgbExpected},
        {"grayscale", JCS_GRAYSCALE, 1,
            [](int x, int y, JSAMPLE* out) { out[0] = JSAMPLE(GradientAt(x, y, kW, kH).r); }, nullptr, GrayExpected},
        {"cmykAdobe", JCS_CMYK, 4, InvertedCmykSample, nullptr, RgbExpected},
        {"ycckAdobe", JCS_CMYK, 4, InvertedCmykSample,
            [](jpeg_compress_struct& c) { jpeg_set_colorspace(&c, JCS_YCCK); }, RgbExpected},
        {"cmykPlain", JCS_CMYK, 4, PlainCmykSample, [](jpeg_compress_struct& c) { c.write_Adobe_marker = FALSE; },
            RgbExpected},
    };
}

class JpegDecodeVariant : public ::testing::TestWithParam<Variant> { };

TEST_P(JpegDecodeVariant, DecodesToRgb32)
{
    const Variant& v = GetParam();
    const std::vector<std::uint8_t> bytes = EncodeRaw(kW, kH, v.space, v.components, v.sample, v.tweak);
    DecodedImage image;
    ASSERT_TRUE(DecodeJpeg(bytes.data(), bytes.size(), image));
    // A maximum of 24 and a mean of 5 per channel leave room for quantisation and chroma smoothing
    // at quality 95.
    ExpectClose(image, kW, kH, v.expected, 24, 5.0);
}

// The name generator turns each variant's name into the test-name suffix, for example
// Inputs/JpegDecodeVariant.DecodesToRgb32/cmykPlain.
INSTANTIATE_TEST_SUITE_P(Inputs, JpegDecodeVariant, ::testing::ValuesIn(Variants()),
    [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

std::vector<std::uint8_t> ValidJpeg()
{
    return EncodeJpeg(MakeGradient(64, 48));
}

// Replaces bytes at `at` (counted from the end when negative).
std::vector<std::uint8_t> Patched(std::vector<std::uint8_t> bytes, long at, std::vector<std::uint8_t> with)
{
    // A negative offset counts from the end: at = -2 on a 100-byte stream gives position 98.
    // Callers pass offsets that leave room for all of `with`.
    const std::size_t pos = at < 0 ? bytes.size() - std::size_t(-at) : std::size_t(at);
    std::copy(with.begin(), with.end(), bytes.begin() + long(pos));
    return bytes;
}

std::size_t FindMarker(const std::vector<std::uint8_t>& bytes, std::uint8_t marker)
{
    // Stopping at i + 1 < size keeps the two-byte test inside the buffer; the first match is
    // returned.
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        if (bytes[i] == 0xff && bytes[i + 1] == marker) {
            return i;
        }
    }
    // Records a non-fatal failure and returns 0, so the test goes on with that offset.
    ADD_FAILURE() << "marker not found";
    return 0;
}

TEST(JpegDecode, RejectsBadInputSilently)
{
    const std::vector<std::uint8_t> good = ValidJpeg();
    ASSERT_GT(good.size(), 200u);
    // Assumes that EncodeJpeg writes a baseline frame header, whose marker FindMarker searches for
    // here.
    const std::size_t sof = FindMarker(good, 0xc0);
    const std::size_t sos = FindMarker(good, 0xda);
    // Halfway between the scan header and the end of the stream, so the cut and the patch land
    // inside entropy-coded data.
    const std::size_t scanMiddle = sos + (good.size() - sos) / 2;

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"tooShort", {0xff, 0xd8, 0xff}},
        {"png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'}},
        {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
        {"soiThenGarbage", {0xff, 0xd8, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc}},
        {"headerOnly", std::vector<std::uint8_t>(good.begin(), good.begin() + long(sos))},
        {"truncatedInScan", std::vector<std::uint8_t>(good.begin(), good.begin() + long(scanMiddle))},
        {"missingEoi", std::vector<std::uint8_t>(good.begin(), good.end() - 2)},
        {"markerInScan", Patched(good, long(scanMiddle), {0xff, 0xd9})},
        // SOF0: marker, length(2), precision(1), height(2), width(2).
        {"hugeDimensions", Patched(good, long(sof + 5), {0xff, 0xdc, 0xff, 0xdc})},
        {"zeroWidth", Patched(good, long(sof + 7), {0x00, 0x00})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Prefilled with a 3×3 image, so a decoder that fails but leaves the old pixels is caught.
        DecodedImage image = MakeGradient(3, 3); // must be cleared, not left stale
        ::testing::internal::CaptureStderr();
        // An empty case passes nullptr, so the (nullptr, 0) call is covered as well.
        EXPECT_FALSE(DecodeJpeg(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size(), image));
        // A failing decode must not write to stderr.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(image.IsEmpty());
        EXPECT_EQ(image.width, 0);
        EXPECT_TRUE(image.pixels.empty());
    }
    DecodedImage image;
    // Both a null pointer with a non-zero size and a valid pointer with zero size must fail.
    EXPECT_FALSE(DecodeJpeg(nullptr, 100, image));
    EXPECT_FALSE(DecodeJpeg(good.data(), 0, image));
}

TEST(JpegDecode, PixelBoundIsInclusive)
{
    const std::vector<std::uint8_t> bytes = ValidJpeg(); // 64 × 48 = 3072 pixels
    DecodedImage image;
    // The limit is on width × height: 3071 rejects the 3072-pixel image and 3072 accepts it, so
    // the bound is inclusive.
    EXPECT_FALSE(DecodeJpeg(bytes.data(), bytes.size(), image, 3071));
    EXPECT_TRUE(image.IsEmpty());
    EXPECT_TRUE(DecodeJpeg(bytes.data(), bytes.size(), image, 3072));
    EXPECT_EQ(image.width, 64);
}

// The header alone gives the size: the headers up to the first scan's, without any image data, have
// one; a picture cut before that, or without a readable frame header, has none; nothing is read past
// the end.
TEST(JpegSize, ReadsTheDeclaredSizeFromTheHeader)
{
    const std::vector<std::uint8_t> good = ValidJpeg(); // 64 × 48
    const std::size_t sof = FindMarker(good, 0xc0);
    const std::size_t sos = FindMarker(good, 0xda);
    // The two length bytes are big-endian and count themselves, so sos + 2 + length is the first
    // byte after the scan header. For three components the length is 12, giving sos + 14.
    const std::size_t scan = sos + 2 + (std::size_t(good[sos + 2]) << 8 | good[sos + 3]); // image data starts here
    const std::vector<std::uint8_t> wide = EncodeJpeg(MakeGradient(301, 7));
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool ok;
        int width, height;
    };
    const std::vector<Case> cases = {
        {"whole", good, true, 64, 48},
        {"wide", wide, true, 301, 7},
        {"headersOnly", std::vector<std::uint8_t>(good.begin(), good.begin() + long(scan)), true, 64, 48},
        {"cutBeforeTheScanHeader", std::vector<std::uint8_t>(good.begin(), good.begin() + long(sos)), false, 0, 0},
        {"hugeDimensions", Patched(good, long(sof + 5), {0xff, 0xdc, 0xff, 0xdc}), true, 65500, 65500},
        {"cutInFrameHeader", std::vector<std::uint8_t>(good.begin(), good.begin() + long(sof + 6)), false, 0, 0},
        {"zeroWidth", Patched(good, long(sof + 7), {0x00, 0x00}), false, 0, 0},
        {"soiThenGarbage", {0xff, 0xd8, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc}, false, 0, 0},
        {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, false, 0, 0},
        {"tooShort", {0xff, 0xd8, 0xff}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An exact-size copy, so the sanitizers see any read past the end.
        const auto bytes = std::make_unique<std::uint8_t[]>(c.bytes.size());
        std::copy(c.bytes.begin(), c.bytes.end(), bytes.get());
        // Starting at -1 shows that ReadJpegSize writes both outputs, setting them to 0 on
        // failure.
        int width = -1;
        int height = -1;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ReadJpegSize(bytes.get(), c.bytes.size(), width, height), c.ok);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
    }
    int width = -1;
    int height = -1;
    // A null pointer with a non-zero size must fail and still reset the outputs.
    EXPECT_FALSE(ReadJpegSize(nullptr, 100, width, height));
    EXPECT_EQ(width, 0);
}

class JpegRoundTrip : public ::testing::TestWithParam<std::pair<int, int>> { };

TEST_P(JpegRoundTrip, SurvivesQuality90)
{
    const auto [w, h] = GetParam();
    const std::vector<std::uint8_t> bytes = EncodeJpeg(MakeGradient(w, h));
    DecodedImage image;
    ASSERT_TRUE(DecodeJpeg(bytes.data(), bytes.size(), image));
    ExpectClose(
        image, w, h, [w, h](int x, int y) { return GradientAt(x, y, w, h); }, 24, 5.0);
}

// Single pixel, sizes that fill no whole MCU, and a wide one.
INSTANTIATE_TEST_SUITE_P(Sizes, JpegRoundTrip,
    ::testing::Values(std::pair {1, 1}, std::pair {17, 9}, std::pair {64, 48}, std::pair {301, 7}));

class JpegFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place, so pattern holds the created directory's
        // name afterwards.
        char pattern[] = "/tmp/kx_jpeg_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    static std::vector<std::uint8_t> ReadAll(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        // istreambuf_iterator reads raw bytes with no whitespace skipping, which keeps the JPEG
        // data intact.
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path m_dir;
};

TEST_F(JpegFile, WritesQuality90AndOverwrites)
{
    const fs::path path = m_dir / "frame.jpg";
    std::ofstream(path) << std::string(100000, 'x'); // a bigger old file must be replaced, not patched
    ASSERT_EQ(EncodeJpegFile(MakeGradient(64, 48), path.string()), JpegWriteResult::Written);
    const std::vector<std::uint8_t> bytes = ReadAll(path);
    // A result smaller than the 100000-byte old content shows that the file was truncated and not
    // overwritten in part.
    ASSERT_LT(bytes.size(), 100000u);
    DecodedImage image;
    ASSERT_TRUE(DecodeJpeg(bytes.data(), bytes.size(), image));
    ExpectClose(
        image, 64, 48, [](int x, int y) { return GradientAt(x, y, 64, 48); }, 24, 5.0);

    // IJG quality 90 scales the standard luminance table to 20 %: its first entries 16, 11 become 3, 2.
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
    // Only the header is read, which is enough to reach the quantisation tables without decoding
    // pixels.
    jpeg_read_header(&cinfo, TRUE);
    ASSERT_NE(cinfo.quant_tbl_ptrs[0], nullptr);
    // libjpeg rounds each scaled entry as (value * 20 + 50) / 100, so 16 gives 370 / 100 = 3 and
    // 11 gives 270 / 100 = 2.
    EXPECT_EQ(cinfo.quant_tbl_ptrs[0]->quantval[0], 3);
    EXPECT_EQ(cinfo.quant_tbl_ptrs[0]->quantval[1], 2);
    jpeg_destroy_decompress(&cinfo);
}

TEST_F(JpegFile, EmptyImageLeavesEmptyFile)
{
    const fs::path path = m_dir / "empty.jpg";
    std::ofstream(path) << "old picture";
    DecodedImage inconsistent;
    inconsistent.width = 4;
    inconsistent.height = 4;
    // Three pixels for a 4×4 size do not match the dimensions, and the encoder is expected to
    // treat this like an empty image.
    inconsistent.pixels.resize(3);
    for (const DecodedImage& image : {DecodedImage {}, inconsistent}) {
        EXPECT_EQ(EncodeJpegFile(image, path.string()), JpegWriteResult::EmptyImage);
        ASSERT_TRUE(fs::exists(path));
        // The old content must be truncated to zero length, leaving an empty file.
        EXPECT_EQ(fs::file_size(path), 0u);
    }
    EXPECT_TRUE(EncodeJpeg(DecodedImage {}).empty());
}

TEST_F(JpegFile, UnopenablePathIsReported)
{
    EXPECT_EQ(
        EncodeJpegFile(MakeGradient(8, 8), (m_dir / "no" / "such" / "dir.jpg").string()), JpegWriteResult::OpenFailed);
    // Using the directory itself as the target must report OpenFailed, even though the image is
    // empty.
    EXPECT_EQ(EncodeJpegFile(DecodedImage {}, m_dir.string()), JpegWriteResult::OpenFailed);
}

} // namespace
} // namespace kx
