// One package's pixel programs linked for an ARM64 engine and for the CPU
// engine. Each AArch64 function, as the layout resolved its fix-ups, runs
// under user-mode emulation with its binary's constant pool and value
// block, and gives the result words the x86-64 function of the same node
// gives at the same pixels.
#include "engine/core/node_params.h"
#include "korvalith/native_contract.h"
#include "korvalith_test_paths.h"
#include "tests/e2e/program_packages.h"
#include "tests/linker/link_fixture.h"
#include "tests/support/function_oracles/neon_runs.h"
#include "tests/support/loaded_engine_binary.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>

namespace korvalith::testing {
namespace {

namespace programs = korvalith::testing::programs;

struct LinkedPackage {
    LinkOutcome outcome;
    std::unique_ptr<LoadedEngineBinary> loaded;
};

LinkedPackage linkFor(const Bytes& assembly, uint32_t engineId) {
    LinkerSession session(engineId);
    EXPECT_EQ(session.push(assembly), 0u);
    // Structure only: the engine's reader would run the AArch64 functions.
    LinkedPackage linked{linkAndRead(session, BinaryChecks::StructureOnly), nullptr};
    EXPECT_EQ(linked.outcome.status, 0u);
    const std::vector<uint8_t>& bytes = linked.outcome.binary.bytes;
    linked.loaded = LoadedEngineBinary::load(std::span<const uint8_t>(bytes.data(), bytes.size()));
    return linked;
}

std::vector<uint32_t> wordsOf(std::span<const uint8_t> bytes) {
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), 4 * words.size());
    return words;
}

TEST(NeonLinkedCodeTest, TheAArch64CodeOfALinkedPackageComputesWhatItsX86CodeComputes) {
    programs::Functions functions;
    const std::array<uint32_t, 4> kinds = {programs::kColourProgram, programs::kColourProgram, programs::kGreyProgram,
                                           programs::kGreyProgram};
    const std::array<uint32_t, 4> references = {
        functions.add(programs::ramp()), functions.add(programs::steppedPattern(true)),
        functions.add(programs::steppedPattern(false, true)), functions.add(programs::powerOfInputPair(40))};
    std::vector<NodeSpec> nodes;
    std::vector<uint32_t> outputs;
    for (size_t n = 0; n < references.size(); ++n) {
        nodes.push_back(programs::program(kinds[n], 5, programs::kFloatDepth, {}, references[n]));
        outputs.push_back(uint32_t(n));
    }
    const std::vector<InputSpec> inputs = {{40, KorvalithIOType_Float2, programs::floatWords32({1.5f, 2.5f})}};
    const Bytes assembly = graphAssembly(nodes, outputs, inputs, functions.blobs);
    LinkedPackage x86 = linkFor(assembly, KorvalithEngineID_sse2);
    LinkedPackage arm = linkFor(assembly, KorvalithEngineID_neonm1);
    ASSERT_NE(x86.loaded, nullptr);
    ASSERT_NE(arm.loaded, nullptr);
    ASSERT_EQ(arm.outcome.binary.nodeCount(), nodes.size());
    // One layout of the value block for both: the same package.
    ASSERT_EQ(arm.loaded->valueBlock.size(), x86.loaded->valueBlock.size());
    ASSERT_EQ(std::memcmp(arm.loaded->valueBlock.data(), x86.loaded->valueBlock.data(), x86.loaded->valueBlock.size()), 0);

    const std::span<const uint8_t> armCode = arm.loaded->view.nativeCode();
    const std::vector<uint32_t> armConstants = wordsOf(arm.loaded->view.constantPool());
    const std::vector<std::array<float, 2>> pixels = {{0.1875f, 0.6f}, {0.5f, 0.25f}, {0.96875f, 0.03125f}};
    engine::NativeStateBlock& x86State = x86.loaded->state;
    NeonBatch batch(KORVALITH_QEMU_AARCH64, KORVALITH_NEON_HARNESS);
    std::vector<std::vector<uint32_t>> expected;
    for (size_t n = 0; n < nodes.size(); ++n) {
        engine::NodeParams params;
        ASSERT_EQ(engine::decodeNodeParams(x86State, n, params), engine::DecodeResult::Decoded);
        // The program's function offset, in the same word of both records.
        ASSERT_EQ(x86.outcome.binary.recordWord(n, 4), params.pixelProgram.program) << "node " << n;
        const uint32_t armOffset = arm.outcome.binary.recordWord(n, 4);
        ASSERT_LT(armOffset, armCode.size()) << "node " << n;
        ASSERT_EQ(armOffset % 16, 0u);
        const std::vector<uint8_t> code(armCode.begin() + armOffset, armCode.end());
        for (const auto& pixel : pixels) {
            // The value block as the x86-64 function gets it (the node's
            // size decoded into its header), for both functions.
            uint32_t* x86Words = x86State.call.valueBlock;
            std::memcpy(x86Words + native::DynamicValueWord_PixelX, pixel.data(), 8);
            const std::vector<uint32_t> armWords(x86Words, x86Words + x86.loaded->valueBlock.size() / 4);
            x86State.call.seed = params.pixelProgram.seed;
            const float* results = engine::evalNativeFunction(x86State, params.pixelProgram.program);
            ASSERT_NE(results, nullptr);
            const uint32_t components = kinds[n] == programs::kColourProgram ? 4 : 1;
            std::vector<uint32_t> words(components);
            std::memcpy(words.data(), results, 4 * components);
            expected.push_back(words);
            batch.addCode(code, armConstants, armWords, params.pixelProgram.seed);
        }
    }
    // The ramp's x86-64 results are the pixel's (x, y, x y, 1).
    for (size_t p = 0; p < pixels.size(); ++p) {
        const auto [x, y] = pixels[p];
        EXPECT_EQ(expected[p], (std::vector<uint32_t>{std::bit_cast<uint32_t>(x), std::bit_cast<uint32_t>(y),
                                                      std::bit_cast<uint32_t>(x * y), std::bit_cast<uint32_t>(1.0f)}));
    }
    const std::vector<NeonRun> runs = batch.run();
    ASSERT_EQ(runs.size(), expected.size());
    for (size_t r = 0; r < runs.size(); ++r) {
        const std::vector<uint32_t> armResults(runs[r].results.begin(), runs[r].results.begin() + long(expected[r].size()));
        EXPECT_EQ(armResults, expected[r]) << "node " << r / pixels.size() << ", pixel " << r % pixels.size();
    }
}

} // namespace
} // namespace korvalith::testing
