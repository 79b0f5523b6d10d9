// The blend node: the job words it derives from a node, the nodes it
// refuses, and whole renders of blends of uniform colours through the
// exported interface whose pixels equal the scalar blend reference run on
// the same inputs, before and after the opacity input changes.
#include "engine/core/node_eval.h"
#include "engine/cpu/builders/blend_node.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/kernels/blend_kernels.h"
#include "engine/cpu/kernels/blend_reference.h"
#include "tests/engine/cpu/cpu_engine_fixture.h"
#include "tests/engine/cpu/kernels/blend_test_support.h"
#include "tests/engine/cpu/uniform_pixels.h"
#include "tests/support/engine_test_host.h"
#include "tests/support/sampling_reference/output_encoding_reference.h"
#include "tests/support/sampling_reference/pixel_convert_reference.h"
#include "tests/support/sampling_reference/test_image.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

using namespace korvalith::engine;
using namespace korvalith::testing;
using korvalith::test::OwnedImage;

namespace {

// The defaults give an unmasked, uncropped 32 x 32 blend at full opacity, alpha flag set and alpha
// mode 0. In sizeLog2 the high nibble is the width's log2 and the low nibble the height's, so 0x55
// is 32 x 32 and 0x87 is 256 x 128. Tests overwrite single fields afterwards.
NodeParams blendParams(uint32_t mode, bool colorKind, uint32_t bitDepth, uint8_t sizeLog2 = 0x55) {
    NodeParams params{};
    params.kind = uint8_t(korvalith::binary::FilterKind_Blend + (colorKind ? 1 : 0));
    params.sizeLog2 = sizeLog2;
    params.formatFlags = uint16_t(bitDepth);
    params.blend.blendMode = mode;
    params.blend.opacity = 1.0f;
    params.blend.blendFlags = BlendNodeFlag_Alpha;
    return params;
}

// Describes the result without giving it pixels: format and size come from the node's own
// parameters and every other field stays zero. That is enough for deriving job words, which the
// tests here inspect without running a job.
TiledImage resultOf(const NodeParams& params) {
    TiledImage image{};
    image.format = nodeImageFormat(params);
    image.log2Width = uint8_t(nodeLog2Size(params).width);
    image.log2Height = uint8_t(nodeLog2Size(params).height);
    return image;
}

// The result image is derived from the same params, so the size that scales a crop rectangle
// cannot disagree with the node under test.
BlendJobWords wordsOf(const NodeParams& params, bool mask = false) {
    return blendJobWords(params, resultOf(params), mask);
}

} // namespace

TEST(BlendJobWords, OpacityIsClampedIntoBothForms) {
    struct Case {
        float opacity;
        // The 16-bit opacity repeated in both halves of the word: 0.5 gives 0x8000 twice, 1.0
        // gives 0xFFFF twice.
        uint32_t fixed;
        float clamped;
    };
    // Values beyond either end must land exactly on 0 or 1 in both forms. NaN is the odd one: its
    // fixed form is 0 while its float form stays NaN, so integer and float blends receive
    // different opacities for it.
    const Case cases[] = {{1.5f, 0xFFFFFFFF, 1.0f},
                          {-0.2f, 0, 0.0f},
                          {0.5f, 0x80008000, 0.5f},
                          {std::numeric_limits<float>::quiet_NaN(), 0, std::numeric_limits<float>::quiet_NaN()},
                          {1.0f, 0xFFFFFFFF, 1.0f}};
    for (const Case& c : cases) {
        NodeParams params = blendParams(BlendMode_Add, false, BitDepth_8);
        params.blend.opacity = c.opacity;
        const BlendJobWords words = wordsOf(params);
        EXPECT_EQ(words.params[BlendParam_Opacity16], c.fixed) << c.opacity;
        // Compared as bits because NaN never equals itself as a float. It also makes the sign of
        // zero count: -0.2 must become +0.0, as -0.0 has a different pattern.
        EXPECT_EQ(words.params[BlendParam_OpacityFloat], std::bit_cast<uint32_t>(c.clamped)) << c.opacity;
    }
}

