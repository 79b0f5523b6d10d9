// Bitmap nodes linked for the CPU engine and the OpenGL engine and rendered
// through the exported C interface: JPEG pieces of one and two streams on
// grey and colour nodes of every depth (inside, clipped and padded frames),
// raw pixels, host image inputs of the interface's formats (fitted by
// conversion and resize draws, padded ones too), and a host image input
// without an image, which leaves the node its fill colour. Every output is
// within 1 step of the CPU engine's (3 in 16-bit, 1e-5 in float). Blends at
// 16 bits and in float read host images, which both engines hold alike.
//
// Grey JPEG streams are compared at 8 bits only: the CPU engine decodes them
// into its 15-bit grey as (v << 7) | v, up to about 0.4% of full scale
// (one 8-bit step) above v / 255, which 8-bit outputs keep within their
// step and 16-bit and float outputs show.
#include "tests/e2e/blend_nodes.h"
#include "tests/e2e/gl_agreement_fixture.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/synthetic_image.h"

#include <random>
#include <string>

namespace korvalith::testing {
namespace {

constexpr uint32_t kGreyBitmap = binary::FilterKind_Bitmap, kColourBitmap = binary::FilterKind_Bitmap + 1;
// Bitmap formats of the assembly's node word.
constexpr uint32_t kHostImage = 0, kL8 = 1, kRgba8 = 3, kRgba16 = 7, kJpeg = 8, kJpegWithAlpha = 9, kL32F = 33;

uint32_t outputFormatOf(bool colour, uint32_t bitDepth) {
    switch (bitDepth) {
    case 0: return colour ? KorvalithPixelFormat_RGBA8 : KorvalithPixelFormat_L8;
    case 1: return colour ? KorvalithPixelFormat_RGBA16 : KorvalithPixelFormat_L16;
    default: return colour ? KorvalithPixelFormat_RGBA32F : KorvalithPixelFormat_L32F;
    }
}

Bytes randomBytes(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(count);
    for (uint8_t& byte : bytes) byte = uint8_t(random());
    return bytes;
}

Bytes randomFloats(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-0.5f, 1.5f);
    Bytes bytes(count * 4);
    for (size_t i = 0; i < count; ++i) {
        const float f = value(random);
        std::memcpy(&bytes[4 * i], &f, 4);
    }
    return bytes;
}

// Halfs of 0..2 and their negatives, none of them subnormal, infinite or NaN.
Bytes randomHalves(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(count * 2);
    for (size_t i = 0; i < count; ++i) {
        const uint16_t half = uint16_t((random() & 0x8000) | (0x0400 + random() % (0x4000 - 0x0400)));
        std::memcpy(&bytes[2 * i], &half, 2);
    }
    return bytes;
}

// A graph of bitmap nodes, each shown by an output of its node's lossless
// format; blobs of the assembly and the host images the inputs get.
class BitmapGraph {
public:
    uint32_t blob(const Bytes& bytes, bool lengthPrefixed) {
        const uint32_t at = kBlobOffset + uint32_t(blobs_.size());
        if (lengthPrefixed) appendU32(blobs_, uint32_t(bytes.size()));
        blobs_.insert(blobs_.end(), bytes.begin(), bytes.end());
        while (blobs_.size() % 4 != 0) blobs_.push_back(0);
        return at;
    }
    void piece(std::string name, bool colour, uint32_t bitDepth, uint32_t log2Side, uint32_t format,
               std::vector<uint32_t> references) {
        Bytes parameters;
        for (const uint32_t reference : references) appendU32(parameters, reference);
        add(std::move(name), colour, bitDepth, log2Side, log2Side, format, std::move(parameters));
    }
    // A node reading an image input; the host's image, when given, is
    // pushed before rendering.
    uint32_t host(std::string name, bool colour, uint32_t bitDepth, uint32_t log2Width, uint32_t log2Height,
                  uint32_t pixelFormat, uint8_t order, uint32_t width, uint32_t height, Bytes pixels,
                  std::vector<uint32_t> defaults = {0, 0, 0, 0}, uint32_t byteSlack = 1) {
        const uint32_t uid = 100 + uint32_t(inputs_.size());
        inputs_.push_back({uid, KorvalithIOType_Image, std::move(defaults)});
        const uint32_t node =
            add(std::move(name), colour, bitDepth, log2Width, log2Height, kHostImage, words({uid}), byteSlack);
        HostInput input;
        input.pixels = std::move(pixels);
        input.record.width = width;
        input.record.height = height;
        input.record.pixelFormat = uint8_t(pixelFormat);
        input.record.mipCount = 1;
        input.order = order;
        hostImages_.push_back(std::move(input));
        return node;
    }
    // A blend node of earlier nodes, shown by its own output.
    uint32_t blend(const LinkedBlend& b, uint32_t bitDepth, uint32_t log2Side, uint32_t background,
                   uint32_t foreground, uint32_t mask = kNoMask, const CropRect* crop = nullptr) {
        return addNode(blendName(b, mask != kNoMask, crop != nullptr, bitDepth),
                       binary::FilterKind_Blend + (b.colour ? 1 : 0), b.colour, bitDepth, log2Side, log2Side, 0,
                       blendParameters(b, background, foreground, mask, crop), 1);
    }
    Bytes assembly() const { return writeAssembly(AssemblySpec{9, 0, {graphOf(nodes_, outputs_, inputs_)}, blobs_}); }
    uint32_t outputCount() const { return uint32_t(outputs_.size()); }
    const std::string& name(uint32_t output) const { return names_[output]; }
    uint32_t byteSlack(uint32_t output) const { return byteSlack_[output]; }

