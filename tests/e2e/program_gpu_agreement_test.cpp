// Pixel programs on both kinds of engine: each program package is linked
// for the CPU engine (id 19) and rendered through the exported C interface,
// and linked for the OpenGL engine (id 12), whose shader records are drawn
// on llvmpipe in the test harness. The records' own tables feed the draw as
// the OpenGL engine feeds a program node: uniform k from the dynamic value
// block at the word its uniform word names, texture i the image of the
// node's input i (here the CPU engine's rendering of that node, so both
// read the same texels) with the filter and addressing its texture word
// selects, plus the channel mask and size uniforms the word asks for.
// Fixed-point outputs agree within 1 in the last place, float outputs
// within 1e-5 relative.
#include "korvalith/engine_binary.h"
#include "linker/assembly/assembly_format.h"
#include "tests/e2e/linked_render_fixture.h"
#include "tests/e2e/program_packages.h"
#include "tests/support/dxbc_record_reader.h"
#include "tests/support/function_oracles/glsl_records.h"
#include "tests/support/gpu_harness/gl_harness.h"
#include "tests/support/linked_binary_reader.h"
#include "tests/support/vkd3d_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

namespace korvalith::testing {
namespace {

using namespace programs;
using binary::ShaderUniformWord;
using linker::Expected;

constexpr uint32_t kShownUidBase = 1000;
// 1/32767, as the engine's constant holds it: 16-bit texels are 15-bit
// fixed point.
const float kInverse32767 = std::bit_cast<float>(0x38000100u);

bool isGrey(uint32_t nodeWord) { return linker::NodeWord::kind.get(nodeWord) == kGreyProgram; }

uint32_t formatOfNode(uint32_t nodeWord) {
    const bool grey = isGrey(nodeWord);
    switch (linker::NodeWord::bitDepth.get(nodeWord)) {
    case kByteDepth:
        return grey ? KorvalithPixelFormat_L8 : KorvalithPixelFormat_RGBA8;
    case kWordDepth:
        return grey ? KorvalithPixelFormat_L16 : KorvalithPixelFormat_RGBA16;
    default:
        return grey ? KorvalithPixelFormat_L32F : KorvalithPixelFormat_RGBA32F;
    }
}

// The package with every node shown by an output, so that the CPU engine
// renders each image a program samples.
ProgramPackage showingEveryNode(ProgramPackage package) {
    for (uint32_t node = 0; node < package.nodes.size(); ++node) {
        const bool shown = std::any_of(package.outputs.begin(), package.outputs.end(),
                                       [&](const OutputSpec& output) { return output.node == node; });
        if (!shown)
            package.outputs.push_back(
                {kShownUidBase + node, imageOutput(formatOfNode(package.nodes[node].word), 1), node});
    }
    return package;
}

uint32_t channelsOf(uint32_t format) {
    const bool grey =
        format == KorvalithPixelFormat_L8 || format == KorvalithPixelFormat_L16 || format == KorvalithPixelFormat_L32F;
    return grey ? 1 : 4;
}

uint32_t channelBytesOf(uint32_t format) {
    switch (format) {
    case KorvalithPixelFormat_RGBA8:
    case KorvalithPixelFormat_L8:
        return 1;
    case KorvalithPixelFormat_RGBA16:
    case KorvalithPixelFormat_L16:
        return 2;
    default:
        return 4;
    }
}

// Channel c of pixel i of a tightly packed level, in the units it has
// inside the engine: 16-bit output channels are the node's 15-bit fixed
// point widened (v << 1 | v >> 14), so the top 15 bits give it back.
uint32_t fixedChannel(const RenderedLevel& level, uint32_t format, uint64_t i, uint32_t c) {
    const uint32_t channelBytes = channelBytesOf(format);
    const uint8_t* at = level.bytes.data() + (i * channelsOf(format) + c) * channelBytes;
    if (channelBytes == 1) return *at;
    uint16_t word;
    std::memcpy(&word, at, 2);
    return word >> 1;
}

float floatChannel(const RenderedLevel& level, uint32_t format, uint64_t i, uint32_t c) {
    float value;
    std::memcpy(&value, level.bytes.data() + (i * channelsOf(format) + c) * 4, 4);
    return value;
}

// Channel c as a program reads it: 8-bit channels over 255, 15-bit ones
// times 1/32767, floats as stored.
float channelValue(const RenderedLevel& level, uint32_t format, uint64_t i, uint32_t c) {
    switch (channelBytesOf(format)) {
    case 1:
        return float(fixedChannel(level, format, i, c)) / 255.0f;
    case 2:
        return float(fixedChannel(level, format, i, c)) * kInverse32767;
    default:
        return floatChannel(level, format, i, c);
    }
}

// The image the CPU engine rendered for one output.
struct RenderedImage {
    RenderedLevel level;
    uint32_t format = 0;
};

// A rendered image as a float texture: a grey image's value in red, the
// channel mask then selects red alone.
gpu::TextureInput textureOf(const RenderedImage& image) {
    gpu::TextureInput texture;
    texture.width = image.level.width;
    texture.height = image.level.height;
    const uint64_t pixels = uint64_t(texture.width) * texture.height;
    texture.floats.assign(pixels * 4, 0.0f);
    for (uint64_t i = 0; i < pixels; ++i)
        for (uint32_t c = 0; c < channelsOf(image.format); ++c)
            texture.floats[i * 4 + c] = channelValue(image.level, image.format, i, c);
    return texture;
}

// What the harness needs of a package linked for the OpenGL engine: its
// binary, and the dynamic value block the engine's record tables address.
struct OpenGlLink {
    LinkedBinary binary;
    std::vector<uint32_t> valueBlock;

