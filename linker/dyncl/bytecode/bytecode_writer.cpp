/*
 * Turns a function graph into words for the stack machine, one value component at a time. Writing
 * runs in a fixed order: the components reachable from the last node are built with links to their
 * children and users, the IfElse components are hoisted, and then the words are emitted
 * recursively, operands before operators. The user lists gathered while building decide which
 * values go to temporaries at their first emission and which components must be evaluated ahead of
 * a branch. Slot operands are left to fixups on the output block, while forward jumps are recorded
 * during emission and patched once the function is complete. The state for one function lives in
 * the writer and is reset at the start of the next, so functions are written one after another.
 */
#include "linker/dyncl/bytecode/bytecode_writer.h"

#include "linker/dyncl/bytecode/bytecode_op.h"
#include "linker/link_error.h"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace korvalith::linker::dyncl {


namespace {

// Stands in loopExits_ for a loop without a condition, so that the three loop stacks keep equal
// depth and are popped together.
constexpr uint64_t kNoExit = ~uint64_t(0);
constexpr uint32_t kOneBits = 0x3F800000;
constexpr uint32_t kOneThirdBits = 0x3EAAAAAB;
constexpr uint32_t kAllOnes = 0xFFFFFFFF;

bool isBooleanType(uint32_t valueType) { return valueClassOf(valueType) == kValueClassBoolean; }

// The opcodes of node types 35-45, in type order.
constexpr uint32_t kUnaryOps[] = {BytecodeOp_Abs, BytecodeOp_Floor, BytecodeOp_Ceil, BytecodeOp_Cos,
                                  BytecodeOp_Sin, BytecodeOp_Sqrt,  BytecodeOp_Log,  BytecodeOp_Exp,
                                  BytecodeOp_Exp2, BytecodeOp_Tan};

} // namespace

// Leaves nothing on the stack: the pushed constant is popped by the seed operation, which either
// replaces the seed or adds to it. The constant goes out as raw bits, with no conversion to float.
void BytecodeWriter::writeSeedPrologue(uint32_t seedConstant, bool absolute) {
    op(BytecodeOp_PushImmediate);
    word(seedConstant);
    op(absolute ? BytecodeOp_SetSeed : BytecodeOp_AddSeed);
}

// The last node of the graph is its result. An empty graph has no roots, so just the closing
// operation is written. The order of the passes matters: building finds random_ and the first free
// temporary slot, both needed before the first word goes out, and hoisting needs the complete user
// lists.
void BytecodeWriter::writeFunction(const FunctionGraph& graph, BytecodeMode mode) {
    graph_ = &graph;
    mode_ = mode;
    jumps_.clear();
    placeComponents(graph);
    random_ = false;
    temporaries_ = 0;
    setWritten_.assign(graph.nodeCount(), false);
    variableTemporaries_.clear();
    loopStarts_.clear();
    loopExits_.clear();
    loopNodes_.clear();

    std::vector<BytecodeComponent*> roots;
    if (graph.nodeCount() != 0) {
        const uint32_t root = graph.nodeCount() - 1;
        const uint32_t components = valueTypeComponents(graph.nodes[root].valueType);
        for (uint32_t c = 0; c < components; ++c) {
            BytecodeComponent* x = build(root, c);
            // The null parent counts the function's result as a user. A root component that
            // another component reads as well thus has two parents and gets a temporary.
            x->parents.push_back(nullptr);
            roots.push_back(x);
            // Component 0 of such a root leaves the values of its other components on the stack
            // too, so building those as roots would push them twice.
            if (x->rootAllComponents) break;
        }
    }
    // Restarts the peel marks of collectShared(), which go with the components placed anew for
    // this function.
    branches_ = 0;
    for (BytecodeComponent* x : roots) hoist(x);
    // Has to come before the roots' words, as the machine expects it first. The flag was set while
    // building, so a Random node that the result does not reach does not cause it.
    if (mode_ == BytecodeMode_Main && random_) op(BytecodeOp_RandomInit);
    for (BytecodeComponent* x : roots) emit(x);
    // A loop whose last component no user asked for is closed before the end.
    while (!loopStarts_.empty()) closeLoop();
    // Reads mode_ again rather than the parameter: an Add met in a seed function switches it to
    // AddSeed during emission, and the value left on the stack then has to be added to the seed,
    // not replace it.
    op(mode_ == BytecodeMode_Main ? BytecodeOp_Return
       : mode_ == BytecodeMode_AddSeed ? BytecodeOp_AddSeed
                                       : BytecodeOp_SetSeed);
    resolveJumps();
}

// --- Components -------------------------------------------------------------

// Each node has as many components as its value (at most four), side by
// side: most nodes are scalar, so a large graph's components take a
// quarter of four per node.
void BytecodeWriter::placeComponents(const FunctionGraph& graph) {
    firstComponent_.resize(graph.nodeCount());
    size_t count = 0;
    for (uint32_t n = 0; n < graph.nodeCount(); ++n) {
        // A running sum: nodes of 1, 3 and 1 components start at 0, 1 and 4, and five components
        // are placed.
        firstComponent_[n] = count;
        count += std::min(valueTypeComponents(graph.nodes[n].valueType), 4u);
    }
    // Sized once, before anything is built. Roots, children and parents hold pointers into this
    // vector, so growing it during the build would leave them dangling.
    components_.assign(count, {});
}

