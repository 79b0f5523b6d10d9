// Output formats and their rules, engine results written as files and read
// back, and image files read for image inputs.
#include "server/image/image_files.h"
#include "server/image/output_file.h"
#include "server/image/output_formats.h"
#include "tests/server/disk_calls.h"

#include "korvalith/engine_api.h"
#include "korvalith/half_float.h"
#include "tests/support/package_fixture.h"
#include "tests/support/sanitizer_build.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#if defined(KORVALITH_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

namespace Korvalith::QVR::FreeImage {
namespace {

class ImageFilesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { init(); }
    static void TearDownTestSuite() { deinit(); }

    // A texture over `pixels` in an engine pixel format, written as `format`.
    template <typename T>
    OutputTexture texture(const std::vector<T>& pixels, uint32_t width, uint32_t height, uint32_t pixelFormat,
                          const std::string& format, uint32_t depth, const std::string& name) const {
        OutputTexture out;
        out.pixels = pixels.data();
        out.width = width;
        out.height = height;
        out.channelFormat = getChannelFormat(pixelFormat, out.sourceDepth);
        out.outputDepth = depth;
        out.formatName = format;
        std::string formatName = format;
        getExtension(out.extension, formatName);
        out.folder = dir.path();
        out.fileName = name + out.extension;
        return out;
    }

    // The file as FreeImage reads it: type, bits per pixel, and its
    // scanline (top row first) as bytes.
    struct Saved {
        FREE_IMAGE_TYPE type = FIT_UNKNOWN;
        unsigned bitsPerPixel = 0;
        std::vector<uint8_t> topRow;
    };
    static Saved saved(const std::string& path) {
        Saved result;
        const Bitmap bitmap(FreeImage_Load(FreeImage_GetFileType(path.c_str(), 0), path.c_str(), 0));
        if (bitmap == nullptr) return result;
        result.type = FreeImage_GetImageType(bitmap.get());
        result.bitsPerPixel = FreeImage_GetBPP(bitmap.get());
        const BYTE* line = FreeImage_GetScanLine(bitmap.get(), int(FreeImage_GetHeight(bitmap.get()) - 1));
        result.topRow.assign(line, line + FreeImage_GetLine(bitmap.get()));
        return result;
    }