// Every row sets the blend flags from scratch and checks kernel id, flag word and clamp together,
// since one node setting can move more than one of them: alpha mode 3 changes the kernel of a
// colour Copy but adds no flag.
TEST(BlendJobWords, KernelAndFlagsFollowModeAlphaModeMaskAndCrop) {
    struct Case {
        const char* name;
        uint32_t mode;
        bool colorKind;
        uint32_t bitDepth;
        uint32_t alphaMode;
        bool alphaFlag, mask;
        // The id combines mode and format variant. Copy, for instance, is 0xB00 for 8-bit grey,
        // 0xB01 for float grey and 0xB02 for 8-bit colour, while PremultipliedOver is 0xB32 for
        // 8-bit colour and 0xB33 for float colour.
        ImageKernelId kernel;
        uint32_t flags;
        uint32_t clamp;
    };
    // A cleared alpha flag is what sets BackgroundAlpha, alpha mode 0 sets AlphaWeight and mode 2
    // sets Composite. Grey nodes and colour AlphaBlend are exempt, so the third row expects 0
    // although its settings would give any other colour mode two bits. The clamp word is 1 in the
    // BitDepth_16 rows, grey or colour, and 0 for 8-bit and both float depths.
    const Case cases[] = {
        {"grey AlphaBlend runs Copy", BlendMode_AlphaBlend, false, BitDepth_8, 0, false, false, 0xB00, 0, 0},
        {"grey float AlphaBlend runs Copy", BlendMode_AlphaBlend, false, BitDepth_32F, 0, false, false, 0xB01, 0, 0},
        {"colour AlphaBlend takes no alpha bits", BlendMode_AlphaBlend, true, BitDepth_8, 0, false, false, 0xB1E, 0,
         0},
        {"colour Copy with alpha mode 3 runs PremultipliedOver", BlendMode_Copy, true, BitDepth_32F, 3, true, false,
         0xB33, 0, 0},
        {"alpha mode 3 Copy keeps the background alpha bit", BlendMode_Copy, true, BitDepth_8, 3, false, false, 0xB32,
         BlendFlag_BackgroundAlpha, 0},
        {"alpha mode 0 weighs by foreground alpha", BlendMode_Screen, true, BitDepth_8, 0, true, true, 0xB2A,
         BlendFlag_Mask | BlendFlag_AlphaWeight, 0},
        {"alpha mode 1 adds nothing", BlendMode_Multiply, true, BitDepth_16, 1, true, false, 0xB0F, 0, 1},
        {"alpha mode 2 composites", BlendMode_Overlay, true, BitDepth_16F, 2, false, false, 0xB27,
         BlendFlag_Composite | BlendFlag_BackgroundAlpha, 0},
        {"grey takes no alpha bits", BlendMode_Divide, false, BitDepth_16, 0, false, true, 0xB20, BlendFlag_Mask, 1},
        {"colour Copy with alpha mode 0", BlendMode_Copy, true, BitDepth_8, 0, true, false, 0xB02,
         BlendFlag_AlphaWeight, 0},
    };
    for (const Case& c : cases) {
        NodeParams params = blendParams(c.mode, c.colorKind, c.bitDepth);
        // Plain assignment drops the alpha flag that blendParams sets by default, without which
        // the rows with alphaFlag false would not test anything. The shift binds tighter than the
        // bitwise or, so the alpha mode lands in its own field.
        params.blend.blendFlags =
            uint8_t((c.alphaFlag ? BlendNodeFlag_Alpha : 0) | c.alphaMode << BlendNodeFlag_AlphaShift);
        const BlendJobWords words = wordsOf(params, c.mask);
        EXPECT_EQ(words.kernel, c.kernel) << c.name;
        EXPECT_EQ(words.params[BlendParam_Flags], c.flags) << c.name;
        EXPECT_EQ(words.params[BlendParam_Clamp], c.clamp) << c.name;
    }
}

