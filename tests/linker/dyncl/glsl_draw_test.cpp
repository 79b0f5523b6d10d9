// GLSL shader records of random graphs drawn on a real driver: the
// "#version 330" text of each record drawn at 16 x 16 on llvmpipe, its
// uniforms fed from the record's own uniform words and fix-ups, compared at
// every pixel with the intermediate-form interpreter's run of the same
// allocated instructions at that pixel's uv0: within 1e-5 relative, or
// within the native functions' accuracy (3e-4) where the text calls one.
// The "#version 450" texts are drawn the same way on lavapipe, fewer of
// them (each text goes through the reference compiler's process), with the
// validation layer on. The graphs sample no images.
#include "korvalith/engine_binary.h"
#include "linker/layout/fixup_kind.h"
#include "tests/support/function_oracles/float_semantics.h"
#include "tests/support/function_oracles/glsl_records.h"
#include "tests/support/function_oracles/ir_interpreter.h"
#include "tests/support/function_oracles/random_function_graph.h"
#include "tests/support/gpu_harness/gl_harness.h"
#include "tests/support/gpu_harness/vulkan_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>

namespace korvalith::testing {
namespace {

using korvalith::binary::ShaderUniformWord;
using korvalith::linker::Expected;
using korvalith::linker::FixupKind_InputSlot;
using korvalith::linker::dyncl::IrOp;
using namespace korvalith::linker::dyncl;

constexpr uint32_t kSide = 16;

// The layout's fix-up on uniform word k, if any: parameters have none.
const linker::BinaryFixup* fixupOf(const EmittedGlslRecord& record, const GlslRecordView& view, uint32_t k) {
    const uint32_t at = view.tablesAt + 4 * k;
    const auto found = std::find_if(record.fixups.begin(), record.fixups.end(),
                                    [&](const linker::BinaryFixup& f) { return f.position == at; });
    return found == record.fixups.end() ? nullptr : &*found;
}

// The uniforms of `view` with the values the world gives them: parameters
// name their value-block word, inputs their link UID through the record's
// fix-up, and read-only variables start at zero as in the interpreter.
gpu::FragmentProgram programOf(const EmittedGlslRecord& record, const GlslRecordView& view,
                               const FunctionWorld& world) {
    gpu::FragmentProgram program;
    program.text = view.text;
    program.uniformBlockSize = view.uniformBlockSize;
    // The block's std140 layout, as the text declares it: the seed first,
    // then the uniforms in index order.
    uint32_t blockOffset = 0;
    if (view.usesSeed) {
        gpu::UniformValue seed;
        seed.name = "useed";
        seed.valueClass = gpu::UniformClass::Uint;
        seed.words[0] = world.seed;
        program.uniforms.push_back(seed);
        blockOffset = 4;
    }
    for (uint32_t k = 0; k < view.uniformCount; ++k) {
        const uint32_t word = view.uniformWords[k];
        gpu::UniformValue uniform;
        char name[8];
        std::snprintf(name, sizeof name, "u%04X", k);
        uniform.name = name;
        uniform.lanes = (word >> ShaderUniformWord::kLanesShift) & 0xFF;
        uniform.valueClass = gpu::UniformClass((word >> ShaderUniformWord::kClassShift) & 0xFF);
        if (uniform.lanes == 2) blockOffset = (blockOffset + 7) & ~7u;
        if (uniform.lanes >= 3) blockOffset = (blockOffset + 15) & ~15u;
        uniform.blockOffset = blockOffset;
        blockOffset += 4 * uniform.lanes;
        std::array<uint32_t, 4> value{};
        const linker::BinaryFixup* fixup = fixupOf(record, view, k);
        if (fixup == nullptr) {
            const uint32_t slot = word & ShaderUniformWord::kSlotMask;
            for (uint32_t lane = 0; lane < uniform.lanes && slot + lane < world.parameters.size(); ++lane)
                value[lane] = world.parameters[slot + lane];
        } else if (fixup->kind == FixupKind_InputSlot) {
            value = world.inputValue(uint32_t(fixup->target));
        }
        if (uniform.valueClass == gpu::UniformClass::Bool)
            for (uint32_t& lane : value) lane = lane != 0;
        uniform.words = value;
        program.uniforms.push_back(uniform);
    }
    return program;
}

// Words 8 and 9 hold the pixel position only on the CPU engine: a GPU
// engine feeds a uniform that reads them from its value block, while the
// interpreter, like the CPU engine, reads the pixel there. Only the pair
// read at word 8 is "uv1" on both.
bool readsPixelWordsAsUniform(const GlslRecordView& view, const EmittedGlslRecord& record) {
    for (uint32_t k = 0; k < view.uniformCount; ++k) {
        const bool fixed = fixupOf(record, view, k) != nullptr;
        const uint32_t word = view.uniformWords[k];
        const uint32_t first = word & ShaderUniformWord::kSlotMask;
        const uint32_t lanes = (word >> ShaderUniformWord::kLanesShift) & 0xFF;
        if (!fixed && first <= 9 && first + lanes > 8) return true;
    }
    return false;
}

// Native transcendental functions: the driver's own approximations.
bool usesNativeApproximation(const std::vector<IrInstruction>& code) {
    for (const IrInstruction& instruction : code) {
        switch (IrOp(instruction.opcode)) {
        case IrOp_Log:
        case IrOp_Log2:
        case IrOp_Exp2:
        case IrOp_Sin:
        case IrOp_Cos:
        case IrOp_Atan2:
        case IrOp_ReciprocalSqrt:
            return true;
        default:
            break;
        }
    }
    return false;
}

// The result words the function wrote at the pixel; nothing for a slot it
// leaves alone (the driver's colour is undefined there).
std::vector<std::optional<uint32_t>> interpretAt(const EmittedGlslRecord& record, FunctionWorld world, float u,
                                                 float v, uint32_t components) {
    world.parameters[8] = bitsOf(u);
    world.parameters[9] = bitsOf(v);
    const IrOutcome outcome = runIr(record.code, record.pool, world, record.boundImages, BackendKind::Glsl);
    std::vector<std::optional<uint32_t>> words;
    for (uint32_t c = 0; c < components; ++c) {
        const auto slot = outcome.callSlots.find(c);
        words.push_back(slot == outcome.callSlots.end() ? std::nullopt : std::optional<uint32_t>(slot->second));
    }
    return words;
}

// Relative to the larger of the value and 1, so results near zero (a
// difference of two close values) are held to the same absolute error.
bool agrees(float expected, float actual, float relative) {
    if (std::isnan(expected) || std::isnan(actual)) return std::isnan(expected) && std::isnan(actual);
    if (expected == actual) return true;
    return std::fabs(expected - actual) <= relative * std::max(std::fabs(expected), 1.0f);
}

using Draw = std::function<Expected<std::vector<float>, std::string>(const gpu::FragmentProgram&)>;

void drawRandomGraphs(const Draw& draw, uint32_t flavour, uint64_t seed, uint32_t count) {
    RandomFunctionGraphs graphs(seed);
    GeneratorOptions options;
    options.images = false;
    uint32_t drawn = 0, skipped = 0, native = 0, nativeApart = 0, notFinite = 0;
    for (uint32_t g = 0; g < count; ++g) {
        const GeneratedFunction generated = graphs.next(options);
        if (generated.graph.nodeCount() == 0) continue;
        FunctionWorld world = generated.world;
        world.resultMode = 1;
        world.gpuTarget = true;
        world.openGlTarget = flavour == 0;
        const EmittedGlslRecord record = emitGlslRecord(generated.graph, world, flavour);
        const auto view = readGlslRecord(record.bytes);
        ASSERT_TRUE(view) << "graph " << g;
        if (readsPixelWordsAsUniform(*view, record)) {
            ++skipped;
            continue;
        }
        const gpu::FragmentProgram program = programOf(record, *view, world);
        auto pixels = draw(program);
        ASSERT_TRUE(pixels) << "graph " << g << ": " << pixels.error() << "\n" << view->text;
        const uint32_t components =
            valueTypeComponents(generated.graph.nodes[generated.graph.nodeCount() - 1].valueType);
        const float relative = usesNativeApproximation(record.code) ? 3e-4f : 1e-5f;
        uint32_t faults = 0;
        std::ostringstream report;
        for (uint32_t y = 0; y < kSide; ++y) {
            for (uint32_t x = 0; x < kSide; ++x) {
                const float u = (float(x) + 0.5f) / kSide, v = (float(y) + 0.5f) / kSide;
                const auto expected = interpretAt(record, world, u, v, components);
                for (uint32_t c = 0; c < components; ++c) {
                    if (!expected[c]) continue;
                    // GLSL leaves a division by zero and a NaN operand of
                    // min or max undefined; llvmpipe gives 0, a finite
                    // operand or NaN where the interpreter, like SSE, gives
                    // NaN or an infinity.
                    if (!std::isfinite(fromBits(*expected[c]))) {
                        ++notFinite;
                        continue;
                    }
                    const float actual = (*pixels)[4 * (y * kSide + x) + c];
                    if (agrees(fromBits(*expected[c]), actual, relative)) continue;
                    if (faults++ < 4)
                        report << " (" << x << "," << y << ")[" << c << "] interpreter " << fromBits(*expected[c])
                               << " drawn " << actual;
                }
            }
        }
        ++drawn;
        if (relative > 1e-5f) {
            ++native;
            if (faults != 0) {
                ++nativeApart;
                std::printf("graph %u, with native functions, apart at %u words:%s\n", g, faults, report.str().c_str());
            }
            continue;
        }
        EXPECT_EQ(faults, 0u) << "graph " << g << ":" << report.str() << "\n" << view->text;
    }
    EXPECT_GT(drawn, count * 3 / 4) << skipped << " skipped";
    // Native functions outside the table's ranges (cos of 1e10, log of a
    // negative number, whose GLSL result is undefined) and their errors
    // grown by later operations part a few graphs; an emitter fault in a
    // native call parts most of them.
    EXPECT_LE(nativeApart * 5, native) << nativeApart << " of " << native << " graphs with native functions apart";
    std::printf("%u graphs drawn (%u with native functions, %u of them apart); %u read words 8-9 as a uniform; "
                "%u words not finite\n", drawn, native, nativeApart, skipped, notFinite);
}

TEST(GlslDrawTest, OpenGlRecordsOfRandomGraphsDrawAsTheInterpreterRunsThem) {
    auto harness = gpu::GlHarness::instance();
    ASSERT_TRUE(harness) << harness.error();
    drawRandomGraphs(
        [&](const gpu::FragmentProgram& program) { return (*harness)->drawFragment(program, kSide, kSide); }, 0,
        0x5EED0D7A, 1000);
}

TEST(GlslDrawTest, VulkanRecordsOfRandomGraphsDrawAsTheInterpreterRunsThem) {
    auto harness = gpu::VulkanHarness::instance();
    ASSERT_TRUE(harness) << harness.error();
    drawRandomGraphs(
        [&](const gpu::FragmentProgram& program) {
            auto pixels = (*harness)->drawFragment(program, kSide, kSide);
            for (const std::string& message : (*harness)->takeMessages()) ADD_FAILURE() << message;
            return pixels;
        },
        1, 0x5EED0D7B, 30);
}

} // namespace
} // namespace korvalith::testing