    // The uniform words, from the initial values with every input's current
    // value at its slot.
    void setInput(uint32_t uid, const std::vector<uint32_t>& words) {
        const LinkedInputRecord* input = binary.input(uid);
        if (input == nullptr) return;
        for (uint32_t k = 0; k < words.size(); ++k) {
            const size_t slot = size_t(input->head.valueSlot) + k;
            if (slot >= valueBlock.size()) valueBlock.resize(slot + 1);
            valueBlock[slot] = words[k];
        }
    }
};

// The draw of one program node's record, fed from its tables; `imageOf`
// gives the rendered image of a node of the OpenGL binary.
Expected<gpu::FragmentProgram, std::string> programOf(const OpenGlLink& link, uint32_t node,
                                                      const std::map<uint32_t, RenderedImage>& imageOf) {
    const LinkedBinary& binary = link.binary;
    const uint32_t at = binary.recordWord(node, 4);
    const uint32_t textLength = binary.u32(at + offsetof(binary::DynamicShaderRecordHead, textLength));
    const uint32_t uniforms = binary.u32(at + offsetof(binary::DynamicShaderRecordHead, uniformCount));
    const uint32_t textures = binary.u32(at + offsetof(binary::DynamicShaderRecordHead, textureCount));
    const uint64_t size = binary::dynamicShaderTablesAt(textLength) + 4 * (uint64_t(uniforms) + textures) + 4;
    const auto view = readGlslRecord(binary.slice(at, size), true);
    auto fault = [&](const char* what) { return linker::unexpected("node " + std::to_string(node) + ": " + what); };
    if (!view) return fault("no readable shader record");
    if (view->vulkan || view->usesSeed) return fault("not the record of an OpenGL program without a seed");
    gpu::FragmentProgram program;
    program.text = view->text;
    for (uint32_t k = 0; k < view->uniformCount; ++k) {
        const uint32_t word = view->uniformWords[k];
        gpu::UniformValue uniform;
        char name[16];
        std::snprintf(name, sizeof name, "u%04X", k);
        uniform.name = name;
        uniform.lanes = (word >> ShaderUniformWord::kLanesShift) & 0xFF;
        uniform.valueClass = gpu::UniformClass((word >> ShaderUniformWord::kClassShift) & 0xFF);
        const uint32_t slot = word & ShaderUniformWord::kSlotMask;
        for (uint32_t lane = 0; lane < uniform.lanes && lane < 4; ++lane)
            uniform.words[lane] = slot + lane < link.valueBlock.size() ? link.valueBlock[slot + lane] : 0;
        if (uniform.valueClass == gpu::UniformClass::Bool)
            for (uint32_t& lane : uniform.words) lane = lane != 0;
        program.uniforms.push_back(uniform);
    }
    const std::vector<uint32_t> inputs = binary.inputsOf(node);
    if (inputs.size() != view->textureCount)
        return fault("textures and inputs differ in number");
    for (uint32_t t = 0; t < view->textureCount; ++t) {
        const auto image = imageOf.find(inputs[t]);
        if (image == imageOf.end())
            return linker::unexpected("no rendered image of node " + std::to_string(inputs[t]));
        gpu::TextureInput texture = textureOf(image->second);
        const uint32_t word = view->textureWords[t];
        char name[16];
        std::snprintf(name, sizeof name, "s%04X", t);
        texture.samplerName = name;
        // Bits 0-1: 1 nearest, else bilinear; bits 2-3: 2 clamp, else wrap.
        texture.filter = (word & 3) == 1 ? gpu::TextureFilter::Nearest : gpu::TextureFilter::Bilinear;
        texture.address = (word >> 2 & 3) == 2 ? gpu::TextureAddress::Clamp : gpu::TextureAddress::Wrap;
        if (word & 0x10) {
            const float all[4] = {1, 1, 1, 1}, red[4] = {1, 0, 0, 0};
            std::snprintf(name, sizeof name, "g%04X", t);
            program.uniforms.push_back(gpu::floatUniform(name, 0, channelsOf(image->second.format) == 4 ? all : red));
        }
        if ((word & 3) == 3 || (word >> 2 & 3) == 3) {
            const float width = float(texture.width), height = float(texture.height);
            const float sizes[4] = {width, height, 1.0f / width, 1.0f / height};
            std::snprintf(name, sizeof name, "z%04X", t);
            program.uniforms.push_back(gpu::floatUniform(name, 0, sizes));
        }
        program.textures.push_back(std::move(texture));
    }
    return program;
}

// Relative to the larger of the value and 1; NaN agrees with NaN only.
bool agrees(float expected, float actual) {
    if (std::isnan(expected) || std::isnan(actual)) return std::isnan(expected) && std::isnan(actual);
    return expected == actual || std::fabs(expected - actual) <= 1e-5f * std::max(std::fabs(expected), 1.0f);
}

// Where a drawn image and the CPU engine's differ: the drawn floats stored
// as the output's format stores a program's result (see storedByte).
std::string differences(const RenderedImage& cpu, const std::vector<float>& drawn) {
    std::ostringstream report;
    uint32_t faults = 0;
    const uint64_t pixels = uint64_t(cpu.level.width) * cpu.level.height;
    const uint32_t channelBytes = channelBytesOf(cpu.format);
    for (uint64_t i = 0; i < pixels; ++i) {
        for (uint32_t c = 0; c < channelsOf(cpu.format); ++c) {
            const float gpu = drawn[i * 4 + c];
            bool same;
            std::string values;
            if (channelBytes == 4) {
                const float value = floatChannel(cpu.level, cpu.format, i, c);
                same = agrees(value, gpu);
                values = std::to_string(value) + " drawn " + std::to_string(gpu);
            } else {
                const uint32_t value = fixedChannel(cpu.level, cpu.format, i, c);
                const uint32_t stored = channelBytes == 1 ? storedByte(gpu) : storedWord(gpu);
                same = std::max(stored, value) - std::min(stored, value) <= 1;
                values = std::to_string(value) + " drawn " + std::to_string(stored) + " (" + std::to_string(gpu) + ")";
            }
            if (!same && faults++ < 4)
                report << " pixel " << i % cpu.level.width << "," << i / cpu.level.width << "[" << c << "] CPU "
                       << values;
        }
    }
    return faults == 0 ? std::string() : std::to_string(faults) + " channels apart:" + report.str();
}

// A package linked for `engine` through the exported C interface, read
// back; what failed otherwise.
Expected<LinkedBinary, std::string> linkFor(uint32_t engine, const Bytes& package) {
    KorvalithLinkerContext_* context = nullptr;
    KorvalithLinkerHandle_* linker = nullptr;
    if (korvalithLinkerContextInit(&context, KorvalithLinkerApiVersion_Current, engine) != 0)
        return linker::unexpected(std::string("no linker context for engine ") + std::to_string(engine));
    if (korvalithLinkerHandleInit(&linker, context) != 0) {
        korvalithLinkerContextRelease(context);
        return linker::unexpected(std::string("no linker handle"));
    }
    const KorvalithLinkerPushAssemblyDesc desc{KorvalithLinkerPushAssemblyType_Memory, package.data(), package.size(),
                                               7};
    const void* data = nullptr;
    uint64_t size = 0;
    const bool linked = korvalithLinkerHandlePushAssemblyEx(linker, &desc) == 0 &&
                        korvalithLinkerHandleLink(linker, &data, &size) == 0;
    LinkedBinary binary;
    if (linked) binary = readLinkedBinary({static_cast<const uint8_t*>(data), size});
    korvalithLinkerHandleRelease(linker);
    korvalithLinkerContextRelease(context);
    if (!linked) return linker::unexpected(std::string("the link for engine ") + std::to_string(engine) + " failed");
    if (!binary.problems.empty()) return linker::unexpected(binary.problems[0]);
    return binary;
}

class ProgramGpuAgreementTest : public LinkedRenderTest {
protected:
    // Links `package` for both engines; the CPU engine's handle is the
    // fixture's.
    void linkBoth(const ProgramPackage& fixture) {
        shown = showingEveryNode(fixture);
        linkPackage(writeAssembly(AssemblySpec{9, 0, {graphOf(shown.nodes, shown.outputs, shown.inputs)},
                                               shown.functions.blobs}));
        ASSERT_NE(handle, nullptr);
        auto linked = linkFor(KorvalithEngineID_ogl3, package);
        ASSERT_TRUE(linked) << linked.error();
        opengl.binary = std::move(*linked);
        opengl.valueBlock = opengl.binary.initialValues();
        for (const InputSpec& input : shown.inputs) opengl.setInput(input.uid, input.defaults);
    }