TEST(BlendJobWords, OnlyARectangleInTheNodeCrops) {
    NodeParams params = blendParams(BlendMode_Add, true, BitDepth_8, 0x87); // 256 x 128
    // Crop field value 1 means the rectangle is stored in the node. The field is still zero here,
    // so or-ing it in is enough and keeps the alpha flag.
    params.blend.blendFlags |= 1 << BlendNodeFlag_CropShift;
    // Left, top, right, bottom as fractions of the image, with 0x8000 standing for 1. On 256 x 128
    // the left edge 0x4000 is half the width, 128, and the right and bottom edges become 256 and
    // 128.
    const uint32_t rect[4] = {0x4000, 0, 0x8000, 0x8000};
    std::memcpy(params.blend.cropRect, rect, sizeof rect);
    BlendJobWords words = wordsOf(params);
    EXPECT_EQ(words.params[BlendParam_Flags] & BlendFlag_Crop, uint32_t(BlendFlag_Crop));
    EXPECT_EQ(std::vector<uint32_t>(words.params + 4, words.params + 8), (std::vector<uint32_t>{128, 0, 256, 128}));

    // The old crop field must be masked out first: or-ing 2 onto 1 would give 3. The rectangle
    // stays in the params, so the words prove that it is ignored: no crop flag, and bounds
    // covering the whole 256 x 128 image.
    params.blend.blendFlags =
        uint8_t((params.blend.blendFlags & ~BlendNodeFlag_CropMask) | 2 << BlendNodeFlag_CropShift);
    words = wordsOf(params);
    EXPECT_EQ(words.params[BlendParam_Flags] & BlendFlag_Crop, 0u);
    EXPECT_EQ(std::vector<uint32_t>(words.params + 4, words.params + 8), (std::vector<uint32_t>{0, 0, 256, 128}));
}

namespace {

class BlendBuilderTest : public CpuEngineTest {};

} // namespace

// The record's 4-bit mode field reaches 15; modes 12-15 are no node modes
// and name no kernel of a node. Without both images nothing is blended.
TEST_F(BlendBuilderTest, ModesWithoutAKernelAndMissingImagesGiveNoResultAndQueueNothing) {
    TiledImage* background = newImage(5, 5, ImageFormat_Rgba8);
    TiledImage* foreground = newImage(5, 5, ImageFormat_Rgba8);
    struct Case {
        uint32_t mode;
        bool withForeground;
    };
    for (const Case c : {Case{12, true}, Case{13, true}, Case{15, true}, Case{BlendMode_Add, false}}) {
        // A fresh frame for each case leaves input 1 zeroed when there is no foreground. The
        // params pointer refers into the frame itself, so the frame must not be copied after this
        // setup.
        NodeEvalFrame frame{};
        frame.params = &frame.paramsBlock;
        frame.paramsBlock = blendParams(c.mode, true, BitDepth_8);
        frame.inputs[0] = {FrameInput_Cached, 0, nullptr, resultOf(background)};
        if (c.withForeground) frame.inputs[1] = {FrameInput_Cached, 1, nullptr, resultOf(foreground)};
        EXPECT_EQ(buildBlendNode(*context, *handle, frame), nullptr) << c.mode;
        // A null result alone would not show a clean refusal. The queue must hold no job, and both
        // counts must still be 1, or a refused node would keep its input images alive.
        EXPECT_EQ(cpu().queue.count, 0u);
        EXPECT_EQ(background->refCount, 1u);
        EXPECT_EQ(foreground->refCount, 1u);
    }
    // The test still holds the single reference that newImage gave it on each image, which the
    // checks above confirmed.
    release(background);
    release(foreground);
}