    // Pushes every host image that has pixels to the engine's handle.
    void pushImages(LinkedEngine& engine) {
        for (uint32_t i = 0; i < hostImages_.size(); ++i) {
            HostInput& input = hostImages_[i];
            if (input.pixels.empty()) continue;
            KorvalithTexture_ texture{};
            texture.buffer = input.pixels.data();
            texture.channelOrder = input.order;
            std::memcpy(input.record.reserved0, &texture, sizeof texture);
            input.record.dataLength = input.record.pixelFormat == KorvalithPixelFormat_JpegData
                                          ? uint32_t(input.pixels.size())
                                          : 0;
            ASSERT_EQ(engine.functions().handlePushSetInput(engine.handle, 0, i, KorvalithIOType_Image, &input.record,
                                                           nullptr),
                      0u)
                << "input " << i;
        }
    }

private:
    struct HostInput {
        Bytes pixels;
        KorvalithInputImageDesc record{};
        uint8_t order = 0;
    };

    uint32_t add(std::string name, bool colour, uint32_t bitDepth, uint32_t log2Width, uint32_t log2Height,
                 uint32_t format, Bytes parameters, uint32_t byteSlack = 1) {
        return addNode(std::move(name), colour ? kColourBitmap : kGreyBitmap, colour, bitDepth, log2Width, log2Height,
                       format, std::move(parameters), byteSlack);
    }
    uint32_t addNode(std::string name, uint32_t kind, bool colour, uint32_t bitDepth, uint32_t log2Width,
                     uint32_t log2Height, uint32_t high, Bytes parameters, uint32_t byteSlack) {
        byteSlack_.push_back(byteSlack);
        nodes_.push_back({assemblyNodeWord(kind, log2Width, log2Height, bitDepth, high), std::move(parameters)});
        const uint32_t node = uint32_t(nodes_.size() - 1);
        outputs_.push_back({uint32_t(outputs_.size() + 1), imageOutput(outputFormatOf(colour, bitDepth), 1), node});
        names_.push_back(std::move(name));
        return node;
    }

    std::vector<NodeSpec> nodes_;
    std::vector<OutputSpec> outputs_;
    std::vector<InputSpec> inputs_;
    std::vector<std::string> names_;
    std::vector<uint32_t> byteSlack_;
    std::vector<HostInput> hostImages_;
    Bytes blobs_;
};

class GlBitmapAgreementTest : public GpuAgreementTest {
protected:
    // Both engines link the graph and hold the same host images.
    void linkOnBoth(BitmapGraph& graph) {
        ASSERT_NO_FATAL_FAILURE(cpu->link(graph.assembly()));
        ASSERT_NO_FATAL_FAILURE(gpuEngine->link(graph.assembly()));
        ASSERT_NO_FATAL_FAILURE(graph.pushImages(*cpu));
        ASSERT_NO_FATAL_FAILURE(graph.pushImages(*gpuEngine));
        if (openGlTwin != nullptr) {
            ASSERT_NO_FATAL_FAILURE(graph.pushImages(openGlTwin->engine()));
        }
    }

