// Function graphs compiled by the SSE backend into machine code and run:
// the function's fix-ups resolved against a value block laid out the way
// the test oracles lay it out, the link's constant pool finalised, the
// images bound as the CPU engine hands them to generated code (tiled
// texels, 64-byte records), the code mapped executable and called with
// the EngineConstantPool and a NativeCallState. The value block, the
// constant pool, the record table and every texel array end right at an
// inaccessible page, so a read past any of them faults.
#pragma once

#include "linker/layout/binary_writer.h"
#include "linker/dyncl/ir/graph_compiler.h"
#include "tests/support/function_oracles/function_world.h"
#include "tests/support/function_oracles/ir_interpreter.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace korvalith::testing {

using korvalith::linker::dyncl::CompileTarget;
using korvalith::linker::dyncl::FunctionGraph;
using korvalith::linker::dyncl::FunctionInfo;

// One function as the SSE backend emits it, with the constant pool of its
// compile (finalised) and what it asked of its link.
struct NativeFunction {
    std::vector<uint8_t> bytes; // as emitted: placeholders where the layout patches
    korvalith::linker::FixupList fixups;
    std::vector<IrInstruction> instructions; // as compiled, before allocation
    FunctionInfo info;
    korvalith::linker::ConstantPool pool;
    std::vector<uint32_t> boundImages; // image indices in binding order
    std::array<uint32_t, 4> slotMarks{}; // of the variable classes
};

// Where the layout put what the function's fix-ups name.
struct NativeLayout {
    std::map<uint32_t, uint32_t> inputSlots; // link UID -> value slot; missing UIDs read slot 0
    std::array<uint32_t, 4> classBase{}; // value slot of slot 0 of classes 1-3
    uint32_t poolWordBase = 0; // word of the function's pool in the binary's constant pool
};

struct NativeOutcome {
    std::vector<uint32_t> results; // per-call slots 0 .. components - 1
    uint32_t seed = 0;
    std::vector<uint32_t> irResults; // the same instructions through the intermediate-form interpreter
    uint32_t irSeed = 0;
    NativeFunction function;
    // The world as the function saw it: parameter words 14-15 hold the
    // address of the image records when it sampled images.
    FunctionWorld world;
};

// Compiles the graph (after an optional seed function) for the target with
// the world's result mode into output slots 0.., runs the instructions
// through the interpreter, emits and runs the machine code. Throws
// std::runtime_error for a function the interpreter refuses.
NativeOutcome runNative(const CompileTarget& target, const FunctionGraph& graph, const FunctionWorld& world,
                        const FunctionGraph* seedFunction = nullptr, bool seedAbsolute = false);

// Compiles (after an optional seed function) and emits, with the world's
// result mode into output slots 0...
NativeFunction compileNative(const CompileTarget& target, const FunctionGraph& graph, const FunctionWorld& world,
                             const FunctionGraph* seedFunction = nullptr, bool seedAbsolute = false);

// The function's bytes with every fix-up resolved as the layout would.
std::vector<uint8_t> resolveNativeFixups(const NativeFunction& function, const NativeLayout& layout);

} // namespace korvalith::testing
