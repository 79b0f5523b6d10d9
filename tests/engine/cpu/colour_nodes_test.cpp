// The colour node builders: the kernels, words and records they derive
// from a node (against their slot tables), what they do
// without an input or keys, the grey levels table of large results, the HSL node that changes nothing, channel
// shuffles of inputs of other sizes, stepped gradients with more keys than
// a step table holds, and grayscale weights that follow a graph input
// (through a parameter function compiled from a graph, rendered twice).
#include "engine/core/node_eval.h"
#include "engine/cpu/builders/colour_nodes.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/cpu_image_jobs.h"
#include "engine/cpu/kernels/colour/grayscale_kernels.h"
#include "engine/cpu/kernels/colour/hsl_kernels.h"
#include "tests/engine/cpu/cpu_engine_fixture.h"
#include "tests/support/colour_node_model.h"
#include "tests/support/engine_test_host.h"
#include "tests/support/sampling_reference/output_encoding_reference.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

using namespace korvalith::engine;
using namespace korvalith::testing;
namespace binary = korvalith::binary;

namespace {

// Stands in for a bad parameter: the clamping paths must turn it into 0, and a key at this
// position must not stop the gradient walk.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A 32 x 32 node whose parameters are zero apart from kind, size and depth. Colour is not a flag
// here: for levels, curve and gradient nodes the tests choose it by adding 1 to the kind.
NodeParams paramsOf(uint32_t kind, uint32_t bitDepth) {
    NodeParams params{};
    params.kind = uint8_t(kind);
    params.sizeLog2 = 0x55;
    params.formatFlags = uint16_t(bitDepth);
    return params;
}

// --- words ---

TEST(GrayscaleJobOf, SlotAndWordsFollowTheFormats) {
    NodeParams params = paramsOf(binary::FilterKind_Grayscale, BitDepth_8);
    // One weight in range, one above 1, one below 0 and one NaN, so each outcome of the clamp
    // shows up in the words.
    const float weights[4] = {0.25f, 1.5f, -0.5f, kNaN};
    std::copy_n(weights, 4, params.grayscale.channelWeights);
    params.grayscale.extraWeight = 0.5f;
    struct Case {
        uint8_t result, input;
        bool flatten;
        ImageKernelId kernel;
        uint8_t reads;
    };
    // A grey input is read as the colour format of its depth: L16 as Rgba8, L32F as Rgba32F. An
    // L32F result reads Rgba32F even from an Rgba8 input. The flatten flag moves each pairing to
    // its own kernel.
    const Case cases[] = {
        {ImageFormat_L16, ImageFormat_Rgba8, false, 0x800, ImageFormat_Rgba8},
        {ImageFormat_L16, ImageFormat_L16, true, 0x803, ImageFormat_Rgba8},
        {ImageFormat_L16, ImageFormat_Rgba32F, false, 0x802, ImageFormat_Rgba32F},
        {ImageFormat_L16, ImageFormat_L32F, true, 0x804, ImageFormat_Rgba32F},
        {ImageFormat_L32F, ImageFormat_Rgba8, false, 0x801, ImageFormat_Rgba32F},
        {ImageFormat_L32F, ImageFormat_Rgba32F, true, 0x805, ImageFormat_Rgba32F},
    };
    for (const Case& c : cases) {
        params.grayscale.grayscaleFlag = c.flatten;
        const GrayscaleJob job = grayscaleJobOf(params, c.result, c.input);
        EXPECT_EQ(job.kernel, c.kernel);
        EXPECT_EQ(job.inputFormat, c.reads);
        // These two kernels take integer weights packed two to a word, the first in the low half,
        // and the extra weight alone in word 2. The other kernels take one float per word.
        if (job.kernel == 0x800 || job.kernel == 0x803) {
            // 15-bit values, clamped: 0.25, 1 (from 1.5), 0 (from -0.5), 0 (NaN), 0.5.
            EXPECT_EQ(job.words[0], 8192u | 32767u << 16);
            EXPECT_EQ(job.words[1], 0u);
            EXPECT_EQ(job.words[2], 16384u);
        } else if (formatCode(c.result) == ImageFormat_L16) {
            // A 16-bit grey result from float input still clamps its weights, so 1.5 becomes 1,
            // and -0.5 and NaN become 0, though the words are floats.
            EXPECT_EQ(job.words[1], std::bit_cast<uint32_t>(1.0f));
            EXPECT_EQ(job.words[2], 0u);
            EXPECT_EQ(job.words[3], 0u);
        } else {
            EXPECT_EQ(job.words[1], std::bit_cast<uint32_t>(1.5f)); // unclamped
            EXPECT_EQ(job.words[2], std::bit_cast<uint32_t>(-0.5f));
            // Four channel weights fill words 0 to 3, so the extra weight comes fifth. Word 3
            // comes from the NaN weight and is left unchecked here.
            EXPECT_EQ(job.words[4], std::bit_cast<uint32_t>(0.5f));
        }
    }
}

TEST(HslJobOf, NoJobWhenNothingChanges) {
    struct Case {
        float hue, saturation, lightness;
        uint32_t bitDepth;
        ImageKernelId kernel;
        uint32_t word0;
    };
    // Each value is an offset from 0.5. The packed word holds hue in the low byte, then
    // saturation, then lightness. Saturation -0.2 is clamped to 0, so -0.5 x 255.9 cuts to -127,
    // or 0x81; lightness 1.3 is clamped to 1 and gives 127, or 0x7F. The float kernel takes the
    // hue offset times 12, so 0.25 becomes -3. A hue offset of half the range is a full turn and
    // changes nothing.
    const Case cases[] = {
        {0.0f, 0.5f, 0.5f, BitDepth_8, kNoImageKernel, 0}, // h = trunc(-0.5 x 512) = -256, low byte 0
        {1.0f, 0.5f, 0.5f, BitDepth_8, kNoImageKernel, 0},
        {0.75f, 0.5f, 0.5f, BitDepth_8, kHslKernelPacked, 128},
        {0.5f, -0.2f, 1.3f, BitDepth_8, kHslKernelPacked, 0x7F8100},
        {0.5f, 0.75f, 0.5f, BitDepth_8, kHslKernelPacked, uint32_t(int(0.25f * 255.9f)) << 8},
        {0.5f, 0.5f, 0.5f, BitDepth_32F, kNoImageKernel, 0},
        {-1.5f, 0.5f, 0.5f, BitDepth_16F, kNoImageKernel, 0},
        {0.25f, 0.5f, 0.5f, BitDepth_32F, kHslKernelFloat, std::bit_cast<uint32_t>(-3.0f)},
        {0.0f, 0.6f, 0.5f, BitDepth_16, kHslKernelFloat, std::bit_cast<uint32_t>(-6.0f)},
    };
    for (const Case& c : cases) {
        NodeParams params = paramsOf(binary::FilterKind_Hsl, c.bitDepth);
        params.hsl = {0, c.hue, c.saturation, c.lightness};
        const HslJob job = hslJobOf(params, nodeImageFormat(params));
        EXPECT_EQ(job.kernel, c.kernel) << c.hue << " " << c.saturation << " " << c.lightness;
        // Without a kernel there is no job, so its words carry no meaning to compare.
        if (job.kernel == kNoImageKernel) continue;
        EXPECT_EQ(job.word[0], c.word0) << c.hue;
        if (job.kernel == kHslKernelFloat) {
            // The 16-bit case shares the float kernel with the 32-bit one, but its result must be
            // held to the integer range.
            EXPECT_EQ(job.word[HslParam_ClampResult], c.bitDepth == BitDepth_16 ? 1u : 0u);
        }
    }
}

TEST(LevelsJobOf, SlotsFollowTheFormatClampAndMids) {
    struct Case {
        bool colour;
        uint32_t bitDepth;
        bool clamp;
        float mid;      // every channel
        float greenMid; // channel 1
        uint32_t slot;
        bool table;
    };
    // A mid of 0.5 is a power of 1 and can take a plainer slot. With clamping, 8-bit colour takes
    // slot 6 if the mids are all 0.5, but a green mid of 0.6 alone sends it to slot 2 and its
    // table. Unclamped 8-bit grey takes slot 8 whatever the mid.
    const Case cases[] = {
        {false, BitDepth_8, true, 0.5f, 0.5f, 4, false},    {false, BitDepth_16, true, 0.3f, 0.3f, 0, true},
        {false, BitDepth_8, false, 0.5f, 0.5f, 8, false},   {false, BitDepth_8, false, 0.7f, 0.7f, 8, false},
        {false, BitDepth_32F, false, 0.5f, 0.5f, 5, false}, {false, BitDepth_16F, true, 0.2f, 0.2f, 1, false},
        {true, BitDepth_8, true, 0.5f, 0.5f, 6, false},     {true, BitDepth_8, true, 0.5f, 0.6f, 2, true},
        {true, BitDepth_8, false, 0.5f, 0.5f, 2, true},     {true, BitDepth_16, false, 0.5f, 0.5f, 7, false},
        {true, BitDepth_32F, true, 0.5f, 0.1f, 3, false},
    };
    for (const Case& c : cases) {
        NodeParams params = paramsOf(binary::FilterKind_Levels + (c.colour ? 1 : 0), c.bitDepth);
        // The levels lie on both sides of 0..1 and the low output is NaN, so a format that bounds
        // its levels gives a visibly different record from one that does not.
        for (uint32_t k = 0; k < 4; ++k) {
            params.levels.inputMid[k] = c.mid;
            params.levels.inputLow[k] = -0.25f;
            params.levels.inputHigh[k] = 1.5f;
            params.levels.outputLow[k] = kNaN;
            params.levels.outputHigh[k] = 2.0f;
        }
        // Must follow the loop, which has just given channel 1 the common mid.
        params.levels.inputMid[1] = c.greenMid;
        params.levels.clamp = c.clamp;
        const LevelsJob job = levelsJobOf(params, nodeImageFormat(params));
        SCOPED_TRACE(testing::Message() << "colour " << c.colour << " depth " << c.bitDepth << " clamp " << c.clamp);
        EXPECT_EQ(job.kernel, imageKernelId(ImageKernelKind_Levels, c.slot));
        EXPECT_EQ(job.withTable, c.table);
        // Integer results (8-bit, 16-bit grey) and 16-bit colour results take
        // the levels within 0..1.
        const bool bounded = c.bitDepth == BitDepth_8 || c.bitDepth == BitDepth_16;
        EXPECT_EQ(job.record.inLow[0], bounded ? 0.0f : -0.25f);
        EXPECT_EQ(job.record.outHigh[3], bounded ? 1.0f : 2.0f);
        // Compared with 0 rather than with the expected value, because an unbounded record keeps
        // the NaN and NaN equals nothing, itself included.
        EXPECT_EQ(job.record.outLow[2] == 0.0f, bounded);
        // 16-bit colour is worked out in float, so it needs its output clamped even when the
        // node's own clamp is off.
        EXPECT_EQ(job.record.clampOutput, c.colour && c.bitDepth == BitDepth_16 ? 1u : 0u);
        EXPECT_EQ(job.record.clamp, c.clamp ? 1u : 0u);
    }
}

// --- builders on a CPU context ---

class ColourNodeTest : public CpuEngineTest {};

TEST_F(ColourNodeTest, NodesWithoutTheirInputsOrKeysHaveNoResultAndQueueNothing) {
    TiledImage* colour = newImage(5, 5, ImageFormat_Rgba8);
    const uint8_t keys[8] = {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
    NodeParams gradient = paramsOf(binary::FilterKind_GradientMap, BitDepth_8);
    gradient.gradientMap.gradientKeys = keys;
    // Copied before the count is set, so this node has a key pointer but a count of 0. Moving the
    // copy below the next line would turn it into a valid gradient.
    NodeParams keyless = gradient;
    gradient.gradientMap.keyCount = 2;
    NodeParams curve = paramsOf(binary::FilterKind_Curve + 1, BitDepth_8);
    curve.curve.curveCount = 5;
    struct Case {
        const char* name;
        NodeBuilder builder;
        NodeParams params;
        std::initializer_list<TiledImage*> inputs;
    };
    // The shuffle is tried with each input missing in turn, since having one of the two must not
    // be enough to build it.
    const Case cases[] = {
        {"gradient without input", buildGradientMapNode, gradient, {}},
        {"gradient without keys", buildGradientMapNode, keyless, {colour}},
        {"grayscale", buildGrayscaleNode, paramsOf(binary::FilterKind_Grayscale, BitDepth_8), {}},
        {"hsl", buildHslNode, paramsOf(binary::FilterKind_Hsl, BitDepth_8), {}},
        {"levels", buildLevelsNode, paramsOf(binary::FilterKind_Levels, BitDepth_32F), {}},
        {"curve", buildCurveNode, curve, {}},
        {"shuffle with one input",
         buildChannelShuffleNode,
         paramsOf(binary::FilterKind_ChannelShuffle, BitDepth_8),
         {colour, nullptr}},
        {"shuffle with the other",
         buildChannelShuffleNode,
         paramsOf(binary::FilterKind_ChannelShuffle, BitDepth_8),
         {nullptr, colour}},
    };
    for (const Case& c : cases) {
        NodeEvalFrame frame = nodeFrameOf(c.params, c.inputs);
        EXPECT_EQ(c.builder(*context, *handle, frame), nullptr) << c.name;
        EXPECT_EQ(cpu().queue.count, 0u) << c.name;
        // A builder that took a reference to the input before giving up would show here as a count
        // above 1.
        EXPECT_EQ(colour->refCount, 1u) << c.name;
    }
    release(colour);
}

// Grey levels with a power and the clamp off take a table of every 15-bit
// result from 2^15 pixels (256 x 128) on; smaller results and the plain
// power of 1 go without.
TEST_F(ColourNodeTest, LargeGreyLevelsWithAPowerGetTheirResultTable) {
    struct Case {
        uint8_t sizeLog2;
        float mid;
        bool table;
    };
    // The log2 sizes add up to the pixel count: 0x78 is 7 + 8 = 15 and just reaches the limit,
    // 0x77 is 14 and just misses it. The last case is large but has a mid of 0.5, so no power.
    for (const Case& c : {Case{0x99, 0.3f, true}, Case{0x78, 0.3f, true}, Case{0x77, 0.3f, false},
                          Case{0x99, 0.5f, false}}) {
        NodeParams params = paramsOf(binary::FilterKind_Levels, BitDepth_16);
        params.sizeLog2 = c.sizeLog2;
        for (float& mid : params.levels.inputMid) mid = c.mid;
        // The parameters start at zero, so the high levels of the grey channel have to be opened
        // to 1. The low levels and the clamp stay 0.
        params.levels.inputHigh[0] = 1.0f;
        params.levels.outputHigh[0] = 1.0f;
        TiledImage* grey = newImage(c.sizeLog2 >> 4, c.sizeLog2 & 15, ImageFormat_L16);
        NodeEvalFrame frame = nodeFrameOf(params, {grey});
        TiledImage* result = buildLevelsNode(*context, *handle, frame);
        ASSERT_NE(result, nullptr);
        ASSERT_EQ(cpu().queue.count, 1u);
        // Refers to the job inside the queue, so the checks on it come before finishImageJobs runs
        // the queue.
        const ImageJob& job = *cpu().queue.head;
        EXPECT_EQ(job.kernelId, kLevelsGreyKernel);
        if (c.table) {
            EXPECT_EQ(formatCode(job.inputs[1]->format), ImageFormat_L16);
            EXPECT_EQ(imageByteSize(*job.inputs[1]), kLevelsGreyTableBytes);
        } else {
            // A job without a table still fills its second input, with the shared empty image
            // rather than null.
            EXPECT_EQ(job.inputs[1], emptyImage()) << int(c.sizeLog2) << " " << c.mid;
        }
        finishImageJobs(*handle);
        release(result);
        release(grey);
    }
}

TEST_F(ColourNodeTest, AnHslNodeThatChangesNothingIsItsInput) {
    TiledImage* colour = newImage(5, 5, ImageFormat_Rgba8);
    NodeParams params = paramsOf(binary::FilterKind_Hsl, BitDepth_8);
    // Hue 1 is an offset of +0.5, a full turn, so this node leaves colours alone although its hue
    // is not the neutral 0.5.
    params.hsl = {0, 1.0f, 0.5f, 0.5f};
    NodeEvalFrame frame = nodeFrameOf(params, {colour});
    TiledImage* result = buildHslNode(*context, *handle, frame);
    EXPECT_EQ(result, colour);
    EXPECT_EQ(colour->refCount, 2u);
    EXPECT_EQ(cpu().queue.count, 0u);
    release(result);
    release(colour);
}

// Shuffles of 64 x 64 and 16 x 256 inputs into a 256 x 128 node run at
// 64 x 128 and are resized; uniform inputs keep their values through it.
TEST_F(ColourNodeTest, AShuffleRunsAtTheLargerInputSizeAndIsResized) {
    EngineBinaryBuilder builder;
    // Dyadic values: resizing equal neighbours keeps them exactly.
    const uint32_t a = addUniformColor(builder, {0.25f, 0.5f, 0.75f, 0.125f}, true, 6, 6, BitDepth_32F);
    // Each axis takes the larger input, held to the node's own size: width max(64, 16) = 64,
    // height max(64, 256) = 256 cut to 128.
    const uint32_t b = addUniformColor(builder, {0.375f, 0.625f, 0.875f, 1.0f}, true, 4, 8, BitDepth_32F);
    binary::ChannelShuffleRecord record{};
    record.header = nodeHeader(binary::FilterKind_ChannelShuffle, 8, 7);
    binary::ChannelShuffleRecord::bitDepth.set(record, BitDepth_32F);
    // Selectors 0 to 3 pick a channel of the first input, 4 to 7 one of the second. So 5, 3, 0, 6
    // read b's 0.625, a's 0.125, a's 0.25 and b's 0.875.
    const uint8_t selectors[4] = {5, 3, 0, 6};
    std::memcpy(record.channelSource, selectors, 4);
    record.firstInputNode = a;
    record.secondInputNode = b;
    builder.addImageOutput(1, builder.addNode(RecordWriter(record), {a, b}), KorvalithPixelFormat_RGBA32F, 1);
    KorvalithHandle_* target = makeHandle(builder.build());
    ASSERT_NE(target, nullptr);
    const RenderedLevel level = renderLevel(target);
    EXPECT_EQ(level.width, 256u);
    EXPECT_EQ(level.height, 128u);
    const float expected[4] = {0.625f, 0.125f, 0.25f, 0.875f};
    std::vector<uint8_t> pixel(16);
    // The pixel is compared as bytes, which works because the values are exact in float and
    // survive the resize.
    std::memcpy(pixel.data(), expected, 16);
    EXPECT_TRUE(level.uniform(pixel));
}

// A grey L32F input of one value at 16 x 16, and a stepped gradient of a
// float result over it.
uint32_t addSteppedGradient(EngineBinaryBuilder& builder, uint32_t input, const std::vector<float>& keys,
                            uint32_t count, bool colour) {
    // The count is given apart from the key list and stored in 16 bits, so it must stay at or
    // below 65535. A colour key is five floats: its position, then four channels.
    binary::GradientMapRecord record{};
    record.header = nodeHeader(binary::FilterKind_GradientMap + (colour ? 1 : 0), 4, 4);
    record.inputNode = input;
    record.keyCount = uint16_t(count);
    binary::GradientMapRecord::bitDepth.set(record, BitDepth_32F);
    binary::GradientMapRecord::floatKeys.set(record, 1);
    binary::GradientMapRecord::gradientMode.set(record, 3);
    std::vector<uint8_t> bytes(keys.size() * 4);
    std::memcpy(bytes.data(), keys.data(), bytes.size());
    // The keys live in a block of their own; the record refers to it by id, and the offset is
    // filled in through the writer.
    const BlockId block = builder.addBlock(std::move(bytes));
    return builder.addNode(RecordWriter(record).blockOffset(block), {input});
}

// 30000 colour keys hold 150000 floats, more than a 256 x 128 table of four
// floats a pixel: the key list is sized from the count. Positions fall and
// rise, so the search must step as the walk does.
TEST_F(ColourNodeTest, SteppedGradientsWithManyKeysFindTheKeyTheWalkFinds) {
    constexpr uint32_t kCount = 30000;
    std::vector<float> keys;
    for (uint32_t k = 0; k < kCount; ++k) {
        // Positions climb from 0 to 1 every 1000 keys and then fall back, with a NaN at every
        // seventh key. A plain binary search that relies on sorted positions could land on a
        // different key.
        const float position = k % 7 == 3 ? kNaN : float(k % 1000) / 999.0f;
        // The first channel is the key's own number, exact in a float, so the rendered colour
        // tells which key was chosen.
        keys.insert(keys.end(), {position, float(k), float(k % 13), 0.5f, 1.0f});
    }
    // 0.25 stops at key 249, as key 250 lies at 0.25025. 0.999 stops at key 998, just before the
    // first position of 1. No position is above 1.0, so that value runs to the last key, 29999.
    for (const float value : {0.25f, 0.999f, 1.0f}) {
        EngineBinaryBuilder builder;
        const uint32_t grey = addUniformColor(builder, {value}, false, 4, 4, BitDepth_32F);
        builder.addImageOutput(1, addSteppedGradient(builder, grey, keys, kCount, true), KorvalithPixelFormat_RGBA32F,
                               1);
        KorvalithHandle_* target = makeHandle(builder.build());
        ASSERT_NE(target, nullptr);
        const RenderedLevel level = renderLevel(target);
        // The walk from key 0 stops before the first later position above v.
        uint32_t k = 0;
        while (k + 1 < kCount && !(value < keys[5 * (k + 1)])) ++k;
        std::vector<uint8_t> pixel(16);
        std::memcpy(pixel.data(), &keys[5 * k + 1], 16);
        EXPECT_TRUE(level.uniform(pixel)) << value << " should find key " << k;
    }
}

// Grayscale weights that follow input 7 (four floats) through a function
// graph compiled to native code; the render before and after the input changes equals the model.
TEST_F(ColourNodeTest, GrayscaleWeightsFollowAGraphInput) {
    EngineBinaryBuilder builder;
    const uint32_t colour = addUniformColor(builder, {0.9f, 0.5f, 0.2f, 0.6f}, true, 5, 5, BitDepth_8);
    // The input has to name the node that depends on it before that node exists, so its index is
    // taken in advance. No other node may be added until the grayscale node is.
    const uint32_t node = builder.nextNodeIndex();
    const uint16_t slot = builder.addInput(7, KorvalithIOType_Float4, floatWords({0.5f, 0.25f, 0.25f, 0.0f}), {node});
    binary::GrayscaleRecord record{};
    record.header = nodeHeader(binary::FilterKind_Grayscale, 5, 5);
    record.inputNode = colour;
    // A computed value puts a reference to its function in the record where an inline one puts its
    // floats. The writer below must therefore append the u32 for the weights first and the 0.75
    // after it.
    binary::GrayscaleRecord::channelWeightsMode.set(record, binary::ValueMode_Computed);
    binary::GrayscaleRecord::extraWeightMode.set(record, binary::ValueMode_Inline);
    binary::GrayscaleRecord::grayscaleFlag.set(record, 1);
    builder.addNode(RecordWriter(record).u32(addInputReader(builder, 7, slot, 4)).f32(0.75f), {colour});
    builder.addImageOutput(1, node, KorvalithPixelFormat_L16, 1);
    KorvalithHandle_* target = makeHandle(builder.build());
    ASSERT_NE(target, nullptr);
    EngineTestHost host(context);
    host.attach(target);

    korvalith::test::OwnedImage input(5, 5, ImageFormat_Rgba8);
    // The colour 0.9, 0.5, 0.2, 0.6 times 255, rounded: 229.5 to 230, 127.5 to 128, then 51 and
    // 153. The model must start from the same bytes the uniform node writes.
    const uint8_t pixel[4] = {230, 128, 51, 153}; // the uniform node's bytes
    for (uint32_t i = 0; i < 1024; ++i) std::memcpy(input.bytes() + 4 * i, pixel, 4);
    uint64_t job = 1;
    for (const std::array<float, 4>& weights :
         {std::array<float, 4>{0.5f, 0.25f, 0.25f, 0.0f}, std::array<float, 4>{0.1f, 0.0f, 0.9f, 0.3f}}) {
        // The first render relies on the default given to addInput, which equals the first set of
        // weights. The input is set from the second render on, so that pass shows that the change
        // reaches the node.
        if (job > 1) {
            ASSERT_EQ(
                host.setInput(target, 0, KorvalithIOType_Float4, {weights[0], weights[1], weights[2], weights[3]}), 0u);
        }
        ASSERT_EQ(host.render(target, {0}, job++), 0u);
        const RenderedOutput out = host.takeOutput(target, 0);
        ASSERT_EQ(out.levels.size(), 1u);
        NodeParams params = paramsOf(binary::FilterKind_Grayscale, BitDepth_8);
        params.grayscale.grayscaleFlag = 1;
        // The model gets the weights directly as plain parameters, so it shares nothing with the
        // compiled function and a mistake there shows up as different pixels.
        std::copy(weights.begin(), weights.end(), params.grayscale.channelWeights);
        params.grayscale.extraWeight = 0.75f;
        const ModelImage expected = modelColourNode(params, {&input});
        ASSERT_NE(expected, nullptr);
        // The model's image is passed through the same delivery format as the output, 32 x 32 in
        // L16, so the two can be compared byte for byte.
        EXPECT_EQ(out.levels[0].bytes,
                  korvalith::test::deliveredLevel(expected->image(), 32, 32, KorvalithPixelFormat_L16))
            << weights[0];
    }
}

} // namespace