    korvalith::testing::TempDir dir;
};

TEST_F(ImageFilesTest, ChannelFormatsOfEnginePixelFormats) {
    struct Case {
        uint32_t pixelFormat, channelFormat, depth, channels;
    };
    const Case cases[] = {
        {KorvalithPixelFormat_L8, 1, 8, 1},          {KorvalithPixelFormat_L16 | 0x20, 2, 16, 1},
        {KorvalithPixelFormat_L16F, 3, 16, 1},       {KorvalithPixelFormat_RGB8, 5, 8, 3},
        {KorvalithPixelFormat_RGBA32F, 12, 32, 4},   {KorvalithPixelFormat_RGBA16F, 11, 16, 4},
        {KorvalithPixelFormat_DXT1, 13, 8, 0},       {KorvalithPixelFormat_DXT5, 13, 8, 0},
    };
    for (const Case& c : cases) {
        OutputTexture out;
        out.channelFormat = getChannelFormat(c.pixelFormat, out.sourceDepth);
        EXPECT_EQ(out.channelFormat, c.channelFormat) << c.pixelFormat;
        EXPECT_EQ(out.sourceDepth, c.depth) << c.pixelFormat;
        EXPECT_EQ(getChannels(out), c.channels) << c.pixelFormat;
    }
}

TEST_F(ImageFilesTest, EachFormatFixesDepthAndLayout) {
    struct Case {
        const char* name;
        uint32_t channelFormat, depth;
        uint32_t layout, outputDepth;
    };
    const Case cases[] = {
        {"PNG", 12, 32, 9, 16}, {"PNG", 5, 8, 6, 8},   {"PNG", 5, 16, 5, 16}, {"PNG", 9, 12, 10, 12},
        {"JPG", 9, 16, 8, 8},   {"JPG", 1, 8, 1, 8},   {"HDR", 1, 8, 2, 32},  {"TIF", 9, 12, 9, 12},
        {"TIF", 5, 8, 5, 8},    {"PPM", 9, 32, 9, 32}, {"PPM", 9, 8, 8, 16},  {"PPM", 1, 8, 2, 16},
        {"PGM", 3, 16, 1, 16},  {"PGM", 2, 16, 1, 8},  {"EXR", 9, 8, 9, 32},  {"JXR", 5, 8, 5, 8},
        {"BMP", 13, 8, 10, 8},  {"png", 9, 8, 10, 8},  {"PFM", 9, 8, 8, 32},  {"GIF", 5, 16, 6, 8},
    };
    for (const Case& c : cases) {
        OutputTexture out;
        out.formatName = c.name;
        out.channelFormat = c.channelFormat;
        out.outputDepth = c.depth;
        EXPECT_EQ(validateImage(out), c.layout) << c.name << " " << c.channelFormat << " " << c.depth;
        EXPECT_EQ(out.outputDepth, c.outputDepth) << c.name << " " << c.channelFormat << " " << c.depth;
    }
    std::string name = "png", extension;
    EXPECT_FALSE(getExtension(extension, name));
    EXPECT_EQ(name, "BMP");
    EXPECT_EQ(extension, ".bmp");
    EXPECT_EQ(getFormat("png"), FIF_BMP);
    name = "TARGA";
    EXPECT_TRUE(getExtension(extension, name));
    EXPECT_EQ(extension, ".targa");
    EXPECT_EQ(getFormat("JPE"), FIF_JPEG);
}

TEST_F(ImageFilesTest, EightBitColourWrittenAsPngAndReadBackExactly) {
    // 2 x 2 RGBA8: every level must come back; the first engine row is the
    // file's top row.
    const std::vector<uint8_t> pixels{0, 1, 2, 255, 127, 128, 129, 200, 253, 254, 255, 0, 10, 20, 30, 40};
    ASSERT_TRUE(renderImage(texture(pixels, 2, 2, KorvalithPixelFormat_RGBA8, "PNG", 8, "rgba")));
    InputTexture read;
    ASSERT_TRUE(loadImage(dir.path() + "/rgba.png", read));
    EXPECT_EQ(read.channels, 4);
    EXPECT_EQ(read.bitDepth, 8);
    ASSERT_EQ(read.pixelList.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const Pixel& p = read.pixelList[i];
        const float values[] = {p.r, p.g, p.b, p.a};
        for (size_t c = 0; c < 4; ++c) EXPECT_EQ(int(values[c] * 255.0f), pixels[i * 4 + c]) << i << "," << c;
    }
}

TEST_F(ImageFilesTest, SixteenBitLevelsSurviveAndOutOfRangeValuesAreClamped) {
    std::vector<uint16_t> levels;
    for (uint32_t v = 0; v < 65536; v += 257) levels.push_back(uint16_t(v + (v % 7)));
    const uint32_t width = uint32_t(levels.size());
    ASSERT_TRUE(renderImage(texture(levels, width, 1, KorvalithPixelFormat_L16, "TIF", 16, "grey16")));
    const Saved file = saved(dir.path() + "/grey16.tif");
    EXPECT_EQ(file.type, FIT_UINT16);
    std::vector<uint16_t> back(width);
    std::memcpy(back.data(), file.topRow.data(), width * 2);
    EXPECT_EQ(back, levels);

    // Float values below 0, above 1 and NaN at 8 bits: clamped, not
    // wrapped; grey at 8 bits is saved through the greyscale conversion.
    const std::vector<float> floats{-0.5f, 1.5f, std::numeric_limits<float>::quiet_NaN(), 0.5f};
    ASSERT_TRUE(renderImage(texture(floats, 4, 1, KorvalithPixelFormat_L32F, "TIF", 8, "clamped")));
    const Saved clamped = saved(dir.path() + "/clamped.tif");
    EXPECT_EQ(clamped.bitsPerPixel, 8u);
    EXPECT_EQ(std::vector<uint8_t>(clamped.topRow.begin(), clamped.topRow.begin() + 4),
              (std::vector<uint8_t>{0, 255, 0, 127}));
}

TEST_F(ImageFilesTest, HalfFloatsAreWidenedAndTheChannelOrderHonoured) {
    using korvalith::floatToHalf;
    // Memory order blue, green, red, alpha (order 0xC6), half floats.
    const std::vector<uint16_t> halves{floatToHalf(1.0f), floatToHalf(0.5f), floatToHalf(-1.0f), floatToHalf(1.0f),
                                       floatToHalf(0.0f), floatToHalf(2.0f), floatToHalf(0.25f), floatToHalf(0.5f)};
    OutputTexture out = texture(halves, 2, 1, KorvalithPixelFormat_RGBA16F, "PNG", 8, "half");
    out.channelOrder = 0xC6;
    ASSERT_TRUE(renderImage(out));
    InputTexture read;
    ASSERT_TRUE(loadImage(dir.path() + "/half.png", read));
    ASSERT_EQ(read.pixelList.size(), 2u);
    EXPECT_EQ(read.pixelList[0].r, 0.0f); // red was -1: clamped
    EXPECT_EQ(int(read.pixelList[0].g * 255.0f), 127);
    EXPECT_EQ(read.pixelList[0].b, 1.0f);
    EXPECT_EQ(int(read.pixelList[1].r * 255.0f), 63);
    EXPECT_EQ(read.pixelList[1].g, 1.0f); // 2.0 clamped
    EXPECT_EQ(read.pixelList[1].b, 0.0f);
    EXPECT_EQ(int(read.pixelList[1].a * 255.0f), 127);
}

TEST_F(ImageFilesTest, FloatsKeepTheirValuesAndLayoutsDropOrAddAlpha) {
    const std::vector<float> floats{0.125f, 2.5f, -1.0f, 0.75f};
    ASSERT_TRUE(renderImage(texture(floats, 1, 1, KorvalithPixelFormat_RGBA32F, "EXR", 8, "float")));
    InputTexture read;
    ASSERT_TRUE(loadImage(dir.path() + "/float.exr", read));
    EXPECT_EQ(read.bitDepth, 32);
    ASSERT_EQ(read.pixelList.size(), 1u);
    EXPECT_EQ(read.pixelList[0].g, 2.5f);
    EXPECT_EQ(read.pixelList[0].b, -1.0f);
    EXPECT_EQ(read.pixelList[0].a, 0.75f);

    const std::vector<uint8_t> rgba{10, 20, 30, 40};
    ASSERT_TRUE(renderImage(texture(rgba, 1, 1, KorvalithPixelFormat_RGBA8, "JPG", 8, "noalpha")));
    EXPECT_EQ(saved(dir.path() + "/noalpha.jpg").bitsPerPixel, 24u);
    const std::vector<uint8_t> rgb{10, 20, 30};
    ASSERT_TRUE(renderImage(texture(rgb, 1, 1, KorvalithPixelFormat_RGB8, "PNG", 8, "opaque")));
    // Drawn with opaque alpha (layout 6); FreeImage stores an all-opaque
    // bitmap without its alpha.
    const Saved opaque = saved(dir.path() + "/opaque.png");
    EXPECT_EQ(std::vector<uint8_t>(opaque.topRow.begin(), opaque.topRow.begin() + 3), (std::vector<uint8_t>{30, 20, 10}));
    ASSERT_TRUE(renderImage(texture(rgb, 1, 1, KorvalithPixelFormat_RGB8, "GIF", 8, "palette")));
    EXPECT_EQ(saved(dir.path() + "/palette.gif").bitsPerPixel, 8u);
}

TEST_F(ImageFilesTest, UnwritableTexturesWriteNothing) {
    const std::vector<uint8_t> rgba{1, 2, 3, 4};
    // A texture no rule takes is one line: the words, a separator, the path.
    for (const OutputTexture& unconvertible : {texture(rgba, 1, 1, KorvalithPixelFormat_RGBA8, "PNG", 12, "depth12"),
                                               texture(rgba, 1, 1, KorvalithPixelFormat_DXT1, "BMP", 8, "blocks")}) {
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(renderImage(unconvertible));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "RENDER IMAGE IMAGE CONVERSION FAILED: " + unconvertible.path() + "\n");
    }
    EXPECT_FALSE(renderImage(texture(rgba, 1, 1, KorvalithPixelFormat_RGBA8, "TIF", 12, "tif12")));
    OutputTexture outside = texture(rgba, 1, 1, KorvalithPixelFormat_RGBA8, "PNG", 8, "missing");
    outside.folder = dir.path() + "/no/such/folder";
    EXPECT_FALSE(renderImage(outside));
    for (const char* name : {"depth12.png", "tif12.tif", "blocks.bmp"})
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/" + name)) << name;
}

