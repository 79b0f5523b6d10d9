// The compiler object of one generated function and the builder of its
// intermediate form. A compiler lives on its caller's stack for one
// function; all compilers of a link share one CompileState, through which
// the binary constants of every function accumulate, and are used one
// after another.
//
// The operations, in the order a caller may use them: at most one of
// setSeedConstant or setSeedFunction; then compileFunction and
// storeConstant calls in the order their result slots are wanted. The
// instructions they append form one function performing all of them in
// call order; register allocation and a backend's emitter turn them into
// code.
#pragma once

#include "linker/dyncl/function_context.h"
#include "linker/dyncl/function_graph.h"
#include "linker/dyncl/ir/compile_state.h"

#include <cstdint>
#include <vector>

namespace korvalith::linker {
class BinaryWriter;
}

namespace korvalith::linker::dyncl {

inline constexpr uint32_t kEngineConstantCacheSize = 57;

// Engine constants the lowerings name (entry k + 2 of the EngineConstantPool).
enum EngineConstant : uint32_t {
    EngineConstant_Zero = 0,
    EngineConstant_AllOnes = 1,
    EngineConstant_SignMask = 2,
    EngineConstant_Quarter = 3,
    EngineConstant_Half = 4,
    EngineConstant_One = 5,
    EngineConstant_Two = 6,
    EngineConstant_OneThird = 7,
    EngineConstant_Inverse255 = 8,
    EngineConstant_Inverse65535 = 9,
    EngineConstant_Inverse32767 = 10,
    EngineConstant_HalfQuarterPairs = 11,
    EngineConstant_InverseTwoPi = 12,
    EngineConstant_TwoPi = 13,
    EngineConstant_HalfPi = 14,
    EngineConstant_SinCube = 15,
    EngineConstant_SinFifth = 16,
    EngineConstant_SinSeventh = 17,
    EngineConstant_Atan1 = 18,
    EngineConstant_Atan2 = 19,
    EngineConstant_Atan3 = 20,
    EngineConstant_Atan4 = 21,
    EngineConstant_Exp2Coefficient5 = 22, // 1/6; 23-26 follow down to 1/5040
    EngineConstant_LogCoefficient9 = 27, // 0.500001; 28-35 follow up to 1.7491
    EngineConstant_Ln2High = 36,
    EngineConstant_Ln2Low = 37,
    EngineConstant_Log2E = 38,
    EngineConstant_ExpCoefficient1 = 39, // 0.5; 40-44 follow
    EngineConstant_Ln2 = 45,
    EngineConstant_SignAndMantissa = 47,
    EngineConstant_HalfExponent = 48, // 0.5: the exponent field of [0.5, 1)
    EngineConstant_Infinity = 49,
    EngineConstant_Inverse2Pow24 = 50,
    EngineConstant_TileX = 51, // (3, 0, 3, 0)
    EngineConstant_TileY = 52, // (0, 15, 0, 15)
    EngineConstant_TileColumns = 53, // (-4, 0, -4, 0)
    EngineConstant_TileRows = 54, // (0, -16, 0, -16)
    EngineConstant_126 = 55,
    EngineConstant_127 = 56,
};

enum FeatureFlag : uint32_t {
    FeatureFlag_BinaryConstants = 0x1,
    FeatureFlag_Seed = 0x40,
    FeatureFlag_ValueBlock = 0x80, // parameters, inputs, variables, seed state
    FeatureFlag_Loop = 0x100,
    FeatureFlag_SampleNearestWrap = 0x1000, // << sampling flags (bit 0 bilinear, bit 1 clamp)
};

// Bits 12-15: the four sampling modes (FeatureFlag_SampleNearestWrap
// shifted by the sampling flags).
constexpr uint32_t kFeatureFlagsSampling = FeatureFlag_SampleNearestWrap * 0xF;

struct FunctionInfo {
    uint32_t slotCount = 0; // registers plus spill slots, written by allocation
    uint32_t featureFlags = 0;
    uint32_t imageCount = 0;
};

class CompilerBase {
public:
    CompilerBase(const CompilerBase&) = delete;
    CompilerBase& operator=(const CompilerBase&) = delete;
    virtual ~CompilerBase() = default;

    // Starts the function by setting the seed to `value`, or to the incoming
    // seed plus `value`.
    virtual void setSeedConstant(int32_t value, bool absolute) = 0;
    // Compiles `graph` as a seed function (integers stay integers) and
    // starts the function by setting the seed to its result, or adding it.
    virtual void setSeedFunction(const FunctionGraph& graph, bool absolute) = 0;
    // Component c of the graph's result goes to per-call slot
    // outputSlotBase + c; resultMode 8 rounds it to an integer first and
    // selects the random generator with the same number.
    virtual void compileFunction(const FunctionGraph& graph, uint32_t resultMode, uint32_t outputSlotBase) = 0;
    // Stores the first `lanes` words of value into per-call slot `slot`.
    virtual void storeConstant(const uint32_t value[4], uint32_t lanes, uint32_t slot) = 0;
    // Allocates registers over the instructions and appends the function's
    // code to `out`; functionInfo() then holds the locations it used. Emit
    // is the last operation: a second emit starts the compiler over and
    // appends an empty function.
    virtual void emit(korvalith::linker::BinaryWriter& out) = 0;

    const std::vector<IrInstruction>& instructions() const { return state_.instructions; }
    const FunctionInfo& functionInfo() const { return info_; }
    CompileState& state() { return state_; }
    uint32_t lanes() const { return lanes_; }

    // --- Builder -----------------------------------------------------------
    uint32_t emitInstruction(uint32_t opcode, uint32_t lanes, uint32_t src0, uint32_t src1, uint32_t src2,
                             uint32_t immediate, uint32_t flags);
    uint32_t zeroValue();
    uint32_t allOnesValue();
    uint32_t loadSlot(uint32_t lanes, uint32_t operandClass, uint32_t immediate, uint32_t extraFlags);
    uint32_t loadEngineConstant(uint32_t k, uint32_t lanes);
    uint32_t storeSlot(uint32_t lanes, uint32_t operandClass, uint32_t value, uint32_t immediate);
    uint32_t constantValue(const uint32_t value[4], uint32_t lanes);
    uint32_t nodeConstant(uint32_t word, uint32_t valueType, uint32_t lanes);

protected:
    CompilerBase(CompileState& state, FunctionContext& context, uint32_t lanes);

    // Forgets the instructions and per-function scratch of the state.
    void reset();
    // Values cached before a loop boundary are not used after it.
    void enterConstantScope();

    CompileState& state_;
    FunctionContext& context_;
    uint32_t lanes_;
    uint32_t valueCache_[kEngineConstantCacheSize];
    uint32_t constantScopeStart_ = 0;
    FunctionInfo info_;
    uint32_t loopDepth_ = 0;
    uint64_t openLoops_ = 0;
    uint32_t internalSlotCount_ = 0; // hidden global slots: random states, loop counters
    bool emitted_ = false;
};

} // namespace korvalith::linker::dyncl
