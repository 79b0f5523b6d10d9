// Function graphs end to end: packages made with Debian's 7z whose nodes
// compute parameters (colour, opacity, size, matrix) from graph inputs, and
// per-pixel and per-value program nodes, linked by the real linker into
// x86-64 code and rendered on the CPU engine. Every computed value is
// compared with the same value given inline, or with the formula it
// follows; changing an input and rendering again gives the new result.
#include "tests/e2e/linked_render_fixture.h"
#include "tests/e2e/program_packages.h"
#include "tests/engine/cpu/uniform_pixels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

using namespace korvalith::testing;
using namespace korvalith::testing::programs;

namespace {

// Set in a node word when the node's size comes from a function. The function's word then stands
// first in the definition, ahead of the inline colour, as the last node of the first test shows.
constexpr uint32_t kSizeComputed = 1u << 16;
constexpr uint32_t kColourBlend = 3, kColourTransform = 5;
constexpr uint32_t kNoLevel = 31;

// Takes its left operand by value, so the caller's copy keeps its length and calls can be nested,
// as transform does.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Blend mode 0 (copy) of the foreground over the background; opacity
// inline (value mode 1) or computed (2) in definition bits 4-5.
NodeSpec copyBlend(uint32_t background, uint32_t foreground, uint32_t opacityMode, uint32_t opacityWord) {
    // The opacity word must match the mode: the bits of a float when inline, the word returned by
    // Functions::add when computed. Mode 2 gives a first definition word of 0x20, mode 1 gives
    // 0x10.
    return {assemblyNodeWord(kColourBlend, 5, 5, kFloatDepth), words({opacityMode << 4, background, foreground, opacityWord})};
}

// Nearest filtering at level 31 (automatic), the matrix inline or computed
// (definition bits 6-8), no offset, a transparent background; tiling wraps.
NodeSpec transform(uint32_t input, uint32_t matrixMode, const Bytes& matrix) {
    // Level 31 fills bits 0-4, and the matrix mode starts at bit 6. An inline matrix takes four
    // words and a computed one a single function word, so the six zeros after it (offset pair,
    // then background colour) start three words earlier in the computed case.
    const uint32_t definition = kNoLevel | matrixMode << 6 | kValueInline << 25 | kValueInline << 28;
    return {assemblyNodeWord(kColourTransform, 5, 5, kFloatDepth, 3),
            concat(concat(words({definition, input}), matrix), floatWords({0, 0, 0, 0, 0, 0}))};
}

// The centre of pixel i of n: exact for the power-of-two sizes here, as the
// engine's repeated additions are.
float centre(uint32_t i, uint32_t n) { return (float(i) + 0.5f) / float(n); }

// Works only on levels of four floats a pixel, stored row by row without padding: in a level 32
// wide, pixel (3, 2) starts at byte (2 x 32 + 3) x 16 = 1072. The memcpy reads floats out of a
// byte buffer without aliasing or alignment trouble.
std::array<float, 4> floatPixel(const RenderedLevel& level, uint32_t x, uint32_t y) {
    std::array<float, 4> pixel;
    std::memcpy(pixel.data(), level.bytes.data() + (uint64_t(y) * level.width + x) * 16, 16);
    return pixel;
}

// The one-channel counterpart, at 4 bytes a pixel: pixel (3, 2) of a level 32 wide starts at byte
// 268.
float greyPixel(const RenderedLevel& level, uint32_t x, uint32_t y) {
    float value;
    std::memcpy(&value, level.bytes.data() + (uint64_t(y) * level.width + x) * 4, 4);
    return value;
}

// The link methods return nothing, so each test asserts that handle is not null straight after
// linking, before it renders or sets an input.
class ProgramRenderTest : public LinkedRenderTest {
protected:
    // The nodes hold words that were returned by this same Functions object, so its blobs must
    // travel in the same assembly; words from another object would point at the wrong functions.
    void link(const std::vector<NodeSpec>& nodes, const std::vector<OutputSpec>& outputs,
              const std::vector<InputSpec>& inputs, const Functions& functions) {
        GraphSpec graph = graphOf(nodes, outputs, inputs);
        linkPackage(writeAssembly(AssemblySpec{9, 0, {graph}, functions.blobs}));
    }
    void link(const ProgramPackage& package) {
        link(package.nodes, package.outputs, package.inputs, package.functions);
    }

    // Takes the position in the output list, not the output's id: position 0 is the output with id
    // 1 in the first test. Each call renders anew, so an input set beforehand shows in the result.
    // The checks are EXPECT because ASSERT cannot be used in a function that returns a value;
    // after a failure an empty level comes back instead of an access past the end.
    RenderedLevel renderOne(uint32_t output) {
        EXPECT_EQ(host->render(handle, {output}), 0u);
        RenderedOutput out = host->takeOutput(handle, output);
        EXPECT_EQ(out.levels.size(), 1u) << "output " << output;
        return out.levels.empty() ? RenderedLevel{} : out.levels[0];
    }
};

} // namespace