namespace {

struct BlendCase {
    const char* name;
    uint32_t mode;
    bool colorKind;
    uint32_t bitDepth;
    Color background, foreground;
    // Empty means that no mask node is built, which differs from a mask of value 0.
    std::optional<float> mask; // a grey 8-bit uniform node
    uint32_t alphaMode;
    bool alphaFlag;
    bool crop;
    // The graph is built with the first value; the second is set through the opacity input for the
    // second render.
    float opacity, nextOpacity;
    uint32_t pixelFormat;
};

// Fractions with 0x8000 as 1, as in the node. For a 32-pixel side, 0x8000 / 32 is 1024, so a shift
// right by 10 gives pixels: 0x6000 >> 10 is 24.
constexpr std::array<uint16_t, 4> kCrop = {0x1000, 0x2000, 0x6000, 0x7000}; // 4, 8, 24, 28 on 32 x 32

// The blend as the node defines it, on working images made from the
// uniform pixels, run by the scalar reference kernel; then delivered.
std::vector<uint8_t> expectedBlend(const BlendCase& c, float opacity, bool withMask) {
    const WorkingPixel a = uniformWorkingPixel(c.background, c.colorKind, c.bitDepth);
    const WorkingPixel b = uniformWorkingPixel(c.foreground, c.colorKind, c.bitDepth);
    const uint8_t format = uint8_t(a.code);
    const uint32_t variant = formatVariant(format);
    OwnedImage background(5, 5, format), foreground(5, 5, format), output(5, 5, format);
    // 32 x 32 is 1024 pixels. Filling them in memory order is right for any tile layout because
    // all pixels of an image are equal; a pattern would need real addressing.
    for (uint32_t i = 0; i < 1024; ++i) {
        std::memcpy(background.bytes() + i * a.bytes.size(), a.bytes.data(), a.bytes.size());
        std::memcpy(foreground.bytes() + i * b.bytes.size(), b.bytes.data(), b.bytes.size());
    }
    // The mask node is 8-bit grey (15-bit L16); float blends read it as L32F.
    const uint8_t maskFormat = variant & 1 ? ImageFormat_L32F : ImageFormat_L16;
    OwnedImage maskL16(5, 5, ImageFormat_L16), mask(5, 5, maskFormat);
    const WorkingPixel m = uniformWorkingPixel({c.mask.value_or(0.0f)}, false, BitDepth_8);
    // The mask is filled as L16, 2 bytes a pixel, even when there is no mask value; the job then
    // gets a null mask and these pixels go unused.
    for (uint32_t i = 0; i < 1024; ++i) std::memcpy(maskL16.bytes() + 2 * i, m.bytes.data(), 2);
    // Four runs of 256 pixels: 512 source bytes each, and a quarter of the destination, whose
    // pixel size depends on maskFormat.
    for (uint32_t run = 0; run < 4; ++run)
        korvalith::test::referenceConvertRun(ImageFormat_L16, maskFormat, mask.bytes() + run * (mask.size() / 4),
                                             maskL16.bytes() + run * 512, 0);

    uint32_t mode = c.mode;
    // The same substitutions that the job word tests expect: grey AlphaBlend runs as Copy, and
    // colour Copy with alpha mode 3 runs as PremultipliedOver.
    if (!c.colorKind && mode == BlendMode_AlphaBlend) mode = BlendMode_Copy;
    if (c.colorKind && mode == BlendMode_Copy && c.alphaMode == 3) mode = BlendMode_PremultipliedOver;
    test::BlendSettings settings;
    settings.opacity = opacity;
    settings.flags = withMask ? uint32_t(BlendFlag_Mask) : 0u;
    // Tests the case's own mode, not the substituted one, so a Copy turned into PremultipliedOver
    // still takes the background alpha bit.
    if (c.colorKind && c.mode != BlendMode_AlphaBlend) {
        if (!c.alphaFlag) settings.flags |= BlendFlag_BackgroundAlpha;
        if (c.alphaMode == 0) settings.flags |= BlendFlag_AlphaWeight;
        if (c.alphaMode == 2) settings.flags |= BlendFlag_Composite;
    }
    settings.clamp = c.bitDepth == BitDepth_16 ? 1 : 0;
    settings.crop = c.crop;
    for (int i = 0; i < 4; ++i) settings.rect[i] = kCrop[i] >> 10;

    auto job = std::make_unique<ImageJob>();
    initImageJob(*job, blendKernelId(mode, variant), output.get(), background.get(), foreground.get(),
                 withMask ? mask.get() : nullptr);
    computeDispatchFlags(*job);
    test::writeBlendWords(*job, settings, output.image());
    // Set after initImageJob and before the run, so that the scalar reference computes the pixels.
    // Otherwise the expected values could come from the very kernel they are meant to check.
    job->kernel = blendReferenceKernel;
    runImageJobInline(*job);
    return korvalith::test::deliveredLevel(output.image(), 32, 32, c.pixelFormat);
}

// Background, foreground, an optional mask and the blend, all 32 x 32; the
// opacity follows input 0.
BuiltBinary blendGraph(const BlendCase& c) {
    EngineBinaryBuilder builder;
    BlendNodeSpec described;
    described.background = addUniformColor(builder, c.background, c.colorKind, 5, 5, c.bitDepth);
    described.foreground = addUniformColor(builder, c.foreground, c.colorKind, 5, 5, c.bitDepth);
    if (c.mask) described.mask = addUniformColor(builder, {*c.mask}, false, 5, 5, BitDepth_8);
    described.mode = c.mode;
    described.colorKind = c.colorKind;
    described.bitDepth = c.bitDepth;
    described.log2Width = described.log2Height = 5;
    described.alphaMode = c.alphaMode;
    described.alphaFlag = c.alphaFlag;
    if (c.crop) described.crop = kCrop;
    described.opacity = c.opacity;
    // Counts from 1: this value ties the opacity to input index 0, the index the render test
    // passes to setInput.
    described.opacityInput = 1;
    builder.addImageOutput(10, addBlendNode(builder, described), c.pixelFormat, 1);
    return builder.build();
}

class BlendRenderTest : public CpuEngineTest {};

} // namespace

