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
#include <cstddef>
#include <cstdint>
#include <utility>
#include <unordered_map>
#include <vector>

namespace korvalith::linker::dyncl {


enum BytecodeMode : uint32_t {
    BytecodeMode_Main = 0,
    BytecodeMode_AddSeed = 1, // a seed function added to the incoming seed
    BytecodeMode_SetSeed = 2, // an absolute seed function
};

inline constexpr uint32_t kNoTemporary = 0xFFFFFFFF;

struct BytecodeComponent;

// A list of components kept inside its owner up to kInline entries, on the
// heap beyond: almost every component has at most three operands and few
// users, so the lists of a large graph cost no allocation each and lie
// with their components.
class ComponentList {
public:
    using Item = BytecodeComponent*;

    void push_back(Item item) {
        if (size_ < kInline) {
            inline_[size_] = item;
        } else {
            if (size_ == kInline) overflow_.assign(inline_, inline_ + kInline);
            overflow_.push_back(item);
        }
        ++size_;
    }
    void clear() {
        size_ = 0;
        overflow_.clear();
    }
    size_t size() const { return size_; }
    Item* begin() { return size_ > kInline ? overflow_.data() : inline_; }
    Item* end() { return begin() + size_; }
    const Item* begin() const { return size_ > kInline ? overflow_.data() : inline_; }
    const Item* end() const { return begin() + size_; }
    Item operator[](size_t i) const { return begin()[i]; }
    Item back() const { return begin()[size_ - 1]; }

private:
    static constexpr uint32_t kInline = 3;
    // The entries are in inline_ while there are at most kInline of them,
    // else all in overflow_.
    Item inline_[kInline] = {};
    uint32_t size_ = 0;
    std::vector<Item> overflow_;
};

// One component of one node as an expression: its operands (children,
// null for a zero) and its users (parents, null for the function's root).
struct BytecodeComponent {
    uint32_t node = kNoNode;
    uint32_t component = 0;
    ComponentList children;
    ComponentList parents;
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

// The expression components of the function being written. A link keeps
// one across its functions, so that each reuses the memory of the ones
// before instead of growing its own.
struct BytecodeComponents {
    std::vector<BytecodeComponent> components; // of every node, in node order
    std::vector<size_t> first; // per node: its component 0 in components
};

class BytecodeWriter {
public:
    // Words are appended to `out`, whose block receives the fix-ups of the
    // value slots the words name.
    BytecodeWriter(FunctionContext& context, BinaryWriter& out) : BytecodeWriter(context, out, ownComponents_) {}
    BytecodeWriter(FunctionContext& context, BinaryWriter& out, BytecodeComponents& components)
        : context_(context), out_(out), components_(components.components), firstComponent_(components.first) {}

    // 1, the seed constant, then SetSeed when absolute, else AddSeed.
    void writeSeedPrologue(uint32_t seedConstant, bool absolute);
    // One function; a main function ends with Return, a seed function with
    // the seed word of its mode.
    void writeFunction(const FunctionGraph& graph, BytecodeMode mode);

private:
    void placeComponents(const FunctionGraph& graph);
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
    void jumpTo(uint32_t opcode, uint64_t target) { setJumpTarget(jump(opcode), target); }
    void setJumpTarget(uint64_t jumpAt, uint64_t target);
    // kNoJumpTarget while the jump's target is not known.
    uint64_t jumpTarget(uint64_t jumpAt) const;
    uint64_t here() const { return out_.position(); }
    uint32_t newTemporary();
    uint32_t variableSlot(uint32_t identifier, uint32_t component) const;
    void closeLoop();
    void resolveJumps();

    FunctionContext& context_;
    BinaryWriter& out_;
    const FunctionGraph* graph_ = nullptr;
    BytecodeMode mode_ = BytecodeMode_Main;
    BytecodeComponents ownComponents_;
    std::vector<BytecodeComponent>& components_;
    std::vector<size_t>& firstComponent_;
    uint32_t branches_ = 0; // branches hoisted so far, numbering the marks
    std::vector<BytecodeComponent*> pending_, touched_; // scratch of collectShared
    bool random_ = false;
    uint32_t temporaries_ = 0;
    std::vector<bool> setWritten_;
    std::unordered_map<uint32_t, std::array<uint32_t, 4>> variableTemporaries_;
    static constexpr uint64_t kNoJumpTarget = ~uint64_t(0);
    // (jump word position, target position) of the function's jumps.
    std::vector<std::pair<uint64_t, uint64_t>> jumps_;
    std::vector<uint64_t> loopStarts_;
    std::vector<uint64_t> loopExits_; // position of each open loop's condition jump, or kNoExit
    std::vector<uint32_t> loopNodes_; // the Loop node of each open loop
};

} // namespace korvalith::linker::dyncl
