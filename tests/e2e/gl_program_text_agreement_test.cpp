// Program and text nodes on both kinds of engine in one process, each
// package linked for the CPU engine (id 19) and for the OpenGL engine (id
// 12) and rendered through the exported C interface. Class A: 8-bit within
// 1 in the last place, 16-bit within 3, float within 1e-5 relative.
//
// Program nodes run twice on the OpenGL engine: from their shader records,
// and from their native fallback, which a record the driver rejects forces
// (MESA_GLSL_VERSION_OVERRIDE does not make this Mesa reject a text): the
// handle is remade from a copy of the binary whose records have "main"
// renamed and a changed digest, so that no program built from the
// untouched record answers for it. Both renderings agree with each other
// and with the CPU engine.
//
// Text nodes are drawn with DejaVu Sans from fonts-dejavu-core: grey and
// colour over a background colour, colour over an input image with a
// half-transparent text colour, grey over a grey input, and a text wider
// than its output.
#include "korvalith/engine_binary.h"
#include "tests/e2e/gl_agreement_fixture.h"
#include "tests/e2e/program_packages.h"
#include "tests/support/linked_binary_reader.h"
#include "tests/support/test_fonts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvalith::testing {
namespace {

using namespace programs;

std::vector<RenderedOutput> renderEveryOutput(LinkedEngine& engine, uint32_t outputs) {
    std::vector<RenderedOutput> rendered;
    for (uint32_t i = 0; i < outputs; ++i) {
        EXPECT_EQ(engine.host->render(engine.handle, {i}), 0u) << "output " << i;
        rendered.push_back(engine.host->takeOutput(engine.handle, i));
    }
    return rendered;
}

// Every image program's shader record of the binary made one the driver
// rejects: "main" renamed in its text (a fragment shader without an entry
// point does not link) and its digest changed. Returns how many.
uint32_t rejectEveryShaderRecord(AlignedBytes& binary) {
    const LinkedBinary linked = readLinkedBinary(std::span<const uint8_t>(binary.data(), binary.size()));
    uint32_t rejected = 0;
    for (size_t node = 0; node < linked.nodeCount(); ++node) {
        if (binary::kindPair(linked.kind(node)) != binary::FilterKind_PixelProgram) continue;
        binary::PixelProgramRecord record;
        std::memcpy(&record, linked.record(node, sizeof record).data(), sizeof record);
        if (binary::PixelProgramRecord::outputForm.get(record) != 0) continue;
        const uint32_t at = linked.recordWord(node, 4);
        const uint32_t textLength = linked.u32(at + offsetof(binary::DynamicShaderRecordHead, textLength));
        char* text = reinterpret_cast<char*>(binary.data() + at + sizeof(binary::DynamicShaderRecordHead));
        const std::string_view view(text, textLength);
        const size_t main = view.find("main(");
        EXPECT_NE(main, std::string_view::npos) << "node " << node;
        if (main == std::string_view::npos) continue;
        text[main] = 'n';
        binary.data()[at + offsetof(binary::DynamicShaderRecordHead, digest)] ^= 0xA5;
        ++rejected;
    }
    return rejected;
}

class GlProgramTextAgreementTest : public GpuAgreementTest {
protected:
    void linkBoth(const Bytes& assembly) {
        ASSERT_NO_FATAL_FAILURE(cpu->link(assembly));
        ASSERT_NO_FATAL_FAILURE(gpuEngine->link(assembly));
    }

    // The OpenGL engine's handle remade from its binary with every shader
    // record rejected.
    void forceCpuFallback() {
        ASSERT_GT(rejectEveryShaderRecord(gpuEngine->binary), 0u);
        const EngineFunctions& engine = gpuEngine->functions();
        ASSERT_EQ(engine.handleRelease(gpuEngine->handle), 0u);
        gpuEngine->handle = nullptr;
        const AlignedBytes& binary = gpuEngine->binary;
        ASSERT_EQ(engine.handleInit(&gpuEngine->handle, gpuEngine->context, binary.data(), binary.size(), nullptr), 0u);
        gpuEngine->host->attach(gpuEngine->handle);
    }