TEST_F(ImageFilesTest, ReadableImagesAndTheirBounds) {
    // A 24-bit image reads as four channels with opaque alpha.
    const std::vector<uint8_t> rgb{200, 100, 50, 1, 2, 3};
    ASSERT_TRUE(renderImage(texture(rgb, 2, 1, KorvalithPixelFormat_RGB8, "BMP", 8, "colour")));
    InputTexture read;
    ASSERT_TRUE(loadImage(dir.path() + "/colour.bmp", read));
    EXPECT_EQ(read.channels, 4);
    EXPECT_EQ(read.bitDepth, 8);
    ASSERT_EQ(read.pixelList.size(), 2u);
    EXPECT_EQ(read.pixelList[0].r, 200.0f / 255.0f);
    EXPECT_EQ(read.pixelList[0].a, 1.0f);

    const std::vector<uint8_t> grey{7, 9};
    ASSERT_TRUE(renderImage(texture(grey, 1, 2, KorvalithPixelFormat_L8, "PNG", 8, "grey")));
    ASSERT_TRUE(loadImage(dir.path() + "/grey.png", read));
    EXPECT_EQ(read.channels, 1);
    ASSERT_EQ(read.pixelList.size(), 2u);
    EXPECT_EQ(read.pixelList[0].r, 7.0f / 255.0f); // the top row first
    EXPECT_EQ(read.pixelList[1].r, 9.0f / 255.0f);

    const std::vector<uint8_t> wide(40000, 0);
    ASSERT_TRUE(renderImage(texture(wide, 40000, 1, KorvalithPixelFormat_L8, "PNG", 8, "wide")));
    EXPECT_FALSE(loadImage(dir.path() + "/wide.png", read));
    EXPECT_FALSE(loadImage(dir.path(), read));
    EXPECT_FALSE(loadImage(dir.write("text.png", {'n', 'o', 't'}), read));
    EXPECT_FALSE(loadImage(dir.path() + "/missing.png", read));
}

// Every format name of the table, the refused ones included.
const char* const kFormatNames[] = {"BMP", "EXR", "GIF", "HDR", "ICO", "J2K", "J2C", "JP2", "JPG", "JIF", "JPEG",
                                    "JPE", "JXR", "WDP", "HDP", "PBM", "PBMRAW", "PFM", "PGM", "PGMRAW", "PNG",
                                    "PPM", "TGA", "TARGA", "TIF", "TIFF", "WAP", "WBMP", "WBM", "WEBP", "XPM"};

// Names FreeImage cannot write at any depth: JPEG XR (its writer copies
// over its own parameters and saves nothing) and WBMP (1-bit only); and the
// PNM names whose rules give a float file at 32 bits.
bool refused(const std::string& name, uint32_t depth) {
    static const std::set<std::string> never{"JXR", "WDP", "HDP", "WAP", "WBMP", "WBM"};
    static const std::set<std::string> noFloat{"PGM", "PGMRAW", "PPM"};
    return never.count(name) != 0 || (depth == 32 && noFloat.count(name) != 0);
}

bool lossy(const std::string& name) {
    return name == "JPG" || name == "JIF" || name == "JPEG" || name == "JPE" || name == "WEBP" || name == "GIF";
}