    void renderAndCompare(BitmapGraph& graph) {
        ASSERT_NO_FATAL_FAILURE(linkOnBoth(graph));
        for (uint32_t i = 0; i < graph.outputCount(); ++i) {
            const std::string& name = graph.name(i);
            RenderedOutput expected, actual;
            ASSERT_NO_FATAL_FAILURE(renderOnBoth(i, name, expected, actual));
            expectAgreement(expected, actual, toleranceOf(expected.texture.pixelFormat, 0.0, graph.byteSlack(i)), name);
        }
    }
};

// Blocks as encoders make them of real images: colour blocks in the
// four-colour form (first endpoint the larger) with endpoints close
// together, interpolated blocks in the eight-value form. (Blocks of any
// bytes show two known differences instead: the CPU engine reads the colour
// block of BC2 and BC3 as three colours when its first endpoint is not the
// larger, where the device reads four as the S3TC formats say, and its
// two-thirds interpolation by halvings lands up to 2 steps from the
// device's on wide spans.)
enum class BlockKind { Bc1, Bc3, Bc5 };

Bytes encoderLikeBlocks(BlockKind kind, uint32_t count, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes;
    auto interpolated = [&] {
        const uint32_t a0 = 8 + random() % 248, a1 = random() % a0;
        bytes.push_back(uint8_t(a0));
        bytes.push_back(uint8_t(a1));
        for (uint32_t i = 0; i < 6; ++i) bytes.push_back(uint8_t(random()));
    };
    auto colour = [&] {
        const uint32_t r = 2 + random() % 30, g = 4 + random() % 60, b = 2 + random() % 30;
        const uint16_t c0 = uint16_t(r << 11 | g << 5 | b);
        const uint16_t c1 = uint16_t((r - random() % 3) << 11 | (g - 1 - random() % 4) << 5 | (b - random() % 3));
        appendU32(bytes, uint32_t(c0) | uint32_t(c1) << 16);
        appendU32(bytes, uint32_t(random()));
    };
    for (uint32_t block = 0; block < count; ++block) {
        if (kind != BlockKind::Bc1) interpolated();
        if (kind == BlockKind::Bc5) interpolated();
        else colour();
    }
    return bytes;
}

Bytes colourJpeg(uint32_t width, uint32_t height, uint32_t seed) {
    return encodeJpeg(dropAlpha(syntheticRgba(width, height, seed), 3), width, height, {.restartRows = 1});
}
Bytes greyJpeg(uint32_t width, uint32_t height, uint32_t seed) {
    return encodeJpeg(dropAlpha(syntheticRgba(width, height, seed), 1), width, height,
                      {.components = 1, .lumaH = 1, .lumaV = 1});
}

} // namespace

TEST_P(GlBitmapAgreementTest, JpegAndRawPiecesAgree) {
    BitmapGraph graph;
    const uint32_t colour = graph.blob(colourJpeg(64, 64, 2), true);
    const uint32_t grey = graph.blob(greyJpeg(64, 64, 3), true);
    const uint32_t wide = graph.blob(colourJpeg(100, 40, 4), true);
    const uint32_t rgba8 = graph.blob(randomBytes(32 * 32 * 4, 5), false);
    const uint32_t l8 = graph.blob(randomBytes(32 * 32, 6), false);
    const uint32_t rgba16 = graph.blob(randomBytes(32 * 32 * 8, 7), false);
    const uint32_t l32f = graph.blob(randomFloats(32 * 32, 8), false);
    graph.piece("colour JPEG", true, 0, 6, kJpeg, {colour});
    graph.piece("colour JPEG with an alpha stream", true, 0, 6, kJpegWithAlpha, {colour, grey});
    graph.piece("grey JPEG on a grey node", false, 0, 6, kJpeg, {grey});
    graph.piece("colour JPEG on a grey node", false, 0, 6, kJpeg, {colour});
    graph.piece("grey JPEG on a colour node", true, 0, 6, kJpeg, {grey});
    graph.piece("a wider, lower frame, clipped and padded", true, 0, 6, kJpeg, {wide});
    graph.piece("colour JPEG on a 16-bit node", true, 1, 6, kJpeg, {colour});
    graph.piece("raw RGBA8", true, 0, 5, kRgba8, {rgba8});
    graph.piece("raw L8", false, 0, 5, kL8, {l8});
    graph.piece("raw RGBA16", true, 1, 5, kRgba16, {rgba16});
    graph.piece("raw L32F", false, 3, 5, kL32F, {l32f});
    renderAndCompare(graph);
}

