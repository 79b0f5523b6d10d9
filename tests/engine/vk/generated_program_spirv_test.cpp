// Every generated program the Vulkan engine is given in the tests compiles,
// through the device layer's own call of the framework's shader compiler
// with the options it draws with, to a SPIR-V 1.3 module that spirv-val
// accepts: the GLSL 450 records of the program packages the end-to-end
// suites link for the Vulkan engine (as they link them, and at float
// depth), and those of the random graphs the function-graph compiler's
// record tests emit, check and draw.
#include "engine/gpu/gpu_context.h"
#include "korvalith/engine_api.h"
#include "korvalith/engine_binary.h"
#include "korvalith/linker_api.h"
#include "korvalith/render/qvr_shader_compiler.h"
#include "engine/vk/device_programs.h"
#include "engine/vk/device_state.h"
#include "shaders/spirv_tool_runs.h"
#include "tests/e2e/program_packages.h"
#include "tests/support/function_oracles/glsl_records.h"
#include "tests/support/function_oracles/random_function_graph.h"
#include "tests/support/linked_binary_reader.h"
#include "tests/support/package_fixture.h"
#include "vulkan/lavapipe_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace korvalith::engine::gpu {
namespace {

using namespace korvalith::testing;
using namespace programs;

struct GeneratedText {
    std::string origin; // in failure messages
    std::string text;
};

// The packages' texts as the Vulkan engine's link gives them: every image
// program node's record.
void addPackageTexts(const std::string& name, const ProgramPackage& package, std::vector<GeneratedText>& texts) {
    GraphSpec graph;
    graph.states = {StateSpec{0, 0xFFFFFFFF, package.nodes}};
    graph.outputs = package.outputs;
    graph.inputs = package.inputs;
    const Bytes assembly = writeAssembly(AssemblySpec{9, 0, {graph}, package.functions.blobs});
    const Bytes bytes = makePackage({{"assemblies/content/0000/graph.kvxasm", assembly}}, {"-m0=LZMA2"});
    KorvalithLinkerContext_* context = nullptr;
    KorvalithLinkerHandle_* linker = nullptr;
    ASSERT_EQ(korvalithLinkerContextInit(&context, KorvalithLinkerApiVersion_Current, KorvalithEngineID_vk), 0u);
    ASSERT_EQ(korvalithLinkerHandleInit(&linker, context), 0u);
    const KorvalithLinkerPushAssemblyDesc desc{KorvalithLinkerPushAssemblyType_Memory, bytes.data(), bytes.size(), 7};
    const void* data = nullptr;
    uint64_t size = 0;
    const bool linked =
        korvalithLinkerHandlePushAssemblyEx(linker, &desc) == 0 && korvalithLinkerHandleLink(linker, &data, &size) == 0;
    LinkedBinary binary;
    if (linked) binary = readLinkedBinary({static_cast<const uint8_t*>(data), size});
    korvalithLinkerHandleRelease(linker);
    korvalithLinkerContextRelease(context);
    ASSERT_TRUE(linked) << name;
    ASSERT_TRUE(binary.problems.empty()) << name << ": " << binary.problems[0];
    for (uint32_t node = 0; node < binary.nodeCount(); ++node) {
        if (binary::kindPair(binary.kind(node)) != binary::FilterKind_PixelProgram) continue;
        binary::PixelProgramRecord record;
        const std::vector<uint8_t> head = binary.record(node, sizeof record);
        ASSERT_EQ(head.size(), sizeof record);
        std::memcpy(&record, head.data(), sizeof record);
        if (binary::PixelProgramRecord::outputForm.get(record) != 0) continue;
        const uint32_t at = binary.recordWord(node, 4);
        const uint32_t textLength = binary.u32(at + offsetof(binary::DynamicShaderRecordHead, textLength));
        const uint32_t uniforms = binary.u32(at + offsetof(binary::DynamicShaderRecordHead, uniformCount));
        const uint32_t textures = binary.u32(at + offsetof(binary::DynamicShaderRecordHead, textureCount));
        const uint64_t length = binary::dynamicShaderTablesAt(textLength) + 4 * (uint64_t(uniforms) + textures) + 4;
        const auto view = readGlslRecord(binary.slice(at, length), true);
        ASSERT_TRUE(view) << name << " node " << node;
        ASSERT_TRUE(view->vulkan) << name << " node " << node;
        texts.push_back({name + " node " + std::to_string(node), view->text});
    }
}

// The image-sampling, table and input packages, and one of the other
// programs the suites draw: the stepped patterns in each orientation,
// powers of an input pair, and a colour uniform sampled into bytes.
std::vector<std::pair<std::string, ProgramPackage>> suitePackages() {
    ProgramPackage others;
    for (const bool colour : {true, false})
        for (const bool transposed : {false, true})
            others.nodes.push_back(program(colour ? kColourProgram : kGreyProgram, 5, colour ? kByteDepth : kWordDepth,
                                           {}, others.functions.add(steppedPattern(colour, transposed))));
    others.nodes.push_back(program(kGreyProgram, 2, kFloatDepth, {}, others.functions.add(powerOfInputPair(50))));
    others.inputs = {{50, KorvalithIOType_Float2, floatWords32({0, 0})}};
    others.nodes.push_back(colourUniform({0.2f, 0.4f, 0.8f, 1.0f}));
    const uint32_t sample =
        others.functions.add(sampler(FunctionNodeType_SampleColor, false, 0, FunctionValueType_Float4));
    others.nodes.push_back(program(kColourProgram, 4, kByteDepth, {uint32_t(others.nodes.size() - 1)}, sample));
    for (uint32_t node = 0; node < others.nodes.size(); ++node)
        others.outputs.push_back(
            {node + 1, imageOutput(isGreyKind(others.nodes[node].word) ? KorvalithPixelFormat_L8 : KorvalithPixelFormat_RGBA8, 1),
             node});
    return {{"sampling", samplingPackage()},
            {"table", tablePackage()},
            {"saturation", saturationPackage()},
            {"others", others}};
}

bool samplesImages(const EmittedGlslRecord& record) {
    return std::any_of(record.code.begin(), record.code.end(), [](const linker::dyncl::IrInstruction& instruction) {
        return instruction.opcode == linker::dyncl::IrOp_TextureSample;
    });
}

// The GLSL 450 records of `count` random graphs of `seed`, as a record
// test makes them: `drawn` as the draw tests set their graphs up (results
// for the GPU, empty graphs passed over, and with `images` only graphs
// that sample one counted).
void addRandomGraphTexts(uint64_t seed, uint32_t count, bool drawn, bool images, std::vector<GeneratedText>& texts) {
    RandomFunctionGraphs graphs(seed);
    GeneratorOptions options;
    options.images = images;
    uint32_t considered = 0;
    for (uint32_t g = 0; considered < count && g < 100 * count; ++g) {
        const GeneratedFunction generated = drawn ? graphs.next(options) : graphs.next();
        FunctionWorld world = generated.world;
        if (drawn) {
            if (generated.graph.nodeCount() == 0) continue;
            world.resultMode = 1;
            world.gpuTarget = true;
            world.openGlTarget = false;
        }
        const auto record = emitGlslRecord(generated.graph, world, 1);
        if (images && !samplesImages(record)) continue;
        ++considered;
        const auto view = readGlslRecord(record.bytes);
        ASSERT_TRUE(view) << "seed " << seed << " graph " << g;
        texts.push_back({"seed " + std::to_string(seed) + " graph " + std::to_string(g), view->text});
    }
    ASSERT_EQ(considered, count) << "seed " << seed;
}

class GeneratedProgramModules : public ::testing::Test {
protected:
    void SetUp() override {
        KorvalithDevice_ platform{};
        ASSERT_EQ(korvalithContextInitImpl(&context, &platform, KorvalithApiVersion_AdapterIndex, 0),
                  KorvalithErrorCode_None);
        device = gpuContextOf(*context).backend.device;
        ASSERT_NE(device, nullptr);
    }
    void TearDown() override {
        if (context) {
            EXPECT_EQ(korvalithContextRelease(context), KorvalithErrorCode_None);
        }
    }