// Builds a component and, recursively, what it reads; a second request returns the same object,
// which is how shared values come to have several parents. A component the node does not have
// gives null, which is emitted as a zero.
BytecodeComponent* BytecodeWriter::build(uint32_t node, uint32_t component) {
    const FunctionNode& source = graph_->nodes[node];
    const uint32_t components = valueTypeComponents(source.valueType);
    // The limit of four matches placeComponents(); a higher index would land in the components of
    // the next node.
    if (component > 3 || component >= components) return nullptr;
    BytecodeComponent& x = components_[firstComponent_[node] + component];
    if (x.built) return &x;
    // Set before the children are built, so a request for this component from further down returns
    // it instead of building it again.
    x.built = true;
    x.node = node;
    x.component = component;
    if (source.type == FunctionNodeType_Random) random_ = true;
    // Temporaries follow every global variable slot the function names.
    if (source.type == FunctionNodeType_GetGlobalVariable || source.type == FunctionNodeType_SetGlobalVariable)
        temporaries_ = std::max(temporaries_, source.identifier() + components);
    buildChildren(x);
    return &x;
}

// A missing child is kept as null so that operands stay at their positions. The parent is recorded
// once per use: a component that multiplies a value by itself appears twice among that value's
// parents, and the value gets a temporary.
void BytecodeWriter::addChild(BytecodeComponent& parent, uint32_t node, uint32_t component) {
    BytecodeComponent* child = node == kNoNode ? nullptr : build(node, component);
    parent.children.push_back(child);
    if (child != nullptr) child->parents.push_back(&parent);
}

void BytecodeWriter::addAllComponents(BytecodeComponent& parent, uint32_t node) {
    if (node == kNoNode) return;
    const uint32_t components = valueTypeComponents(graph_->nodes[node].valueType);
    for (uint32_t k = 0; k < components; ++k) addChild(parent, node, k);
}

// Fixes the layout of children that the emit functions index by position, so a change to a case
// here needs the same change in its counterpart there.
void BytecodeWriter::buildChildren(BytecodeComponent& x) {
    const uint32_t n = x.node;
    const uint32_t c = x.component;
    const FunctionNode& node = graph_->nodes[n];
    const FunctionGraph& graph = *graph_;
    auto in = [&](uint32_t k) { return graph.input(n, k); };
    auto componentsOf = [&](uint32_t input) {
        return input == kNoNode ? 0u : valueTypeComponents(graph.nodes[input].valueType);
    };
    // The same node writeFunction() takes as the root. Just a main function returns several
    // components, so seed functions do not get the form that leaves them all on the stack.
    const bool rootOfMain = mode_ == BytecodeMode_Main && n + 1 == graph.nodeCount();
    switch (node.type) {
    case FunctionNodeType_SetLocalVariable:
    case FunctionNodeType_SetNodeVariable:
    case FunctionNodeType_SetGlobalVariable:
        // Each component of the node lists the whole input, because whichever is emitted first
        // stores the entire variable.
        addAllComponents(x, in(0));
        break;
    case FunctionNodeType_IfElse:
        addChild(x, in(0), 0);
        addChild(x, in(1), c);
        addChild(x, in(2), c);
        break;
    case FunctionNodeType_Reserved10:
    case FunctionNodeType_Reserved25:
        break;
    case FunctionNodeType_Loop:
        // Component 0 holds the init components, then the condition if there is one, then its body
        // value. The other components hold just their body value, so the body is the last child in
        // either case.
        if (c == 0) {
            addAllComponents(x, in(0));
            if (in(1) != kNoNode) addChild(x, in(1), 0);
        } else {
            build(n, 0); // holds the init and condition any component may open the loop with
        }
        if (in(2) != kNoNode) addChild(x, in(2), c);
        break;
    case FunctionNodeType_Sequence: {
        uint32_t last = kNoNode;
        for (uint32_t input : graph.inputs(node)) {
            if (input == kNoNode) continue;
            // The walk runs one input behind: an input is added with all its components once a
            // later one shows it is not the last. The last one gives the result, so just component
            // c of it is read.
            if (last != kNoNode) addAllComponents(x, last);
            last = input;
        }
        if (last == kNoNode) {
            // Keeps the list from being empty, since emitSequence() reads its last entry.
            x.children.push_back(nullptr);
        } else {
            addChild(x, last, c);
        }
        break;
    }
    case FunctionNodeType_Compose13:
    case FunctionNodeType_Compose14:
    case FunctionNodeType_Compose15: {
        uint32_t before = 0;
        for (uint32_t input : graph.inputs(node)) {
            if (input == kNoNode) continue;
            const uint32_t count = componentsOf(input);
            // Finds c in the inputs laid end to end. With inputs of 2 and 1 components, c = 2 is
            // past the first (2 < 0 + 2 fails), and before = 2 then selects component 0 of the
            // second.
            if (c < before + count) {
                addChild(x, input, c - before);
                return;
            }
            before += count;
        }
        x.children.push_back(nullptr);
        break;
    }
    case FunctionNodeType_Swizzle:
        // Two bits of the payload select the source of each component. A payload of 1 swaps a
        // pair: component 0 reads (1 >> 0) & 3 = 1 and component 1 reads (1 >> 2) & 3 = 0.
        addChild(x, in(0), (node.payload[0] >> (2 * c)) & 3);
        break;
    case FunctionNodeType_Multiply:
        // Component c reads each input's component min(c, last), as native
        // code does: a one-component input scales every component.
        for (uint32_t k = 0; k < 2; ++k) {
            const uint32_t count = componentsOf(in(k));
            addChild(x, in(k), count == 0 ? c : std::min(c, count - 1));
        }
        break;
    case FunctionNodeType_Dot:
        if (in(0) == kNoNode) {
            x.children.push_back(nullptr);
            break;
        }
        // The factors are interleaved as a0, b0, a1, b1, which is the order emission multiplies
        // and sums them in.
        for (uint32_t k = 0; k < componentsOf(in(0)); ++k) {
            addChild(x, in(0), k);
            addChild(x, in(1), k);
        }
        break;
    case FunctionNodeType_Atan2:
    case FunctionNodeType_SampleGrayscale:
        addChild(x, in(0), 0);
        addChild(x, in(0), 1);
        break;
    case FunctionNodeType_PolarToCartesian:
        if (c > 0) {
            // The higher components depend on component 0 of the same node, which runs the
            // operation once and keeps the other results in temporaries.
            addChild(x, n, 0);
        } else {
            addChild(x, in(0), 0);
            addChild(x, in(1), 0);
            x.rootAllComponents = rootOfMain;
        }
        break;
    case FunctionNodeType_Lerp:
        addChild(x, in(0), c);
        addChild(x, in(1), c);
        // The weight is read from component 0 whatever c is, so one scalar weight serves a whole
        // vector.
        addChild(x, in(2), 0);
        break;
    case FunctionNodeType_SampleColor:
        if (c > 0) {
            addChild(x, n, 0);
        } else {
            addChild(x, in(0), 0);
            addChild(x, in(0), 1);
            x.rootAllComponents = rootOfMain;
        }
        break;
    default:
        for (uint32_t input : graph.inputs(node)) addChild(x, input, c);
        break;
    }
}

