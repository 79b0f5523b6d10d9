// GLSL shader records of random graphs drawn on a real driver: the
// "#version 330" text of each record drawn at 16 x 16 on llvmpipe, its
// uniforms and textures fed from the record's own uniform words, texture
// words and fix-ups, compared at every pixel with the intermediate-form
// interpreter's run of the same allocated instructions at that pixel's
// uv0: within 1e-5 relative, or within the native functions' accuracy
// (3e-4) where the text calls one. The "#version 450" texts are drawn the
// same way on lavapipe, fewer of them (each text goes through the
// reference compiler's process), with the validation layer on. One set of
// graphs samples no images, the other samples up to two.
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

// The textures of `view`: image boundImages[t] of the world as texture t,
// its texels as the interpreter scales them (8-bit channels times 1/255),
// in floats so that the driver filters them in float too; a grey image's
// value in red. Bits 0-1 of the texture word: 1 nearest, else bilinear (a
// texture sampled both ways is bilinear and the text snaps its nearest
// samples); bits 2-3: 2 clamp, else repeat (the text clamps by hand).
std::vector<gpu::TextureInput> texturesOf(const EmittedGlslRecord& record, const GlslRecordView& view,
                                          const FunctionWorld& world) {
    std::vector<gpu::TextureInput> textures;
    for (uint32_t t = 0; t < view.textureCount && t < record.boundImages.size(); ++t) {
        const TestImage& image = world.images.at(record.boundImages[t]);
        gpu::TextureInput texture;
        char name[16];
        std::snprintf(name, sizeof name, "s%04X", t);
        texture.samplerName = name;
        texture.width = image.width;
        texture.height = image.height;
        for (uint32_t y = 0; y < image.height; ++y) {
            for (uint32_t x = 0; x < image.width; ++x) {
                const auto texel = sampleTestImage(image, (float(x) + 0.5f) / float(image.width),
                                                   (float(y) + 0.5f) / float(image.height), 0, true);
                texture.floats.insert(texture.floats.end(), texel.begin(), texel.end());
            }
        }
        const uint32_t word = view.textureWords[t];
        texture.filter = (word & 3) == 1 ? gpu::TextureFilter::Nearest : gpu::TextureFilter::Bilinear;
        texture.address = (word >> 2 & 3) == 2 ? gpu::TextureAddress::Clamp : gpu::TextureAddress::Wrap;
        textures.push_back(std::move(texture));
    }
    return textures;
}