    // Each text compiled as the device layer compiles a generated program;
    // a text it refuses fails the test.
    std::vector<std::vector<uint32_t>> compileAll(const std::vector<GeneratedText>& texts) {
        std::vector<std::vector<uint32_t>> modules;
        for (const GeneratedText& text : texts) {
            uint64_t size = 0;
            void* blob = nullptr;
            if (!compileShaderText(*device, text.text.c_str(), text.text.size(), QVRShaderStage_Fragment,
                                   QVRShaderOption_NoOptimization, size, blob)) {
                ADD_FAILURE() << text.origin << " does not compile:\n" << text.text;
                continue;
            }
            modules.push_back(render::test::blobWords(blob, size));
            std::free(blob);
            EXPECT_TRUE(modules.back().size() > 5 && modules.back()[1] == 0x00010300u) << text.origin;
        }
        return modules;
    }

    KorvalithContext_* context = nullptr;
    GpuDeviceState* device = nullptr;
};

TEST_F(GeneratedProgramModules, TheSuitesProgramPackagesGiveValidModules) {
    ASSERT_TRUE(render::test::spirvToolsFound());
    std::vector<GeneratedText> texts;
    for (const auto& [name, package] : suitePackages()) {
        ASSERT_NO_FATAL_FAILURE(addPackageTexts(name, package, texts));
        ASSERT_NO_FATAL_FAILURE(addPackageTexts(name + " in float", inFloatShowingEveryNode(package), texts));
    }
    // 7 + 6 + 3 + 6 program nodes, each package linked twice.
    ASSERT_EQ(texts.size(), 2u * (7 + 6 + 3 + 6));
    const auto modules = compileAll(texts);
    ASSERT_EQ(modules.size(), texts.size());
    EXPECT_EQ(render::test::validateSpirvModules(modules, "vulkan1.1"), "");
}

TEST_F(GeneratedProgramModules, TheRecordTestsRandomGraphsGiveValidModules) {
    ASSERT_TRUE(render::test::spirvToolsFound());
    std::vector<GeneratedText> texts;
    // The reference compiler's check, the emitter's character check, and
    // the two lavapipe draws (without and with sampled images).
    ASSERT_NO_FATAL_FAILURE(addRandomGraphTexts(0x5EED0450, 40, false, false, texts));
    ASSERT_NO_FATAL_FAILURE(addRandomGraphTexts(0x5EED0C5E, 300, false, false, texts));
    ASSERT_NO_FATAL_FAILURE(addRandomGraphTexts(0x5EED0D7B, 30, true, false, texts));
    ASSERT_NO_FATAL_FAILURE(addRandomGraphTexts(0x5EED0D7D, 30, true, true, texts));
    const auto modules = compileAll(texts);
    ASSERT_EQ(modules.size(), texts.size());
    EXPECT_EQ(render::test::validateSpirvModules(modules, "vulkan1.1"), "");
}

} // namespace
} // namespace korvalith::engine::gpu