// --- Branch hoisting --------------------------------------------------------

void BytecodeWriter::hoist(BytecodeComponent* x) {
    if (x == nullptr || x->hoisted) return;
    x->hoisted = true;
    const bool branches = graph_->nodes[x->node].type == FunctionNodeType_IfElse && x->children.size() == 3 &&
                          x->children[1] != nullptr && x->children[2] != nullptr;
    if (branches) {
        BytecodeComponent* condition = x->children[0];
        BytecodeComponent* thenChild = x->children[1];
        BytecodeComponent* elseChild = x->children[2];
        std::vector<BytecodeComponent*> collected;
        collectShared(*x, thenChild, collected);
        collectShared(*x, elseChild, collected);
        // Both uses come from the IfElse itself, so the peel sees no outside user and would take
        // this value as the branch's own. It is added by hand to be computed once, before the
        // jump.
        if (thenChild == elseChild) collected.push_back(thenChild);
        x->children.clear();
        x->children.push_back(condition);
        for (BytecodeComponent* shared : collected)
            if (std::find(x->children.begin() + 1, x->children.end(), shared) == x->children.end())
                x->children.push_back(shared);
        x->children.push_back(thenChild);
        x->children.push_back(elseChild);
    }
    for (size_t i = 0; i < x->children.size(); ++i) hoist(x->children[i]);
}

// The components a branch of IfElse x reads that something outside the
// branch reads too: the branch's own components are those all of whose
// users are the IfElse or its own components, found by peeling from the
// branch's top; the components the peel reaches but cannot take are the
// shared ones, in the order they were first reached.
void BytecodeWriter::collectShared(const BytecodeComponent& x, BytecodeComponent* branch,
                                   std::vector<BytecodeComponent*>& collected) {
    // A fresh number for each peel makes the user counts left by earlier peels stale, so reach()
    // counts again without a pass over the components to clear them.
    const uint32_t mark = ++branches_;
    auto reach = [&](BytecodeComponent* c) {
        if (c->mark != mark) {
            c->mark = mark;
            c->usersOutside = uint32_t(std::count_if(c->parents.begin(), c->parents.end(), [&](const BytecodeComponent* p) {
                return p != nullptr && p != &x;
            }));
            touched_.push_back(c);
        }
    };
    pending_.clear();
    touched_.clear();
    reach(branch);
    // A branch top with another user is not entered: it stays in touched_ with a count above zero
    // and is itself the shared component.
    if (branch->usersOutside == 0) pending_.push_back(branch);
    while (!pending_.empty()) {
        BytecodeComponent* inside = pending_.back();
        pending_.pop_back();
        for (size_t i = inside->children.size(); i-- > 0;) {
            BytecodeComponent* child = inside->children[i];
            if (child == nullptr) continue;
            reach(child);
            // Takes off one use coming from inside the branch. If the branch is a + b and a is
            // also read elsewhere, b goes from 1 to 0 and is peeled in turn, while a goes from 2
            // to 1 and is collected.
            if (--child->usersOutside == 0) pending_.push_back(child);
        }
    }
    for (BytecodeComponent* c : touched_)
        if (c->usersOutside != 0) collected.push_back(c);
}

// --- Emission ---------------------------------------------------------------

