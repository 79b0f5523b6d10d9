// Program nodes on the CPU engine, their functions compiled by the real
// compiler into binaries the test builder writes: per-pixel programs give
// the same image whatever the number of bands, with every pixel at its
// centre; inputs that name no image read as zero instead of being followed;
// a value program computes at (0, 0) and fills exactly its count of values.
#include "korvalith/engine_binary.h"
#include "linker/dyncl/function_graph.h"
#include "tests/engine/cpu/cpu_engine_fixture.h"
#include "tests/support/compiled_function.h"
#include "tests/support/engine_test_host.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker::dyncl;

constexpr uint32_t kFloatDepth = 3;
// Passed by the two per-pixel tests when they add their function; the value-program test leaves
// the argument out and takes the default.
constexpr uint32_t kPixelResultMode = 1;
// Shift binds tighter than or, so this is 1 | (3 << 20) = 0x300001. The test that samples passes
// one such word for each image its function reads.
constexpr uint32_t kColourFloatDescriptor = 1 | kFloatDepth << 20;

// (x, y, x y, 1) of the pixel position.
FunctionGraphWriter ramp() {
    FunctionGraphWriter graph;
    const uint32_t position = graph.parameter(8, FunctionValueType_Float2);
    const uint32_t product = graph.node(FunctionNodeType_Multiply, FunctionValueType_Float1,
                                        {graph.swizzle(position, 0, FunctionValueType_Float1),
                                         graph.swizzle(position, 1, FunctionValueType_Float1)});
    // The components add up to four: two from the position, one from the product, one from the
    // constant.
    graph.node(FunctionNodeType_Compose13, FunctionValueType_Float4, {position, product, graph.constant(1.0f)});
    return graph;
}

// Assumes rows stored one after another with 16 bytes a pixel: in a level 64 wide, pixel (2, 1)
// starts at byte (64 + 2) x 16 = 1056. Nothing is bounds-checked, so x and y must lie within the
// level.
std::array<float, 4> pixelAt(const RenderedLevel& level, uint32_t x, uint32_t y) {
    std::array<float, 4> pixel;
    std::memcpy(pixel.data(), level.bytes.data() + (uint64_t(y) * level.width + x) * 16, 16);
    return pixel;
}

class ProgramNodeTest : public CpuEngineTest {
protected:

    // Leaves the first `enabled` workers on and disables the rest: 2 keeps workers 0 and 1. A
    // count of KorvalithMaxWorkers or more disables none. The other fields stay zero.
    static KorvalithHardResources_ workers(uint32_t enabled) {
        KorvalithHardResources_ resources{};
        for (uint32_t w = 0; w < KorvalithMaxWorkers; ++w) resources.workerDisabled[w] = w >= enabled ? 1 : 0;
        return resources;
    }
};

TEST_F(ProgramNodeTest, EveryBandCountGivesTheSameImageOfPixelCentres) {
    EngineBinaryBuilder builder;
    // The sizes are log2: 6 and 8 give the 64x256 pixels compared below.
    const uint32_t node = addProgramNode(builder, addCompiledFunction(builder, ramp(), {}, kPixelResultMode), true, 6, 8, kFloatDepth);
    builder.addImageOutput(1, node, KorvalithPixelFormat_RGBA32F);
    const BuiltBinary built = builder.build();
    std::vector<RenderedLevel> levels;
    for (const uint32_t enabled : {1u, 2u, 7u, 32u}) {
        const KorvalithHardResources_ resources = workers(enabled);
        KorvalithHandle_* target = makeHandle(built, &resources);
        ASSERT_NE(target, nullptr);
        levels.push_back(renderLevel(target));
    }
    for (uint32_t y = 0; y < 256; ++y) {
        for (uint32_t x = 0; x < 64; ++x) {
            // Exact comparison works because nothing here rounds: u is an odd number over 128, v
            // one over 512, and their product needs at most 16 bits, within a float's 24. Pixel
            // (0, 0) gives 1/128 and 1/512.
            const float u = (float(x) + 0.5f) / 64.0f, v = (float(y) + 0.5f) / 256.0f;
            ASSERT_EQ(pixelAt(levels[0], x, y), (std::array<float, 4>{u, v, u * v, 1.0f})) << x << "," << y;
        }
    }
    // The one-worker image, already checked pixel by pixel, is the reference for the other runs.
    for (size_t i = 1; i < levels.size(); ++i) EXPECT_EQ(levels[i].bytes, levels[0].bytes) << "run " << i;
}

