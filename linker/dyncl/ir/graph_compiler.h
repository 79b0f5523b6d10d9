// The function-graph compiler, written once over the backend: the compile
// driver (scalarisation into component lanes, scheduling, scopes, hidden
// slots), the node compiler (one lane of one node into instructions) and
// the lowerings that expand what a backend has no native opcode for. The
// backends differ only in their capability table, in where they sample
// images, and in the few places a lowering asks which backend it serves.
//
// Compiler<BackendSSE>, Compiler<BackendNeon>, Compiler<BackendD3D1x> and
// Compiler<BackendGLSL> are the concrete compilers.
#pragma once

#include "linker/dyncl/ir/backend_traits.h"
#include "linker/dyncl/ir/compiler_base.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace korvalith::linker::dyncl {

// What a compiler needs to know of its link's target.
struct CompileTarget {
    uint32_t sse41 = 0; // 1: SSE4.1 instructions may be used (native target word 0)
    uint32_t abi = 1; // ABI code (native target word 1): bit 0 set for the 64-bit conventions
    uint32_t glslFlavour = 0; // 1 Vulkan (GLSL 450), 0 OpenGL (GLSL 330)
    bool gpu = false; // images in row order; GPU texel formats
    bool openGl = false; // 8-bit colour texels arrive with channels 0 and 2 swapped
};

// The native target words from the link's CPU/ABI word.
CompileTarget makeNativeTarget(uint32_t cpuTarget);

// Node index of a Loop -> the hidden global slot of its pass counter.
using LoopCounterSlots = std::vector<std::pair<uint32_t, uint32_t>>;

class GraphCompiler : public CompilerBase {
public:
    void setSeedConstant(int32_t value, bool absolute) override;
    void setSeedFunction(const FunctionGraph& graph, bool absolute) override;
    void compileFunction(const FunctionGraph& graph, uint32_t resultMode, uint32_t outputSlotBase) override;
    void storeConstant(const uint32_t value[4], uint32_t lanes, uint32_t slot) override;
    // The backend's code: SSE or NEON machine code, a GLSL or a Direct3D
    // shader record. A shader the target's limits cannot hold throws
    // ShaderLimitExceeded.
    void emit(korvalith::linker::BinaryWriter& out) override;

    BackendKind backend() const { return backend_; }
    // Direct3D and GLSL: shader resources are recorded, images are sampled
    // by the texture unit.
    bool gpuBackend() const { return backend_ == BackendKind::D3D1x || backend_ == BackendKind::Glsl; }
    const CompileTarget& target() const { return target_; }
    uint32_t registerCount() const { return registerCount_; }

protected:
    GraphCompiler(BackendKind backend, const CompileTarget& target, CompileState& state, FunctionContext& context,
                  uint32_t lanes);

private:
    // --- Emit steps, one per backend ---------------------------------------
    void emitSse(korvalith::linker::BinaryWriter& out); // x86/sse_emit.cpp
    void emitGlsl(korvalith::linker::BinaryWriter& out); // glsl/glsl_emit.cpp
    void emitDxbc(korvalith::linker::BinaryWriter& out); // dxbc/dxbc_emit.cpp
    void emitNeon(korvalith::linker::BinaryWriter& out); // neon/neon_emit.cpp

    // --- Driver (compile_driver.cpp, lane_schedule.cpp) --------------------
    void compileGraph(const FunctionGraph& graph);
    void scalarizeGraph(const FunctionGraph& graph);
    template <typename Sink>
    void setUpNode(const FunctionGraph& graph, uint32_t n, uint32_t& hiddenGroup, Sink& sink);
    void prepareGraph(const FunctionGraph& graph);
    void scheduleLanes(uint32_t bit);
    void assignScopes();
    void assignHiddenSlots(LoopCounterSlots& counters);
    void storeOutput(const NodeCompileRecord& record);
    void findLoopMembers(const FunctionGraph& graph);

    // --- Node compiler (node_compiler.cpp) ---------------------------------
    void compileNodeLane(NodeCompileRecord& record, const FunctionGraph& graph, const LoopCounterSlots& counters);
    uint32_t lowerNode(NodeCompileRecord& record, const FunctionNode& node, uint32_t n);
    uint32_t lowerComparison(const NodeCompileRecord& record, uint32_t n, uint32_t opcode);
    void openLoops(uint32_t n, const LoopCounterSlots& counters);
    void breakOnCondition(uint32_t n, uint32_t value);
    void breakLoop(uint32_t j, uint32_t value);
    uint32_t closeLoop(const NodeCompileRecord& record, uint32_t n, const LoopCounterSlots& counters);
    bool lastScheduledLane(const NodeCompileRecord& record) const;
    uint32_t innermostOpenLoop(uint32_t n) const;
    uint32_t loopIndex(uint32_t loopNode) const;
    uint32_t input(const NodeCompileRecord& record, uint32_t i);

    // --- Math lowerings (node_math.cpp) ------------------------------------
    uint32_t sinCosCore(uint32_t phase, uint32_t x, uint32_t lanes);
    uint32_t emitSin(uint32_t x);
    uint32_t emitCos(uint32_t x);
    uint32_t emitTan(uint32_t x);
    uint32_t emitAtan2Polynomial(uint32_t x, uint32_t y);
    uint32_t lowerPolarToCartesian(NodeCompileRecord& record);
    uint32_t lowerRandom(NodeCompileRecord& record, uint32_t max);