TEST_P(GlBitmapAgreementTest, HostImagesAgree) {
    BitmapGraph graph;
    constexpr uint32_t kSide = 32, kPixels = kSide * kSide;
    graph.host("RGBA8", true, 0, 5, 5, KorvalithPixelFormat_RGBA8, 0, kSide, kSide, randomBytes(kPixels * 4, 11));
    graph.host("RGBA8 in the order A, B, G, R", true, 0, 5, 5, KorvalithPixelFormat_RGBA8, 0x1B, kSide, kSide,
               randomBytes(kPixels * 4, 12));
    graph.host("RGBA8 in the order B, G, R, A", true, 0, 5, 5, KorvalithPixelFormat_RGBA8, 0xC6, kSide, kSide,
               randomBytes(kPixels * 4, 13));
    graph.host("RGB8", true, 0, 5, 5, KorvalithPixelFormat_RGB8, 0, kSide, kSide, randomBytes(kPixels * 3, 14));
    graph.host("L8", false, 0, 5, 5, KorvalithPixelFormat_L8, 0, kSide, kSide, randomBytes(kPixels, 15));
    // Fitted by the copy program, (g, g, g, 1), as the CPU engine expands it.
    graph.host("L8 on a colour node", true, 0, 5, 5, KorvalithPixelFormat_L8, 0, kSide, kSide, randomBytes(kPixels, 31));
    graph.host("L16 on a 16-bit node", false, 1, 5, 5, KorvalithPixelFormat_L16, 0, kSide, kSide,
               randomBytes(kPixels * 2, 16));
    graph.host("RGBA16 on a 16-bit node", true, 1, 5, 5, KorvalithPixelFormat_RGBA16, 0, kSide, kSide,
               randomBytes(kPixels * 8, 17));
    graph.host("RGB32F on a float node", true, 3, 5, 5, KorvalithPixelFormat_RGB32F, 0, kSide, kSide,
               randomFloats(kPixels * 3, 18));
    graph.host("L16F on a float node", false, 3, 5, 5, KorvalithPixelFormat_L16F, 0, kSide, kSide,
               randomHalves(kPixels, 19));
    graph.host("DXT1", true, 0, 5, 5, KorvalithPixelFormat_DXT1, 0, kSide, kSide,
               encoderLikeBlocks(BlockKind::Bc1, kPixels / 16, 20));
    graph.host("DXT5", true, 0, 5, 5, KorvalithPixelFormat_DXT5, 0, kSide, kSide,
               encoderLikeBlocks(BlockKind::Bc3, kPixels / 16, 21));
    graph.host("ATI2 on a smaller node", true, 0, 4, 4, KorvalithPixelFormat_ATI2, 0, kSide, kSide,
               encoderLikeBlocks(BlockKind::Bc5, kPixels / 16, 26));
    graph.host("RGBA8 on a smaller grey node", false, 0, 4, 4, KorvalithPixelFormat_RGBA8, 0, kSide, kSide,
               syntheticRgba(kSide, kSide, 22));
    graph.host("L8 on a node four times smaller", false, 0, 4, 4, KorvalithPixelFormat_L8, 0, 64, 64,
               dropAlpha(syntheticRgba(64, 64, 23), 1));
    // Padded images shrink on both axes here. (Enlarged along an axis, the
    // CPU engine's first row or column mixes with the zero beyond the
    // padding, up to 11% darker, where the draw clamps to the edge.) Their
    // pixels fall between texels anywhere, where llvmpipe's 8-bit filter
    // weights and the CPU engine's fixed-point ones round up to 2 steps
    // apart.
    graph.host("RGBA8 of 300 x 200 on a 256 x 128 node", true, 0, 8, 7, KorvalithPixelFormat_RGBA8, 0, 300, 200,
               syntheticRgba(300, 200, 27), {0, 0, 0, 0}, 2);
    graph.host("RGB8 of 40 x 24 on a 16 x 16 grey node", false, 0, 4, 4, KorvalithPixelFormat_RGB8, 0, 40, 24,
               dropAlpha(syntheticRgba(40, 24, 28), 3));
    graph.host("JPEG data", true, 0, 5, 5, KorvalithPixelFormat_JpegData, 0, 1, 1, colourJpeg(kSide, kSide, 25));
    // Doubling: the CPU engine mixes quarters by two rounded-up averages,
    // up to 2 steps from the bilinear draw.
    graph.host("RGBA8 on a larger node", true, 0, 6, 6, KorvalithPixelFormat_RGBA8, 0, kSide, kSide,
               syntheticRgba(kSide, kSide, 24), {0, 0, 0, 0}, 2);
    graph.host("no image: the fill colour", true, 0, 5, 5, KorvalithPixelFormat_RGBA8, 0, kSide, kSide, {},
               {f32Bits(0.25f), f32Bits(0.5f), f32Bits(0.75f), f32Bits(1.0f)});
    renderAndCompare(graph);
}

} // namespace korvalith::testing

