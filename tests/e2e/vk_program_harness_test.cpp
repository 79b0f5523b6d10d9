// Generated programs on the Vulkan engine against the test-only lavapipe
// harness. Each program package is linked for the Vulkan engine (id 18)
// with every node at float depth and every image output in a float format,
// and rendered through the exported C interface; then every program node's
// shader record in that same binary is drawn by the harness from its text,
// with the engine's dynamic value block as the tables address it and, as
// its textures, the engine's own renderings of the nodes it samples. The
// two agree within 1e-5 relative (to the larger of the value and 1) at
// every pixel, NaN only with NaN.

// Before the fixture's GLX header, whose Bool macro would rename the
// harness's uniform class.
#include "tests/e2e/shader_record_draws.h"

#include "korvalith/engine_binary.h"
#include "tests/e2e/gl_agreement_fixture.h"
#include "tests/e2e/program_packages.h"
#include "tests/support/gpu_harness/vulkan_harness.h"
#include "tests/support/linked_binary_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace korvalith::testing {
namespace {

using namespace programs;

SampledImage sampledImageOf(const RenderedOutput& output) {
    SampledImage image;
    image.width = output.levels.at(0).width;
    image.height = output.levels.at(0).height;
    for (uint32_t p = 0; p < image.width * image.height; ++p) {
        const std::vector<double> pixel = pixelOf(output, 0, p);
        image.channels = uint32_t(pixel.size());
        for (uint32_t c = 0; c < 4; ++c)
            image.texels.push_back(c < pixel.size() ? float(pixel[c]) : c == 3 ? 1.0f : 0.0f);
    }
    return image;
}

bool agrees(double expected, double actual) {
    if (std::isnan(expected) || std::isnan(actual)) return std::isnan(expected) && std::isnan(actual);
    return expected == actual || std::fabs(expected - actual) <= 1e-5 * std::max(std::fabs(expected), 1.0);
}

// Where the harness's floats and the engine's output differ; empty when
// they agree everywhere.
std::string differences(const RenderedOutput& engine, const std::vector<float>& drawn) {
    std::ostringstream report;
    uint32_t faults = 0;
    const RenderedLevel& level = engine.levels.at(0);
    for (uint32_t p = 0; p < level.width * level.height; ++p) {
        const std::vector<double> pixel = pixelOf(engine, 0, p);
        for (uint32_t c = 0; c < pixel.size(); ++c) {
            const float harness = drawn.at(size_t(p) * 4 + c);
            if (agrees(harness, pixel[c])) continue;
            if (faults++ < 4)
                report << " pixel " << p % level.width << "," << p / level.width << "[" << c << "] engine " << pixel[c]
                       << " harness " << harness;
        }
    }
    return faults == 0 ? std::string() : std::to_string(faults) + " channels apart:" + report.str();
}

class VkProgramHarnessTest : public GlAgreementTest {
protected:
    GpuEngineKind engineKind() const override { return GpuEngineKind::Vulkan; }

    void linkVulkan(const ProgramPackage& fixture) {
        shown = inFloatShowingEveryNode(fixture);
        ASSERT_NO_FATAL_FAILURE(gpuEngine->link(
            writeAssembly(AssemblySpec{9, 0, {graphOf(shown.nodes, shown.outputs, shown.inputs)}, shown.functions.blobs})));
        const AlignedBytes& bytes = gpuEngine->binary;
        binary = readLinkedBinary(std::span<const uint8_t>(bytes.data(), bytes.size()));
        ASSERT_TRUE(binary.problems.empty()) << binary.problems[0];
        valueBlock = binary.initialValues();
        for (const InputSpec& input : shown.inputs) mirrorInput(input.uid, input.defaults);
    }

    // The input's words at its slot of the mirrored value block.
    void mirrorInput(uint32_t uid, const std::vector<uint32_t>& words) {
        const LinkedInputRecord* input = binary.input(uid);
        ASSERT_NE(input, nullptr) << "input " << uid;
        for (uint32_t k = 0; k < words.size(); ++k) {
            const size_t slot = size_t(input->head.valueSlot) + k;
            if (slot >= valueBlock.size()) valueBlock.resize(slot + 1);
            valueBlock[slot] = words[k];
        }
    }

    void setInput(uint32_t index, const std::array<float, 4>& values) {
        const InputSpec& input = shown.inputs.at(index);
        std::vector<uint32_t> words;
        for (float value : values) words.push_back(f32Bits(value));
        words.resize(input.defaults.size());
        ASSERT_NO_FATAL_FAILURE(mirrorInput(input.uid, words));
        ASSERT_EQ(gpuEngine->host->setInput(gpuEngine->handle, index, input.typeWord,
                                            {values[0], values[1], values[2], values[3]}),
                  0u);
    }