    static void expectClassA(const std::vector<RenderedOutput>& expected, const std::vector<RenderedOutput>& actual,
                             const std::string& what) {
        ASSERT_EQ(actual.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            const std::string name = what + " output " + std::to_string(i);
            ASSERT_EQ(expected[i].levels.size(), 1u) << name;
            ASSERT_EQ(actual[i].levels.size(), 1u) << name << ": no output";
            EXPECT_EQ(actual[i].texture.pixelFormat, expected[i].texture.pixelFormat) << name;
            expectAgreement(expected[i], actual[i], toleranceOf(expected[i].texture.pixelFormat, 0.0), name);
        }
    }

    // Renders the linked package on the CPU engine, then on the OpenGL
    // engine from its shaders and from its fallback; `setInputs` runs on
    // each handle before it renders.
    template <typename SetInputs>
    void compareProgramPackage(const ProgramPackage& package, SetInputs setInputs) {
        ASSERT_NO_FATAL_FAILURE(linkBoth(
            writeAssembly(AssemblySpec{9, 0, {graphOf(package.nodes, package.outputs, package.inputs)},
                                       package.functions.blobs})));
        const auto outputs = uint32_t(package.outputs.size());
        setInputs(*cpu);
        const std::vector<RenderedOutput> expected = renderEveryOutput(*cpu, outputs);
        setInputs(*gpuEngine);
        const std::vector<RenderedOutput> shaders = renderEveryOutput(*gpuEngine, outputs);
        ASSERT_NO_FATAL_FAILURE(forceCpuFallback());
        setInputs(*gpuEngine);
        const std::vector<RenderedOutput> fallback = renderEveryOutput(*gpuEngine, outputs);
        expectClassA(expected, shaders, "shaders against the CPU engine:");
        expectClassA(shaders, fallback, "fallback against the shaders:");
        expectClassA(expected, fallback, "fallback against the CPU engine:");
    }
};

TEST_P(GlProgramTextAgreementTest, ProgramsComputingAndSamplingPixelsAgreeOnEveryPath) {
    compareProgramPackage(samplingPackage(), [](LinkedEngine&) {});
}

TEST_P(GlProgramTextAgreementTest, ProgramsReadingTableEntriesAgreeOnEveryPath) {
    compareProgramPackage(tablePackage(), [](LinkedEngine&) {});
}

// Input values reach the shader as uniforms and the fallback through the
// value block; out-of-range values are limited alike.
TEST_P(GlProgramTextAgreementTest, ProgramsReturningAnInputAgreeOnEveryPath) {
    for (const std::array<float, 4>& value :
         {std::array<float, 4>{0.25f, 0.5f, 0.75f, 1.0f}, std::array<float, 4>{1.5f, -0.25f, 0.3f, 0.5f}}) {
        SCOPED_TRACE(value[0]);
        compareProgramPackage(saturationPackage(), [&](LinkedEngine& engine) {
            EXPECT_EQ(engine.host->setInput(engine.handle, 0, KorvalithIOType_Float4,
                                            {value[0], value[1], value[2], value[3]}),
                      0u);
        });
        gpuEngine->closeLinked();
        cpu->closeLinked();
        ASSERT_NO_FATAL_FAILURE(cpu->open());
        ASSERT_NO_FATAL_FAILURE(gpuEngine->open());
    }
}

// An 8-bit colour image read by native code: a value program sampling it
// (always native) and an 8-bit image program sampling it nearest, whose
// fallback reads the image from a CPU copy in the engine's B, G, R, A order.
TEST_P(GlProgramTextAgreementTest, EightBitColourInputsReachNativeCodeInTheirOwnOrder) {
    const std::array<float, 4> colour = {0.2f, 0.4f, 0.8f, 1.0f};
    ProgramPackage package;
    package.nodes.push_back({assemblyNodeWord(kColourUniform, 4, 4, kByteDepth, kValueInline),
                             floatWords({colour[0], colour[1], colour[2], colour[3]})});
    const uint32_t sample = package.functions.add(
        sampler(linker::dyncl::FunctionNodeType_SampleColor, false, 0, linker::dyncl::FunctionValueType_Float4));
    package.nodes.push_back(program(kGreyProgram, 4, kFloatDepth, {0}, sample, 4));
    package.nodes.push_back(program(kColourProgram, 4, kByteDepth, {0}, sample));
    package.outputs = {{1, typedOutput(KorvalithIOType_Float4), 1},
                       {2, imageOutput(KorvalithPixelFormat_RGBA8, 1), 2}};
    ASSERT_NO_FATAL_FAILURE(linkBoth(writeAssembly(
        AssemblySpec{9, 0, {graphOf(package.nodes, package.outputs, package.inputs)}, package.functions.blobs})));
    auto valuesOf = [](LinkedEngine& engine) {
        std::array<float, 4> values{};
        EXPECT_EQ(engine.host->render(engine.handle, {0}), 0u);
        EXPECT_EQ(engine.functions().handleGetOutputs(engine.handle, KorvalithHandleFlag_Values, 0, 1, values.data()),
                  0u);
        return values;
    };
    const std::array<float, 4> expected = valuesOf(*cpu), shaders = valuesOf(*gpuEngine);
    for (uint32_t c = 0; c < 4; ++c) {
        EXPECT_NEAR(expected[c], colour[c], 0.5 / 255) << c;
        EXPECT_NEAR(shaders[c], expected[c], 1e-6) << c;
    }
    EXPECT_EQ(cpu->host->render(cpu->handle, {1}), 0u);
    EXPECT_EQ(gpuEngine->host->render(gpuEngine->handle, {1}), 0u);
    const RenderedOutput image = cpu->host->takeOutput(cpu->handle, 1);
    const RenderedOutput drawn = gpuEngine->host->takeOutput(gpuEngine->handle, 1);
    ASSERT_NO_FATAL_FAILURE(forceCpuFallback());
    const std::array<float, 4> fallbackValues = valuesOf(*gpuEngine);
    EXPECT_EQ(gpuEngine->host->render(gpuEngine->handle, {1}), 0u);
    const RenderedOutput fallback = gpuEngine->host->takeOutput(gpuEngine->handle, 1);
    for (uint32_t c = 0; c < 4; ++c) EXPECT_NEAR(fallbackValues[c], expected[c], 1e-6) << c;
    expectClassA({image}, {drawn}, "shader:");
    expectClassA({image}, {fallback}, "fallback:");
    ASSERT_EQ(fallback.levels.size(), 1u);
    const std::vector<double> pixel = pixelOf(fallback, 0, 0);
    for (uint32_t c = 0; c < 4; ++c) EXPECT_NEAR(pixel[c], colour[c], 1.0 / 255) << "channel " << c;
}

// A program node's outputs with mip levels: both engines deliver as many
// levels as each output asks, and block-compressed levels of the same
// sizes. 8-bit colour level 0 is within 1 step; each engine reduces its own
// rounded levels, so lower levels may drift one step further (measured: 2
// steps at level 2).
TEST_P(GlProgramTextAgreementTest, ProgramOutputsDeliverTheLevelsTheyAsk) {
    ProgramPackage package;
    package.nodes.push_back(program(kColourProgram, 6, kByteDepth, {}, package.functions.add(steppedPattern(true))));
    const std::array<std::pair<uint32_t, uint32_t>, 3> asked = {
        {{KorvalithPixelFormat_RGBA8, 7}, {KorvalithPixelFormat_RGBA8, 3}, {KorvalithPixelFormat_DXT1, 7}}};
    for (const auto& [format, levels] : asked)
        package.outputs.push_back({uint32_t(package.outputs.size() + 1), imageOutput(format, levels), 0});
    ASSERT_NO_FATAL_FAILURE(linkBoth(writeAssembly(
        AssemblySpec{9, 0, {graphOf(package.nodes, package.outputs, package.inputs)}, package.functions.blobs})));
    const std::vector<RenderedOutput> expected = renderEveryOutput(*cpu, uint32_t(asked.size()));
    const std::vector<RenderedOutput> actual = renderEveryOutput(*gpuEngine, uint32_t(asked.size()));
    for (uint32_t i = 0; i < asked.size(); ++i) {
        const std::string name = "output " + std::to_string(i);
        ASSERT_EQ(expected[i].levels.size(), asked[i].second) << name << " of the CPU engine";
        ASSERT_EQ(actual[i].levels.size(), asked[i].second) << name << " of the OpenGL engine";
        for (uint32_t level = 0; level < asked[i].second; ++level) {
            EXPECT_EQ(actual[i].levels[level].width, 64u >> level) << name << " level " << level;
            EXPECT_EQ(actual[i].levels[level].bytes.size(), expected[i].levels[level].bytes.size())
                << name << " level " << level;
        }
        if (asked[i].first != KorvalithPixelFormat_RGBA8) continue;
        for (uint32_t level = 0; level < asked[i].second; ++level) {
            double largest = 0;
            const uint32_t pixels = expected[i].levels[level].width * expected[i].levels[level].height;
            for (uint32_t p = 0; p < pixels; ++p) {
                const std::vector<double> want = pixelOf(expected[i], level, p), got = pixelOf(actual[i], level, p);
                for (uint32_t c = 0; c < 4; ++c) largest = std::max(largest, std::fabs(got[c] - want[c]) * 255.0);
            }
            EXPECT_LE(largest, level == 0 ? 1.0 + 1e-6 : 2.0 + 1e-6) << name << " level " << level;
        }
    }
}

constexpr uint32_t kTextKind = binary::FilterKind_Text;
constexpr uint32_t kInline = 1, kBackgroundNode = 3;

// The text word: the value modes of background, text colour, position and
// size inline (transform default), and the alignment.
uint32_t textWord(uint32_t background, uint32_t alignment) {
    return background << 2 | kInline << 4 | kInline << 6 | kInline << 8 | alignment << 12;
}

struct TextGraph {
    std::vector<NodeSpec> nodes;
    std::vector<OutputSpec> outputs;
    Bytes blobs;
    uint32_t textAt = 0, fontAt = 0;

