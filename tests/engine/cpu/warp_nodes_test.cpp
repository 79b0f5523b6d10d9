// The warp and neighbourhood node builders: the words they derive from a
// node (worked by hand from the node's parameters), what they do without
// an input, and the nodes that need no kernel (a warp or sharpen of
// intensity 0).
#include "engine/core/node_eval.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/builders/warp_nodes.h"
#include "engine/cpu/cpu_image_jobs.h"
#include "engine/cpu/kernels/distance/distance_field_kernels.h"
#include "engine/cpu/kernels/neighbourhood/neighbourhood_kernels.h"
#include "engine/cpu/kernels/resample_kernels.h"
#include "engine/cpu/kernels/warp/warp_kernels.h"
#include "tests/engine/cpu/cpu_engine_fixture.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

using namespace korvalith::engine;
using namespace korvalith::testing;
namespace binary = korvalith::binary;

namespace {

// Follows node parameters on their way to a kernel. Most tests start from zeroed parameters, fill
// in the block of their node kind and pass them with an image format and log2 sizes to a plain
// function, then compare the words it packs for the kernel; no engine is needed for that. The
// closing tests run whole builders on the engine fixture and watch three things: the returned
// image, the length of the job queue and the reference count of the input. Parameters not set stay
// 0, and several tests lean on that.
NodeParams paramsOf(uint32_t kind, uint32_t bitDepth, uint8_t sizeLog2 = 0x86) {
    NodeParams params{};
    params.kind = uint8_t(kind);
    params.sizeLog2 = sizeLog2;
    params.formatFlags = uint16_t(bitDepth);
    return params;
}

// Job words are untyped 32-bit values, so a float comes back by reinterpreting its bits; a numeric
// conversion would give a wrong figure.
float wordFloat(const FilterJob& job, uint32_t word) { return std::bit_cast<float>(job.words[word]); }

TEST(WarpJobOf, FactorsScaleBySizeAndIntegerUnit) {
    NodeParams params = paramsOf(binary::FilterKind_Warp, BitDepth_32F);
    params.warp = {{2.0f, 0.5f}, 1, 0, 0, 0, 3.0f, 1};
    const FilterJob job = warpJobOf(params, ImageFormat_L32F, {8, 6});
    // Kernels of one family are numbered in a row by format, so the format variant is added to the
    // base.
    EXPECT_EQ(job.kernel, kWarpKernels + FormatVariant_L32F);
    EXPECT_EQ(wordFloat(job, WarpWord_FactorX), 65536.0f * 6.0f); // 2^(8 + 8) x (2 x 3)
    EXPECT_EQ(wordFloat(job, WarpWord_FactorY), 4096.0f * 1.5f);  // 2^(6 + 6) x (0.5 x 3)
    EXPECT_EQ(job.words[WarpWord_Nearest], 1u);
    // Tiling flags reach the kernel inverted, as a mask over the full word.
    EXPECT_EQ(job.tiling, ~1u);
    const FilterJob integer = warpJobOf(params, ImageFormat_Rgba8, {8, 6});
    EXPECT_EQ(integer.kernel, kWarpKernels + FormatVariant_Rgba8);
    // Integer formats divide the float factor by 524288 = 2^19: 393216 / 524288 = 0.75.
    EXPECT_EQ(wordFloat(integer, WarpWord_FactorX), 65536.0f * 6.0f / 524288.0f);
}

TEST(SlopeBlurJobOf, FactorsAndAngle) {
    NodeParams params = paramsOf(binary::FilterKind_SlopeBlur, BitDepth_8);
    params.slopeBlur = {{1.0f, 2.0f}, 3, 0, 0, 0.5f, 0.25f};
    const FilterJob job = slopeBlurJobOf(params, ImageFormat_L16, {8, 6});
    EXPECT_EQ(job.kernel, kSlopeBlurKernels + FormatVariant_L16);
    // The brackets keep the order of multiplication, because the comparison is exact and floats
    // round at each step. The last factor is axis scale times intensity: 1 x 0.5 here and 2 x 0.5
    // for y.
    EXPECT_EQ(wordFloat(job, SlopeBlurWord_FactorX), ((256.0f * 1.5894572e-6f) * 256.0f) * 0.5f);
    EXPECT_EQ(wordFloat(job, SlopeBlurWord_FactorY), ((64.0f * 1.5894572e-6f) * 64.0f) * 1.0f);
    // Angles count in turns: 0.25 of a turn is 0.5 x pi. In floats the cosine is close to 0 but
    // not 0, so the same expression is repeated rather than a constant.
    EXPECT_EQ(wordFloat(job, SlopeBlurWord_Cos), std::cos(0.5f * 3.1415927f));
    EXPECT_EQ(wordFloat(job, SlopeBlurWord_Sin), std::sin(0.5f * 3.1415927f));
    EXPECT_EQ(job.tiling, ~3u);
    // The float format uses the same formula with a constant of its own.
    EXPECT_EQ(wordFloat(slopeBlurJobOf(params, ImageFormat_L32F, {8, 6}), SlopeBlurWord_FactorX),
              ((256.0f * 0.335f) * 256.0f) * 0.5f);
}

TEST(DirectionalWarpJobOf, FactorsCountIn256thsOfTheSize) {
    NodeParams params = paramsOf(binary::FilterKind_DirectionalWarp, BitDepth_8);
    params.directionalWarp = {{1.0f, 1.0f}, 0, 0, 0, 0, 2.0f, 0.0f, 1, 0.25f};
    const FilterJob job = directionalWarpJobOf(params, ImageFormat_Rgba8, {8, 6});
    EXPECT_EQ(job.kernel, kDirectionalWarpKernels + FormatVariant_Rgba8);
    // Intensity 2 gives 2 x 256 x 256 = 131072. A byte image takes this factor as it is, with no
    // division like the one in the plain warp.
    EXPECT_EQ(wordFloat(job, DirectionalWarpWord_FactorX), 2.0f * 256.0f * 256.0f);
    // The sine of 0 is exactly 0, so an exact comparison holds.
    EXPECT_EQ(wordFloat(job, DirectionalWarpWord_FactorY), 0.0f); // angle 0: along x only
    EXPECT_EQ(job.words[DirectionalWarpWord_Nearest], 1u);
    EXPECT_EQ(wordFloat(job, DirectionalWarpWord_Bias), 0.25f);
}

TEST(EmbossJobOf, WordsOfEveryFormat) {
    // The kind after the base one is the colour version, and the 16-bit depth is what switches on
    // the clamp checked further down.
    NodeParams params = paramsOf(binary::FilterKind_Emboss + 1, BitDepth_16);
    params.emboss.axisScale[0] = params.emboss.axisScale[1] = 1.0f;
    params.emboss.intensity = 2.0f;
    params.emboss.lightAngle = 0.0f;
    const float highlight[4] = {1.5f, 0.5f, -0.2f, 0.0f}, shadow[4] = {0.2f, -1.0f, 1.2f, 0.7f};
    std::copy_n(highlight, 4, params.emboss.highlightColor);
    std::copy_n(shadow, 4, params.emboss.shadowColor);
    // fx = 1 x 2 x cos 0 x 2^(8 - 8) = 2, fy = 0.
    const FilterJob bytes = embossJobOf(params, ImageFormat_Rgba8, {8, 6});
    // The byte kernel takes the light in 256ths: 2 x 256 = 512.
    EXPECT_EQ(bytes.words[EmbossRgba8Word_FactorX], 512u);
    EXPECT_EQ(bytes.words[EmbossRgba8Word_FactorY], 0u);
    // Colours are clamped and rounded before packing, red in the lowest byte: 1.5 gives FF, 0.5
    // gives 80, -0.2 gives 00.
    EXPECT_EQ(bytes.words[EmbossRgba8Word_Highlight], 0x000080FFu);  // 255, 128, 0, alpha 0
    // The shadow is stored as its complement, and its alpha of 0.7 is dropped: the top byte is 0.
    EXPECT_EQ(bytes.words[EmbossRgba8Word_Shadow], 0x0000FFCCu);     // 255 - 51, 255 - 0, 255 - 255
    const FilterJob q15 = embossJobOf(params, ImageFormat_L16, {8, 6});
    // The 15-bit kernel gets a direction of length 1, so (2, 0) becomes (1, 0), and 32767 fills
    // both halves of the word.
    EXPECT_EQ(q15.words[EmbossL16Word_DirectionX], 0x7FFF7FFFu);
    EXPECT_EQ(q15.words[EmbossL16Word_DirectionY], 0u);
    // Since the direction has lost its length, the length of 2 goes into the colour scales: 1.5 x
    // 2 x 2 = 6. The grey is taken from the first channel and is not clamped.
    EXPECT_EQ(wordFloat(q15, EmbossL16Word_HighlightScale), 1.5f * 2.0f * 2.0f);
    EXPECT_EQ(wordFloat(q15, EmbossL16Word_ShadowScale), (1.0f - 0.2f) * 2.0f * 2.0f);
    const FilterJob floats = embossJobOf(params, ImageFormat_Rgba32F, {8, 6});
    EXPECT_EQ(wordFloat(floats, EmbossRgba32FWord_Highlight), 1.5f);
    // Float colours are not clamped either, so a shadow above 1 leaves a negative complement,
    // about -0.2.
    EXPECT_EQ(wordFloat(floats, EmbossRgba32FWord_Shadow + 2), 1.0f - 1.2f);
    EXPECT_EQ(floats.words[EmbossRgba32FWord_Shadow + 3], 0u);
    EXPECT_EQ(wordFloat(floats, EmbossRgba32FWord_FactorX), 2.0f);
    EXPECT_EQ(floats.words[EmbossRgba32FWord_Clamp], 1u);
    // A light 0.3 / 256 long against x: floor(-0.3) + 0.5 truncates to 0.
    params.emboss.intensity = -0.3f / 256.0f;
    EXPECT_EQ(embossJobOf(params, ImageFormat_Rgba8, {8, 6}).words[EmbossRgba8Word_FactorX], 0u);
    // A direction below 0: floor, plus 0.5, toward zero (-3.7 gives -3).
    params.emboss.intensity = -1.0f;
    // A tenth of a turn puts both parts of the light below zero, given the negative intensity.
    params.emboss.lightAngle = 0.1f;
    const FilterJob angled = embossJobOf(params, ImageFormat_L16, {8, 6});
    // The y part is scaled by 2^(6 - 8) = 0.25, as the image has 64 rows against the reference
    // size of 256; x needs no scaling at 256 columns.
    const float fx = -std::cos(0.2f * 3.1415927f), fy = -std::sin(0.2f * 3.1415927f) * 0.25f;
    const float length = std::sqrt(fx * fx + fy * fy);
    const int32_t x = int32_t(std::floor(fx / length * 32767.0f) + 0.5f);
    // The mask strips the sign bits above the low 16 before the value is doubled up; -3 would
    // become 0xFFFD and then 0xFFFDFFFD. Without it the upper half would be spoilt.
    EXPECT_EQ(angled.words[EmbossL16Word_DirectionX], (uint32_t(x) & 0xFFFF) * 0x10001u);
}

// A light of no length: no direction, no NaN, in every format.
TEST(EmbossJobOf, IntensityZeroHasNoDirection) {
    NodeParams params = paramsOf(binary::FilterKind_Emboss, BitDepth_8);
    params.emboss.axisScale[0] = params.emboss.axisScale[1] = 1.0f;
    params.emboss.highlightColor[0] = 1.0f;
    const FilterJob q15 = embossJobOf(params, ImageFormat_L16, {8, 6});
    // The highlight is 1, yet its scale is 0 as well, because the scales are multiplied by the
    // light's length. Dividing 0 by that length would give NaN in the direction.
    for (uint32_t word = 0; word < 4; ++word) EXPECT_EQ(q15.words[word], 0u) << word;
    const FilterJob bytes = embossJobOf(params, ImageFormat_Rgba8, {8, 6});
    EXPECT_EQ(bytes.words[EmbossRgba8Word_FactorX], 0u);
    EXPECT_EQ(bytes.words[EmbossRgba8Word_FactorY], 0u);
}

TEST(SharpenJobOf, MantissaAndShiftOfTheByteFactors) {
    NodeParams params = paramsOf(binary::FilterKind_Sharpen + 1, BitDepth_8);
    params.sharpen = {{1.0f, 0.25f}, 0, 0, 3.0f, 1};
    // x: trunc(3 x 4 x 32767 + 0.5) = 393204, 19 bits: shift 4, mantissa
    // 24575; y: 98301, 17 bits: shift 2, mantissa 24575.
    const FilterJob bytes = sharpenJobOf(params, ImageFormat_Rgba8);
    // 393204 / 16 and 98301 / 4 are both 24575.25, so after dropping the fraction the two axes
    // share a mantissa and differ in the shift alone. x sits in the low half of each word.
    EXPECT_EQ(bytes.words[SharpenRgba8Word_Mantissas], 24575u | 24575u << 16);
    // The shift is the number of bits beyond 15, which makes each mantissa fit a signed 16-bit
    // lane.
    EXPECT_EQ(bytes.words[SharpenRgba8Word_Shifts], 4u | 2u << 16);
    // A mask over the top byte, the alpha of an Rgba8 pixel.
    EXPECT_EQ(bytes.words[SharpenRgba8Word_Keep], 0xFF000000u);
    params.sharpen.intensity = 0.001f; // 131.5: 8 bits, no shift
    EXPECT_EQ(sharpenJobOf(params, ImageFormat_Rgba8).words[SharpenRgba8Word_Mantissas] & 0xFFFF, 131u);
    // The smaller y factor needs no shift either, so the whole word is 0.
    EXPECT_EQ(sharpenJobOf(params, ImageFormat_Rgba8).words[SharpenRgba8Word_Shifts], 0u);
    params.formatFlags = BitDepth_16;
    params.sharpen.intensity = 3.0f;
    const FilterJob floats = sharpenJobOf(params, ImageFormat_Rgba32F);
    // Float factors are twice the intensity times the axis scale: 3 x 1 x 2 = 6 and 3 x 0.25 x 2 =
    // 1.5. They need no mantissa and shift.
    EXPECT_EQ(wordFloat(floats, SharpenWord_FactorX), 6.0f);
    EXPECT_EQ(wordFloat(floats, SharpenWord_FactorY), 1.5f);
    EXPECT_EQ(floats.words[SharpenWord_Clamp], 1u);
    // Here the mask has one word per channel: set for alpha, clear for red.
    EXPECT_EQ(floats.words[SharpenWord_Keep + 3], 0xFFFFFFFFu);
    EXPECT_EQ(floats.words[SharpenWord_Keep], 0u);
}

TEST(NormalMapJobOf, GradientsOfBothHeightFormats) {
    NodeParams params = paramsOf(binary::FilterKind_NormalMap, BitDepth_8);
    params.normalMap = {{1.0f, 2.0f}, 0, 0, 2.0f, 1, 1, 1};
    const FilterJob floats = normalMapJobOf(params, ImageFormat_Rgba32F, {8, 6});
    EXPECT_EQ(floats.kernel, kNormalMapKernels + 1);
    // The gradient is the negated product of axis scale, intensity and size over 256: 1 x 2 x 1 =
    // 2 for x.
    EXPECT_EQ(wordFloat(floats, NormalMapWord_GradientX), -2.0f);
    // For y the product is 2 x 2 x 64 / 256 = 1, and the flip turns its sign positive.
    EXPECT_EQ(wordFloat(floats, NormalMapWord_GradientY), 1.0f); // flipped
    EXPECT_EQ(floats.words[NormalMapWord_Alpha], 0xFFFFFFFFu);
    const FilterJob bytes = normalMapJobOf(params, ImageFormat_Rgba8, {8, 6});
    EXPECT_EQ(bytes.kernel, kNormalMapKernels);
    // Heights in 15 bits are full at 32767, and 3.0518509e-5 is 1/32767, which brings them back to
    // 0..1.
    EXPECT_EQ(wordFloat(bytes, NormalMapWord_GradientX), 1.0f * -(2.0f * 3.0518509e-5f));
    // With the height going to alpha, the byte kernel's word is 0 while the float kernel's has
    // every bit set: the two formats use opposite senses, so the word cannot be shared between
    // them.
    EXPECT_EQ(bytes.words[NormalMapWord_Alpha], 0u);
    EXPECT_EQ(wordFloat(bytes, NormalMapWord_Bias), 128.5f);
    EXPECT_EQ(wordFloat(bytes, NormalMapWord_Scale), 127.0f);
    params.normalMap.heightToAlpha = 0;
    // Without the height in alpha the byte kernel gets full 15-bit values in both halves, for an
    // opaque result.
    EXPECT_EQ(normalMapJobOf(params, ImageFormat_Rgba8, {8, 6}).words[NormalMapWord_Alpha], 0x7FFF7FFFu);
}

TEST(DistanceWordsOf, WeightsCountUnitsPerPixel) {
    NodeParams params = paramsOf(binary::FilterKind_Distance, BitDepth_8);
    params.distance = {{0.0f, 2.0f}, 1, 0, 0, 4, 8, 1, 25.0f};
    const DistanceWords words = distanceWordsOf(params, {8, 6});
    // Only the two tiling bits are inverted here: 1 becomes 2, not the full-word ~1 of the filter
    // jobs.
    EXPECT_EQ(words.words[DistanceWord_InvertedTiling], 2u);
    // An axis scale of 0 is replaced by 1e-4, so the weight comes to about 10000 and not to
    // infinity.
    EXPECT_EQ(std::bit_cast<float>(words.words[DistanceWord_WeightX]), 256.0f / (1e-4f * 256.0f));
    // 256 / (2 x 64) = 2: the shorter side and the larger scale both enter the divisor.
    EXPECT_EQ(std::bit_cast<float>(words.words[DistanceWord_WeightY]), 2.0f);
    EXPECT_EQ(std::bit_cast<float>(words.words[DistanceWord_MaxDistance]), 25.0f);
    EXPECT_EQ(words.words[DistanceWord_Fade], 8u);
    EXPECT_EQ(words.words[DistanceWord_Metric], 1u);
    // Eight is the larger of the two log2 sizes.
    EXPECT_EQ(distancePassCount({8, 6}), 8u);
}

// Adds nothing to the engine fixture; it gives the builder tests a name of their own.
class WarpNodeTest : public CpuEngineTest {};

// Nodes whose image inputs are missing have no result: no kernel reads the
// empty image in place of one.
TEST_F(WarpNodeTest, MissingInputsGiveNoResultAndQueueNothing) {
    TiledImage* grey = newImage(5, 5, ImageFormat_L16);
    NodeParams warp = paramsOf(binary::FilterKind_Warp, BitDepth_8, 0x55);
    // A nonzero intensity is needed here. At 0 the warp merely copies its image and would not miss
    // the intensity map.
    warp.warp.intensity = 1.0f;
    NodeParams lookup = paramsOf(binary::FilterKind_AxisLookup, BitDepth_8, 0x55);
    NodeParams sharpen = paramsOf(binary::FilterKind_Sharpen, BitDepth_8, 0x55);
    sharpen.sharpen.intensity = 1.0f;
    struct Case {
        const char* name;
        NodeBuilder builder;
        NodeParams params;
        std::initializer_list<TiledImage*> inputs;
    };
    const Case cases[] = {
        {"warp without intensity", buildWarpNode, warp, {grey, nullptr}},
        {"warp without image", buildWarpNode, warp, {nullptr, grey}},
        {"slope blur", buildSlopeBlurNode, paramsOf(binary::FilterKind_SlopeBlur, BitDepth_8, 0x55), {grey, nullptr}},
        {"directional warp", buildDirectionalWarpNode, paramsOf(binary::FilterKind_DirectionalWarp, BitDepth_8, 0x55), {grey, nullptr}},
        {"emboss", buildEmbossNode, paramsOf(binary::FilterKind_Emboss, BitDepth_8, 0x55), {grey, nullptr}},
        {"sharpen", buildSharpenNode, sharpen, {nullptr}},
        {"normal map", buildNormalMapNode, paramsOf(binary::FilterKind_NormalMap, BitDepth_8, 0x55), {nullptr}},
        {"axis lookup without image", buildAxisLookupNode, lookup, {grey, nullptr}},
        {"axis lookup without coordinates", buildAxisLookupNode, lookup, {nullptr, grey}},
        {"distance", buildDistanceNode, paramsOf(binary::FilterKind_Distance, BitDepth_8, 0x55), {nullptr, grey}},
    };
    for (const Case& c : cases) {
        NodeEvalFrame frame = nodeFrameOf(c.params, c.inputs);
        EXPECT_EQ(c.builder(*context, *handle, frame), nullptr) << c.name;
        EXPECT_EQ(cpu().queue.count, 0u) << c.name;
        // Several rows do pass one valid image. Its count must still be 1, so a builder that gives
        // up may not keep a reference to the input it did get.
        EXPECT_EQ(grey->refCount, 1u) << c.name;
    }
    release(grey);
}

// A warp of intensity 0 (either sign) is a copy of its input, whatever its
// intensity map; a sharpen of intensity 0 is its input itself.
TEST_F(WarpNodeTest, NoIntensityNeedsNoKernel) {
    TiledImage* grey = newImage(5, 5, ImageFormat_L16);
    // The two zeros compare equal but differ in their sign bit, so a test of the raw bits would
    // let -0 through to the warp kernel.
    for (float zero : {0.0f, -0.0f}) {
        NodeParams warp = paramsOf(binary::FilterKind_Warp, BitDepth_8, 0x55);
        warp.warp.intensity = zero;
        // The intensity map is left out on purpose of the case: the copy must come about without
        // it.
        NodeEvalFrame frame = nodeFrameOf(warp, {grey, nullptr});
        TiledImage* result = buildWarpNode(*context, *handle, frame);
        ASSERT_NE(result, nullptr);
        // Exactly one job, in the second round too, which also shows that the first round's job
        // has left the queue.
        ASSERT_EQ(cpu().queue.count, 1u);
        EXPECT_EQ(cpu().queue.head->kernelId, kCopyTileKernels + FormatVariant_L16);
        // The copy writes into the result, so it has to be done before the result is released.
        finishImageJobs(*handle);
        release(result);
    }
    // The intensity is not set and so is 0 from the zeroed parameters.
    NodeParams sharpen = paramsOf(binary::FilterKind_Sharpen, BitDepth_8, 0x55);
    NodeEvalFrame frame = nodeFrameOf(sharpen, {grey});
    TiledImage* same = buildSharpenNode(*context, *handle, frame);
    // Unlike the warp, which makes a new image, this hands back the same pointer with a reference
    // added; that is why both names are released below.
    EXPECT_EQ(same, grey);
    EXPECT_EQ(cpu().queue.count, 0u);
    release(same);
    release(grey);
}

} // namespace
