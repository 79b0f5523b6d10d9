// TIF files written from engine results without a FreeImage bitmap, against
// FreeImage's own writer given the bitmap the test draws for the same
// values, byte for byte.
#include "server/image/helper_threads.h"
#include "server/image/image_files.h"
#include "server/image/output_file.h"
#include "server/image/output_formats.h"
#include "server/image/tif_writer.h"
#include "tests/server/disk_calls.h"

#include "korvalith/engine_api.h"
#include "tests/support/package_fixture.h"
#include "tests/support/sanitizer_build.h"

#include <gtest/gtest.h>

#if defined(KORVALITH_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

namespace Korvalith::QVR::FreeImage {
namespace {

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Equal files, or where they first differ (not the whole of two files).
::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    const auto differ = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    return ::testing::AssertionFailure() << actual.size() << " bytes against " << expected.size()
                                         << " written by FreeImage, first differing at byte "
                                         << (differ.first - actual.begin());
}

// File values: red, green, blue, alpha.
template <typename Target>
using FilePixels = std::vector<std::array<Target, 4>>;

// The bitmap FreeImage is given for pixels of known file values, the first
// row as its top row: 8-bit colour as blue, green, red (alpha), grey drawn
// into all three colours and converted to an 8-bit grey bitmap; 16-bit and
// float pixels red first. `samples` is 1 (grey), 3 (8-bit RGB) or 4.
template <typename Target>
Bitmap drawnBitmap(const FilePixels<Target>& pixels, uint32_t width, uint32_t height, uint32_t samples) {
    FREE_IMAGE_TYPE type = FIT_BITMAP;
    int bitsPerPixel = 32;
    if constexpr (std::is_same_v<Target, uint8_t>) {
        bitsPerPixel = samples == 3 ? 24 : 32;
    } else if constexpr (std::is_same_v<Target, uint16_t>) {
        type = samples == 1 ? FIT_UINT16 : FIT_RGBA16;
        bitsPerPixel = samples == 1 ? 16 : 64;
    } else {
        type = samples == 1 ? FIT_FLOAT : FIT_RGBAF;
        bitsPerPixel = samples == 1 ? 32 : 128;
    }
    Bitmap drawn(FreeImage_AllocateT(type, int(width), int(height), bitsPerPixel, 0, 0, 0));
    const uint32_t step = uint32_t(bitsPerPixel) / 8 / sizeof(Target);
    for (uint32_t y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<Target*>(FreeImage_GetScanLine(drawn.get(), int(height - 1 - y)));
        for (uint32_t x = 0; x < width; ++x, line += step) {
            const std::array<Target, 4>& pixel = pixels[size_t(y) * width + x];
            if (std::is_same_v<Target, uint8_t>) {
                const bool grey = samples == 1;
                line[0] = grey ? pixel[0] : pixel[2];
                line[1] = grey ? pixel[0] : pixel[1];
                line[2] = pixel[0];
                if (step == 4) line[3] = grey ? 255 : pixel[3];
            } else {
                for (uint32_t c = 0; c < step; ++c) line[c] = pixel[c];
            }
        }
    }
    if (std::is_same_v<Target, uint8_t> && samples == 1) return Bitmap(FreeImage_ConvertToGreyscale(drawn.get()));
    return drawn;
}

template <typename Target>
std::string freeImageTif(const FilePixels<Target>& pixels, uint32_t width, uint32_t height, uint32_t samples,
                         const std::string& path) {
    const Bitmap bitmap = drawnBitmap(pixels, width, height, samples);
    EXPECT_TRUE(bitmap != nullptr && FreeImage_Save(FIF_TIFF, bitmap.get(), path.c_str(), 0)) << path;
    return contentOf(path);
}

// The file's samples of a source of `channels`: grey stays one sample, RGB
// stays three at depth 8, anything else has four.
uint32_t samplesOf(uint32_t channels, uint32_t depth) { return channels == 1 ? 1 : channels == 3 && depth == 8 ? 3 : 4; }

// A source value at (x, y, channel c) of each kind of picture: noise over
// the value type's range, one flat value, or a gradient.
enum class Content { Noise, Flat, Gradient };

template <typename Source>
Source valueOf(Content content, uint32_t x, uint32_t y, uint32_t c, uint32_t& noise) {
    uint32_t bits = 0x9E3779B9u;
    if (content == Content::Noise) {
        noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;
        bits = noise;
    } else if (content == Content::Gradient) {
        bits = x + 2 * y + 40 * c;
    }
    if constexpr (std::is_same_v<Source, float>)
        return content == Content::Gradient ? float(bits) / 64.0f : float(int32_t(bits)) / 4.0e8f;
    else if constexpr (std::is_same_v<Source, uint16_t>)
        return uint16_t(content == Content::Gradient ? bits * 97 : bits);
    else
        return uint8_t(bits);
}

template <typename Target>
constexpr Target kOpaque = std::is_same_v<Target, float> ? Target(1) : std::numeric_limits<Target>::max();

struct Size {
    uint32_t width, height;
};

class TifFilesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { init(); }
    static void TearDownTestSuite() { deinit(); }