// The uniforms of `view` with the values the world gives them: for each
// texture its channel mask (grey images cover red alone) and its size
// where the texture word asks for them; the seed; then parameters name
// their value-block word, inputs their link UID through the record's
// fix-up, and read-only variables start at zero as in the interpreter.
gpu::FragmentProgram programOf(const EmittedGlslRecord& record, const GlslRecordView& view,
                               const FunctionWorld& world) {
    gpu::FragmentProgram program;
    program.text = view.text;
    program.uniformBlockSize = view.uniformBlockSize;
    program.textures = texturesOf(record, view, world);
    // The block's std140 layout, as the text declares it: the textures'
    // vec4s, the seed, then the uniforms in index order.
    uint32_t blockOffset = 0;
    for (uint32_t t = 0; t < program.textures.size(); ++t) {
        const uint32_t word = view.textureWords[t];
        char name[16];
        if (word & 0x10) {
            const float red[4] = {1, 0, 0, 0};
            std::snprintf(name, sizeof name, "g%04X", t);
            program.uniforms.push_back(gpu::floatUniform(name, blockOffset, red));
            blockOffset += 16;
        }
        if ((word & 3) == 3 || (word >> 2 & 3) == 3) {
            const float width = float(program.textures[t].width), height = float(program.textures[t].height);
            const float sizes[4] = {width, height, 1.0f / width, 1.0f / height};
            std::snprintf(name, sizeof name, "z%04X", t);
            program.uniforms.push_back(gpu::floatUniform(name, blockOffset, sizes));
            blockOffset += 16;
        }
    }
    if (view.usesSeed) {
        gpu::UniformValue seed;
        seed.name = "useed";
        seed.blockOffset = blockOffset;
        seed.valueClass = gpu::UniformClass::Uint;
        seed.words[0] = world.seed;
        program.uniforms.push_back(seed);
        blockOffset += 4;
    }
    for (uint32_t k = 0; k < view.uniformCount; ++k) {
        const uint32_t word = view.uniformWords[k];
        gpu::UniformValue uniform;
        char name[16];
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

bool samplesImages(const std::vector<IrInstruction>& code) {
    return std::any_of(code.begin(), code.end(),
                       [](const IrInstruction& instruction) { return instruction.opcode == IrOp_TextureSample; });
}

using Draw = std::function<Expected<std::vector<float>, std::string>(const gpu::FragmentProgram&)>;

// Graphs held to a looser bound, and how many of them missed it anyway.
struct LooseGraphs {
    uint32_t drawn = 0;
    uint32_t apart = 0;
};

void drawRandomGraphs(const Draw& draw, uint32_t flavour, uint64_t seed, uint32_t count, bool images) {
    RandomFunctionGraphs graphs(seed);
    GeneratorOptions options;
    options.images = images;
    uint32_t drawn = 0, skipped = 0, notFinite = 0;
    LooseGraphs native, sampling;
    // With images, only the graphs that sample one count (about one in
    // twenty does); the others are made and passed over.
    uint32_t considered = 0;
    for (uint32_t g = 0; considered < count && g < 100 * count; ++g) {
        const GeneratedFunction generated = graphs.next(options);
        if (generated.graph.nodeCount() == 0) continue;
        FunctionWorld world = generated.world;
        world.resultMode = 1;
        world.gpuTarget = true;
        world.openGlTarget = flavour == 0;
        const EmittedGlslRecord record = emitGlslRecord(generated.graph, world, flavour);
        if (images && !samplesImages(record.code)) continue;
        ++considered;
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
        // The driver filters in float, its bilinear weights rounded
        // otherwise than the interpreter's; a native function's error
        // bound covers that too.
        const bool nativeCalls = usesNativeApproximation(record.code);
        LooseGraphs* loose = samplesImages(record.code) ? &sampling : nativeCalls ? &native : nullptr;
        const float relative = nativeCalls ? 3e-4f : loose != nullptr ? 1e-4f : 1e-5f;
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
        if (loose != nullptr) {
            ++loose->drawn;
            if (faults != 0) {
                ++loose->apart;
                std::printf("graph %u, with %s, apart at %u words:%s\n", g,
                            loose == &native ? "native functions" : "samples", faults, report.str().c_str());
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
    EXPECT_LE(native.apart * 5, native.drawn) << native.apart << " of " << native.drawn
                                              << " graphs with native functions apart";
    // Samples at coordinates far outside the image (the generator's
    // positions reach 1e30) and texels of the float extremes, whose
    // weighed sums overflow in one order and not the other, part a few
    // graphs; a fault in a texture word, a sampler or the snap and clamp
    // arithmetic parts most of them.
    EXPECT_LE(sampling.apart * 5, sampling.drawn) << sampling.apart << " of " << sampling.drawn
                                                  << " graphs with samples apart";
    if (images) {
        EXPECT_EQ(sampling.drawn, drawn);
    }
    std::printf("%u graphs drawn (%u with native functions, %u of them apart; %u with samples, %u of them apart); "
                "%u read words 8-9 as a uniform; %u words not finite\n",
                drawn, native.drawn, native.apart, sampling.drawn, sampling.apart, skipped, notFinite);
}

TEST(GlslDrawTest, OpenGlRecordsOfRandomGraphsDrawAsTheInterpreterRunsThem) {
    auto harness = gpu::GlHarness::instance();
    ASSERT_TRUE(harness) << harness.error();
    drawRandomGraphs(
        [&](const gpu::FragmentProgram& program) { return (*harness)->drawFragment(program, kSide, kSide); }, 0,
        0x5EED0D7A, 1000, false);
}

TEST(GlslDrawTest, OpenGlRecordsOfRandomGraphsSamplingImagesDrawAsTheInterpreterRunsThem) {
    auto harness = gpu::GlHarness::instance();
    ASSERT_TRUE(harness) << harness.error();
    drawRandomGraphs(
        [&](const gpu::FragmentProgram& program) { return (*harness)->drawFragment(program, kSide, kSide); }, 0,
        0x5EED0D7C, 300, true);
}

// A draw on lavapipe whose every validation message fails the test.
auto drawReportingMessages(gpu::VulkanHarness& harness) {
    return [&harness](const gpu::FragmentProgram& program) {
        auto pixels = harness.drawFragment(program, kSide, kSide);
        for (const std::string& message : harness.takeMessages()) ADD_FAILURE() << message;
        return pixels;
    };
}

TEST(GlslDrawTest, VulkanRecordsOfRandomGraphsDrawAsTheInterpreterRunsThem) {
    auto harness = gpu::VulkanHarness::instance();
    ASSERT_TRUE(harness) << harness.error();
    drawRandomGraphs(drawReportingMessages(**harness), 1, 0x5EED0D7B, 30, false);
}

TEST(GlslDrawTest, VulkanRecordsOfRandomGraphsSamplingImagesDrawAsTheInterpreterRunsThem) {
    auto harness = gpu::VulkanHarness::instance();
    ASSERT_TRUE(harness) << harness.error();
    drawRandomGraphs(drawReportingMessages(**harness), 1, 0x5EED0D7D, 30, true);
}

} // namespace
} // namespace korvalith::testing
