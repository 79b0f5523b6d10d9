// Serialises function graphs as FunctionBytecode for targets without native
// code. A graph is taken apart into one expression per result component;
// every (node, component) pair with two or more users is computed once,
// kept in a temporary slot and reloaded; variable nodes are expanded once;
// the values an IfElse shares with the rest of the function are computed
// before its branch so either path can reload them (found in time
// proportional to what the branch alone uses); branches and loops
// become jumps resolved when the function is finished.
//
// Recursion follows input chains, which checkFunctionGraph bounds by
// kMaxGraphDepth.
#pragma once

#include "linker/layout/binary_writer.h"
#include "linker/dyncl/function_context.h"
#include "linker/dyncl/function_graph.h"

#include <array>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

namespace korvalith::linker::dyncl {


enum BytecodeMode : uint32_t {
    BytecodeMode_Main = 0,
    BytecodeMode_AddSeed = 1, // a seed function added to the incoming seed
    BytecodeMode_SetSeed = 2, // an absolute seed function
};

inline constexpr uint32_t kNoTemporary = 0xFFFFFFFF;

// One component of one node as an expression: its operands (children,
// null for a zero) and its users (parents, null for the function's root).
struct BytecodeComponent {
    uint32_t node = kNoNode;
    uint32_t component = 0;
    std::vector<BytecodeComponent*> children;
    std::vector<BytecodeComponent*> parents;
    // While a branch is hoisted: the branch's number and how many users
    // of the component are not yet known to lie inside the branch.
    uint32_t mark = 0;
    uint32_t usersOutside = 0;
    bool hoisted = false;
    uint32_t temporary = kNoTemporary;
    // Base of the extra components kept by PolarToCartesian and SampleColor.
    uint32_t secondTemporary = kNoTemporary;
    // PolarToCartesian or SampleColor as the root of a main function: all
    // its components are left on the stack by component 0.
    bool rootAllComponents = false;
    bool built = false;
};

class BytecodeWriter {
public:
    // Words are appended to `out`, whose block receives the fix-ups of the
    // value slots the words name.
    BytecodeWriter(FunctionContext& context, BinaryWriter& out) : context_(context), out_(out) {}

    // 1, the seed constant, then SetSeed when absolute, else AddSeed.
    void writeSeedPrologue(uint32_t seedConstant, bool absolute);
    // One function; a main function ends with Return, a seed function with
    // the seed word of its mode.
    void writeFunction(const FunctionGraph& graph, BytecodeMode mode);

private:
    BytecodeComponent* build(uint32_t node, uint32_t component);
    void buildChildren(BytecodeComponent& x);
    void addChild(BytecodeComponent& parent, uint32_t node, uint32_t component);
    void addAllComponents(BytecodeComponent& parent, uint32_t node);

    void hoist(BytecodeComponent* x);
    void collectShared(const BytecodeComponent& x, BytecodeComponent* branch,
                       std::vector<BytecodeComponent*>& collected);

    void emit(BytecodeComponent* x);
    // The words of x's node type; false when the value is never kept.
    bool emitNodeWords(BytecodeComponent& x);
    void emitChildren(const BytecodeComponent& x);
    void emitConstant(uint32_t valueType, uint32_t word);
    void emitInputLoad(const FunctionNode& node, uint32_t component, uint32_t assemblyUid);
    void emitGetVariable(BytecodeComponent& x);
    void emitSetVariable(BytecodeComponent& x);
    void emitIfElse(const BytecodeComponent& x);
    void emitLoop(const BytecodeComponent& x);
    void emitSequence(const BytecodeComponent& x);
    void emitTruncation();
    void emitComparisonOperands(const BytecodeComponent& x);
    void emitPolarToCartesian(BytecodeComponent& x);
    bool emitSampleColor(BytecodeComponent& x);
    // The sample words of component 0 (x, y, the sampling word); false
    // when the node names no image and a zero was written instead.
    bool emitSample(const BytecodeComponent& x, bool& colour);

    void word(uint32_t value);
    void op(uint32_t opcode, uint32_t operand = 0);
    void slotOp(uint32_t opcode, uint32_t fixupKind, uint32_t slot, uint32_t operand = 0);
    // A jump word whose target is set later; returns its position.
    uint64_t jump(uint32_t opcode);
    void jumpTo(uint32_t opcode, uint64_t target) { jumps_[jump(opcode)] = target; }
    uint64_t here() const { return out_.position(); }
    uint32_t newTemporary();
    uint32_t variableSlot(uint32_t identifier, uint32_t component) const;
    void closeLoop();
    void resolveJumps();

    FunctionContext& context_;
    BinaryWriter& out_;
    const FunctionGraph* graph_ = nullptr;
    BytecodeMode mode_ = BytecodeMode_Main;
    std::vector<BytecodeComponent> components_; // four per graph node
    uint32_t branches_ = 0; // branches hoisted so far, numbering the marks
    std::vector<BytecodeComponent*> pending_, touched_; // scratch of collectShared
    bool random_ = false;
    uint32_t temporaries_ = 0;
    std::vector<bool> setWritten_;
    std::unordered_map<uint32_t, std::array<uint32_t, 4>> variableTemporaries_;
    std::map<uint64_t, uint64_t> jumps_; // jump word position -> target position
    std::vector<uint64_t> loopStarts_;
    std::vector<uint64_t> loopExits_; // position of each open loop's condition jump, or kNoExit
    std::vector<uint32_t> loopNodes_; // the Loop node of each open loop
};

} // namespace korvalith::linker::dyncl