    // --- Backend lowerings (lowering.cpp) ----------------------------------
    bool native(uint32_t opcode) const;
    uint32_t op1(uint32_t opcode, uint32_t a, uint32_t lanes, uint32_t immediate = 0, uint32_t flags = 0);
    uint32_t op2(uint32_t opcode, uint32_t a, uint32_t b, uint32_t lanes, uint32_t flags = 0);
    uint32_t op1(uint32_t opcode, uint32_t a) { return op1(opcode, a, lanes_); }
    uint32_t op2(uint32_t opcode, uint32_t a, uint32_t b) { return op2(opcode, a, b, lanes_); }
    uint32_t k(uint32_t constant) { return loadEngineConstant(constant, lanes_); }

    uint32_t emitSelect(uint32_t mask, uint32_t a, uint32_t b, uint32_t valueClass, uint32_t lanes);
    uint32_t emitSelect(uint32_t mask, uint32_t a, uint32_t b, uint32_t valueClass) {
        return emitSelect(mask, a, b, valueClass, lanes_);
    }
    uint32_t emitFloor(uint32_t x, uint32_t lanes);
    uint32_t emitFloor(uint32_t x) { return emitFloor(x, lanes_); }
    uint32_t emitTrunc(uint32_t x, uint32_t lanes);
    uint32_t emitTrunc(uint32_t x) { return emitTrunc(x, lanes_); }
    uint32_t emitCeil(uint32_t x);
    uint32_t emitNegate(uint32_t x);
    uint32_t emitNot(uint32_t x);
    uint32_t emitAbs(uint32_t x);
    uint32_t emitAndNotMask(uint32_t a, uint32_t b);
    uint32_t emitLog(uint32_t x);
    uint32_t emitLogExpansion(uint32_t x);
    uint32_t emitLog2(uint32_t x);
    uint32_t emitExp(uint32_t x, uint32_t valueClass);
    uint32_t emitExp2(uint32_t x);
    uint32_t emitPow(uint32_t a, uint32_t b, uint32_t valueClass);
    uint32_t resultValueClass(uint32_t valueType) const;
    uint32_t branchConditionMask(NodeCompileRecord& record);
    bool branchConditionReady(const NodeCompileRecord& record) const;
    uint32_t variableOf(const FunctionNode& node, uint32_t lane, uint32_t kind, VariableAccess access);
    uint32_t emitGetVariable(const FunctionNode& node, NodeCompileRecord& record, uint32_t kind);
    uint32_t emitSetVariable(const FunctionNode& node, NodeCompileRecord& record, uint32_t kind);
    uint32_t loadSlotKind(uint32_t kind, uint32_t slot, uint32_t flags);
    uint32_t storeSlotKind(uint32_t kind, uint32_t value, uint32_t slot);
    void seedRandomState(uint32_t variable);
    uint32_t emitInputFetch(const FunctionNode& node, uint32_t component);

    // --- Image sampling (image_sampling.cpp) -------------------------------
    uint32_t lowerSample(NodeCompileRecord& record, const FunctionNode& node);
    void sampleNode(NodeRecordGroup& group, const FunctionNode& node);
    uint32_t texelFormat(uint32_t descriptor, bool colour) const;
    uint32_t emitTexelFetch(uint32_t index, uint32_t lane, bool colour, uint32_t format);
    uint32_t emitSampleImage(uint32_t position, bool colour, uint32_t format, bool bilinear, bool clamp);

    BackendKind backend_;
    CompileTarget target_;
    const uint32_t* traits_;
    uint32_t registerCount_;
    const FunctionGraph* graph_ = nullptr; // the graph being compiled
    uint32_t scheduledBit_ = LaneFlag_Live; // the mark of the schedule in force
    uint64_t closedLoops_ = 0; // loops of the current graph already closed
    const LoopCounterSlots* loopCounters_ = nullptr;
    // Per node of the current graph: bit j when loop j must run it on every
    // pass (it depends on a variable, a random number or a loop, and the
    // loop's condition or body reads it), or it is loop j's condition.
    std::vector<uint64_t> loopMembers_;
    // Per loop of the current graph: the mask of the enclosing branches of
    // an unbounded loop that lies inside an IfElse branch, kNoValue when none.
    uint32_t loopBranchMasks_[kMaxGraphLoops];
};

struct BackendSSE {
    static constexpr BackendKind kKind = BackendKind::Sse;
};
struct BackendNeon {
    static constexpr BackendKind kKind = BackendKind::Neon;
};
struct BackendD3D1x {
    static constexpr BackendKind kKind = BackendKind::D3D1x;
};
struct BackendGLSL {
    static constexpr BackendKind kKind = BackendKind::Glsl;
};

template <typename Backend>
class Compiler final : public GraphCompiler {
public:
    Compiler(const CompileTarget& target, CompileState& state, FunctionContext& context, uint32_t lanes = 1)
        : GraphCompiler(Backend::kKind, target, state, context, lanes) {}
};

} // namespace korvalith::linker::dyncl