// The files of a folder, the hidden ones included.
std::set<std::string> filesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The centre pixel of a file as FreeImage reads it, as normalised red,
// green and blue.
std::array<float, 3> centreOf(const std::string& path, unsigned& width, unsigned& height) {
    const Bitmap file(FreeImage_Load(FreeImage_GetFileType(path.c_str(), 0), path.c_str(), 0));
    if (file == nullptr) return {-1.0f, -1.0f, -1.0f};
    width = FreeImage_GetWidth(file.get());
    height = FreeImage_GetHeight(file.get());
    const Bitmap floats(FreeImage_ConvertToRGBAF(file.get()));
    if (floats == nullptr) return {-2.0f, -2.0f, -2.0f};
    const auto* line = reinterpret_cast<const FIRGBAF*>(FreeImage_GetScanLine(floats.get(), int(height / 2)));
    const FIRGBAF& pixel = line[width / 2];
    return {pixel.red, pixel.green, pixel.blue};
}

TEST_F(ImageFilesTest, EveryFormatWritesAFileFreeImageReadsBackOrIsRefused) {
    // A grey, a colour and a float colour source of uniform levels that
    // every depth holds within a step: 0.4 and (0.8, 0.4, 0.2).
    constexpr uint32_t kSide = 32; // JPEG 2000 takes no side below 32 with FreeImage's six resolutions
    const std::vector<uint8_t> grey(kSide * kSide, 102);
    std::vector<uint8_t> rgba(kSide * kSide * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) rgba[i] = 204, rgba[i + 1] = 102, rgba[i + 2] = 51, rgba[i + 3] = 255;
    std::vector<float> rgbf(kSide * kSide * 3);
    for (size_t i = 0; i < rgbf.size(); i += 3) rgbf[i] = 0.8f, rgbf[i + 1] = 0.4f, rgbf[i + 2] = 0.2f;
    int written = 0;
    for (const std::string name : kFormatNames) {
        for (const uint32_t depth : {8u, 16u, 32u}) {
            const std::string stem = name + "_" + std::to_string(depth);
            const OutputTexture textures[] = {
                texture(grey, kSide, kSide, KorvalithPixelFormat_L8, name, depth, stem + "_grey"),
                texture(rgba, kSide, kSide, KorvalithPixelFormat_RGBA8, name, depth, stem + "_rgba"),
                texture(rgbf, kSide, kSide, KorvalithPixelFormat_RGB32F, name, depth, stem + "_rgbf"),
            };
            EXPECT_EQ(isWritable(name, depth), !refused(name, depth)) << stem;
            for (const OutputTexture& out : textures) {
                const bool isGrey = &out == &textures[0];
                const std::string what = out.fileName;
                if (refused(name, depth)) {
                    EXPECT_FALSE(renderImage(out)) << what;
                    EXPECT_FALSE(std::filesystem::exists(out.path())) << what;
                    continue;
                }
                ASSERT_TRUE(renderImage(out)) << what;
                ++written;
                unsigned width = 0, height = 0;
                const std::array<float, 3> centre = centreOf(out.path(), width, height);
                EXPECT_EQ(width, kSide) << what;
                EXPECT_EQ(height, kSide) << what;
                const std::array<float, 3> expected = isGrey ? std::array<float, 3>{0.4f, 0.4f, 0.4f}
                                                             : std::array<float, 3>{0.8f, 0.4f, 0.2f};
                const float tolerance = lossy(name) ? 0.05f : 0.01f;
                for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(centre[c], expected[c], tolerance) << what << " " << c;
            }
        }
    }
    EXPECT_GT(written, 200);
    for (const std::string& file : filesIn(dir.path())) EXPECT_NE(file[0], '.') << file; // no temporary left
}

// The BMP file FreeImage writes for the bitmap the rules make of 8-bit
// pixels: 32-bit blue, green, red, alpha drawn by the test itself, alpha
// opaque for three channels, grey drawn into all three colours and saved
// through the greyscale conversion. `component` names the memory component
// of red, green, blue and alpha.
std::string freeImageBmp(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height, uint32_t channels,
                         const std::array<uint32_t, 4>& component, const std::string& path) {
    Bitmap drawn(FreeImage_AllocateT(FIT_BITMAP, int(width), int(height), 32, 0, 0, 0));
    for (uint32_t y = 0; y < height; ++y) {
        BYTE* line = FreeImage_GetScanLine(drawn.get(), int(height - 1 - y));
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* pixel = &pixels[(size_t(y) * width + x) * channels];
            const uint8_t red = pixel[component[0]];
            line[4 * x + 0] = channels == 1 ? red : pixel[component[2]];
            line[4 * x + 1] = channels == 1 ? red : pixel[component[1]];
            line[4 * x + 2] = red;
            line[4 * x + 3] = channels == 4 ? pixel[component[3]] : 255;
        }
    }
    const Bitmap saved(channels == 1 ? FreeImage_ConvertToGreyscale(drawn.get()) : nullptr);
    EXPECT_TRUE(FreeImage_Save(FIF_BMP, saved != nullptr ? saved.get() : drawn.get(), path.c_str(), 0));
    return contentOf(path);
}