    template <typename Source>
    OutputTexture texture(const std::vector<Source>& pixels, Size size, uint32_t pixelFormat, uint32_t depth,
                          const std::string& name) const {
        OutputTexture out;
        out.pixels = pixels.data();
        out.width = size.width;
        out.height = size.height;
        out.channelFormat = getChannelFormat(pixelFormat, out.sourceDepth);
        out.outputDepth = depth;
        out.formatName = "TIF";
        out.extension = ".tif";
        out.folder = dir.path();
        out.fileName = name + ".tif";
        return out;
    }

    // Writes the texture, which the TIF writer must take, and compares the
    // file with FreeImage's for the file values the test expects.
    template <typename Target>
    void expectFreeImageBytes(const OutputTexture& out, const FilePixels<Target>& file, uint32_t channels,
                              const std::string& stem) const {
        OutputTexture validated = out;
        validated.layoutType = validateImage(validated);
        ASSERT_TRUE(writesTifDirectly(validated)) << stem;
        ASSERT_TRUE(renderImage(out)) << stem;
        const std::string expected = freeImageTif(file, out.width, out.height, samplesOf(channels, out.outputDepth),
                                                  dir.path() + "/" + stem + "_reference.tif");
        ASSERT_FALSE(expected.empty()) << stem;
        EXPECT_TRUE(sameBytes(contentOf(out.path()), expected)) << stem;
    }

    // Sources whose file values are their own (the file has the source's
    // depth, and red comes first in memory).
    template <typename Source>
    void checkOwnValues(uint32_t pixelFormat, uint32_t channels, const std::vector<Size>& sizes,
                        const std::vector<Content>& contents) const {
        const uint32_t depth = sizeof(Source) * 8;
        for (const Size& size : sizes) {
            for (const Content content : contents) {
                const size_t count = size_t(size.width) * size.height;
                std::vector<Source> pixels(count * channels);
                FilePixels<Source> file(count);
                uint32_t noise = 2463534242u;
                for (size_t at = 0; at < count; ++at) {
                    const uint32_t x = uint32_t(at % size.width), y = uint32_t(at / size.width);
                    for (uint32_t c = 0; c < channels; ++c)
                        pixels[at * channels + c] = file[at][c] = valueOf<Source>(content, x, y, c, noise);
                    if (channels == 1) file[at][1] = file[at][2] = file[at][0];
                    if (channels < 4) file[at][3] = kOpaque<Source>;
                }
                const std::string stem = std::to_string(pixelFormat) + "_" + std::to_string(size.width) + "x" +
                                         std::to_string(size.height) + "_" + std::to_string(int(content));
                expectFreeImageBytes(texture(pixels, size, pixelFormat, depth, stem), file, channels, stem);
            }
        }
    }

    // Sources converted to another depth, or whose channels lie in another
    // order (`order`: field i names the memory component of channel i), with
    // values from `levels`, each with the file value it must become.
    template <typename Source, typename Target>
    void checkConverted(uint32_t pixelFormat, uint32_t channels, uint32_t order,
                        const std::vector<std::pair<Source, Target>>& levels, const std::string& stem) const {
        const Size size{37, 300};
        const size_t count = size_t(size.width) * size.height;
        std::vector<Source> pixels(count * channels);
        FilePixels<Target> file(count);
        uint32_t noise = 88675123u;
        for (size_t at = 0; at < count; ++at) {
            std::array<size_t, 4> picked{};
            for (uint32_t m = 0; m < channels; ++m) {
                noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;
                picked[m] = noise % levels.size();
                pixels[at * channels + m] = levels[picked[m]].first;
            }
            for (uint32_t c = 0; c < 4; ++c) {
                const uint32_t component = channels == 1 ? 0 : (order >> (2 * c)) & 3;
                file[at][c] = c < channels || channels == 1 ? levels[picked[component]].second : kOpaque<Target>;
            }
            if (channels < 4) file[at][3] = kOpaque<Target>;
        }
        OutputTexture out = texture(pixels, size, pixelFormat, sizeof(Target) * 8, stem);
        out.channelOrder = order;
        expectFreeImageBytes(out, file, channels, stem);
    }

    korvalith::testing::TempDir dir;
};