void BytecodeWriter::emit(BytecodeComponent* x) {
    if (x == nullptr) {
        op(BytecodeOp_Zero);
        return;
    }
    if (x->temporary != kNoTemporary) {
        slotOp(BytecodeOp_Load, FixupKind_Class3Slot, x->temporary);
        return;
    }
    const bool keepable = emitNodeWords(*x);
    // Constants, parameters and plain input reads are not keepable: repeating the push or load
    // costs no more than reloading a temporary.
    if (keepable && x->parents.size() >= 2) {
        x->temporary = newTemporary();
        slotOp(BytecodeOp_Store, FixupKind_Class3Slot, x->temporary);
    }
}

void BytecodeWriter::emitChildren(const BytecodeComponent& x) {
    for (BytecodeComponent* child : x.children) emit(child);
}

// Writes the words that compute one component and returns whether the result is worth a temporary
// when it has several users.
bool BytecodeWriter::emitNodeWords(BytecodeComponent& x) {
    const FunctionNode& node = graph_->nodes[x.node];
    const uint32_t c = x.component;
    // The first `count` operands; a missing one is a zero.
    auto operands = [&](uint32_t count) {
        for (uint32_t k = 0; k < count; ++k) emit(k < x.children.size() ? x.children[k] : nullptr);
    };
    auto unary = [&](uint32_t opcode) {
        operands(1);
        op(opcode);
        return true;
    };
    auto binary = [&](uint32_t opcode) {
        operands(2);
        op(opcode);
        return true;
    };
    switch (node.type) {
    case FunctionNodeType_Constant:
        emitConstant(node.valueType, node.payload[c]);
        return false;
    case FunctionNodeType_GetParameter:
        if (node.identifier() == 0) {
            emitInputLoad(node, c, kParameterZeroInputUid);
        } else {
            // The slot number goes straight into the operand without a fixup, unlike parameter 0
            // and the variables.
            op(BytecodeOp_Load, node.identifier() + c);
        }
        return false;
    case FunctionNodeType_GetInput:
        emitInputLoad(node, c, node.payload[0]);
        return false;
    case FunctionNodeType_GetLocalVariable:
    case FunctionNodeType_GetNodeVariable:
    case FunctionNodeType_GetGlobalVariable:
        emitGetVariable(x);
        return true;
    case FunctionNodeType_SetLocalVariable:
    case FunctionNodeType_SetNodeVariable:
    case FunctionNodeType_SetGlobalVariable:
        emitSetVariable(x);
        return true;
    case FunctionNodeType_IfElse:
        emitIfElse(x);
        return true;
    case FunctionNodeType_Loop:
        emitLoop(x);
        return true;
    case FunctionNodeType_Sequence:
        emitSequence(x);
        return true;
    case FunctionNodeType_Compose13:
    case FunctionNodeType_Compose14:
    case FunctionNodeType_Compose15:
    case FunctionNodeType_Swizzle:
        emitChildren(x);
        return true;
    case FunctionNodeType_Cast:
        operands(1);
        // A cast rounds down, so -1.5 becomes -2; integer Divide and Modulo round toward zero
        // instead.
        if (isIntegerValueType(node)) op(BytecodeOp_Floor);
        return true;
    case FunctionNodeType_Add:
        if (mode_ == BytecodeMode_Main) return binary(BytecodeOp_Add);
        // In a seed function every Add feeds the seed: the first operand
        // sets it (or is added), the second is added.
        operands(1);
        op(mode_ == BytecodeMode_AddSeed ? BytecodeOp_AddSeed : BytecodeOp_SetSeed);
        // Must follow the first operand, which may be an Add itself. For (a + b) + c in a SetSeed
        // function, the inner node writes a, SetSeed, b; the outer one then writes AddSeed and c,
        // and writeFunction() closes with the last AddSeed.
        mode_ = BytecodeMode_AddSeed;
        emit(x.children.size() > 1 ? x.children[1] : nullptr);
        return true;
    case FunctionNodeType_Subtract:
        return binary(BytecodeOp_Subtract);
    case FunctionNodeType_Multiply:
        return binary(BytecodeOp_Multiply);
    case FunctionNodeType_Divide:
    case FunctionNodeType_Modulo:
        binary(node.type == FunctionNodeType_Divide ? BytecodeOp_Divide : BytecodeOp_Modulo);
        if (isIntegerValueType(node)) emitTruncation();
        return true;
    case FunctionNodeType_Negate:
        return unary(BytecodeOp_Negate);
    case FunctionNodeType_Dot: {
        const size_t pairs = x.children.size() / 2;
        if (pairs == 0) {
            op(BytecodeOp_Zero);
            return true;
        }
        for (size_t k = 0; k < pairs; ++k) {
            emit(x.children[2 * k]);
            emit(x.children[2 * k + 1]);
            op(BytecodeOp_Multiply);
            // The first product has no sum to join yet; each later one is added to the running
            // total, so one value remains.
            if (k > 0) op(BytecodeOp_Add);
        }
        return true;
    }
    case FunctionNodeType_And:
        return binary(BytecodeOp_And);
    case FunctionNodeType_Or:
        return binary(BytecodeOp_Or);
    case FunctionNodeType_Not:
        return unary(BytecodeOp_Not);
    case FunctionNodeType_Equal:
    case FunctionNodeType_NotEqual:
    case FunctionNodeType_Greater:
    case FunctionNodeType_GreaterEqual:
    case FunctionNodeType_Less:
    case FunctionNodeType_LessEqual: {
        // Indexed by distance from Equal, so the rows follow the order of the node types. The
        // machine has no greater-equal or less-equal, which are written as the negated opposite: 2
        // >= 2 is Less, giving false, then Not. A second entry of 0 means no further operation.
        static constexpr uint32_t kComparisons[6][2] = {
            {BytecodeOp_Equal, 0},   {BytecodeOp_NotEqual, 0}, {BytecodeOp_Greater, 0},
            {BytecodeOp_Less, BytecodeOp_Not}, {BytecodeOp_Less, 0}, {BytecodeOp_Greater, BytecodeOp_Not}};
        emitComparisonOperands(x);
        const uint32_t* ops = kComparisons[node.type - FunctionNodeType_Equal];
        op(ops[0]);
        if (ops[1] != 0) op(ops[1]);
        return true;
    }
    case FunctionNodeType_Atan2:
        return binary(BytecodeOp_Atan2);
    case FunctionNodeType_PolarToCartesian:
        emitPolarToCartesian(x);
        return true;
    case FunctionNodeType_Lerp:
        operands(2);
        // With a and b on the stack, Over gives a, b, a and Subtract leaves a, b - a; the weight
        // then scales the difference before a is added. For a = 2, b = 6 and weight 0.25 this is 2
        // + 4 * 0.25 = 3.
        op(BytecodeOp_Over);
        op(BytecodeOp_Subtract);
        emit(x.children.size() > 2 ? x.children[2] : nullptr);
        op(BytecodeOp_Multiply);
        op(BytecodeOp_Add);
        return true;
    case FunctionNodeType_Min:
        return binary(BytecodeOp_Min);
    case FunctionNodeType_Max:
        return binary(BytecodeOp_Max);
    case FunctionNodeType_Random:
        return unary(BytecodeOp_Random);
    case FunctionNodeType_SampleGrayscale: {
        bool colour = false;
        if (!emitSample(x, colour)) return false;
        if (colour) {
            // A colour sample leaves r, g, b, a with a on top. Alpha is dropped and the other
            // three are averaged into one grey value.
            op(BytecodeOp_Pop);
            op(BytecodeOp_Add);
            op(BytecodeOp_Add);
            emitConstant(node.valueType, kOneThirdBits);
            op(BytecodeOp_Multiply);
        }
        return true;
    }
    case FunctionNodeType_SampleColor:
        return emitSampleColor(x);
    case FunctionNodeType_Log2:
        return unary(BytecodeOp_Log2);
    case FunctionNodeType_Pow:
        return binary(BytecodeOp_Pow);
    default:
        if (node.type >= FunctionNodeType_Abs && node.type <= FunctionNodeType_Tan)
            return unary(kUnaryOps[node.type - FunctionNodeType_Abs]);
        // Reserved types and types above 54 are zeros.
        emitConstant(node.valueType, 0);
        return false;
    }
}

