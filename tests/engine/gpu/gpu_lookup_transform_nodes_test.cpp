// The gradient map, curve and transform nodes over the mock backend: the
// lookup tables they upload, the size the transform brings its input to,
// and what each pass binds and writes into its program's block.
#include "engine/core/tables/table_format.h"
#include "engine/gpu/nodes/lookup_tables.h"
#include "engine/gpu/nodes/node_render.h"
#include "engine/gpu/nodes/transform_plan.h"
#include "korvalith/engine_api.h"
#include "tests/engine/gpu/gpu_node_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::engine::gpu;
using namespace korvalith::testing;
namespace binary = korvalith::binary;

namespace {

// Runs gradient map, curve and transform nodes on the mock backend and checks the draws, textures
// and log they leave. giveResult supplies node 1, the input; a helper fills the frame of node 5,
// evaluate runs it, and onlyDraw, member and floatTexels read back what the pass bound and wrote.
// Params hold bare pointers to keys and curve points, so that data must outlive evaluate. The
// planning functions are also called directly against tables of expected sizes. A node that lacks
// its keys, memory or table texture must end with a null result and no draw.
constexpr uint8_t kSizeLog2_8x8 = 0x33;

// Keeps the float keys of one gradient node at a time, since the node's params merely point at
// them.
class LookupNodeTest : public GpuNodeTest {
protected:
    // A gradient node over node 1 with float keys (position, value or
    // R, G, B, A) kept by the test.
    NodeEvalFrame& gradientOf(uint32_t kind, uint32_t bitDepth, uint32_t mode, std::vector<float> keys) {
        // Replacing keys_ ends the life of the keys of an earlier node, so evaluate one gradient
        // before building the next.
        keys_ = std::move(keys);
        NodeEvalFrame& node = frameOf(kind, bitDepth);
        GradientMapParams& gradient = node.params->gradientMap;
        gradient.gradientMode = mode;
        gradient.floatKeys = 1;
        // A colour key is five floats and a grey one two. Colour keys of mode 1 carry a sixth
        // float after A; the division still counts them right for the short lists used here, as 12
        // / 5 = 2.
        gradient.keyCount = uint32_t(keys_.size() / (binary::isColorKind(kind) ? 5 : 2));
        gradient.gradientKeys = reinterpret_cast<const uint8_t*>(keys_.data());
        gradient.smoothness = 0.5f;
        return node;
    }

    // The float texels of a table the pass sampled (the mock keeps them).
    static std::vector<float> floatTexels(const PassInput& input, uint32_t count) {
        // The count is in floats, not texels: a table of 1024 RGBA texels needs 4 * 1024.
        std::vector<float> values(count);
        std::memcpy(values.data(), static_cast<const MockTexture*>(input.lease->texture)->storage, 4 * count);
        return values;
    }