    void setInput(uint32_t index, const std::vector<float>& values) {
        const InputSpec& input = shown.inputs.at(index);
        std::vector<uint32_t> words;
        for (float value : values) words.push_back(std::bit_cast<uint32_t>(value));
        opengl.setInput(input.uid, words);
        ASSERT_EQ(host->setInput(handle, index, input.typeWord, {values[0], values[1], values[2], values[3]}), 0u);
    }

    // Renders every output on the CPU engine, then draws every program node
    // of the OpenGL binary that an output shows and compares the two;
    // returns how many were compared.
    uint32_t compareEveryProgram() {
        cpuByUid.clear();
        for (uint32_t i = 0; i < shown.outputs.size(); ++i) {
            EXPECT_EQ(host->render(handle, {i}), 0u);
            RenderedOutput out = host->takeOutput(handle, i);
            if (out.levels.size() != 1) {
                ADD_FAILURE() << "output " << i << " has no level";
                return 0;
            }
            const uint32_t format = linker::OutputWord::pixelFormat.get(shown.outputs[i].word);
            cpuByUid[shown.outputs[i].uid] = {out.levels[0], format};
            EXPECT_EQ(out.levels[0].bytes.size(), uint64_t(out.levels[0].width) * out.levels[0].height *
                                                      channelsOf(format) * channelBytesOf(format));
        }
        std::map<uint32_t, RenderedImage> imageOfNode;
        for (const binary::BinaryOutputRecord& output : opengl.binary.outputs)
            if (cpuByUid.count(output.uid) != 0) imageOfNode[output.nodeIndex] = cpuByUid[output.uid];
        auto harness = gpu::GlHarness::instance();
        if (!harness) {
            ADD_FAILURE() << harness.error();
            return 0;
        }
        uint32_t compared = 0;
        for (const binary::BinaryOutputRecord& output : opengl.binary.outputs) {
            const uint32_t node = output.nodeIndex;
            const uint32_t kind = opengl.binary.kind(node);
            if (kind != kGreyProgram && kind != kColourProgram) continue;
            SCOPED_TRACE("output " + std::to_string(output.uid));
            const RenderedImage& cpu = cpuByUid[output.uid];
            auto program = programOf(opengl, node, imageOfNode);
            if (!program) {
                ADD_FAILURE() << program.error();
                continue;
            }
            auto drawn = (*harness)->drawFragment(*program, cpu.level.width, cpu.level.height);
            if (!drawn) {
                ADD_FAILURE() << drawn.error() << "\n" << program->text;
                continue;
            }
            const std::string apart = differences(cpu, *drawn);
            EXPECT_EQ(apart, "") << program->text;
            ++compared;
        }
        return compared;
    }