TEST_F(ProgramNodeTest, InputsThatNameNoImageReadAsZero) {
    // Samples of images 0, 1 and 2 added up: image 1 is a uniform node, the
    // others name the program itself and a node beyond the binary.
    FunctionGraphWriter graph;
    const uint32_t position = graph.parameter(8, FunctionValueType_Float2);
    uint32_t sum = graph.sample(FunctionNodeType_SampleColor, position, 0, 0, FunctionValueType_Float4);
    for (uint32_t image : {1u, 2u})
        sum = graph.node(FunctionNodeType_Add, FunctionValueType_Float4,
                         {sum, graph.sample(FunctionNodeType_SampleColor, position, image, 1, FunctionValueType_Float4)});
    EngineBinaryBuilder builder;
    const uint32_t uniform = addUniformColor(builder, {0.25f, 0.5f, 0.75f, 1.0f}, true, 4, 4, kFloatDepth);
    const uint32_t program = addCompiledFunction(builder, graph, {}, kPixelResultMode,
                                                 {kColourFloatDescriptor, kColourFloatDescriptor, kColourFloatDescriptor});
    // Must be read directly before the program node is added: a node added in between would take
    // this index, and input 0 would no longer name the program itself.
    const uint32_t self = builder.nextNodeIndex();
    // The inputs are in image order, so only image 1 names a usable node.
    const uint32_t node = addProgramNode(builder, program, true, 4, 4, kFloatDepth, {self, uniform, 1000});
    builder.addImageOutput(1, node, KorvalithPixelFormat_RGBA32F);
    KorvalithHandle_* target = makeHandle(builder.build());
    ASSERT_NE(target, nullptr);
    const RenderedLevel level = renderLevel(target);
    // Zero + uniform + zero leaves the uniform colour unchanged, so any other contribution from
    // image 0 or 2 shows as a difference.
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            ASSERT_EQ(pixelAt(level, x, y), (std::array<float, 4>{0.25f, 0.5f, 0.75f, 1.0f})) << x << "," << y;
}

TEST_F(ProgramNodeTest, AValueProgramComputesAtTheOriginAndFillsItsCountOfValues) {
    // (x + 1, y + 2, 3, 4) with three values: the fourth is not written.
    FunctionGraphWriter graph;
    const uint32_t position = graph.parameter(8, FunctionValueType_Float2);
    // The constants are float bit patterns: 1.0 and 2.0 here, 3.0 and 4.0 below. At (0, 0) the sum
    // is (1, 2); at a pixel centre of (0.5, 0.5) it would be (1.5, 2.5).
    const uint32_t moved = graph.node(FunctionNodeType_Add, FunctionValueType_Float2,
                                      {position, graph.constant(FunctionValueType_Float2, {0x3F800000u, 0x40000000u})});
    graph.node(FunctionNodeType_Compose13, FunctionValueType_Float4,
               {moved, graph.constant(FunctionValueType_Float2, {0x40400000u, 0x40800000u})});
    EngineBinaryBuilder builder;
    const uint32_t node = addProgramNode(builder, addCompiledFunction(builder, graph, {}), true, 4, 4, kFloatDepth, {}, 3);
    // Read as four components although the node has three values, so that the fourth can be
    // checked too.
    builder.addValueOutput(1, node, KorvalithIOType_Float4);
    KorvalithHandle_* target = makeHandle(builder.build());
    ASSERT_NE(target, nullptr);
    EngineTestHost host(context);
    host.attach(target);
    ASSERT_EQ(host.render(target, {0}), 0u);
    // Filled with -1 so that a component the call leaves untouched can't pass for a zero.
    float values[4] = {-1, -1, -1, -1};
    ASSERT_EQ(korvalithHandleGetOutputs(target, KorvalithHandleFlag_Values, 0, 1, values), 0u);
    EXPECT_EQ(values[0], 1.0f);
    EXPECT_EQ(values[1], 2.0f);
    EXPECT_EQ(values[2], 3.0f);
    // The function computes 4 here; zero shows that its fourth component was not stored.
    EXPECT_EQ(values[3], 0.0f);
}

} // namespace
} // namespace korvalith::testing
