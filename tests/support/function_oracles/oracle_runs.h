// One function graph through each oracle: the reference evaluation, the
// bytecode writer and its interpreter, and each backend's compiler and the
// intermediate-form interpreter; and the comparison of their results.
#pragma once

#include "linker/dyncl/bytecode/bytecode_writer.h"
#include "linker/dyncl/ir/graph_compiler.h"
#include "tests/support/function_graph_writer.h"
#include "tests/support/function_oracles/bytecode_interpreter.h"
#include "tests/support/function_oracles/ir_interpreter.h"
#include "tests/support/function_oracles/reference_evaluator.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvalith::testing {

using korvalith::linker::dyncl::CompileTarget;

// The graph a writer wrote, decoded (placed 2 bytes past a 4-byte boundary).
FunctionGraph decodeWritten(const FunctionGraphWriter& writer);

// Writes one function in the given mode (after an optional seed function)
// with the context given.
BytecodeProgram writeBytecodeProgram(TestFunctionContext& context, const FunctionGraph& graph,
                                     linker::dyncl::BytecodeMode mode = linker::dyncl::BytecodeMode_Main,
                                     const FunctionGraph* seedFunction = nullptr, bool seedAbsolute = false);

// Writes `graph` as a main function (after the seed prologue or seed
// function given) and runs it; the result words and the seed it leaves.
BytecodeOutcome runBytecodeOf(const FunctionGraph& graph, const FunctionWorld& world, const FloatSemantics& semantics,
                              const FunctionGraph* seedFunction = nullptr, bool seedAbsolute = false);
// The raw words the writer produces for `graph` alone (value-slot operands
// as written, before any layout).
std::vector<uint32_t> bytecodeWordsOf(const FunctionGraph& graph, const FunctionWorld& world);

struct CompiledRun {
    std::vector<uint32_t> results; // per-call slots 0 .. components - 1
    uint32_t seed = 0;
    std::vector<IrInstruction> code;
};

struct BackendUnderTest {
    BackendKind backend;
    CompileTarget target;
    const char* name;
};

// The backends and targets the agreement tests cover.
std::vector<BackendUnderTest> backendsUnderTest();

// Compiles `graph` (after an optional seed function) with the backend's
// compiler, result mode and output slot 0, and runs the instructions.
CompiledRun runCompiled(const BackendUnderTest& backend, const FunctionGraph& graph, const FunctionWorld& world,
                        const FunctionGraph* seedFunction = nullptr, bool seedAbsolute = false);

// Equal words, any NaN equal to any NaN; empty when they agree, else a
// description of the first difference.
std::string compareResults(const std::vector<uint32_t>& expected, const std::vector<uint32_t>& actual);

// The graph of nodes 0 to `last`, whose result is node `last`: a failing
// graph's smallest prefix that fails names the node that goes wrong.
FunctionGraph prefixGraph(const FunctionGraph& graph, uint32_t last);

// The result words as the per-call slots hold them under a result mode:
// mode 8 rounds to an integer.
std::vector<uint32_t> asStored(std::vector<uint32_t> values, uint32_t resultMode);
// The same with the rounding of a backend's model (NEON saturates).
std::vector<uint32_t> asStored(std::vector<uint32_t> values, uint32_t resultMode, const FloatSemantics& semantics);

} // namespace korvalith::testing