    ProgramPackage shown;
    OpenGlLink opengl;
    std::map<uint32_t, RenderedImage> cpuByUid; // of the last comparison
};

TEST_F(ProgramGpuAgreementTest, ProgramsComputingAndSamplingPixelsAgree) {
    linkBoth(samplingPackage());
    EXPECT_EQ(compareEveryProgram(), 7u);
}

TEST_F(ProgramGpuAgreementTest, ProgramsReadingEveryTableEntryAgree) {
    linkBoth(tablePackage());
    EXPECT_EQ(compareEveryProgram(), tableCases().size() + 1);
}

// Inputs in range, saturated, infinite and NaN, stored in bytes and in
// 15-bit fixed point.
TEST_F(ProgramGpuAgreementTest, ProgramsReturningAnInputAgreeForEveryValue) {
    linkBoth(saturationPackage());
    for (const std::array<float, 4>& c : saturationCases()) {
        SCOPED_TRACE(std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) + " " +
                     std::to_string(c[3]));
        setInput(0, {c[0], c[1], c[2], c[3]});
        EXPECT_EQ(compareEveryProgram(), 3u);
    }
}

// A power of a zero base is 0 for a positive exponent, 1 for exponent 0 and
// infinite for a negative one on both engines, as are the signs of negative
// bases: the CPU backends do not give 1 for every zero base, so there is no
// difference to pin here. (GLSL's floor(x + 0.5) for Round is the one
// specified difference; no function node lowers to a Round.)
TEST_F(ProgramGpuAgreementTest, PowersOfZeroAndNegativeBasesAgree) {
    ProgramPackage package;
    package.nodes = {program(kGreyProgram, 2, kFloatDepth, {}, package.functions.add(powerOfInputPair(50)))};
    package.outputs = {{1, imageOutput(KorvalithPixelFormat_L32F, 1), 0}};
    package.inputs = {{50, KorvalithIOType_Float2, floatWords32({0, 0})}};
    linkBoth(package);
    const float infinity = std::numeric_limits<float>::infinity();
    const struct {
        float base, exponent, power;
    } cases[] = {{0, 3, 0},  {0, 0.5f, 0}, {-0.0f, 2, 0}, {0, 0, 1},           {0, -1, infinity},
                 {2, 3, 8}, {-2, 3, -8},  {-2, 2, 4},    {-2, 0.5f, 0}, {4, 0.5f, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.base) + " ^ " + std::to_string(c.exponent));
        setInput(0, {c.base, c.exponent, 0, 0});
        EXPECT_EQ(compareEveryProgram(), 1u);
        const float cpu = floatChannel(cpuByUid[1].level, KorvalithPixelFormat_L32F, 0, 0);
        EXPECT_TRUE(agrees(c.power, cpu)) << cpu;
    }
}