    // Renders every image output on the Vulkan engine, then draws the
    // record of every program node an output shows on the harness and
    // compares; returns how many were compared.
    uint32_t compareEveryProgram() {
        std::map<uint32_t, RenderedOutput> byNode;
        for (uint32_t i = 0; i < shown.outputs.size(); ++i) {
            if (linker::OutputWord::typed.get(shown.outputs[i].word) != 0) continue;
            EXPECT_EQ(gpuEngine->host->render(gpuEngine->handle, {i}), 0u) << "output " << i;
            RenderedOutput output = gpuEngine->host->takeOutput(gpuEngine->handle, i);
            if (output.levels.size() != 1) {
                ADD_FAILURE() << "output " << i << " has no level";
                return 0;
            }
            const binary::BinaryOutputRecord* record = binary.output(shown.outputs[i].uid);
            if (record == nullptr) {
                ADD_FAILURE() << "output " << shown.outputs[i].uid << " is not in the binary";
                return 0;
            }
            byNode[record->nodeIndex] = std::move(output);
        }
        auto harness = gpu::VulkanHarness::instance();
        if (!harness) {
            ADD_FAILURE() << harness.error();
            return 0;
        }
        uint32_t compared = 0;
        for (const auto& [node, output] : byNode) {
            const uint32_t kind = binary.kind(node);
            if (kind != kGreyProgram && kind != kColourProgram) continue;
            SCOPED_TRACE("node " + std::to_string(node));
            auto record = vulkanShaderRecordOf(binary, node);
            if (!record) {
                ADD_FAILURE() << record.error();
                continue;
            }
            EXPECT_FALSE(record->usesSeed) << "no package here reads a seed";
            std::vector<SampledImage> images;
            for (uint32_t input : binary.inputsOf(node)) {
                const auto rendered = byNode.find(input);
                if (rendered == byNode.end()) break;
                images.push_back(sampledImageOf(rendered->second));
            }
            auto program = harnessProgramOf(*record, images, valueBlock);
            if (!program) {
                ADD_FAILURE() << program.error() << "\n" << record->text;
                continue;
            }
            const RenderedLevel& level = output.levels[0];
            auto drawn = (*harness)->drawFragment(*program, level.width, level.height);
            for (const std::string& message : (*harness)->takeMessages()) ADD_FAILURE() << message;
            if (!drawn) {
                ADD_FAILURE() << drawn.error() << "\n" << record->text;
                continue;
            }
            EXPECT_EQ(differences(output, *drawn), "") << record->text;
            ++compared;
        }
        return compared;
    }

    ProgramPackage shown;
    LinkedBinary binary;
    std::vector<uint32_t> valueBlock;
};

TEST_F(VkProgramHarnessTest, ProgramsComputingAndSamplingPixelsMatchTheHarness) {
    ASSERT_NO_FATAL_FAILURE(linkVulkan(samplingPackage()));
    EXPECT_EQ(compareEveryProgram(), 7u);
}

TEST_F(VkProgramHarnessTest, ProgramsReadingEveryTableEntryMatchTheHarness) {
    ASSERT_NO_FATAL_FAILURE(linkVulkan(tablePackage()));
    EXPECT_EQ(compareEveryProgram(), tableCases().size() + 1);
}

// Input values reach both as uniforms: in range, out of range, infinite
// and NaN, kept as they are in float.
TEST_F(VkProgramHarnessTest, ProgramsReturningAnInputMatchTheHarnessForEveryValue) {
    ASSERT_NO_FATAL_FAILURE(linkVulkan(saturationPackage()));
    for (const std::array<float, 4>& value : saturationCases()) {
        SCOPED_TRACE(::testing::Message() << value[0] << " " << value[1] << " " << value[2] << " " << value[3]);
        ASSERT_NO_FATAL_FAILURE(setInput(0, value));
        EXPECT_EQ(compareEveryProgram(), 3u);
    }
}

// The stepped patterns the filter suites take as input, in colour, grey
// and transposed, and powers of an input pair (zero and negative bases).
TEST_F(VkProgramHarnessTest, PatternsAndPowersMatchTheHarness) {
    ProgramPackage package;
    package.nodes = {
        program(kColourProgram, 6, kFloatDepth, {}, package.functions.add(steppedPattern(true))),
        program(kGreyProgram, 6, kFloatDepth, {}, package.functions.add(steppedPattern(false))),
        program(kColourProgram, 5, kFloatDepth, {}, package.functions.add(steppedPattern(true, true))),
    };
    package.nodes.push_back(program(kGreyProgram, 2, kFloatDepth, {}, package.functions.add(powerOfInputPair(50))));
    package.inputs = {{50, KorvalithIOType_Float2, floatWords32({0, 0})}};
    ASSERT_NO_FATAL_FAILURE(linkVulkan(package));
    const float infinity = std::numeric_limits<float>::infinity();
    for (const std::array<float, 2>& powerCase :
         {std::array<float, 2>{0, 3}, {0, 0}, {0, -1}, {-2, 3}, {-2, 0.5f}, {4, 0.5f}, {infinity, -2}}) {
        SCOPED_TRACE(::testing::Message() << powerCase[0] << " ^ " << powerCase[1]);
        ASSERT_NO_FATAL_FAILURE(setInput(0, {powerCase[0], powerCase[1], 0, 0}));
        EXPECT_EQ(compareEveryProgram(), 4u);
    }
}

} // namespace
} // namespace korvalith::testing
