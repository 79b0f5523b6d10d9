// Function graphs compiled by the NEON backend into AArch64 code and run
// under user-mode emulation: each function's fix-ups are resolved against
// a value block laid out the way the test oracles lay it out, and the
// function is queued with its constant pool, value block, seed and bound
// images (tiled texels, 64-byte records, as the CPU engine hands them
// over). run() starts the emulator once for the whole batch: a static
// AArch64 harness copies every function into an executable mapping and
// calls it with the EngineConstantPool and a NativeCallState. The same
// instructions go through the intermediate-form interpreter's NEON mode.
#pragma once

#include "linker/dyncl/function_graph.h"
#include "tests/support/function_oracles/function_world.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korvalith::testing {

struct NeonRun {
    std::vector<uint32_t> results; // per-call slots 0 .. components - 1, from the emulated code
    uint32_t seed = 0;
    std::vector<uint32_t> irResults; // the same instructions through the interpreter
    uint32_t irSeed = 0;
    uint32_t codeBytes = 0;
};

class NeonBatch {
public:
    // `emulator` runs `harness`, an AArch64 executable.
    NeonBatch(std::string emulator, std::string harness)
        : emulator_(std::move(emulator)), harness_(std::move(harness)) {}

    // Compiles (after an optional seed function) with the world's result
    // mode into output slots 0.., interprets and queues the function.
    // Throws std::runtime_error for a function the interpreter refuses.
    void add(const linker::dyncl::FunctionGraph& graph, const FunctionWorld& world,
             const linker::dyncl::FunctionGraph* seedFunction = nullptr, bool seedAbsolute = false);
    // Queues `code` as it is (whole words, the function at its start, its
    // fix-ups already resolved), called with the binary constant pool
    // words, the value block words and the seed given and no images; its
    // run's results are all 16 result slots.
    void addCode(const std::vector<uint8_t>& code, const std::vector<uint32_t>& constants = {},
                 const std::vector<uint32_t>& valueBlock = {}, uint32_t seed = 0);
    size_t size() const { return runs_.size(); }
    // Runs every queued function in one emulator process and empties the
    // batch. Throws std::runtime_error when the harness fails, which it
    // does for a function that returns with any of d8-d15 changed.
    std::vector<NeonRun> run();

private:
    std::string emulator_;
    std::string harness_;
    std::vector<uint8_t> jobs_;
    std::vector<NeonRun> runs_;
};

} // namespace korvalith::testing