TEST_F(ImageFilesTest, BmpFilesHoldTheBytesFreeImageWritesForTheirBitmap) {
    struct Case {
        uint32_t pixelFormat, channels, width, height, order;
        std::array<uint32_t, 4> component;
    };
    const Case cases[] = {
        {KorvalithPixelFormat_RGBA8, 4, 5, 3, 0, {0, 1, 2, 3}},
        {KorvalithPixelFormat_RGBA8, 4, 8, 2, 0xE4, {0, 1, 2, 3}},
        // Groups of four pixels and a tail, over more rows than are fetched ahead.
        {KorvalithPixelFormat_RGBA8, 4, 19, 7, 0, {0, 1, 2, 3}},
        // Runs of sixteen and of eight pixels with tails of every length
        // the groups of four and the single pixels take.
        {KorvalithPixelFormat_RGBA8, 4, 16, 2, 0, {0, 1, 2, 3}},
        {KorvalithPixelFormat_RGBA8, 4, 31, 3, 0, {0, 1, 2, 3}},
        {KorvalithPixelFormat_RGBA8, 4, 37, 2, 0, {0, 1, 2, 3}},
        {KorvalithPixelFormat_RGBA8, 4, 42, 2, 0, {0, 1, 2, 3}},
        {KorvalithPixelFormat_RGBA8, 4, 3, 1, 0xC6, {2, 1, 0, 3}}, // blue, green, red, alpha in memory
        {KorvalithPixelFormat_RGBA8, 4, 2, 2, 0x1B, {3, 2, 1, 0}},
        {KorvalithPixelFormat_RGB8, 3, 7, 3, 0, {0, 1, 2, 3}},
        {KorvalithPixelFormat_RGB8, 3, 1, 4, 0x06, {2, 1, 0, 3}},
        // Every level, and rows padded by 0 to 3 bytes.
        {KorvalithPixelFormat_L8, 1, 256, 1, 0, {0, 1, 2, 3}},
        {KorvalithPixelFormat_L8, 1, 5, 3, 0, {0, 1, 2, 3}},
        {KorvalithPixelFormat_L8, 1, 2, 5, 0, {0, 1, 2, 3}},
        {KorvalithPixelFormat_L8, 1, 7, 2, 0, {0, 1, 2, 3}},
        // Files larger than the output file's buffer, which go out buffer
        // after buffer: rows of 4 KiB, of 1332 bytes, and padded grey rows.
        {KorvalithPixelFormat_RGBA8, 4, 1024, 300, 0, {0, 1, 2, 3}},
        {KorvalithPixelFormat_RGB8, 3, 333, 900, 0x06, {2, 1, 0, 3}},
        {KorvalithPixelFormat_L8, 1, 1001, 700, 0, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> pixels(size_t(c.width) * c.height * c.channels);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(c.channels == 1 ? i : i * 37 + i / 5);
        const std::string stem = "bmp_" + std::to_string(c.pixelFormat) + "_" + std::to_string(c.width) + "x" +
                                 std::to_string(c.height) + "_" + std::to_string(c.order);
        OutputTexture out = texture(pixels, c.width, c.height, c.pixelFormat, "BMP", 8, stem);
        out.channelOrder = c.order;
        ASSERT_TRUE(renderImage(out)) << stem;
        const std::string expected =
            freeImageBmp(pixels, c.width, c.height, c.channels, c.component, dir.path() + "/" + stem + "_reference.bmp");
        ASSERT_FALSE(expected.empty()) << stem;
        EXPECT_EQ(contentOf(out.path()), expected) << stem;
    }
}

TEST_F(ImageFilesTest, ABitmapKeptFromAnEarlierImageWritesTheSameFileAsANewOne) {
    // Rows of 5 pixels leave padding in every bitmap shape but the 32-bit
    // ones; the second image of a shape is drawn into the bitmap kept from
    // the first one, and again, on another thread, into a new bitmap.
    constexpr uint32_t kWidth = 5, kHeight = 4;
    std::vector<uint8_t> first8(kWidth * kHeight * 4), second8(first8.size());
    std::vector<uint16_t> first16(kWidth * kHeight * 4), second16(first16.size());
    std::vector<float> firstF(kWidth * kHeight * 4), secondF(firstF.size());
    for (size_t i = 0; i < first8.size(); ++i) {
        first8[i] = uint8_t(255 - i), second8[i] = uint8_t(i * 13);
        first16[i] = uint16_t(65535 - i * 1000), second16[i] = uint16_t(i * 3001);
        firstF[i] = 1.0f - float(i) / 64.0f, secondF[i] = float(i) / 32.0f;
    }
    struct Case {
        const char* format;
        uint32_t depth, rgbaFormat, greyFormat, sourceBits;
    };
    const Case cases[] = {
        {"PNG", 8, KorvalithPixelFormat_RGBA8, KorvalithPixelFormat_L8, 8},
        {"PNG", 16, KorvalithPixelFormat_RGBA16, KorvalithPixelFormat_L16, 16},
        {"TIF", 8, KorvalithPixelFormat_RGBA8, KorvalithPixelFormat_L8, 8},
        {"TIF", 16, KorvalithPixelFormat_RGBA16, KorvalithPixelFormat_L16, 16},
        {"TIF", 32, KorvalithPixelFormat_RGBA32F, KorvalithPixelFormat_L32F, 32},
        {"JPG", 8, KorvalithPixelFormat_RGBA8, KorvalithPixelFormat_L8, 8},
        {"TGA", 8, KorvalithPixelFormat_RGBA8, KorvalithPixelFormat_L8, 8},
        {"BMP", 8, KorvalithPixelFormat_RGBA16, KorvalithPixelFormat_L16, 16},
    };
    for (const Case& c : cases) {
        for (const bool grey : {false, true}) {
            const uint32_t pixelFormat = grey ? c.greyFormat : c.rgbaFormat;
            const std::string stem = std::string(c.format) + "_" + std::to_string(c.depth) + (grey ? "_grey" : "_rgba");
            auto make = [&](const auto& pixels, const std::string& name) {
                return texture(pixels, kWidth, kHeight, pixelFormat, c.format, c.depth, stem + name);
            };
            auto write = [&](const std::string& name, bool first) {
                if (c.sourceBits == 8) return renderImage(make(first ? first8 : second8, name));
                if (c.sourceBits == 16) return renderImage(make(first ? first16 : second16, name));
                return renderImage(make(first ? firstF : secondF, name));
            };
            ASSERT_TRUE(write("_first", true)) << stem;
            ASSERT_TRUE(write("_kept", false)) << stem;
            releaseKeptBitmaps();
            bool fresh = false;
            std::thread([&] { fresh = write("_new", false); }).join();
            ASSERT_TRUE(fresh) << stem;
            const std::string extension = make(first8, "").extension;
            EXPECT_EQ(contentOf(dir.path() + "/" + stem + "_kept" + extension),
                      contentOf(dir.path() + "/" + stem + "_new" + extension))
                << stem;
        }
    }
}

TEST_F(ImageFilesTest, AFileIsNamedOnlyWhenCompleteAndNeverThroughALink) {
    korvalith::testing::TempDir outside;
    const std::string victim = outside.write("victim.txt", {'k', 'e', 'e', 'p'});
    const std::vector<uint8_t> rgba(64 * 64 * 4, 77);
    const OutputTexture out = texture(rgba, 64, 64, KorvalithPixelFormat_RGBA8, "PNG", 8, "planted");

    // A link under the output's name is replaced, never written through.
    std::filesystem::create_symlink(victim, out.path());
    ASSERT_TRUE(renderImage(out));
    EXPECT_FALSE(std::filesystem::is_symlink(out.path()));
    EXPECT_EQ(contentOf(victim), "keep");
    EXPECT_EQ(saved(out.path()).type, FIT_BITMAP);

    // A folder under the name stays; nothing else is left behind.
    const OutputTexture blocked = texture(rgba, 64, 64, KorvalithPixelFormat_RGBA8, "PNG", 8, "blocked");
    std::filesystem::create_directory(blocked.path());
    EXPECT_FALSE(renderImage(blocked));
    EXPECT_TRUE(std::filesystem::is_directory(blocked.path()));
    EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"planted.png", "blocked.png"}));
}