TEST_F(ProgramRenderTest, ComputedColourOpacityAndSizeFollowTheirInputs) {
    Functions functions;
    FunctionGraphWriter halved;
    halved.node(FunctionNodeType_Multiply, FunctionValueType_Float4,
                {halved.input(10, FunctionValueType_Float4), halved.constant(0.5f)});
    FunctionGraphWriter opacity;
    // A graph of a single input node hands the input's value on unchanged.
    opacity.input(11, FunctionValueType_Float1);
    FunctionGraphWriter size;
    size.input(12, FunctionValueType_Float2);
    const uint32_t colourFunction = functions.add(halved), opacityFunction = functions.add(opacity),
                   sizeFunction = functions.add(size);
    // Nodes 3, 4 and 5 blend the same two colours and differ only in opacity: computed, inline
    // 0.25 and inline 0.75. Nodes are named by their position here, so inserting one shifts the
    // blend operands and the outputs below.
    const std::vector<NodeSpec> nodes = {
        colourUniform({0.1f, 0.2f, 0.3f, 1.0f}),
        colourUniform({0.9f, 0.4f, 0.1f, 0.8f}),
        {assemblyNodeWord(kColourUniform, 5, 5, kFloatDepth, kValueComputed), words({colourFunction})},
        copyBlend(0, 1, kValueComputed, opacityFunction),
        copyBlend(0, 1, kValueInline, f32Bits(0.25f)),
        copyBlend(0, 1, kValueInline, f32Bits(0.75f)),
        {assemblyNodeWord(kColourUniform, 5, 5, kFloatDepth, kValueInline) | kSizeComputed,
         concat(words({sizeFunction}), floatWords({0.5f, 0.5f, 0.5f, 1.0f}))},
    };
    const std::vector<OutputSpec> outputs = {{1, imageOutput(KorvalithPixelFormat_RGBA32F, 1), 2},
                                             {2, imageOutput(KorvalithPixelFormat_RGBA32F, 1), 3},
                                             {3, imageOutput(KorvalithPixelFormat_RGBA32F, 1), 4},
                                             {4, imageOutput(KorvalithPixelFormat_RGBA32F, 1), 5},
                                             {5, imageOutput(KorvalithPixelFormat_RGBA32F, 1), 6}};
    // The functions refer to inputs by id (10, 11, 12), while setInput takes the position in this
    // list (0, 1, 2). The values given here are the ones the first renders use.
    const std::vector<InputSpec> inputs = {{10, KorvalithIOType_Float4, floatWords32({0.5f, 1.0f, 0.25f, 1.0f})},
                                           {11, KorvalithIOType_Float, floatWords32({0.25f})},
                                           {12, KorvalithIOType_Float2, floatWords32({5.0f, 4.0f})}};
    link(nodes, outputs, inputs, functions);
    ASSERT_NE(handle, nullptr);

    // Half of the input (0.5, 1, 0.25, 1). These are exact in binary, so comparing bytes is sound.
    const float before[] = {0.25f, 0.5f, 0.125f, 0.5f};
    EXPECT_TRUE(renderOne(0).uniform(bytesOf(before, 4)));
    EXPECT_EQ(renderOne(1).bytes, renderOne(2).bytes);
    // The size input holds base-two logarithms: (5, 4) gives 32 x 16, and (4, 6) further down
    // gives 16 x 64.
    const RenderedLevel sized = renderOne(4);
    EXPECT_EQ(sized.width, 32u);
    EXPECT_EQ(sized.height, 16u);

    // Alpha goes in as 2 and must come out as 1; clamping the input before halving would give 0.5.
    ASSERT_EQ(host->setInput(handle, 0, KorvalithIOType_Float4, {1.0f, 0.5f, 0.0f, 2.0f}), 0u);
    ASSERT_EQ(host->setInput(handle, 1, KorvalithIOType_Float, {0.75f}), 0u);
    ASSERT_EQ(host->setInput(handle, 2, KorvalithIOType_Float2, {4.0f, 6.0f}), 0u);
    const float after[] = {0.5f, 0.25f, 0.0f, 1.0f};
    EXPECT_TRUE(renderOne(0).uniform(bytesOf(after, 4)));
    EXPECT_EQ(renderOne(1).bytes, renderOne(3).bytes);
    // Rules out a blend that ignores its opacity, for which all three outputs would be equal and
    // the checks above would pass.
    EXPECT_NE(renderOne(1).bytes, renderOne(2).bytes);
    const RenderedLevel resized = renderOne(4);
    EXPECT_EQ(resized.width, 16u);
    EXPECT_EQ(resized.height, 64u);
}