TEST_F(TifFilesTest, EveryBitmapOfATifFileHoldsTheBytesFreeImageWritesForIt) {
    // One strip and many, odd widths, one row, one column; 8-bit grey, RGB
    // and RGBA, 16-bit grey and RGBA (from RGB with opaque alpha), float
    // grey and RGBA.
    const std::vector<Size> sizes{{1, 1}, {5, 3}, {37, 300}, {1, 5000}, {3000, 1}, {2049, 33}};
    const std::vector<Content> contents{Content::Noise, Content::Flat, Content::Gradient};
    checkOwnValues<uint8_t>(KorvalithPixelFormat_L8, 1, sizes, contents);
    checkOwnValues<uint8_t>(KorvalithPixelFormat_RGB8, 3, sizes, contents);
    checkOwnValues<uint8_t>(KorvalithPixelFormat_RGBA8, 4, sizes, contents);
    checkOwnValues<uint16_t>(KorvalithPixelFormat_L16, 1, sizes, contents);
    checkOwnValues<uint16_t>(KorvalithPixelFormat_RGB16, 3, sizes, contents);
    checkOwnValues<uint16_t>(KorvalithPixelFormat_RGBA16, 4, sizes, contents);
    checkOwnValues<float>(KorvalithPixelFormat_L32F, 1, sizes, contents);
    checkOwnValues<float>(KorvalithPixelFormat_RGB32F, 3, sizes, contents);
    checkOwnValues<float>(KorvalithPixelFormat_RGBA32F, 4, sizes, contents);
}

TEST_F(TifFilesTest, EveryGreyLevelAndAnImageOfSeveralWindowsOfStripsHoldTheBytesFreeImageWrites) {
    // Every 8-bit level through FreeImage's greyscale conversion.
    checkOwnValues<uint8_t>(KorvalithPixelFormat_L8, 1, {{256, 3}}, {Content::Gradient});
    // More compressed strips than wait at once before they are written.
    checkOwnValues<float>(KorvalithPixelFormat_RGBA32F, 4, {{1100, 1000}}, {Content::Gradient});
}

TEST_F(TifFilesTest, ConvertedValuesHoldTheBytesFreeImageWritesForTheirBitmap) {
    using U8 = std::vector<std::pair<uint8_t, uint8_t>>;
    U8 everyLevel;
    for (uint32_t level = 0; level < 256; ++level) everyLevel.emplace_back(uint8_t(level), uint8_t(level));
    // Channels in another order than red first.
    checkConverted<uint8_t, uint8_t>(KorvalithPixelFormat_RGBA8, 4, 0xC6, everyLevel, "rgba8_bgra");
    checkConverted<uint8_t, uint8_t>(KorvalithPixelFormat_RGBA8, 4, 0x1B, everyLevel, "rgba8_abgr");
    checkConverted<uint8_t, uint8_t>(KorvalithPixelFormat_RGB8, 3, 0x06, everyLevel, "rgb8_bgr");
    // Levels whose conversion is exact.
    checkConverted<uint8_t, uint16_t>(KorvalithPixelFormat_RGBA8, 4, 0xE4, {{0, 0}, {255, 65535}}, "rgba8_16");
    checkConverted<uint8_t, uint16_t>(KorvalithPixelFormat_RGB8, 3, 0xE4, {{0, 0}, {255, 65535}}, "rgb8_16");
    checkConverted<uint8_t, uint16_t>(KorvalithPixelFormat_L8, 1, 0xE4, {{0, 0}, {255, 65535}}, "l8_16");
    checkConverted<uint8_t, float>(KorvalithPixelFormat_RGBA8, 4, 0xC6, {{0, 0.0f}, {255, 1.0f}}, "rgba8_bgra_32");
    checkConverted<uint8_t, float>(KorvalithPixelFormat_L8, 1, 0xE4, {{0, 0.0f}, {255, 1.0f}}, "l8_32");
    checkConverted<uint16_t, uint8_t>(KorvalithPixelFormat_RGBA16, 4, 0xE4, {{0, 0}, {65535, 255}}, "rgba16_8");
    checkConverted<uint16_t, uint8_t>(KorvalithPixelFormat_RGB16, 3, 0xE4, {{0, 0}, {65535, 255}}, "rgb16_8");
    checkConverted<uint16_t, uint8_t>(KorvalithPixelFormat_L16, 1, 0xE4, {{0, 0}, {65535, 255}}, "l16_8");
    checkConverted<uint16_t, float>(KorvalithPixelFormat_RGBA16, 4, 0xE4, {{0, 0.0f}, {65535, 1.0f}}, "rgba16_32");
    // Half floats 0, 1, 0.5 and -2: clamped and truncated at the integer depths.
    checkConverted<uint16_t, uint8_t>(KorvalithPixelFormat_RGBA16F, 4, 0xE4,
                                      {{0x0000, 0}, {0x3C00, 255}, {0x3800, 127}, {0xC000, 0}}, "rgba16f_8");
    checkConverted<uint16_t, uint16_t>(KorvalithPixelFormat_RGBA16F, 4, 0xE4,
                                       {{0x0000, 0}, {0x3C00, 65535}, {0x3800, 32767}, {0xC000, 0}}, "rgba16f_16");
    checkConverted<uint16_t, float>(KorvalithPixelFormat_RGB16F, 3, 0xE4,
                                    {{0x0000, 0.0f}, {0x3C00, 1.0f}, {0x3800, 0.5f}, {0xC000, -2.0f}}, "rgb16f_32");
    checkConverted<uint16_t, float>(KorvalithPixelFormat_L16F, 1, 0xE4,
                                    {{0x0000, 0.0f}, {0x3C00, 1.0f}, {0x3800, 0.5f}, {0xC000, -2.0f}}, "l16f_32");
    // Floats 0, 1, 0.5, -2 and 7.
    const std::vector<std::pair<float, uint8_t>> floatsTo8{{0.0f, 0}, {1.0f, 255}, {0.5f, 127}, {-2.0f, 0}, {7.0f, 255}};
    checkConverted<float, uint8_t>(KorvalithPixelFormat_RGBA32F, 4, 0xE4, floatsTo8, "rgba32f_8");
    checkConverted<float, uint8_t>(KorvalithPixelFormat_L32F, 1, 0xE4, floatsTo8, "l32f_8");
    checkConverted<float, uint16_t>(KorvalithPixelFormat_RGB32F, 3, 0xE4,
                                    {{0.0f, 0}, {1.0f, 65535}, {0.5f, 32767}, {-2.0f, 0}, {7.0f, 65535}}, "rgb32f_16");
}