void BytecodeWriter::emitConstant(uint32_t valueType, uint32_t value) {
    uint32_t bits = value;
    if (valueType == FunctionValueType_Boolean) {
        // Any float but zero, NaN included, is true.
        bits = (value & 0x7FFFFFFF) != 0 ? kAllOnes : 0;
    } else if (isIntegerValueType(valueType)) {
        // Seed functions work on integers, so the bits are pushed unchanged. A main function
        // computes in floats, where an integer 3 becomes 3.0 and 0xFFFFFFFF becomes -1.0.
        if (mode_ != BytecodeMode_Main) {
            op(BytecodeOp_PushImmediate);
            word(value);
            return;
        }
        // Signed for every integer type, as native code converts them.
        bits = std::bit_cast<uint32_t>(float(int32_t(value)));
    } else if (valueTypeComponents(valueType) == 0) {
        return;
    }
    // Zero and One take a single word where an immediate takes two. The test is on bits, so -0.0
    // is pushed as an immediate and keeps its sign.
    if (valueType != FunctionValueType_Boolean && bits == 0) {
        op(BytecodeOp_Zero);
    } else if (valueType != FunctionValueType_Boolean && bits == kOneBits) {
        op(BytecodeOp_One);
    } else {
        op(BytecodeOp_PushImmediate);
        word(bits);
    }
}

void BytecodeWriter::emitInputLoad(const FunctionNode& node, uint32_t component, uint32_t assemblyUid) {
    const uint32_t uid = context_.translateInputUid(assemblyUid);
    // An input with a constant value is written into the code and is not noted as read.
    if (const auto constant = context_.constantInput(uid)) {
        emitConstant(node.valueType, (*constant)[component]);
        return;
    }
    context_.noteInputRead(uid);
    uint32_t opcode = BytecodeOp_Load;
    if (isBooleanType(node.valueType)) {
        opcode = BytecodeOp_LoadBoolean;
    } else if (isIntegerValueType(node) && mode_ == BytecodeMode_Main) {
        opcode = BytecodeOp_LoadInteger;
    }
    slotOp(opcode, FixupKind_InputSlot, uid, component);
}

uint32_t BytecodeWriter::variableSlot(uint32_t identifier, uint32_t component) const {
    return identifier + component;
}