TEST_F(ProgramRenderTest, AComputedMatrixMapsAsTheSameMatrixInline) {
    Functions functions;
    const uint32_t rampFunction = functions.add(ramp());
    FunctionGraphWriter matrix;
    matrix.input(20, FunctionValueType_Float4);
    const uint32_t matrixFunction = functions.add(matrix);
    // The same numbers are repeated as the input's first value and in the setInput call below;
    // change them together, or the byte comparisons fail.
    const Bytes shear = floatWords({1.0f, 0.0f, 0.5f, 1.0f}), mirror = floatWords({-1.0f, 0.0f, 0.0f, 1.0f});
    const std::vector<NodeSpec> nodes = {program(kColourProgram, 5, kFloatDepth, {}, rampFunction),
                                         transform(0, kValueInline, shear),
                                         transform(0, kValueComputed, words({matrixFunction})),
                                         transform(0, kValueInline, mirror)};
    std::vector<OutputSpec> outputs;
    // Output position i shows node i + 1, so position 1 is the computed matrix between the inline
    // shear and the inline mirror.
    for (uint32_t node = 1; node < 4; ++node) outputs.push_back({node, imageOutput(KorvalithPixelFormat_RGBA32F, 1), node});
    link(nodes, outputs, {{20, KorvalithIOType_Float4, floatWords32({1.0f, 0.0f, 0.5f, 1.0f})}}, functions);
    ASSERT_NE(handle, nullptr);

    const RenderedLevel sheared = renderOne(0);
    EXPECT_EQ(renderOne(1).bytes, sheared.bytes);
    ASSERT_EQ(host->setInput(handle, 0, KorvalithIOType_Float4, {-1.0f, 0.0f, 0.0f, 1.0f}), 0u);
    const RenderedLevel mirrored = renderOne(2);
    EXPECT_EQ(renderOne(1).bytes, mirrored.bytes);
    // The source is a ramp, not a flat colour, so different matrices give different images; equal
    // ones here would make the two comparisons above meaningless.
    EXPECT_NE(mirrored.bytes, sheared.bytes);
}

TEST_F(ProgramRenderTest, PixelProgramsComputeEveryPixelAndSampleEarlierNodes) {
    const ProgramPackage package = samplingPackage();
    const std::vector<OutputSpec>& outputs = package.outputs;
    link(package);
    ASSERT_NE(handle, nullptr);
    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < outputs.size(); ++i) all.push_back(i);
    // Unlike renderOne, one push and one start cover all the outputs, so the programs and the
    // nodes they sample are rendered in the same run.
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, all.data(), uint32_t(all.size()), 1), 0u);
    ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    std::vector<RenderedLevel> levels;
    for (uint32_t i = 0; i < outputs.size(); ++i) {
        RenderedOutput out = host->takeOutput(handle, i);
        ASSERT_EQ(out.levels.size(), 1u) << "output " << i;
        levels.push_back(out.levels[0]);
    }

    // 1/32767, as the engine's constant holds it.
    const float inverse32767 = std::bit_cast<float>(0x38000100u);
    for (uint32_t y = 0; y < 32; ++y) {
        for (uint32_t x = 0; x < 32; ++x) {
            const float u = centre(x, 32), v = centre(y, 32);
            // Exact equality holds because u and v are odd multiples of 1/64, and their product
            // needs at most 12 significant bits, well within a float's 24.
            const std::array<float, 4> expected = {u, v, u * v, 1.0f};
            ASSERT_EQ(floatPixel(levels[0], x, y), expected) << x << "," << y;
            ASSERT_EQ(floatPixel(levels[1], x, y), expected) << "nearest " << x << "," << y;
            ASSERT_EQ(floatPixel(levels[2], x, y), expected) << "bilinear " << x << "," << y;
            // Swapping x and y stays inside the level only because it is square.
            ASSERT_EQ(floatPixel(levels[3], x, y), floatPixel(levels[0], y, x)) << "transposed " << x << "," << y;
            // Rounds to nearest by adding a half and truncating: u = 1/64 gives 3.98 + 0.5, stored
            // as 4, and alpha 1 gives 255.5, stored as 255.
            for (uint32_t c = 0; c < 4; ++c)
                ASSERT_EQ(levels[4].bytes[(uint64_t(y) * 32 + x) * 4 + c], uint8_t(expected[c] * 255.0f + 0.5f))
                    << "bytes " << x << "," << y;
            // The grey value is u after a trip through 15-bit fixed point: 1/64 becomes 511.98 +
            // 0.5, cut to 512, then is scaled back by the constant. Comparing with u itself would
            // fail on the rounding.
            const uint32_t fixed = uint32_t(u * 32767.0f + 0.5f);
            ASSERT_EQ(greyPixel(levels[6], x, y), float(fixed) * inverse32767) << "grey " << x << "," << y;
        }
    }
}