    TextGraph(const std::string& text, const std::vector<uint8_t>& font) {
        textAt = kBlobOffset;
        appendU32(blobs, uint32_t(text.size()));
        for (unsigned char c : text) appendU32(blobs, c);
        fontAt = kBlobOffset + uint32_t(blobs.size());
        appendU32(blobs, 0xF0F0);
        appendU32(blobs, uint32_t(font.size()));
        blobs.insert(blobs.end(), font.begin(), font.end());
    }
    void show(NodeSpec node, uint32_t format) {
        nodes.push_back(std::move(node));
        outputs.push_back({uint32_t(outputs.size() + 1), imageOutput(format, 1), uint32_t(nodes.size() - 1)});
    }
    Bytes assembly() const {
        AssemblySpec written{9, 0, {graphOf(nodes, outputs)}};
        written.blobs = blobs;
        return writeAssembly(written);
    }
};

TEST_P(GlProgramTextAgreementTest, TextNodesAgree) {
    const std::vector<uint8_t> font = readTestFont();
    ASSERT_FALSE(font.empty());
    TextGraph graph("Korvalith AVWa", font);
    const auto f = f32Bits;
    // Grey over 0.2, text 0.9, centred at (0, 0.1), size 0.12; at each depth.
    for (const auto& [depth, format] : {std::pair{0u, KorvalithPixelFormat_L8}, std::pair{1u, KorvalithPixelFormat_L16},
                                        std::pair{3u, KorvalithPixelFormat_L32F}})
        graph.show({assemblyNodeWord(kTextKind, 7, 7, depth),
                    words({textWord(kInline, 1), 0, graph.textAt, graph.fontAt, f(0.2f), f(0.9f), f(0.0f), f(0.1f),
                           f(0.12f)})},
                   format);
    // Colour over a background colour, left aligned, near the top.
    graph.show({assemblyNodeWord(kTextKind + 1, 7, 6, 0),
                words({textWord(kInline, 0), 0, graph.textAt, graph.fontAt, f(0.1f), f(0.3f), f(0.5f), f(1.0f),
                       f(1.0f), f(0.8f), f(0.2f), f(1.0f), f(-0.4f), f(-0.3f), f(0.2f)})},
               KorvalithPixelFormat_RGBA8);
    // Wider than the output: the whole width is rasterised.
    graph.show({assemblyNodeWord(kTextKind + 1, 6, 6, 3),
                words({textWord(kInline, 1), 0, graph.textAt, graph.fontAt, f(0.0f), f(0.0f), f(0.0f), f(1.0f),
                       f(0.25f), f(0.5f), f(1.0f), f(1.0f), f(0.0f), f(0.0f), f(0.5f)})},
               KorvalithPixelFormat_RGBA32F);
    // Over node 5, a uniform colour, with a text colour of alpha 0.5.
    graph.nodes.push_back({assemblyNodeWord(binary::FilterKind_UniformColor + 1, 7, 7, 0, kInline),
                           words({f(0.0f), f(0.5f), f(1.0f), f(1.0f)})});
    const uint32_t under = uint32_t(graph.nodes.size() - 1);
    graph.show({assemblyNodeWord(kTextKind + 1, 7, 7, 0),
                words({textWord(kBackgroundNode, 1), 0, graph.textAt, graph.fontAt, under, f(1.0f), f(0.0f), f(0.0f),
                       f(0.5f), f(0.0f), f(0.0f), f(0.15f)})},
               KorvalithPixelFormat_RGBA8);
    // Grey over node 7, a uniform grey.
    graph.nodes.push_back({assemblyNodeWord(binary::FilterKind_UniformColor, 7, 7, 0, kInline), words({f(0.3f)})});
    const uint32_t greyUnder = uint32_t(graph.nodes.size() - 1);
    graph.show({assemblyNodeWord(kTextKind, 7, 7, 0),
                words({textWord(kBackgroundNode, 2), 0, graph.textAt, graph.fontAt, greyUnder, f(0.8f), f(0.3f),
                       f(-0.2f), f(0.1f)})},
               KorvalithPixelFormat_L8);
    ASSERT_NO_FATAL_FAILURE(linkBoth(graph.assembly()));
    const auto outputs = uint32_t(graph.outputs.size());
    const std::vector<RenderedOutput> expected = renderEveryOutput(*cpu, outputs);
    const std::vector<RenderedOutput> actual = renderEveryOutput(*gpuEngine, outputs);
    expectClassA(expected, actual, "text:");
    // The text is drawn in every output: its edges give more than a handful
    // of pixel values; the grey 8-bit output has over 100 inked pixels.
    for (uint32_t i = 0; i < outputs; ++i) {
        ASSERT_EQ(actual[i].levels.size(), 1u);
        const RenderedLevel& level = actual[i].levels[0];
        std::set<std::string> values;
        for (size_t at = 0; at + level.unitBytes <= level.bytes.size(); at += level.unitBytes)
            values.emplace(reinterpret_cast<const char*>(level.bytes.data() + at), level.unitBytes);
        EXPECT_GT(values.size(), 8u) << "output " << i << " shows no text";
    }
    const std::vector<uint8_t>& bytes = expected[0].levels[0].bytes;
    EXPECT_GT(std::count_if(bytes.begin(), bytes.end(), [](uint8_t v) { return v > 200; }), 100);
}

} // namespace
} // namespace korvalith::testing

namespace korvalith::testing {
KORVALITH_GPU_AGREEMENT_SUITE(GlProgramTextAgreementTest);
} // namespace korvalith::testing