// The same packages linked for the Direct3D 10 and 11 engines: every
// program node's record reads back whole (head, container, signatures,
// checksum, tokens, row entries) with one resource and one sampler
// declared per sampled input, and vkd3d's compiler accepts its container
// (spirv-val the SPIR-V it writes).
TEST(ProgramDirect3DRecordTest, EveryProgramRecordIsAContainerVkd3dAccepts) {
    const ProgramPackage packages[] = {samplingPackage(), tablePackage(), saturationPackage()};
    std::vector<std::vector<uint8_t>> containers;
    for (const uint32_t engine : {uint32_t(KorvalithEngineID_d3d10pc), uint32_t(KorvalithEngineID_d3d11pc)}) {
        for (const ProgramPackage& fixture : packages) {
            const GraphSpec graph = graphOf(fixture.nodes, fixture.outputs, fixture.inputs);
            const Bytes assembly = writeAssembly(AssemblySpec{9, 0, {graph}, fixture.functions.blobs});
            const Bytes package = makePackage({{"assemblies/content/0000/graph.kvxasm", assembly}}, {"-m0=LZMA2"});
            auto binary = linkFor(engine, package);
            ASSERT_TRUE(binary) << binary.error();
            for (uint32_t node = 0; node < binary->nodeCount(); ++node) {
                const uint32_t kind = binary->kind(node);
                if (kind != kGreyProgram && kind != kColourProgram) continue;
                SCOPED_TRACE("engine " + std::to_string(engine) + " node " + std::to_string(node));
                const uint32_t at = binary->recordWord(node, 4);
                const uint64_t rows = binary->u32(at + offsetof(binary::DxbcShaderRecord, constantRows));
                const uint64_t containerSize = binary->u32(at + offsetof(binary::DxbcShaderRecord, containerSize));
                const auto record = readDxbcRecord(
                    binary->slice(at, offsetof(binary::DxbcShaderRecord, container) + containerSize + 4 * rows));
                ASSERT_TRUE(std::holds_alternative<DxbcRecordView>(record)) << std::get<std::string>(record);
                const DxbcRecordView& view = std::get<DxbcRecordView>(record);
                const size_t sampled = binary->inputsOf(node).size();
                EXPECT_EQ(view.resources.size(), sampled);
                EXPECT_EQ(view.samplers.size(), sampled);
                EXPECT_EQ(view.samplingVariants == 0, sampled == 0);
                containers.push_back(view.container);
            }
        }
    }
    // 7 + 4 + 3 program nodes in each of the two links: three programs of
    // the table package sample node 4 alone and merge into one.
    ASSERT_EQ(containers.size(), 28u);
    const auto verdicts = vkd3dRejectsEach(containers);
    for (size_t i = 0; i < verdicts.size(); ++i)
        EXPECT_FALSE(verdicts[i].has_value()) << "container " << i << ": " << *verdicts[i];
}

} // namespace
} // namespace korvalith::testing