// Every component of the variable is loaded into a temporary at the first
// use of the node; later uses reload the temporary.
void BytecodeWriter::emitGetVariable(BytecodeComponent& x) {
    const FunctionNode& node = graph_->nodes[x.node];
    auto known = variableTemporaries_.find(x.node);
    if (known != variableTemporaries_.end()) {
        slotOp(BytecodeOp_Load, FixupKind_Class3Slot, known->second[x.component]);
        return;
    }
    // Reading the whole variable at once fixes its value at this point. If a node sets v to v with
    // its two components swapped, the first store overwrites component 0, and the second still
    // gets the old component 0 from its temporary.
    std::array<uint32_t, 4> temporaries{};
    const uint32_t components = valueTypeComponents(node.valueType);
    for (uint32_t k = 0; k < components; ++k) {
        const uint32_t slot = variableSlot(node.identifier(), k);
        if (node.type == FunctionNodeType_GetLocalVariable) {
            slotOp(BytecodeOp_Load, FixupKind_Class1Slot, context_.localSlot(VariableAccess_Read, slot));
        } else if (node.type == FunctionNodeType_GetNodeVariable) {
            context_.noteSlotUse(SlotClass_Node, slot);
            slotOp(BytecodeOp_Load, FixupKind_Class2Slot, slot);
        } else {
            context_.noteSlotUse(SlotClass_Global, slot);
            slotOp(BytecodeOp_Load, FixupKind_Class3Slot, slot);
        }
        temporaries[k] = newTemporary();
        slotOp(BytecodeOp_Store, FixupKind_Class3Slot, temporaries[k]);
        // Leaves just the requested component on the stack. For component 1 of 3, value 0 is
        // popped, value 1 stays, and value 2 is pushed above it and popped again.
        if (k != x.component) op(BytecodeOp_Pop);
    }
    variableTemporaries_.emplace(x.node, temporaries);
}

// The node stores every component at its first use; later uses read the
// variable back.
void BytecodeWriter::emitSetVariable(BytecodeComponent& x) {
    const FunctionNode& node = graph_->nodes[x.node];
    const bool local = node.type == FunctionNodeType_SetLocalVariable;
    const uint32_t fixupKind = local                                           ? FixupKind_Class1Slot
                               : node.type == FunctionNodeType_SetNodeVariable ? FixupKind_Class2Slot
                                                                               : FixupKind_Class3Slot;
    // Used for node and global variables; a local one gets its slot from localSlot() instead.
    const SlotClass slotClass = fixupKind == FixupKind_Class2Slot ? SlotClass_Node : SlotClass_Global;
    auto access = [&](uint32_t opcode, uint32_t component, VariableAccess kind) {
        const uint32_t slot = variableSlot(node.identifier(), component);
        if (local) {
            slotOp(opcode, fixupKind, context_.localSlot(kind, slot));
        } else {
            context_.noteSlotUse(slotClass, slot);
            slotOp(opcode, fixupKind, slot);
        }
    };
    if (setWritten_[x.node]) {
        access(BytecodeOp_Load, x.component, VariableAccess_Read);
        return;
    }
    setWritten_[x.node] = true;
    const uint32_t components = valueTypeComponents(node.valueType);
    for (uint32_t k = 0; k < components; ++k) {
        // An input with fewer components than the variable fills the rest with zeros.
        emit(k < x.children.size() ? x.children[k] : nullptr);
        access(BytecodeOp_Store, k, VariableAccess_Write);
        if (k != x.component) op(BytecodeOp_Pop);
    }
}

// The condition stays on the stack below while the shared components are evaluated; each is popped
// again, as its value waits in a temporary if it is keepable. JumpIfTrue then takes the condition,
// the else value follows directly, and the then value comes after the jump over it.
void BytecodeWriter::emitIfElse(const BytecodeComponent& x) {
    const size_t count = x.children.size();
    emit(x.children[0]);
    for (size_t i = 1; i + 2 < count; ++i) {
        emit(x.children[i]);
        op(BytecodeOp_Pop);
    }
    const uint64_t toThen = jump(BytecodeOp_JumpIfTrue);
    emit(x.children[count - 1]);
    const uint64_t toEnd = jump(BytecodeOp_Jump);
    setJumpTarget(toThen, here());
    emit(x.children[count - 2]);
    setJumpTarget(toEnd, here());
}

// Component 0 opens the loop: init, LoopBegin, the condition and its exit
// jump; every component adds its body value; the last one jumps back and
// closes the loop. A later component whose loop is not the innermost open
// one opens it again, so every LoopBack has its LoopBegin.
void BytecodeWriter::emitLoop(const BytecodeComponent& x) {
    const FunctionNode& node = graph_->nodes[x.node];
    const uint32_t n = x.node;
    const uint32_t components = valueTypeComponents(node.valueType);
    const bool hasCondition = graph_->input(n, 1) != kNoNode;
    const bool hasBody = graph_->input(n, 2) != kNoNode;
    // True while component 0, or another earlier component, has left this same loop innermost, so
    // that this body value joins the same pass.
    const bool open = x.component > 0 && !loopStarts_.empty() && loopNodes_.back() == n;
    if (!open) {
        const BytecodeComponent& first = components_[firstComponent_[n]];
        const uint32_t init = graph_->input(n, 0);
        const uint32_t initCount = init == kNoNode ? 0 : valueTypeComponents(graph_->nodes[init].valueType);
        // The init values are evaluated once, ahead of LoopBegin, for what they store; their
        // results are dropped.
        for (uint32_t i = 0; i < initCount; ++i) {
            emit(first.children[i]);
            op(BytecodeOp_Pop);
        }
        op(BytecodeOp_LoopBegin);
        word(node.payload[0]);
        // Taken after LoopBegin and its count word, so that going back reaches the condition and
        // does not begin the loop again.
        loopStarts_.push_back(here());
        loopNodes_.push_back(n);
        if (hasCondition) {
            emit(first.children[initCount]);
            // The loop is left when the condition is true, not when it is false.
            loopExits_.push_back(jump(BytecodeOp_JumpIfTrue));
        } else {
            loopExits_.push_back(kNoExit);
        }
    }
    if (hasBody) {
        emit(x.children.back());
    } else {
        op(BytecodeOp_Zero);
    }
    if (x.component + 1 == components) closeLoop();
}