namespace korvalith::testing {
namespace {

// Host images both engines hold exactly alike at 16 bits and in float:
// random components on the full scale, with a row of 0 (where divide gives
// 2^24 in float) and a row of full scale. The CPU engine keeps 16-bit grey
// in 15 bits (v) and delivers it as 2 v + (v >> 14), so 16-bit grey
// components are of that form.
Bytes sharedComponents(uint32_t pixels, uint32_t channels, uint32_t bitDepth, uint32_t side, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<uint32_t> word(0, 65535);
    Bytes bytes;
    for (uint32_t p = 0; p < pixels; ++p) {
        for (uint32_t c = 0; c < channels; ++c) {
            const uint32_t row = p / side;
            uint32_t value = row == 0 ? 0 : row == 1 ? 65535 : word(random);
            if (channels == 1 && bitDepth == 1) value = 2 * (value >> 1) + (value >> 15);
            if (bitDepth == 1) {
                bytes.push_back(uint8_t(value));
                bytes.push_back(uint8_t(value >> 8));
            } else {
                appendU32(bytes, f32Bits(float(value) / 65535.0f));
            }
        }
    }
    return bytes;
}

// The largest difference between two deliveries of the same output, in
// steps of 1/65535 at 16 bits, relative above 1 in float, from row
// `firstRow` on.
double largestDifference(const RenderedOutput& expected, const RenderedOutput& actual, bool sixteenBits,
                         uint32_t firstRow) {
    double largest = 0;
    const uint32_t pixels = expected.levels[0].width * expected.levels[0].height;
    for (uint32_t p = firstRow * expected.levels[0].width; p < pixels; ++p) {
        const std::vector<double> want = pixelOf(expected, 0, p), got = pixelOf(actual, 0, p);
        for (uint32_t c = 0; c < want.size(); ++c) {
            const double difference = std::fabs(got[c] - want[c]);
            const double scaled = sixteenBits ? difference * 65535.0 : difference / std::max(1.0, std::fabs(want[c]));
            largest = std::max(largest, scaled);
        }
    }
    return largest;
}

} // namespace

// Blends at 16 bits and in float over host images pushed alike to both
// engines, so that the blend alone is measured: every mode of grey and
// colour blends, colour ones in each alpha mode, masked and cropped ones.
// The inputs must arrive identical; the blends agree within 2 steps at 16
// bits and 1e-5 (relative above 1) in float. A composite through a grey
// mask stays out, as at 8 bits. Two known differences:
// - 16-bit grey blends run in the CPU engine's 15 bits, whose steps are two
//   of the output's: they are held within 2 of those, 4 steps (measured:
//   up to 4, in overlay and soft light).
// - A 16-bit grey divide of opacity below 1 by a foreground of 0 (the
//   first row): the CPU engine's 15-bit kernel takes the quotient as 1 and
//   then moves the background toward it by the opacity, where the GPU
//   weighs the quotient 2^24 and clamps the result to 1 (measured: 0.3 of
//   full scale at a background of 0 and opacity 0.7). Each follows its own
//   engine's definition; that row is left out of the comparison.
TEST_P(GlBitmapAgreementTest, BlendsOverSharedHostImagesAgreeAt16BitsAndInFloat) {
    constexpr uint32_t kLog2Side = 5, kSide = 1u << kLog2Side, kPixels = kSide * kSide;
    for (const uint32_t depth : {1u, 3u}) {
        SCOPED_TRACE(depth == 1 ? "16 bits" : "float");
        const uint32_t greyFormat = depth == 1 ? KorvalithPixelFormat_L16 : KorvalithPixelFormat_L32F;
        const uint32_t colourFormat = depth == 1 ? KorvalithPixelFormat_RGBA16 : KorvalithPixelFormat_RGBA32F;
        BitmapGraph graph;
        auto image = [&](const char* name, bool colour, uint32_t seed) {
            return graph.host(name, colour, depth, kLog2Side, kLog2Side, colour ? colourFormat : greyFormat, 0, kSide,
                              kSide, sharedComponents(kPixels, colour ? 4 : 1, depth, kSide, seed));
        };
        const uint32_t greyBackground = image("grey background", false, 31);
        const uint32_t greyForeground = image("grey foreground", false, 32);
        const uint32_t mask = image("mask", false, 33);
        const uint32_t background = image("colour background", true, 34);
        const uint32_t foreground = image("colour foreground", true, 35);
        const uint32_t inputs = graph.outputCount();
        uint32_t greyDivide = 0;
        for (uint32_t mode = 0; mode < 12; ++mode) {
            const uint32_t greyBlend =
                graph.blend({false, mode, 0, false, 0.7f}, depth, kLog2Side, greyBackground, greyForeground);
            if (mode == 8) greyDivide = greyBlend;
            for (uint32_t alphaMode = 0; alphaMode < 4; ++alphaMode)
                graph.blend({true, mode, alphaMode, (mode + alphaMode) % 2 == 1, 0.7f}, depth, kLog2Side, background,
                            foreground);
        }
        const CropRect crop{8192, 4096, 24576, 28672};
        for (const uint32_t mode : {3u, 9u}) { // multiply, overlay
            graph.blend({false, mode, 0, false, 0.9f}, depth, kLog2Side, greyBackground, greyForeground, mask);
            graph.blend({false, mode, 0, false, 0.9f}, depth, kLog2Side, greyBackground, greyForeground, kNoMask,
                        &crop);
            graph.blend({true, mode, 0, true, 0.9f}, depth, kLog2Side, background, foreground, mask, &crop);
            graph.blend({true, mode, 2, true, 0.9f}, depth, kLog2Side, background, foreground, kNoMask, &crop);
        }
        graph.blend({false, 0, 3, false, 1.7f}, depth, kLog2Side, greyBackground, greyForeground);
        graph.blend({true, 0, 3, false, -0.2f}, depth, kLog2Side, background, foreground);

        ASSERT_NO_FATAL_FAILURE(linkOnBoth(graph));
        for (uint32_t i = 0; i < graph.outputCount(); ++i) {
            const std::string& name = graph.name(i);
            RenderedOutput expected, actual;
            ASSERT_NO_FATAL_FAILURE(renderOnBoth(i, name, expected, actual));
            const bool greyOutput = expected.texture.pixelFormat == greyFormat;
            const uint32_t firstRow = depth == 1 && i == greyDivide ? 1 : 0;
            const double largest = largestDifference(expected, actual, depth == 1, firstRow);
            const double allowed = i < inputs ? 0.0 : depth == 3 ? 1e-5 : greyOutput ? 4.0 : 2.0;
            EXPECT_LE(largest, allowed) << name << (i < inputs ? ": the inputs must be shared exactly" : "");
            std::printf("%-52s largest difference %.3g\n", name.c_str(), largest);
        }
        gpuEngine->closeLinked();
        cpu->closeLinked();
        ASSERT_NO_FATAL_FAILURE(cpu->open());
        ASSERT_NO_FATAL_FAILURE(gpuEngine->open());
    }
}

} // namespace korvalith::testing

namespace korvalith::testing {
KORVALITH_GPU_AGREEMENT_SUITE(GlBitmapAgreementTest);
} // namespace korvalith::testing