// The file written alone, with and without helpers, and by several
// writers at once sharing the helpers: the same bytes.
TEST_F(TifFilesTest, TheFileIsTheSameWhicheverThreadsCompressItsStrips) {
    // Rows of 4 KiB: two rows a strip, 150 strips in parts of several.
    const Size size{1024, 300};
    std::vector<uint8_t> pixels(size_t(size.width) * size.height * 4);
    uint32_t noise = 1u;
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = valueOf<uint8_t>(i % 3 == 0 ? Content::Noise : Content::Gradient, uint32_t(i), 0, 0, noise);
    auto write = [&](HelperThreads& helpers, const std::string& name) {
        OutputTexture out = texture(pixels, size, KorvalithPixelFormat_RGBA8, 8, name);
        out.layoutType = validateImage(out);
        Files::OutputFile file(out.folder, out.fileName);
        std::string reason;
        const bool written = writeTif(out, file, helpers, reason) && file.commit();
        EXPECT_TRUE(written) << name << ": " << reason;
        return contentOf(out.path());
    };
    HelperThreads none(0), three(3);
    const std::string alone = write(none, "alone");
    ASSERT_FALSE(alone.empty());
    EXPECT_TRUE(sameBytes(write(three, "helped"), alone));
    std::vector<std::thread> writers;
    std::atomic<int> same{0};
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            for (int round = 0; round < 3; ++round)
                if (write(three, "writer" + std::to_string(w) + "_" + std::to_string(round)) == alone) ++same;
        });
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(same.load(), 12);
}

TEST_F(TifFilesTest, AFileThatCannotBeWrittenWholeIsReportedUnsavedAndTheOldOneStays) {
    // A file-size limit makes every write past it fail, as a full disk
    // does, while strips are still being written.
    const Size size{1024, 1024};
    std::vector<uint8_t> noise(size_t(size.width) * size.height * 4);
    uint32_t state = 7u;
    for (uint8_t& value : noise) value = valueOf<uint8_t>(Content::Noise, 0, 0, 0, state);
    const OutputTexture out = texture(noise, size, KorvalithPixelFormat_RGBA8, 8, "limited");
    dir.write("limited.tif", {'o', 'l', 'd'});
    bool written = true;
    std::string printed;
    {
        const QVR::testing::FileSizeLimit limit(16 << 10);
        ASSERT_TRUE(limit.active());
        ::testing::internal::CaptureStdout();
        written = renderImage(out);
        printed = ::testing::internal::GetCapturedStdout();
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(printed.rfind("RENDER IMAGE SAVE FAILED: " + out.path(), 0), 0u) << printed;
    EXPECT_EQ(contentOf(out.path()), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
#if defined(KORVALITH_ADDRESS_SANITIZER)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
    // Without the limit the same texture is written.
    EXPECT_TRUE(renderImage(out));
    EXPECT_GT(contentOf(out.path()).size(), size_t(16 << 10));
}

} // namespace
} // namespace Korvalith::QVR::FreeImage