void BytecodeWriter::closeLoop() {
    jumpTo(BytecodeOp_LoopBack, loopStarts_.back());
    // The exit lands on the LoopEnd written below, so leaving by the condition passes through it
    // as well.
    if (loopExits_.back() != kNoExit) setJumpTarget(loopExits_.back(), here());
    loopStarts_.pop_back();
    loopExits_.pop_back();
    loopNodes_.pop_back();
    op(BytecodeOp_LoopEnd);
}

void BytecodeWriter::emitSequence(const BytecodeComponent& x) {
    const size_t count = x.children.size();
    for (size_t i = 0; i + 1 < count; ++i) {
        BytecodeComponent* child = x.children[i];
        // An input with a temporary has been evaluated already, for instance by another component
        // of this sequence; loading it just to pop it would do nothing.
        if (child == nullptr || child->temporary != kNoTemporary) continue;
        emit(child);
        op(BytecodeOp_Pop);
    }
    emit(x.children[count - 1]);
}

// Integer quotients and remainders are truncated toward zero: ceil below
// zero, floor above.
void BytecodeWriter::emitTruncation() {
    // The comparison uses up the copy and the jump its result, so the quotient itself is on the
    // stack for both roundings. -7 / 2 gives -3.5 and takes the ceil to -3; 3.5 takes the floor to
    // 3.
    op(BytecodeOp_Dup);
    op(BytecodeOp_Zero);
    op(BytecodeOp_Less);
    const uint64_t toNegative = jump(BytecodeOp_JumpIfTrue);
    op(BytecodeOp_Floor);
    const uint64_t toEnd = jump(BytecodeOp_Jump);
    setJumpTarget(toNegative, here());
    op(BytecodeOp_Ceil);
    setJumpTarget(toEnd, here());
}

// Booleans compare as 1.0 and 0.0: masks, read as floats, are NaNs.
void BytecodeWriter::emitComparisonOperands(const BytecodeComponent& x) {
    for (size_t k = 0; k < 2; ++k) {
        BytecodeComponent* child = k < x.children.size() ? x.children[k] : nullptr;
        emit(child);
        if (child != nullptr && isBooleanType(graph_->nodes[child->node].valueType)) {
            // And with the bits of 1.0 turns an all-ones mask into 1.0 and leaves an empty mask at
            // 0.0.
            op(BytecodeOp_One);
            op(BytecodeOp_And);
        }
    }
}

void BytecodeWriter::emitPolarToCartesian(BytecodeComponent& x) {
    if (x.component == 0) {
        emit(x.children.size() > 0 ? x.children[0] : nullptr);
        emit(x.children.size() > 1 ? x.children[1] : nullptr);
        op(BytecodeOp_PolarToCartesian);
        if (!x.rootAllComponents) {
            // The operation leaves y on top of x. y is put aside for component 1 and popped, so x
            // remains as this component's value; as the root of a main function both stay.
            x.secondTemporary = newTemporary();
            slotOp(BytecodeOp_Store, FixupKind_Class3Slot, x.secondTemporary);
            op(BytecodeOp_Pop);
        }
        return;
    }
    BytecodeComponent* first = x.children[0];
    // Had component 0 another reader, it would have two parents and a temporary once emitted.
    // Without one it is emitted here for its stored y, and its x is dropped.
    if (first->temporary == kNoTemporary) {
        emit(first);
        op(BytecodeOp_Pop);
    }
    slotOp(BytecodeOp_Load, FixupKind_Class3Slot, first->secondTemporary);
}

bool BytecodeWriter::emitSampleColor(BytecodeComponent& x) {
    const FunctionNode& node = graph_->nodes[x.node];
    bool colour = false;
    if (!emitSample(x, colour)) {
        // Without an image every component is zero; a root leaves all four.
        if (x.rootAllComponents)
            for (uint32_t c = 1; c < 4; ++c) emitConstant(node.valueType, 0);
        return false;
    }
    if (x.component == 0) {
        if (x.rootAllComponents) {
            if (!colour) {
                // A grey value g is spread to g, g, g, 1, the four components a main function
                // returns.
                op(BytecodeOp_Dup);
                op(BytecodeOp_Dup);
                op(BytecodeOp_One);
            }
            return true;
        }
        // Grey: g kept; colour: a, b and g kept, r left.
        const uint32_t kept = colour ? 3 : 1;
        if (!colour) op(BytecodeOp_Dup);
        for (uint32_t i = 0; i < kept; ++i) {
            const uint32_t temporary = newTemporary();
            // The slots are handed out consecutively from the top of the stack down: with the
            // first at t, a is in t, b in t + 1 and g in t + 2. The lookup for the higher
            // components below relies on this.
            if (i == 0) x.secondTemporary = temporary;
            slotOp(BytecodeOp_Store, FixupKind_Class3Slot, temporary);
            op(BytecodeOp_Pop);
        }
        return true;
    }
    if (!colour && x.component == 3) {
        emitConstant(node.valueType, kOneBits);
        return false;
    }
    BytecodeComponent* first = x.children[0];
    if (first->temporary == kNoTemporary) {
        emit(first);
        // In a grey image r, g and b are equal, so the value component 0 has just left also serves
        // this component.
        if (!colour) return true;
        op(BytecodeOp_Pop);
    }
    // Component 1 of a colour sample is at offset 3 - 1 = 2 and component 3 at offset 0; a grey
    // sample has a single kept value.
    const uint32_t kept = first->secondTemporary + (colour ? 3 - x.component : 0);
    slotOp(BytecodeOp_Load, FixupKind_Class3Slot, kept);
    return true;
}