    std::vector<float> keys_;
};

// --- Gradient maps ---

TEST_F(LookupNodeTest, GradientTableSizesFollowModeAndResult) {
    // Pairs a gradient with the format of the node's result and the table shape expected for it:
    // log2 width, log2 height, dimension, format and whether the upload is staged.
    struct Case {
        uint32_t kind, mode;
        std::vector<float> keys;
        GpuPixelFormat result;
        LookupTableShape shape;
    };
    constexpr uint32_t kGrey = binary::FilterKind_GradientMap, kColour = kGrey + 1;
    // In the first row the keys at 0.3 and 0.7 gain one at 0, which makes three, rounded up to 4 =
    // 2^2 texels. A log2 height of 1 gives stepped tables two rows, one for positions and one for
    // values. In the fourth row a single key at 0.5 becomes two in the same way, hence log2 width
    // 1.
    const Case cases[] = {
        // Stepped: n' keys (an implicit one at 0 when the first is not), at least 2, rounded up.
        {kGrey, 3, {0.3f, 0.1f, 0.7f, 0.9f}, GpuFormat_R8, {2, 1, 2, GpuFormat_R32F, true}},
        {kGrey, 3, {0.0f, 0.1f, 0.7f, 0.9f}, GpuFormat_R8, {1, 1, 2, GpuFormat_R32F, true}},
        {kGrey, 3, {0.0f, 0.1f}, GpuFormat_R8, {1, 1, 2, GpuFormat_R32F, true}},
        {kColour, 3, {0.5f, 1, 0, 0, 1}, GpuFormat_RGBA8, {1, 1, 2, GpuFormat_RGBA32F, true}},
        // Smooth: 1024 floats whatever the result.
        {kGrey, 2, {0.0f, 0.1f}, GpuFormat_R8, {10, 0, 1, GpuFormat_R32F, true}},
        {kColour, 2, {0.0f, 1, 0, 0, 1}, GpuFormat_RGBA16, {10, 0, 1, GpuFormat_RGBA32F, true}},
        // Linear: 256 bytes for 8-bit results, else 1024 floats.
        {kGrey, 0, {0.0f, 0.1f}, GpuFormat_R16F, {10, 0, 1, GpuFormat_R32F, true}},
        {kColour, 1, {0.0f, 1, 0, 0, 1, 0}, GpuFormat_RGBA32F, {10, 0, 1, GpuFormat_RGBA32F, true}},
        {kGrey, 0, {0.0f, 0.1f}, GpuFormat_R8, {8, 0, 1, GpuFormat_R8, false}},
        {kColour, 0, {0.0f, 1, 0, 0, 1}, GpuFormat_RGBA8, {8, 0, 1, GpuFormat_RGBA8, false}},
        // 16-bit results take the 1024 floats: 256 entries would round a key's corner by more than 3 steps.
        {kGrey, 0, {0.0f, 0.1f}, GpuFormat_R16, {10, 0, 1, GpuFormat_R32F, true}},
        {kColour, 1, {0.0f, 1, 0, 0, 1, 0}, GpuFormat_RGBA16, {10, 0, 1, GpuFormat_RGBA32F, true}},
    };
    for (const Case& c : cases) {
        const NodeEvalFrame& node = gradientOf(c.kind, BitDepth_8, c.mode, c.keys);
        // Only the shape is computed here and nothing is drawn, so the result format is passed on
        // its own and the node's bit depth can stay at 8 throughout.
        const LookupTableShape shape = gradientTableShape(*node.params, c.result);
        const std::string name = "mode " + std::to_string(c.mode) + " result " + std::to_string(c.result);
        EXPECT_EQ(shape.log2Width, c.shape.log2Width) << name;
        EXPECT_EQ(shape.log2Height, c.shape.log2Height) << name;
        EXPECT_EQ(shape.dimension, c.shape.dimension) << name;
        EXPECT_EQ(shape.format, c.shape.format) << name;
        EXPECT_EQ(shape.staged, c.shape.staged) << name;
    }
}

TEST_F(LookupNodeTest, LinearGreyGradientOfAnEightBitResult) {
    GpuTextureRef* input = giveResult(1, GpuFormat_RGBA8);
    // Two keys as position and value: 0.2 at position 0 and 0.8 at position 1.
    evaluate(gradientOf(binary::FilterKind_GradientMap, BitDepth_8, 0, {0.0f, 0.2f, 1.0f, 0.8f}));
    const MockDraw& draw = onlyDraw();
    EXPECT_EQ(draw.fragment, BuiltinProgram_GradientMap);
    ASSERT_EQ(draw.inputs.size(), 2u);
    EXPECT_EQ(draw.inputs[0].lease, input);
    const GpuTextureDesc& table = draw.inputs[1].lease->texture->desc;
    EXPECT_EQ(table.log2Width, 8);
    EXPECT_EQ(table.dimension, 1);
    EXPECT_EQ(table.format, GpuFormat_R8);
    EXPECT_EQ(draw.inputs[1].lease->channelMask, 1); // program 28 reads a grey table's red
    const uint8_t* entries = static_cast<const MockTexture*>(draw.inputs[1].lease->texture)->storage;
    // Entry i stands for position i / 255, so the first and last entries hit the two keys exactly:
    // 0.2 * 255 = 51 and 0.8 * 255 = 204.
    EXPECT_EQ(entries[0], 51);   // 0.2
    EXPECT_EQ(entries[255], 204); // 0.8
    EXPECT_EQ(draw.inputs[1].sampler.filters, 0x11);
    EXPECT_EQ(draw.inputs[1].sampler.addressFlags, 0);
    EXPECT_EQ(member(draw, 0, 4), (std::vector<float>{0, 0, 0, 1}));
    // Scale and offset move a value onto texel centres: 0 goes to 0.5 / 256, the centre of the
    // first texel, and 1 to 255.5 / 256, the centre of the last. Without them the ends would fall
    // on the table's edges, where a repeating sampler blends the first and last entries.
    EXPECT_EQ(member(draw, 1, 2), (std::vector<float>{1.0f - 1.0f / 256.0f, 0.5f / 256.0f}));
    EXPECT_EQ(member(draw, 2, 2), (std::vector<float>{0.0f, 1.0f})); // grey: the table's red everywhere
    // An 8-bit table has the unstaged shape, and its texels go up in a single uploadImage call.
    EXPECT_EQ(std::count(mockGpuBackend().calls.begin(), mockGpuBackend().calls.end(), "uploadImage"), 1);
}

TEST_F(LookupNodeTest, LinearColourGradientOfAFloatResultRepeats) {
    giveResult(1, GpuFormat_R32F);
    // Mode 1 keys take six floats here: red at position 0 and blue at position 1, each followed by
    // one more value after the alpha.
    NodeEvalFrame& node =
        gradientOf(binary::FilterKind_GradientMap + 1, BitDepth_32F, 1, {0.0f, 1, 0, 0, 1, 0, 1.0f, 0, 0, 1, 1, 0});
    // This flag asks for repetition, which shows as SamplerAddress_RepeatU on the table's sampler;
    // the grey test above leaves it clear and gets no address flags.
    node.params->gradientMap.gradientFlag = 1;
    evaluate(node);
    const MockDraw& draw = onlyDraw();
    EXPECT_EQ(draw.fragment, BuiltinProgram_GradientMap);
    const GpuTextureDesc& table = draw.inputs[1].lease->texture->desc;
    EXPECT_EQ(table.log2Width, 10);
    EXPECT_EQ(table.format, GpuFormat_RGBA32F);
    // Four floats a texel, so the first four must be the red key and the last four the blue one.
    const std::vector<float> texels = floatTexels(draw.inputs[1], 4 * 1024);
    EXPECT_EQ(std::vector<float>(texels.begin(), texels.begin() + 4), (std::vector<float>{1, 0, 0, 1}));
    EXPECT_EQ(std::vector<float>(texels.end() - 4, texels.end()), (std::vector<float>{0, 0, 1, 1}));
    EXPECT_EQ(draw.inputs[1].sampler.addressFlags, SamplerAddress_RepeatU);
    EXPECT_EQ(member(draw, 0, 4), (std::vector<float>{1, 0, 0, 0}));
    // The same mapping onto texel centres as for 256 entries, with the half texel taken from the
    // width of 1024.
    EXPECT_EQ(member(draw, 1, 2), (std::vector<float>{1.0f - 1.0f / 1024.0f, 0.5f / 1024.0f}));
    EXPECT_EQ(member(draw, 2, 2), (std::vector<float>{1.0f, 0.0f}));
}

TEST_F(LookupNodeTest, SteppedGradientGainsAnImplicitFirstKey) {
    giveResult(1, GpuFormat_R8);
    // Values 0.25 at 0.3 and 0.75 at 0.7. Because the first key is not at 0, the table must add
    // one there.
    NodeEvalFrame& node = gradientOf(binary::FilterKind_GradientMap, BitDepth_8, 3, {0.3f, 0.25f, 0.7f, 0.75f});
    node.params->gradientMap.gradientFlag = 1;
    evaluate(node);
    const MockDraw& draw = onlyDraw();
    EXPECT_EQ(draw.fragment, BuiltinProgram_SteppedGradient);
    const GpuTextureDesc& table = draw.inputs[1].lease->texture->desc;
    EXPECT_EQ(table.log2Width, 2);
    EXPECT_EQ(table.log2Height, 1);
    EXPECT_EQ(table.dimension, 2);
    // The first four floats are the positions and the next four the values. The added key at 0
    // takes the value of the first real key, 0.25, and the last key is repeated to fill the width
    // of four.
    EXPECT_EQ(floatTexels(draw.inputs[1], 8),
              (std::vector<float>{0.0f, 0.3f, 0.7f, 0.7f, 0.25f, 0.25f, 0.75f, 0.75f}));
    // Nearest sampling keeps the entries apart; filtering would mix neighbouring positions or
    // values into numbers that belong to no key.
    EXPECT_EQ(draw.inputs[1].sampler.filters, 0x00);
    EXPECT_EQ(draw.inputs[1].sampler.addressFlags, SamplerAddress_RepeatU);
    // With four texels across, one texel is 1 / 4 = 0.25 wide and the centre of the first lies at
    // 0.125. The count of 3 below leaves out the repeated last key.
    EXPECT_EQ(member(draw, 1, 1)[0], 0.125f); // s: the centre of texel 0
    EXPECT_EQ(member(draw, 2, 1)[0], 0.25f);  // o: one texel
    EXPECT_EQ(member(draw, 3, 1)[0], 3.0f);   // n'
    EXPECT_EQ(member(draw, 4, 1)[0], 1.0f);   // repeat
    EXPECT_EQ(member(draw, 5, 2), (std::vector<float>{0.0f, 1.0f}));
}

TEST_F(LookupNodeTest, SmoothGradientSamplesCurvesThroughTheKeys) {
    giveResult(1, GpuFormat_R16);
    evaluate(gradientOf(binary::FilterKind_GradientMap, BitDepth_16, 2, {0.0f, 0.1f, 1.0f, 0.9f}));
    const MockDraw& draw = onlyDraw();
    EXPECT_EQ(draw.fragment, BuiltinProgram_GradientMap);
    EXPECT_EQ(draw.inputs[1].lease->texture->desc.format, GpuFormat_R32F);
    const std::vector<float> texels = floatTexels(draw.inputs[1], 1024);
    // The curve passes through its end keys, so the first and last texels give their values back
    // within float rounding.
    EXPECT_NEAR(texels[0], 0.1f, 1e-6f);
    EXPECT_NEAR(texels[1023], 0.9f, 1e-6f);
    // Between the keys just a rise is required; the exact form of the curve is not fixed here.
    EXPECT_LT(texels[100], texels[900]);
}

// The host memory of a smooth gradient's expanded keys may be refused: the
// node then has no result, draws nothing and says why.
TEST_F(LookupNodeTest, ARefusedKeyBufferLeavesNoResult) {
    giveResult(1, GpuFormat_R8);
    // Refuses any request whatever its size. The lambda captures nothing, so it converts to the
    // plain function pointer that the callback slot takes.
    const KorvalithMallocFn refuse = [](uint64_t, uint64_t) -> void* { return nullptr; };
    ASSERT_EQ(korvalithContextSetCallback(context, KorvalithCallbackSlot_Malloc,
                                          reinterpret_cast<KorvalithCallbackFn>(refuse)),
              0u);
    ::testing::internal::CaptureStderr();
    // Mode 2 matters here, as it is the smooth gradient that asks for the refused key buffer.
    evaluate(gradientOf(binary::FilterKind_GradientMap, BitDepth_8, 2, {0.0f, 0.1f, 1.0f, 0.9f}));
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The callback is taken out again right after the evaluation, before the results are checked.
    ASSERT_EQ(korvalithContextSetCallback(context, KorvalithCallbackSlot_Malloc, nullptr), 0u);
    EXPECT_EQ(resultOfNode(5), nullptr);
    EXPECT_TRUE(mockGpuBackend().draws.empty());
    EXPECT_NE(log.find("lookup table of a gradient map node"), std::string::npos) << log;
}

TEST_F(LookupNodeTest, ARefusedTableTextureLeavesNoResult) {
    giveResult(1, GpuFormat_R8);
    // Switched on after giveResult, because the input's own texture still has to be created.
    mockGpuBackend().failTextureObjects = true;
    ::testing::internal::CaptureStderr();
    evaluate(gradientOf(binary::FilterKind_GradientMap, BitDepth_8, 3, {0.0f, 0.1f, 1.0f, 0.9f}));
    // The stepped gradient and the colour curve both need a table texture, so each must fail and
    // name its kind of node in the log.
    NodeEvalFrame& curve = frameOf(binary::FilterKind_Curve + 1);
    evaluate(curve);
    const std::string log = ::testing::internal::GetCapturedStderr();
    mockGpuBackend().failTextureObjects = false;
    EXPECT_EQ(resultOfNode(5), nullptr);
    EXPECT_TRUE(mockGpuBackend().draws.empty());
    EXPECT_NE(log.find("gradient map node"), std::string::npos) << log;
    EXPECT_NE(log.find("curve node"), std::string::npos) << log;
}

TEST_F(LookupNodeTest, NoKeysNoResult) {
    giveResult(1, GpuFormat_R8);
    // An empty list gives a key count of 0, and the node must stop before it draws.
    evaluate(gradientOf(binary::FilterKind_GradientMap, BitDepth_8, 0, {}));
    EXPECT_EQ(resultOfNode(5), nullptr);
    EXPECT_TRUE(mockGpuBackend().draws.empty());
}

// --- Curves ---

TEST_F(LookupNodeTest, ColourCurveMapsEachChannel) {
    GpuTextureRef* input = giveResult(1, GpuFormat_RGBA16);
    NodeEvalFrame& node = frameOf(binary::FilterKind_Curve + 1, BitDepth_16);
    node.params->curve.curveFlag = 1;
    evaluate(node);
    const MockDraw& draw = onlyDraw();
    EXPECT_EQ(draw.fragment, BuiltinProgram_Curve);
    EXPECT_EQ(draw.inputs[0].lease, input);
    const GpuTextureDesc& table = draw.inputs[1].lease->texture->desc;
    EXPECT_EQ(table.log2Width, 10);
    EXPECT_EQ(table.dimension, 1);
    EXPECT_EQ(table.format, GpuFormat_RGBA32F);
    // No points: every curve is the identity.
    const std::vector<float> texels = floatTexels(draw.inputs[1], 4 * 1024);
    // Index 4 * 1023 + 2 is the blue of the last texel and 4 * 512 + 1 the green of texel 512.
    // Texel i stands for i / 1023, so an identity curve reaches exactly 1 at the end.
    EXPECT_EQ(texels[4 * 1023 + 2], 1.0f);
    EXPECT_NEAR(texels[4 * 512 + 1], 512.0f / 1023.0f, 1e-5f);
    EXPECT_EQ(draw.inputs[1].sampler.addressFlags, SamplerAddress_RepeatU);
    EXPECT_EQ(draw.inputs[1].sampler.filters, 0x11);
    EXPECT_EQ(member(draw, 1, 2), (std::vector<float>{1.0f - 1.0f / 1024.0f, 0.5f / 1024.0f}));
    EXPECT_EQ(member(draw, 2, 1)[0], 1.0f);
}

TEST_F(LookupNodeTest, GreyCurveUsesTheMasterCurve) {
    giveResult(1, GpuFormat_R8);
    NodeEvalFrame& node = frameOf(binary::FilterKind_Curve);
    // Six floats a point, read as x, y pairs: the point itself, then its two handles. The first
    // point is (0, 1) and the second (1, 0). The array is local and the params point at it, so it
    // has to live until evaluate returns.
    const float points[12] = {0.0f, 1.0f, 0.0f, 1.0f, 0.3f, 1.0f, 1.0f, 0.0f, 0.7f, 0.0f, 1.0f, 0.0f};
    node.params->curve.curveCount = 1;
    node.params->curve.pointCounts[0] = 2;
    // Index 0 is the master curve, the one a grey node reads.
    node.params->curve.curvePoints[0] = points;
    evaluate(node);
    const MockDraw& draw = onlyDraw();
    EXPECT_EQ(draw.inputs[1].lease->texture->desc.format, GpuFormat_R32F);
    const std::vector<float> texels = floatTexels(draw.inputs[1], 1024);
    EXPECT_NEAR(texels[0], 1.0f, 1e-6f); // the curve falls from 1 to 0
    EXPECT_NEAR(texels[1023], 0.0f, 1e-6f);
    EXPECT_EQ(draw.inputs[1].sampler.addressFlags, 0);
    EXPECT_EQ(member(draw, 2, 1)[0], 0.0f);
}

TEST_F(LookupNodeTest, CurveTableOutputIsCopiedOverTheResult) {
    NodeEvalFrame& node = frameOf(binary::FilterKind_Curve + 1, BitDepth_32F);
    // The node then delivers its table instead of mapping an input, which is why no result is
    // given for node 1.
    node.params->curve.tableOutput = 1;
    evaluate(node);
    ASSERT_NE(resultOfNode(5), nullptr);
    // The result keeps its own log2 width of 3 rather than the 10 of a curve table; one copy pass
    // fits the table to it, and no node program is drawn.
    EXPECT_EQ(resultOfNode(5)->texture->desc.log2Width, 3);
    EXPECT_TRUE(mockGpuBackend().draws.empty());
    EXPECT_EQ(std::count(mockGpuBackend().calls.begin(), mockGpuBackend().calls.end(), "drawCopyPass"), 1);
}

// --- Transform ---

Transform2DParams transformOf(float a, float b, float c, float d, bool filtering, float e = 0.0f, float f = 0.0f) {
    Transform2DParams transform{};
    // a and b form the first column of the matrix and c and d the second, as the test of
    // transformFromFrame confirms.
    transform.matrix[0] = a;
    transform.matrix[1] = b;
    transform.matrix[2] = c;
    transform.matrix[3] = d;
    transform.offset[0] = e;
    transform.offset[1] = f;
    transform.transformFlag = filtering ? 1 : 0;
    return transform;
}

Transform2DParams withLevel(Transform2DParams transform, int16_t level) {
    transform.hasFilterLevel = 1;
    // The level is stored unsigned but read as signed: -2 goes in as 65534 and must still act as a
    // negative level.
    transform.filterLevel = uint16_t(level);
    return transform;
}

TEST(TransformPlanTest, LevelsAndIntermediateSizes) {
    // Input, result and sampled hold log2 widths and heights. Sampled is the size the input is
    // brought to before the transform pass reads it.
    struct Case {
        const char* name;
        Transform2DParams transform;
        uint32_t input[2], result[2];
        int32_t level; // footprintLevel
        uint32_t sampled[2];
        bool nearest, pixelExact;
    };
    // From 1024 to 256 a result pixel spans 4 texels, so the level is 2. Nearest sampling reduces
    // by both octaves, while a pixel-exact filtering pass stops at 512 and leaves the last halving
    // to the filter. The 30 degree rotation has axes of length 3 (2.598 and 1.5), gets level 2
    // and, not being pixel exact, is reduced fully to 256. An explicit level is taken whole, 9 - 3
    // = 6, and is held between the input's size and a single texel.
    const Case cases[] = {
        {"identity, filtering, 1024 -> 256", transformOf(1, 0, 0, 1, true), {10, 10}, {8, 8}, 2, {9, 9}, false, true},
        {"identity, nearest, 1024 -> 256", transformOf(1, 0, 0, 1, false), {10, 10}, {8, 8}, 2, {8, 8}, true, true},
        {"two-times enlargement, nearest", transformOf(0.5f, 0, 0, 0.5f, false), {8, 8}, {8, 8}, 0, {8, 8}, true,
         false},
        {"quarter turn 512 x 256 -> 256 x 512", transformOf(0, 1, -1, 0, true), {9, 8}, {8, 9}, 0, {9, 8}, false, true},
        {"explicit level 3", withLevel(transformOf(1, 0, 0, 1, true), 3), {9, 9}, {9, 9}, 0, {6, 6}, false, true},
        {"explicit level beyond a side", withLevel(transformOf(0.7f, 0, 0, 0.7f, true), 12), {9, 8}, {9, 9}, 0,
         {0, 0}, false, false},
        {"negative explicit level", withLevel(transformOf(0.7f, 0, 0, 0.7f, true), -2), {9, 8}, {9, 9}, 0,
         {9, 8}, false, false},
        {"mirror, filtering, 256 -> 512", transformOf(-1, 0, 0, 1, true), {8, 8}, {9, 9}, 0, {8, 8}, false, true},
        {"rotation by 30 degrees, 3x reduction", transformOf(2.598f, 1.5f, -1.5f, 2.598f, true), {10, 10},
         {10, 10}, 2, {8, 8}, false, false},
        {"empty footprint", transformOf(0, 0, 0, 0, true), {8, 8}, {8, 8}, 0, {8, 8}, false, false},
    };
    for (const Case& c : cases) {
        // The footprint ignores an explicit level, so those rows expect 0 here and show their
        // level in the plan's size alone.
        EXPECT_EQ(footprintLevel(c.transform, c.input[0], c.input[1], c.result[0], c.result[1]), c.level) << c.name;
        const TransformPlan plan = planTransform(c.transform, c.input[0], c.input[1], c.result[0], c.result[1]);
        EXPECT_EQ(plan.log2Width, c.sampled[0]) << c.name;
        EXPECT_EQ(plan.log2Height, c.sampled[1]) << c.name;
        EXPECT_EQ(plan.nearest, c.nearest) << c.name;
        // Pixel exact holds for the identity, mirror and quarter turn rows, whose matrices merely
        // swap or flip axes; scaling, rotation by 30 degrees and the all-zero matrix do not
        // qualify.
        EXPECT_EQ(plan.pixelExact, c.pixelExact) << c.name;
    }
}

TEST(TransformPlanTest, MatrixColumnsCarryTheCentreAndOffset) {
    // Not symmetric: a transposed reading would show.
    const CopyTransform m = transformFromFrame(transformOf(0.5f, 0.25f, -0.75f, 1.0f, true, 0.125f, -0.25f));
    // Stored column by column. The third column keeps the centre in place and then adds the
    // offset: x is 0.5 - (0.5 - 0.75) / 2 + 0.125 = 0.75, and y is 0.5 - (0.25 + 1) / 2 - 0.25 =
    // -0.375.
    const float expected[9] = {0.5f,  0.25f, 0.0f, -0.75f, 1.0f, 0.0f, 0.5f + 0.125f + 0.125f, 0.5f - 0.625f - 0.25f,
                               1.0f};
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(m.m[i], expected[i]) << i;
}

// Evaluates transform nodes over an input whose log2 size a test passes to giveResult, so the
// reduction from input to result is in its hands.
class TransformNodeTest : public GpuNodeTest {
protected:
    NodeEvalFrame& transformNode(const Transform2DParams& transform, uint8_t sizeLog2, uint32_t bitDepth = BitDepth_8) {
        NodeEvalFrame& node = frameOf(binary::FilterKind_Transform2D + 1, bitDepth);
        // One hex digit a side, as log2: 0x88 is 256 x 256 and 0x55 is 32 x 32.
        node.params->sizeLog2 = sizeLog2;
        node.params->transform2D = transform;
        return node;
    }
    uint32_t copies() const {
        // Resizes are recorded as copy passes and not among the draws, so onlyDraw still finds the
        // transform pass alone.
        return uint32_t(std::count(mockGpuBackend().calls.begin(), mockGpuBackend().calls.end(), "drawCopyPass"));
    }
};

// Runs the same nodes under the OpenGL rules. They are switched in chooseRules because the base
// SetUp calls it before it creates the context.
class OpenGlTransformNodeTest : public TransformNodeTest {
protected:
    void chooseRules() override { useOpenGlRules(); }
};

TEST_F(TransformNodeTest, IdentityWithFilteringHalvesOnceThenSamples) {
    GpuTextureRef* input = giveResult(1, GpuFormat_RGBA8, 0, 10, 10);
    evaluate(transformNode(transformOf(1, 0, 0, 1, true), 0x88));
    // One copy brings 1024 to 512. The centre of a result pixel then falls on the corner shared by
    // four texels, so the bilinear filter averages them and does the second halving.
    EXPECT_EQ(copies(), 1u);
    const MockDraw& draw = onlyDraw();
    EXPECT_EQ(draw.fragment, BuiltinProgram_Transform2D);
    ASSERT_EQ(draw.inputs.size(), 1u);
    EXPECT_NE(draw.inputs[0].lease, input);
    EXPECT_EQ(draw.inputs[0].lease->texture->desc.log2Width, 9);
    EXPECT_EQ(draw.inputs[0].sampler.filters, 0x11);
    // Negative sizes stand where a nearest pass gets the sampled size, so a filtering pass is not
    // snapped to texels.
    EXPECT_EQ(member(draw, 1, 4), (std::vector<float>{-1, -1, -1, -1}));
    // The 3 x 3 matrix is written as three columns padded to four floats each. For the identity
    // the centre terms cancel, 0.5 - 0.5 = 0.
    EXPECT_EQ(member(draw, 2, 12), (std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(member(draw, 4, 2), (std::vector<float>{0, 0})); // a permutation shows no background
    ASSERT_NE(resultOfNode(5), nullptr);
    EXPECT_EQ(resultOfNode(5)->texture->desc.log2Width, 8);
}

TEST_F(TransformNodeTest, IdentityWithoutFilteringReducesTwiceAndSnaps) {
    giveResult(1, GpuFormat_RGBA8, 0, 10, 10);
    evaluate(transformNode(transformOf(1, 0, 0, 1, false), 0x88));
    // With no filter to do the last halving, both octaves are copied: 1024 to 512 to 256.
    EXPECT_EQ(copies(), 2u);
    const MockDraw& draw = onlyDraw();
    EXPECT_EQ(draw.inputs[0].lease->texture->desc.log2Width, 8);
    EXPECT_EQ(draw.inputs[0].sampler.filters, 0x00);
    // Sampled width and height followed by their reciprocals, which the program needs to snap a
    // coordinate to a texel centre.
    EXPECT_EQ(member(draw, 1, 4), (std::vector<float>{256.0f, 256.0f, 1.0f / 256.0f, 1.0f / 256.0f}));
}

// The Vulkan programs draw their background: brdscl per axis, negated for
// nearest sampling; a repeating axis never shows it.
TEST_F(TransformNodeTest, BorderTermsOfAMappingThatLeavesTheInput) {
    GpuTextureRef* input = giveResult(1, GpuFormat_RGBA8, 0, 5, 5);
    Transform2DParams transform = transformOf(0.5f, 0.25f, -0.75f, 1.0f, false, 0.125f, 0.0f);
    // Bit 1 repeats the second axis and leaves the first one open, so the two axes must get
    // different border terms below.
    transform.tiling = 2;
    const float background[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    std::copy_n(background, 4, transform.background);
    evaluate(transformNode(transform, 0x55));
    EXPECT_EQ(copies(), 0u);
    const MockDraw& draw = onlyDraw();
    // The footprint asks for no reduction, so the pass samples the input itself and no copy is
    // made.
    EXPECT_EQ(draw.inputs[0].lease, input);
    EXPECT_EQ(draw.inputs[0].sampler.addressFlags, 2); // no border bit: the program draws it
    // The third column holds 0.5 - (0.5 - 0.75) / 2 + 0.125 = 0.75 and 0.5 - (0.25 + 1) / 2 =
    // -0.125.
    EXPECT_EQ(member(draw, 2, 12),
              (std::vector<float>{0.5f, 0.25f, 0, 0, -0.75f, 1.0f, 0, 0, 0.75f, -0.125f, 1, 0}));
    EXPECT_EQ(member(draw, 3, 2), (std::vector<float>{0.5f / 32.0f - 0.5f, 0.5f / 32.0f - 0.5f}));
    // The first axis gets the input's width, 2^5 = 32, negated because sampling is nearest; the
    // repeating second axis gets 0.
    EXPECT_EQ(member(draw, 4, 2), (std::vector<float>{-32.0f, 0.0f}));
    EXPECT_EQ(member(draw, 5, 4), (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));
}

// On OpenGL the sampler's border colour is the background, only where the
// mapping can leave the input and the axis does not repeat.
TEST_F(OpenGlTransformNodeTest, TheSamplerCarriesTheBackground) {
    giveResult(1, GpuFormat_RGBA8, 0, 5, 5);
    struct Case {
        Transform2DParams transform;
        uint32_t tiling;
        uint8_t address;
    };
    // The low two bits follow the tiling. The border bit stays while at least one axis does not
    // repeat, so tiling 1 keeps it and tiling 3 loses it. The quarter turn in the last row maps
    // the input onto itself and needs no border even without tiling.
    const Case cases[] = {{transformOf(0.5f, 0.25f, -0.75f, 1.0f, true), 0, SamplerAddress_Border},
                          {transformOf(0.5f, 0.25f, -0.75f, 1.0f, true), 1, SamplerAddress_Border | 1},
                          {transformOf(0.5f, 0.25f, -0.75f, 1.0f, true), 3, 3},
                          {transformOf(0, -1, 1, 0, true), 0, 0}};
    for (const Case& c : cases) {
        // onlyDraw expects a single draw, so those of the previous case have to go first.
        mockGpuBackend().draws.clear();
        Transform2DParams transform = c.transform;
        transform.tiling = c.tiling;
        transform.background[0] = 0.5f;
        evaluate(transformNode(transform, 0x55));
        const MockDraw& draw = onlyDraw();
        EXPECT_EQ(draw.inputs[0].sampler.addressFlags, c.address) << c.tiling;
        // The border colour is checked just where the address flags put it to use.
        if ((c.address & SamplerAddress_Border) != 0) {
            EXPECT_EQ(draw.inputs[0].sampler.border[0], 0.5f);
        }
    }
}

TEST_F(TransformNodeTest, ExplicitLevelsResizeOnePassAnOctave) {
    giveResult(1, GpuFormat_R16, 0, 9, 9);
    // Three octaves from 512 lead to 64, one copy pass each. Filtering does not save a pass here,
    // as it does for a level derived from the footprint.
    evaluate(transformNode(withLevel(transformOf(1, 0, 0, 1, true), 3), 0x99, BitDepth_16));
    EXPECT_EQ(copies(), 3u);
    EXPECT_EQ(onlyDraw().inputs[0].lease->texture->desc.log2Width, 6);
}

TEST_F(TransformNodeTest, NoInputNoResult) {
    // giveResult is never called, so node 1 has nothing to sample and the transform must end
    // without a draw.
    evaluate(transformNode(transformOf(1, 0, 0, 1, true), 0x55));
    EXPECT_EQ(resultOfNode(5), nullptr);
    EXPECT_TRUE(mockGpuBackend().draws.empty());
}

} // namespace
