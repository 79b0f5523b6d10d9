// The JPEG decode kernel split over the workers of a CPU engine context:
// with restart markers each band decodes from its own restart segment, also
// when a segment is not a whole number of MCU rows; without them one band
// decodes everything. Every split gives the bytes of the inline decode.
#include "engine/core/jpeg/jpeg_decode_kernel.h"
#include "tests/support/band_invariance.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/synthetic_image.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace korvalith::engine;
using namespace korvalith::testing;
using korvalith::test::OwnedImage;

namespace {

class JpegDecodeBandsTest : public BandInvarianceTest {};

std::vector<uint32_t> requestWords(const std::vector<uint8_t>& stream, uint32_t streamIndex) {
    ImageJob job{};
    writeJpegDecodeRequest(job, {.data = stream.data(), .length = stream.size(), .stream = streamIndex});
    return std::vector<uint32_t>(job.params, job.params + sizeof(JpegDecodeRequest) / 4);
}

TEST_F(JpegDecodeBandsTest, RestartSegmentsSplitTheDecodeOverWorkers) {
    struct Case {
        const char* name;
        uint32_t width, height;
        JpegEncoding encoding;
        uint8_t format;
    };
    const Case cases[] = {
        {"4:2:0, a restart per MCU row", 512, 256, {.restartRows = 1}, ImageFormat_Rgba8},
        {"4:4:4, every 5 MCUs", 300, 500, {.lumaH = 1, .lumaV = 1, .restartMcus = 5}, ImageFormat_Rgba8},
        {"4:2:2, every 11 MCUs, linear", 256, 300, {.lumaH = 2, .lumaV = 1, .restartMcus = 11},
         ImageFormat_Rgba8 | ImageFormat_Linear},
        {"grey, every 3 MCUs", 256, 256, {.components = 1, .lumaH = 1, .lumaV = 1, .restartMcus = 3}, ImageFormat_L16},
        {"4:2:0 without restart markers", 256, 256, {}, ImageFormat_Rgba8},
    };
    OwnedImage huffman(8, 10, ImageFormat_L16), quant(7, 7, ImageFormat_L16), pieces(6, 6, ImageFormat_L16);
    for (const Case& c : cases) {
        const std::vector<uint8_t> stream = encodeJpeg(
            dropAlpha(syntheticRgba(c.width, c.height, 3), c.encoding.components), c.width, c.height, c.encoding);
        ASSERT_FALSE(stream.empty()) << c.name;
        uint32_t log2Width = 4, log2Height = 4;
        while ((1u << log2Width) < c.width) ++log2Width;
        while ((1u << log2Height) < c.height) ++log2Height;
        KernelJobSetup setup(kJpegDecodeKernel, {log2Width, log2Height, c.format});
        setup.inputs = {&huffman, &quant, &pieces};
        setup.words = requestWords(stream, JpegStream_Colour);
        EXPECT_TRUE(bandInvariant(setup)) << c.name;
    }
}

} // namespace