TEST_F(BlendRenderTest, BlendsOfUniformColoursMatchTheReferenceBeforeAndAfterTheOpacityChanges) {
    // In the row order an empty {} before the alpha mode means no mask. The clamping row is chosen
    // to pass 1 in some channels only: red 0.8 + 0.9 and green 0.7 + 0.6 overflow, blue 0.1 + 0.2
    // does not.
    const BlendCase cases[] = {
        {"grey 8-bit Add", BlendMode_Add, false, BitDepth_8, {0.25f}, {0.5f}, {}, 0, true, false, 0.5f, 0.8f,
         KorvalithPixelFormat_L16},
        {"grey float Multiply, mask, crop", BlendMode_Multiply, false, BitDepth_32F, {0.75f}, {0.4f}, 0.5f, 0, true,
         true, 0.9f, 0.3f, KorvalithPixelFormat_L32F},
        {"grey 16-bit SoftLight as L8", BlendMode_SoftLight, false, BitDepth_16, {0.3f}, {0.7f}, {}, 0, true, false,
         1.0f, 0.6f, KorvalithPixelFormat_L8},
        {"grey AlphaBlend is a copy", BlendMode_AlphaBlend, false, BitDepth_8, {0.2f}, {0.9f}, 0.75f, 0, true, false,
         0.7f, 1.0f, KorvalithPixelFormat_L16},
        {"colour 8-bit Overlay, alpha weight, background alpha", BlendMode_Overlay, true, BitDepth_8,
         {0.2f, 0.6f, 0.9f, 0.8f}, {0.7f, 0.3f, 0.5f, 0.5f}, {}, 0, false, false, 0.6f, 0.25f,
         KorvalithPixelFormat_RGBA8},
        {"colour float Screen, composite, mask, crop", BlendMode_Screen, true, BitDepth_32F,
         {0.1f, 0.5f, 0.8f, 0.7f}, {0.9f, 0.4f, 0.2f, 0.6f}, 0.3f, 2, true, true, 0.8f, 0.4f,
         KorvalithPixelFormat_RGBA32F},
        {"colour 16-bit Add clamps", BlendMode_Add, true, BitDepth_16, {0.8f, 0.7f, 0.1f, 1.0f},
         {0.9f, 0.6f, 0.2f, 1.0f}, {}, 1, true, false, 1.0f, 0.5f, KorvalithPixelFormat_RGBA16},
        {"colour Copy, premultiplied, crop", BlendMode_Copy, true, BitDepth_8, {0.3f, 0.3f, 0.3f, 1.0f},
         {0.4f, 0.1f, 0.2f, 0.5f}, {}, 3, true, true, 0.9f, 0.5f, KorvalithPixelFormat_RGBA8},
        {"colour AlphaBlend, mask", BlendMode_AlphaBlend, true, BitDepth_16F, {0.0f, 0.2f, 0.4f, 1.0f},
         {1.0f, 0.8f, 0.6f, 0.0f}, 0.6f, 0, true, false, 0.5f, 0.9f, KorvalithPixelFormat_RGBA16F},
        {"colour 8-bit Divide as L8", BlendMode_Divide, true, BitDepth_8, {0.3f, 0.2f, 0.1f, 1.0f},
         {0.6f, 0.0f, 0.4f, 1.0f}, 0.9f, 1, true, false, 0.7f, 0.2f, KorvalithPixelFormat_L8},
    };
    for (const BlendCase& c : cases) {
        KorvalithHandle_* target = makeHandle(blendGraph(c));
        ASSERT_NE(target, nullptr) << c.name;
        EngineTestHost host(context);
        host.attach(target);
        uint64_t job = 1;
        for (float opacity : {c.opacity, c.nextOpacity}) {
            const std::string what = std::string(c.name) + " at opacity " + std::to_string(opacity);
            // The first pass relies on the opacity stored in the node, with no input set. The two
            // opacities of a row must differ, or the second pass would change nothing and test
            // nothing new.
            if (opacity != c.opacity) {
                ASSERT_EQ(host.setInput(target, 0, KorvalithIOType_Float, {opacity}), 0u);
            }
            // Forgets the previous pass, so that the count of one completed output below belongs
            // to this render.
            host.clearRecords();
            ASSERT_EQ(host.render(target, {0}, job), 0u) << what;
            ASSERT_EQ(host.completed().size(), 1u) << what;
            const RenderedOutput out = host.takeOutput(target, 0);
            ASSERT_EQ(out.levels.size(), 1u) << what;
            EXPECT_EQ(out.levels[0].bytes, expectedBlend(c, opacity, c.mask.has_value())) << what;
            ++job;
        }
    }
}