TEST_F(ProgramRenderTest, AValueProgramComputesTheNodesValuesFromItsInput) {
    Functions functions;
    FunctionGraphWriter doubled;
    doubled.node(FunctionNodeType_Add, FunctionValueType_Float2,
                 {doubled.input(30, FunctionValueType_Float2), doubled.input(30, FunctionValueType_Float2)});
    const uint32_t function = functions.add(doubled);
    link({program(kGreyProgram, 4, kFloatDepth, {}, function, 2)},
         {{1, typedOutput(KorvalithIOType_Float2), 0}},
         {{30, KorvalithIOType_Float2, floatWords32({1.5f, -2.0f})}}, functions);
    ASSERT_NE(handle, nullptr);
    // Zeroed, and no expected value is zero, so a call that writes nothing fails the checks. The
    // second pair of expected values differs from the first, so stale results fail too.
    float values[4] = {};
    ASSERT_EQ(host->render(handle, {0}), 0u);
    ASSERT_EQ(korvalithHandleGetOutputs(handle, KorvalithHandleFlag_Values, 0, 1, values), 0u);
    EXPECT_EQ(values[0], 3.0f);
    EXPECT_EQ(values[1], -4.0f);
    // Setting the input is followed by another render before the values are read again.
    ASSERT_EQ(host->setInput(handle, 0, KorvalithIOType_Float2, {0.25f, 8.0f}), 0u);
    ASSERT_EQ(host->render(handle, {0}), 0u);
    ASSERT_EQ(korvalithHandleGetOutputs(handle, KorvalithHandleFlag_Values, 0, 1, values), 0u);
    EXPECT_EQ(values[0], 0.5f);
    EXPECT_EQ(values[1], 16.0f);
}

// Programs that return a graph input as their pixel: in RGBA8 every channel,
// in L16 the first, saturated to the format's range and NaN stored as its
// maximum; the L16 image is read back through a float program.
TEST_F(ProgramRenderTest, FixedPointResultsSaturateAndNaNStoresTheMaximum) {
    link(saturationPackage());
    ASSERT_NE(handle, nullptr);

    // 1/32767, as the engine's constant holds it.
    const float inverse32767 = std::bit_cast<float>(0x38000100u);
    // Both outputs are rendered for every case from the one input: the byte image uses all four
    // channels, the grey one only the first.
    for (const std::array<float, 4>& c : saturationCases()) {
        SCOPED_TRACE(std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) + " " +
                     std::to_string(c[3]));
        ASSERT_EQ(host->setInput(handle, 0, KorvalithIOType_Float4, {c[0], c[1], c[2], c[3]}), 0u);
        const std::vector<uint8_t> bytes = {storedByte(c[0]), storedByte(c[1]), storedByte(c[2]), storedByte(c[3])};
        EXPECT_TRUE(renderOne(0).uniform(bytes))
            << int(bytes[0]) << " " << int(bytes[1]) << " " << int(bytes[2]) << " " << int(bytes[3]);
        // Uses the same multiplication by the same constant as the expected grey of the sampling
        // test, so the float can be compared byte for byte.
        const float grey = float(storedWord(c[0])) * inverse32767;
        EXPECT_TRUE(renderOne(1).uniform(bytesOf(&grey, 1))) << grey;
    }
}

// Programs that sample one image of their node table: a table of up to four
// is held inline, a longer one on the heap; every entry names its node, and
// a program without inputs after them computes its own pixels.
TEST_F(ProgramRenderTest, ProgramsReadEveryEntryOfTablesOfAnyLength) {
    link(tablePackage());
    ASSERT_NE(handle, nullptr);
    const std::vector<TableCase>& cases = tableCases();
    for (uint32_t i = 0; i < cases.size(); ++i) {
        // Two steps of lookup: the case's sampled position picks a table entry, and that entry
        // names the node whose colour must fill the image.
        const std::array<float, 4> expected = tableColour(cases[i].table[cases[i].sampled]);
        EXPECT_TRUE(renderOne(i).uniform(bytesOf(expected.data(), 4))) << "case " << i;
    }
    // The outputs of the cases come first, in order, so the program without inputs sits one
    // position past the last case.
    const RenderedLevel own = renderOne(uint32_t(cases.size()));
    for (uint32_t y = 0; y < 32; ++y) {
        for (uint32_t x = 0; x < 32; ++x) {
            const float u = centre(x, 32), v = centre(y, 32);
            // The parentheses around the array keep the commas in its braces from splitting the
            // macro's arguments.
            ASSERT_EQ(floatPixel(own, x, y), (std::array<float, 4>{u, v, u * v, 1.0f})) << x << "," << y;
        }
    }
}