TEST_F(ImageFilesTest, AWriteThatFailsPartWayKeepsTheOldFileAndLeaksNothing) {
    // A file-size limit makes every write past it fail, as a full disk
    // does, while the writer is still at work (the file is larger than the
    // stream's buffer). FreeImage's JPEG writer leaks a row when a write
    // fails under it; the stream never lets it see one. The BMP's rows go
    // out straight from the engine's pixels, buffer after buffer.
    std::vector<uint8_t> noise(1024 * 1024 * 4);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t((i * 2654435761u) >> 13);
    struct Case {
        const char* format;
        uint32_t pixelFormat;
    };
    for (const Case c : {Case{"JPG", KorvalithPixelFormat_RGB8}, Case{"BMP", KorvalithPixelFormat_RGBA8}}) {
        SCOPED_TRACE(c.format);
        korvalith::testing::TempDir folder;
        OutputTexture out = texture(noise, 1024, 1024, c.pixelFormat, c.format, 8, "limited");
        out.folder = folder.path();
        const std::string name = out.fileName;
        folder.write(name, {'o', 'l', 'd'});
        bool written = true;
        {
            const QVR::testing::FileSizeLimit limit(16 << 10);
            ASSERT_TRUE(limit.active());
            written = renderImage(out);
        }
        EXPECT_FALSE(written);
        EXPECT_EQ(contentOf(out.path()), "old");
        EXPECT_EQ(filesIn(folder.path()), std::set<std::string>{name});
#if defined(KORVALITH_ADDRESS_SANITIZER)
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
        // Without the limit the same texture is written.
        EXPECT_TRUE(renderImage(out));
        EXPECT_GT(contentOf(out.path()).size(), size_t(16 << 10));
    }
}

TEST_F(ImageFilesTest, FreeImageMessagesArePrintedOnOneBoundedLine) {
    // FreeImage's own buffer: 512 bytes, full, without a final NUL.
    std::vector<char> message(kFreeImageMessageBytes + 64, 'x');
    message[10] = '\n';
    message[11] = '\x1b';
    ::testing::internal::CaptureStdout();
    FreeImageErrorHandler(FIF_PNG, message.data());
    FreeImageErrorHandler(FIF_UNKNOWN, nullptr);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const std::string line = "xxxxxxxxxx  " + std::string(kMaxLoggedMessageBytes - 12, 'x') + "...";
    const std::string block = "\n**** START FREEIMAGE ERROR ****\nFORMAT: PNG\n" + line + "\n\n**** END FREEIMAGE ERROR ****\n";
    const std::string empty = "\n**** START FREEIMAGE ERROR ****\nFORMAT: \n\n\n**** END FREEIMAGE ERROR ****\n";
    EXPECT_EQ(printed, block + empty);
}