// Returns false after writing one zero when there is no image. Otherwise it reports whether the
// image has colour, and writes the coordinates and the sampling word for component 0 alone; higher
// components learn just the colour flag.
bool BytecodeWriter::emitSample(const BytecodeComponent& x, bool& colour) {
    const FunctionNode& node = graph_->nodes[x.node];
    const auto descriptor = context_.imageDescriptor(node.identifier());
    if (!descriptor) {
        emitConstant(node.valueType, 0);
        return false;
    }
    colour = (*descriptor & 1) != 0;
    if (x.component != 0) return true;
    emit(x.children.size() > 0 ? x.children[0] : nullptr);
    emit(x.children.size() > 1 ? x.children[1] : nullptr);
    const uint32_t opcode = (colour ? BytecodeOp_SampleColor : BytecodeOp_SampleGrayscale) |
                            ((node.payload[1] & 1) != 0 ? kBytecodeSampleBilinear : 0);
    op(opcode, context_.bindImage(node.identifier()));
    return true;
}

// --- Words ------------------------------------------------------------------

void BytecodeWriter::word(uint32_t value) { out_.u32(value); }

void BytecodeWriter::op(uint32_t opcode, uint32_t operand) { word(bytecodeWord(opcode, operand)); }

void BytecodeWriter::slotOp(uint32_t opcode, uint32_t fixupKind, uint32_t slot, uint32_t operand) {
    const uint64_t at = here();
    op(opcode, operand);
    // The operand is the upper half of a little-endian word, so it starts two bytes in.
    out_.block().addFixup(at + 2, fixupKind, slot);
}

uint64_t BytecodeWriter::jump(uint32_t opcode) {
    const uint64_t at = here();
    op(opcode);
    // The fixup names the jump word's own position as its target, which is the key resolveJumps()
    // uses to look up the destination. The destination itself is not known yet.
    out_.block().addFixup(at + 2, FixupKind_BytecodeJump, at);
    jumps_.push_back({at, kNoJumpTarget});
    return at;
}

// Jumps are written in position order, so jumps_ is sorted by position.
void BytecodeWriter::setJumpTarget(uint64_t jumpAt, uint64_t target) {
    // Pairing the position with 0 puts the search key at or before the entry for that position,
    // whatever target it holds.
    auto entry = std::lower_bound(jumps_.begin(), jumps_.end(), std::make_pair(jumpAt, uint64_t(0)));
    if (entry != jumps_.end() && entry->first == jumpAt) entry->second = target;
}

uint64_t BytecodeWriter::jumpTarget(uint64_t jumpAt) const {
    auto entry = std::lower_bound(jumps_.begin(), jumps_.end(), std::make_pair(jumpAt, uint64_t(0)));
    return entry != jumps_.end() && entry->first == jumpAt ? entry->second : kNoJumpTarget;
}

// Temporaries share the global variables' slots, starting above the highest one named by the built
// nodes. A slot is not reused within a function, so a stored value stays valid to its end.
uint32_t BytecodeWriter::newTemporary() {
    const uint32_t temporary = temporaries_++;
    context_.noteSlotUse(SlotClass_Global, temporary);
    return temporary;
}

// Runs after the last word, when the positions are final. A jump word at 100 with target 120 gets
// (120 - 100) / 4 - 1 = 4, written at byte 102; the distance counts from the word after the jump.
void BytecodeWriter::resolveJumps() {
    korvalith::linker::FixupList& fixups = out_.block().fixups;
    for (const auto& fixup : fixups) {
        if (fixup.kind != FixupKind_BytecodeJump) continue;
        const uint64_t target = jumpTarget(fixup.target);
        // A fixup without a recorded target is passed over here and stays in the list below.
        if (target == kNoJumpTarget) continue;
        const int64_t distance = bytecodeJumpDistance(fixup.target, target);
        if (distance < INT16_MIN || distance > INT16_MAX)
            throw LinkError(MessageCode_InternalLimit, "a function graph's bytecode jumps farther than its words reach");
        out_.putU16(fixup.position, uint16_t(int16_t(distance)));
    }
    // Erased in a second pass, since the loop above is still walking the list.
    fixups.eraseIf([&](const auto& fixup) {
        return fixup.kind == FixupKind_BytecodeJump && jumpTarget(fixup.target) != kNoJumpTarget;
    });
}

} // namespace korvalith::linker::dyncl
