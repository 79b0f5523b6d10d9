// The compiler's operations: each sets up the compile state for one graph
// (or one constant) and runs the driver.
#include "linker/dyncl/ir/graph_compiler.h"

#include <stdexcept>

namespace korvalith::linker::dyncl {

namespace {

// SSE gets 16 registers when bit 0 of the ABI code marks a 64-bit convention and 8 otherwise; Glsl
// breaks out of the switch to the 0x10000 below.
uint32_t registersOf(BackendKind backend, const CompileTarget& target) {
    switch (backend) {
    case BackendKind::Sse:
        return (target.abi & 1) != 0 ? 16 : 8;
    case BackendKind::Neon:
        return 32;
    case BackendKind::D3D1x:
        return 4096;
    case BackendKind::Glsl:
        break;
    }
    return 0x10000;
}

} // namespace

// The low byte is the ABI code and all bits above it form the SSE4.1 word: 0x101 gives sse41 1 and
// abi 1, for which registersOf returns 16.
CompileTarget makeNativeTarget(uint32_t cpuTarget) {
    CompileTarget target;
    target.sse41 = cpuTarget >> 8;
    target.abi = cpuTarget & 0xFF;
    return target;
}

GraphCompiler::GraphCompiler(BackendKind backend, const CompileTarget& target, CompileState& state,
                             FunctionContext& context, uint32_t lanes)
    : CompilerBase(state, context, lanes), backend_(backend), target_(target), traits_(backendOpTraits(backend)),
      registerCount_(registersOf(backend, target)) {}

// The first call emits with the slot count and feature flags the compile calls left; a call after
// a completed one clears them first. emitted_ is set last, so an emitter that throws does not set
// it.
void GraphCompiler::emit(korvalith::linker::BinaryWriter& out) {
    if (emitted_) {
        reset();
        info_.slotCount = 0;
        info_.featureFlags = 0;
        internalSlotCount_ = 0;
    }
    switch (backend_) {
    case BackendKind::Sse: emitSse(out); break;
    case BackendKind::Glsl: emitGlsl(out); break;
    case BackendKind::D3D1x: emitDxbc(out); break;
    case BackendKind::Neon: emitNeon(out); break;
    default: throw std::logic_error("this backend has no emitter here");
    }
    emitted_ = true;
}

// A relative value is added as a wrapping 32-bit word: -1 becomes 0xFFFFFFFF and lowers the stored
// seed by one.
void GraphCompiler::setSeedConstant(int32_t value, bool absolute) {
    const uint32_t word = uint32_t(value);
    const uint32_t words[4] = {word, word, word, word};
    uint32_t seed = constantValue(words, lanes_);
    if (!absolute) seed = op2(IrOp_IntAdd, seed, loadSlot(lanes_, IrOperandClass_Seed, 0, IrFlag_MemoryOperand));
    storeSlot(lanes_, IrOperandClass_Seed, seed, 0);
}

void GraphCompiler::setSeedFunction(const FunctionGraph& graph, bool absolute) {
    state_.clearGraph();
    // state_ outlives this call, so the settings are made between clearGraph and compileGraph;
    // compileFunction and storeConstant put integersNative back to 0.
    state_.integersNative = 1;
    state_.outputSlotBase = 0;
    state_.resultMode = 0;
    compileGraph(graph);
    // A graph without a result seeds with zero.
    uint32_t seed = state_.schedule.empty() ? kNoValue : state_.schedule.back()->value;
    // Also covers a last record that has no value. A relative call then adds zero and leaves the
    // seed unchanged.
    if (seed == kNoValue) seed = zeroValue();
    if (!absolute) seed = op2(IrOp_IntAdd, seed, loadSlot(lanes_, IrOperandClass_Seed, 0, IrFlag_MemoryOperand));
    storeSlot(lanes_, IrOperandClass_Seed, seed, 0);
}

void GraphCompiler::compileFunction(const FunctionGraph& graph, uint32_t resultMode, uint32_t outputSlotBase) {
    state_.clearGraph();
    state_.outputSlotBase = outputSlotBase;
    state_.resultMode = resultMode;
    state_.integersNative = 0;
    compileGraph(graph);
}

void GraphCompiler::storeConstant(const uint32_t value[4], uint32_t lanes, uint32_t slot) {
    // A lane count outside 1 to 4 returns before state_ is changed or an instruction is added.
    if (lanes == 0 || lanes > 4) return;
    state_.outputSlotBase = slot;
    state_.integersNative = 0;
    storeSlot(lanes, IrOperandClass_CallSlot, constantValue(value, lanes), slot);
}

} // namespace korvalith::linker::dyncl