// The header of an OpenEXR file whose one channel has this name and an
// invalid x subsampling of 0, which the library reports by the name.
korvalith::testing::Bytes exrWithChannel(const std::string& channel) {
    korvalith::testing::Bytes bytes{0x76, 0x2F, 0x31, 0x01, 2, 0, 0, 0};
    auto append = [&bytes](const void* data, size_t size) {
        const auto* from = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), from, from + size);
    };
    auto attribute = [&](const std::string& name, const std::string& type, const korvalith::testing::Bytes& value) {
        append(name.c_str(), name.size() + 1);
        append(type.c_str(), type.size() + 1);
        const int32_t size = int32_t(value.size());
        append(&size, 4);
        append(value.data(), value.size());
    };
    auto words = [](std::initializer_list<int32_t> values) {
        korvalith::testing::Bytes out;
        for (int32_t v : values)
            for (int i = 0; i < 4; ++i) out.push_back(uint8_t(uint32_t(v) >> (8 * i)));
        return out;
    };
    korvalith::testing::Bytes channels(channel.begin(), channel.end());
    channels.push_back(0);
    for (uint8_t b : words({2, 0, 0, 1})) channels.push_back(b); // float, linear, x sampling 0, y sampling 1
    channels.push_back(0);
    attribute("channels", "chlist", channels);
    attribute("compression", "compression", {0});
    attribute("dataWindow", "box2i", words({0, 0, 3, 3}));
    attribute("displayWindow", "box2i", words({0, 0, 3, 3}));
    attribute("lineOrder", "lineOrder", {0});
    attribute("pixelAspectRatio", "float", words({0x3F800000}));
    attribute("screenWindowCenter", "v2f", words({0, 0}));
    attribute("screenWindowWidth", "float", words({0x3F800000}));
    bytes.resize(bytes.size() + 65, 0); // end of the header, then an offset table
    return bytes;
}

TEST_F(ImageFilesTest, FreeImageMessagesFromFilesAreNeverTakenAsFormats) {
    // FreeImage would read "%s" arguments that were never passed.
    const std::string channel = "%s%s%s%s%s%s%s%s%s%s%s%s%n%n" + std::string(200, 'c'); // names hold 255 bytes
    const std::string hostile = dir.write("hostile.exr", exrWithChannel(channel));
    const std::vector<uint8_t> rgba(300 * 300 * 4, 9);
    const OutputTexture icon = texture(rgba, 300, 300, KorvalithPixelFormat_RGBA8, "ICO", 8, "large");
    ::testing::internal::CaptureStdout();
    InputTexture read;
    const bool loaded = loadImage(hostile, read);
    const bool saved = renderImage(icon);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(saved);
    // The library's text as it is, cut; FreeImage's own format expanded.
    EXPECT_NE(printed.find("\"%s%s%s%s%s%s%s%s%s%s%s%s%n%nccc"), std::string::npos) << printed;
    EXPECT_NE(printed.find("cc...\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Unsupported icon size: width x height = 300 x 300\n"), std::string::npos) << printed;
}

TEST(OutputFileTest, WritesSeeksAndReadsBackBeforeItNamesTheFile) {
    korvalith::testing::TempDir dir;
    {
        Files::OutputFile file(dir.path(), "out.bin");
        ASSERT_FALSE(file.failed()) << file.error();
        file.write("abcdef", 6);
        ASSERT_TRUE(file.seek(2, SEEK_SET));
        file.write("XY", 2);
        EXPECT_EQ(file.tell(), 4);
        ASSERT_TRUE(file.seek(0, SEEK_END));
        file.write("gh", 2);
        ASSERT_TRUE(file.seek(-4, SEEK_CUR));
        char back[8] = {};
        EXPECT_EQ(file.read(back, sizeof(back)), 4u);
        EXPECT_EQ(std::string(back, 4), "efgh");
        EXPECT_FALSE(file.seek(-1, SEEK_SET));
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/out.bin"));
        ASSERT_TRUE(file.commit()) << file.error();
    }
    EXPECT_EQ(contentOf(dir.path() + "/out.bin"), "abXYefgh");
    EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"out.bin"});
    {
        Files::OutputFile empty(dir.path(), "empty.bin");
        EXPECT_FALSE(empty.commit());
        EXPECT_EQ(empty.error(), "nothing was written");
    }
    {
        // Rooms filled in place mix with writes and seeks; one as large as
        // the buffer goes out whole.
        Files::OutputFile rooms(dir.path(), "rooms.bin");
        rooms.write("ab", 2);
        std::memcpy(rooms.append(3), "cde", 3);
        ASSERT_TRUE(rooms.seek(1, SEEK_SET));
        std::memcpy(rooms.append(2), "BC", 2);
        ASSERT_TRUE(rooms.seek(0, SEEK_END));
        std::memset(rooms.append(Files::OutputFile::kBufferBytes), 'z', Files::OutputFile::kBufferBytes);
        rooms.write("!", 1);
        ASSERT_TRUE(rooms.commit()) << rooms.error();
    }
    EXPECT_EQ(contentOf(dir.path() + "/rooms.bin"), "aBCde" + std::string(Files::OutputFile::kBufferBytes, 'z') + "!");
    EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"out.bin", "rooms.bin"}));
    Files::OutputFile missing(dir.path() + "/gone", "x.bin");
    EXPECT_TRUE(missing.failed());
    EXPECT_FALSE(missing.commit());
    EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"out.bin", "rooms.bin"}));
}