// A blend whose mode names no kernel has no result: as an output it is not
// produced, as a mask it is absent (the blend runs unmasked), as a
// foreground it leaves its consumer without a result.
TEST_F(BlendRenderTest, ANodeWithoutAResultIsAnAbsentInputNeverANullImage) {
    // Expected pixels for the masked blend, whose mask has no result: the same colours, mode and
    // opacity 0.5, computed without a mask.
    const BlendCase plain = {"grey Add", BlendMode_Add, false, BitDepth_8, {0.25f}, {0.5f}, {}, 0, true, false,
                             0.5f, 0.5f, KorvalithPixelFormat_L16};
    EngineBinaryBuilder builder;
    const uint32_t background = addUniformColor(builder, plain.background, false, 5, 5, BitDepth_8);
    const uint32_t foreground = addUniformColor(builder, plain.foreground, false, 5, 5, BitDepth_8);
    BlendNodeSpec refused;
    refused.background = background;
    refused.foreground = foreground;
    // A mode without a kernel, as the builder test shows, so this node is valid in the graph but
    // yields nothing when evaluated.
    refused.mode = 13;
    refused.log2Width = refused.log2Height = 5;
    const uint32_t noResult = addBlendNode(builder, refused);
    BlendNodeSpec masked = refused;
    masked.mask = noResult;
    masked.mode = BlendMode_Add;
    masked.opacity = 0.5f;
    BlendNodeSpec missing = masked;
    // The spec is copied from the masked one, so its mask must be dropped to leave the foreground
    // as the sole absent input.
    missing.mask.reset();
    missing.foreground = noResult;
    builder.addImageOutput(1, noResult, KorvalithPixelFormat_L16, 1);
    builder.addImageOutput(2, addBlendNode(builder, masked), KorvalithPixelFormat_L16, 1);
    builder.addImageOutput(3, addBlendNode(builder, missing), KorvalithPixelFormat_L16, 1);
    KorvalithHandle_* target = makeHandle(builder.build());
    ASSERT_NE(target, nullptr);
    EngineTestHost host(context);
    host.attach(target);
    // Outputs are addressed by index 0 to 2 in the order added, not by the ids 1 to 3 given to the
    // builder. The render call itself succeeds although two outputs have no result.
    ASSERT_EQ(host.render(target, {0, 1, 2}, 5), 0u);
    // Outputs without a result are announced as failed.
    EXPECT_EQ(host.completed(), (std::vector<std::pair<uint32_t, uint64_t>>{{0, 5}, {1, 5}, {2, 5}}));
    EXPECT_EQ(host.jobsCompleted(), std::vector<uint64_t>{5});
    // Zeroed first, so the state of 3 read below must have been written by the call.
    KorvalithOutputDesc failed{};
    ASSERT_EQ(korvalithHandleGetOutputDesc(target, 0, &failed), 0u);
    EXPECT_EQ(failed.state, 3u);
    const RenderedOutput out = host.takeOutput(target, 1);
    ASSERT_EQ(out.levels.size(), 1u);
    EXPECT_EQ(out.levels[0].bytes, expectedBlend(plain, 0.5f, false));
    // Both outputs without a result, index 0 directly and index 2 through its foreground, must
    // refuse to hand out a texture instead of returning an empty one.
    KorvalithTexture_ texture{};
    EXPECT_EQ(korvalithHandleGetOutputs(target, 0, 0, 1, &texture), uint32_t(KorvalithErrorCode_OutputNotReady));
    EXPECT_EQ(korvalithHandleGetOutputs(target, 0, 2, 1, &texture), uint32_t(KorvalithErrorCode_OutputNotReady));
}
