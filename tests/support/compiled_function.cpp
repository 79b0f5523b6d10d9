/*
 * Compiles a graph to native code against a world of 1x1 images, then places its constants and its
 * code in the builder and returns the code's offset. The input reader is a one-node graph sent
 * down the same path.
 */
#include "tests/support/compiled_function.h"

#include "tests/support/function_oracles/native_runs.h"
#include "tests/support/function_oracles/oracle_runs.h"

#include <stdexcept>

namespace korvalith::testing {

using namespace korvalith::linker::dyncl;

uint32_t addCompiledFunction(EngineBinaryBuilder& builder, const FunctionGraphWriter& graph,
                             const std::map<uint32_t, uint32_t>& inputSlots, uint32_t resultMode,
                             const std::vector<uint32_t>& imageDescriptors) {
    FunctionWorld world;
    world.resultMode = resultMode;
    for (uint32_t descriptor : imageDescriptors) world.images.push_back(TestImage{1, 1, descriptor, {0}});
    // SSE2 only, as the builder's target word says.
    const NativeFunction function = compileNative(makeNativeTarget(0x001), decodeWritten(graph), world);
    // Checked before the builder is touched, so a rejected graph appends nothing to it.
    if (function.slotMarks[1] | function.slotMarks[2] | function.slotMarks[3])
        throw std::invalid_argument("a compiled test function may not use variables");
    NativeLayout layout;
    layout.inputSlots = inputSlots;
    // The pool goes in first because resolving the fixups needs its word base.
    if (!function.pool.words.empty()) layout.poolWordBase = builder.appendConstants(function.pool.words);
    return builder.addNativeFunction(resolveNativeFixups(function, layout));
}

uint32_t addInputReader(EngineBinaryBuilder& builder, uint32_t uid, uint16_t slot, uint32_t count) {
    FunctionGraphWriter graph;
    // Relies on the Float types being consecutive: a count of 3 gives Float1 + 2.
    graph.input(uid, FunctionValueType_Float1 + count - 1);
    return addCompiledFunction(builder, graph, {{uid, slot}});
}

} // namespace korvalith::testing