// The calls a commit makes, in order: the file's sync before its rename
// over the name, so that the name never holds a file only partly on disk,
// and the folder's sync after it, so that the name is on disk when the
// file is reported written. A folder that cannot be synced leaves the file
// under its name but reported unwritten; one whose file system cannot sync
// folders at all (EINVAL) has nothing more to do.
TEST(OutputFileTest, TheFileIsSyncedBeforeItIsNamedAndTheFolderAfter) {
    using QVR::testing::DiskCall;
    using QVR::testing::DiskCallLog;
    using QVR::testing::inodeOf;
    struct Case {
        int folderSyncError;
        bool committed;
        const char* error;
    };
    const Case cases[] = {{0, true, ""},
                          {EIO, false, "cannot flush the folder to disk: Input/output error"},
                          {EINVAL, true, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folderSyncError);
        korvalith::testing::TempDir dir;
        const std::string path = dir.write("out.bin", {'o', 'l', 'd'});
        std::vector<DiskCall> calls;
        {
            Files::OutputFile file(dir.path(), "out.bin");
            file.write("new", 3);
            DiskCallLog log(DiskCallLog::FolderSyncs::Pass, c.folderSyncError);
            EXPECT_EQ(file.commit(), c.committed);
            EXPECT_EQ(file.error(), c.error);
            calls = log.calls();
        }
        Files::releaseReplacedFiles();
        EXPECT_EQ(contentOf(path), "new");
        EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"out.bin"});
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[0].kind, DiskCall::Kind::SyncFile);
        EXPECT_EQ(calls[0].inode, inodeOf(path));
        EXPECT_EQ(calls[1].kind, DiskCall::Kind::Rename);
        EXPECT_EQ(calls[1].inode, inodeOf(dir.path()));
        EXPECT_EQ(calls[1].from.rfind(".qvr-", 0), 0u) << calls[1].from;
        EXPECT_EQ(calls[1].to, "out.bin");
        EXPECT_EQ(calls[2].kind, DiskCall::Kind::SyncFolder);
        EXPECT_EQ(calls[2].inode, inodeOf(dir.path()));
    }
}

// A file of many buffers, as a large BMP's rows fill it: the disk is
// started on the bytes of several full buffers at a time, in order and
// without a gap, before the sync, which takes the rest.
TEST(OutputFileTest, TheDiskStartsOnEveryFewBuffersOfAFileBeforeItIsSynced) {
    using QVR::testing::DiskCall;
    using QVR::testing::DiskCallLog;
    using QVR::testing::inodeOf;
    constexpr int64_t kMiB = int64_t(1) << 20, kRow = 4096, kRows = 1024;
    korvalith::testing::TempDir dir;
    std::vector<DiskCall> calls;
    {
        DiskCallLog log;
        Files::OutputFile file(dir.path(), "rows.bin");
        std::memset(file.append(54), 'h', 54);
        for (int64_t row = 0; row < kRows; ++row) std::memset(file.append(kRow), 'a' + int(row % 26), kRow);
        ASSERT_TRUE(file.commit()) << file.error();
        calls = log.calls();
    }
    Files::releaseReplacedFiles();
    const uint64_t inode = inodeOf(dir.path() + "/rows.bin");
    int64_t started = 0;
    size_t starts = 0;
    for (; starts < calls.size() && calls[starts].kind == DiskCall::Kind::StartWrite; ++starts) {
        const DiskCall& start = calls[starts];
        EXPECT_EQ(start.inode, inode);
        EXPECT_EQ(start.offset, started);
        // At least a mebibyte, and less than one more buffer than that.
        EXPECT_GE(start.bytes, kMiB);
        EXPECT_LT(start.bytes, kMiB + int64_t(Files::OutputFile::kBufferBytes));
        started = start.offset + start.bytes;
    }
    EXPECT_EQ(starts, 3u);
    ASSERT_LT(starts, calls.size());
    EXPECT_EQ(calls[starts].kind, DiskCall::Kind::SyncFile);
    EXPECT_EQ(calls[starts].inode, inode);
    EXPECT_EQ(std::filesystem::file_size(dir.path() + "/rows.bin"), uint64_t(54 + kRow * kRows));
}

// The files this process holds open that were removed: what readlink says
// of each descriptor under /proc/self/fd, for those ending in "(deleted)".
std::multiset<std::string> removedFilesHeld() {
    std::multiset<std::string> held;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.size() > 10 && target.compare(target.size() - 10, 10, " (deleted)") == 0) held.insert(target);
    }
    return held;
}

TEST(OutputFileTest, AReplacedFileIsHeldUntilTheThreadReleasesIt) {
    korvalith::testing::TempDir dir;
    const std::string path = dir.write("out.bin", {'o', 'l', 'd'});
    const std::multiset<std::string> before = removedFilesHeld();
    auto commitOver = [&](const char* bytes) {
        Files::OutputFile file(dir.path(), "out.bin");
        file.write(bytes, std::strlen(bytes));
        ASSERT_TRUE(file.commit()) << file.error();
    };
    commitOver("new");
    EXPECT_EQ(contentOf(path), "new");
    std::multiset<std::string> held = removedFilesHeld();
    EXPECT_EQ(held.size(), before.size() + 1);
    EXPECT_EQ(held.count(path + " (deleted)"), before.count(path + " (deleted)") + 1);
    // A second commit lets the first replaced file go: one a thread.
    commitOver("newer");
    EXPECT_EQ(removedFilesHeld().size(), before.size() + 1);
    Files::releaseReplacedFiles();
    EXPECT_EQ(removedFilesHeld(), before);
    Files::releaseReplacedFiles();
    // Nothing is held when the name held nothing.
    {
        Files::OutputFile file(dir.path(), "fresh.bin");
        file.write("x", 1);
        ASSERT_TRUE(file.commit()) << file.error();
    }
    EXPECT_EQ(removedFilesHeld(), before);
    EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"out.bin", "fresh.bin"}));
}

} // namespace
} // namespace Korvalith::QVR::FreeImage
