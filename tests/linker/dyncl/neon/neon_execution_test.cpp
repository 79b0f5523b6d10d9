// Generated AArch64 code run under user-mode emulation: random well-formed
// function graphs from a fixed seed (loops, branches, variables, random
// numbers, image samples and seed functions among them) are compiled by the
// NEON backend and called by a static AArch64 harness with the native
// contract, one emulator start per batch; the result words and the seed
// equal those of the same instructions through the interpreter's NEON mode,
// to the bit (any NaN equal to any NaN).
#include "tests/support/function_oracles/neon_runs.h"
#include "tests/support/function_oracles/oracle_runs.h"
#include "tests/support/function_oracles/random_function_graph.h"
#include "korvalith_test_paths.h"

#include <gtest/gtest.h>

namespace korvalith::testing {
namespace {

const std::string kEmulator = KORVALITH_QEMU_AARCH64;
const std::string kHarness = KORVALITH_NEON_HARNESS;

TEST(NeonExecutionTest, EmulatedCodeComputesWhatTheInterpreterDoes) {
    RandomFunctionGraphs graphs(0x5EED0432);
    constexpr uint32_t kBatches = 3, kPerBatch = 400;
    uint32_t index = 0, nonZero = 0;
    for (uint32_t b = 0; b < kBatches; ++b) {
        NeonBatch batch(kEmulator, kHarness);
        std::vector<uint32_t> indices;
        for (uint32_t i = 0; i < kPerBatch; ++i, ++index) {
            GeneratorOptions options;
            options.maxNodes = i % 8 == 0 ? 120 : 48;
            const GeneratedFunction generated = graphs.next(options);
            GeneratorOptions seedOptions;
            seedOptions.seedFunction = true;
            const GeneratedFunction seed = graphs.next(seedOptions);
            try {
                batch.add(generated.graph, generated.world, i % 4 == 0 ? &seed.graph : nullptr, i % 8 == 0);
                indices.push_back(index);
            } catch (const std::runtime_error&) {
                // A graph the interpreter refuses (too many steps) is skipped.
            }
        }
        ASSERT_GT(indices.size(), kPerBatch * 9 / 10);
        const std::vector<NeonRun> runs = batch.run();
        for (size_t k = 0; k < runs.size(); ++k) {
            const std::string compared = compareResults(runs[k].irResults, runs[k].results);
            ASSERT_TRUE(compared.empty()) << "graph " << indices[k] << ": " << compared;
            ASSERT_EQ(runs[k].seed, runs[k].irSeed) << "graph " << indices[k];
            for (const uint32_t word : runs[k].results) nonZero += word != 0 ? 1 : 0;
        }
    }
    // The code computed something: most results are not zero.
    EXPECT_GT(nonZero, kBatches * kPerBatch / 2);
}

std::vector<uint8_t> codeOf(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> bytes;
    for (const uint32_t word : words)
        for (uint32_t k = 0; k < 4; ++k) bytes.push_back(uint8_t(word >> (8 * k)));
    return bytes;
}

// The harness holds every call to the procedure call standard: d8-d15
// come back as they went in. Their upper halves the callee may change.
TEST(NeonExecutionTest, TheHarnessStopsAtAFunctionThatChangesD8ToD15) {
    constexpr uint32_t kRet = 0xD65F03C0;
    const std::vector<uint8_t> keeps = codeOf({kRet});
    const std::vector<uint8_t> upperHalf = codeOf({0x4E181FEF, kRet}); // mov v15.d[1], xzr
    {
        NeonBatch batch(kEmulator, kHarness);
        batch.addCode(keeps);
        batch.addCode(upperHalf);
        EXPECT_EQ(batch.run().size(), 2u);
    }
    for (const uint32_t changing : {0x9E6703E8u, 0x9E6703EFu}) { // fmov d8, xzr; fmov d15, xzr
        NeonBatch batch(kEmulator, kHarness);
        batch.addCode(keeps);
        batch.addCode(codeOf({changing, kRet}));
        EXPECT_THROW(batch.run(), std::runtime_error) << std::hex << changing;
    }
}

} // namespace
} // namespace korvalith::testing
