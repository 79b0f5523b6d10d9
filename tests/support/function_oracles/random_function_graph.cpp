/*
 * Generates random function graphs together with the world they are evaluated in: parameters,
 * inputs, images, seed and result mode. Each call of next runs a new Builder, which fills the
 * world first and then grows one expression by recursion, writing operands before the node that
 * uses them. Finished nodes may enter pools from which later leaves pick, so a graph can share
 * nodes instead of being a plain tree. The random choices come from one 64-bit state, so a graph
 * depends on the exact order of draws, and an added or moved draw changes what follows. The
 * finished bytes are decoded before they are handed out.
 */
#include "tests/support/function_oracles/random_function_graph.h"

#include "tests/support/function_oracles/float_semantics.h"

#include <stdexcept>

namespace korvalith::testing {

using namespace korvalith::linker::dyncl;

// Returns a value in 0 to bound - 1. A bound of 0 gives 0, but the state still advances, so the
// call uses up a draw like the others.
uint32_t RandomFunctionGraphs::below(uint32_t bound) {
    // splitmix64
    state_ += 0x9E3779B97F4A7C15ull;
    // The mixing works on a copy. The state itself just steps by an odd constant, which takes it
    // through all 2^64 values before it repeats.
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return bound == 0 ? 0 : uint32_t(z % bound);
}

namespace {

// Both signs of zero, halves that are ties when rounding (0.5, 1.5, -2.5), and magnitudes past the
// 32-bit integer range (1e10). No NaN or infinity is listed; those can arise from the arithmetic.
constexpr float kSpecialValues[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.0f, 0.25f, 3.0f, -2.5f, 1e-3f,
                                    100.0f, 7.25f, -0.75f, 1e10f, -1e10f, 1.5f};
// makeWorld draws a kind as a number below 3, so these must stay 0, 1 and 2.
constexpr uint32_t kFloatInput = 0, kIntegerInput = 1, kBooleanInput = 2;

// The scope is added to the node types for getting and setting a local variable, so it must follow
// the order in which the node types list the three scopes.
struct Variable {
    uint32_t scope; // 0 local, 1 node, 2 global
    uint32_t identifier;
    uint32_t components;
};

// Good for one graph: build moves the world out, and the pools hold node numbers of this writer.
// It draws from the caller's generator by reference, so the state carries on to the next graph.
class Builder {
public:
    Builder(RandomFunctionGraphs& random, const GeneratorOptions& options) : r_(random), options_(options) {}

    GeneratedFunction build();

private:
    // Records a node's value type and passes the node number through, so it can wrap the writer's
    // calls. reshape and booleanExpr look types up by node number, so a node must be noted before
    // it becomes an operand. Pure nodes built outside loops also enter the pools, which sort
    // non-boolean nodes by width alone: an integer constant can be picked where a float is wanted.
    uint32_t note(uint32_t node, uint32_t valueType, bool pure) {
        if (valueTypes_.size() <= node) valueTypes_.resize(node + 1);
        valueTypes_[node] = valueType;
        if (pure && pooling_ == 0) {
            if (valueType == FunctionValueType_Boolean) {
                booleans_.push_back(node);
            } else if (valueTypeComponents(valueType) != 0) {
                floats_[valueTypeComponents(valueType) - 1].push_back(node);
            }
        }
        return node;
    }
    // A soft limit, asked on the way down: with maxNodes 64 it holds up to 55 nodes. Once it
    // fails, operands still pending are written as leaves, so the final count can go past it.
    bool room() const { return writer_.count() + 8 < options_.maxNodes; }
    float anyFloat() {
        if (r_.chance(50)) return kSpecialValues[r_.below(sizeof(kSpecialValues) / sizeof(float))];
        // Multiples of 0.001 from -10 to 10: a draw of 12345 gives 2345 / 1000 = 2.345.
        return (float(r_.below(20001)) - 10000.0f) / 1000.0f;
    }
    // Relies on the four float types being consecutive; components must be 1 to 4, as 0 would name
    // the type before Float1.
    uint32_t floatType(uint32_t components) { return FunctionValueType_Float1 + components - 1; }
    uint32_t constantNode(uint32_t components);
    uint32_t integerNode(uint32_t components);
    uint32_t inputNode(uint32_t components, uint32_t kind);
    uint32_t floatLeaf(uint32_t components);
    uint32_t booleanLeaf();
    uint32_t floatExpr(uint32_t components, uint32_t depth);
    uint32_t booleanExpr(uint32_t depth);
    uint32_t reshape(uint32_t node, uint32_t components);
    uint32_t nanSafe(uint32_t node);
    uint32_t let(uint32_t components, uint32_t depth);
    uint32_t loop(uint32_t depth);
    uint32_t sample(uint32_t components);
    uint32_t seedExpr(uint32_t depth);
    // Identifiers step by 4, the greatest width a variable has here, so the ranges from identifier
    // to identifier + components of two variables do not overlap, even across scopes.
    Variable newVariable(uint32_t components, uint32_t scope) {
        const Variable variable{scope, nextVariable_, components};
        nextVariable_ += 4;
        return variable;
    }
    // Kept out of the pools: what a read yields depends on the last store before it, so each use
    // gets a read node of its own.
    uint32_t get(const Variable& variable) {
        return note(writer_.getVariable(FunctionNodeType_GetLocalVariable + variable.scope, variable.identifier,
                                        floatType(variable.components)),
                    floatType(variable.components), false);
    }
    uint32_t set(const Variable& variable, uint32_t value) {
        return note(writer_.setVariable(FunctionNodeType_SetLocalVariable + variable.scope, variable.identifier, value,
                                        floatType(variable.components)),
                    floatType(variable.components), false);
    }
    void makeWorld();

    RandomFunctionGraphs& r_;
    GeneratorOptions options_;
    FunctionGraphWriter writer_;
    FunctionWorld world_;
    // Indexed by node number.
    std::vector<uint32_t> valueTypes_;
    // Indexed by components - 1.
    std::vector<uint32_t> floats_[4];
    std::vector<uint32_t> booleans_;
    // The variables floatLeaf may read. One is pushed after the store that sets it has been built
    // and popped after the body that may read it, so no read is generated ahead of its store.
    std::vector<Variable> inScope_;
    // Holds the uid the graph names, which can differ from the uid the world files the words
    // under.
    struct Input {
        uint32_t assemblyUid;
        uint32_t kind;
    };
    std::vector<Input> inputs_;
    uint32_t nextVariable_ = 0;
    // Holds a graph to one Random node.
    uint32_t randomNodes_ = 0;
    // > 0 while building a loop: nothing there is shared, so code that a
    // loop may skip (it leaves before its body when its branch is not
    // taken) is never read outside it.
    uint32_t pooling_ = 0;
};

void Builder::makeWorld() {
    // Word 0 is left out: a graph reads parameter 0 through the input with kParameterZeroInputUid,
    // and floatLeaf starts its parameter reads at 1.
    for (uint32_t w = 1; w < 16; ++w) world_.parameters[w] = bitsOf(anyFloat());
    const uint32_t count = 2 + r_.below(5);
    for (uint32_t i = 0; i < count; ++i) {
        // The first input alone can stand for parameter 0, so there is at most one such input, and
        // it is not renumbered.
        const uint32_t assemblyUid = i == 0 && r_.chance(30) ? kParameterZeroInputUid : 100 + i;
        // For i = 2 the graph reads input 102; if renumbered, the world maps 102 to 502 and keeps
        // the words under 502. Values and constant inputs go by the link uid, inputs_ by the
        // assembly uid.
        const uint32_t linkUid = assemblyUid != kParameterZeroInputUid && r_.chance(25) ? 500 + i : assemblyUid;
        if (linkUid != assemblyUid) world_.renumbering[assemblyUid] = linkUid;
        // A seed function is built from integer leaves, and seedExpr asks for no other kind of
        // input.
        const uint32_t kind = options_.seedFunction ? kIntegerInput : r_.below(3);
        // All four words are filled whatever the kind, since inputNode may read the input at any
        // width from 1 to 4.
        std::array<uint32_t, 4> words{};
        for (uint32_t& word : words) {
            word = kind == kFloatInput     ? bitsOf(anyFloat())
                   : kind == kIntegerInput ? uint32_t(int32_t(r_.below(201)) - 100)
                                           : (r_.chance(50) ? 0xFFFFFFFF : 0);
        }
        world_.inputs[linkUid] = words;
        if (r_.chance(30)) world_.constantInputs.insert(linkUid);
        inputs_.push_back({assemblyUid, kind});
    }
    if (options_.images) {
        const uint32_t images = r_.below(3);
        for (uint32_t i = 0; i < images; ++i) {
            TestImage image;
            // Sides are powers of two from 1 to 16, drawn separately, so images need not be
            // square.
            image.width = 1u << r_.below(5);
            image.height = 1u << r_.below(5);
            image.descriptor = r_.chance(50) ? 1u : 0u;
            image.descriptor |= r_.chance(40) ? 1u << 21 : 0u;
            // With bit 21 set the texels hold the bits of floats, otherwise integers from 0 to
            // 255.
            const bool floats = (image.descriptor >> 21) & 1;
            image.texels.resize(size_t(image.width) * image.height * image.channels());
            for (uint32_t& texel : image.texels) texel = floats ? bitsOf(anyFloat()) : r_.below(256);
            world_.images.push_back(std::move(image));
        }
    }
    world_.seed = r_.below(0xFFFFFFFF);
    // Repeated entries are weights: modes 0 and 1 come up two times in five each, mode 8 once.
    static constexpr uint32_t kResultModes[] = {0, 1, 1, 0, 8};
    world_.resultMode = kResultModes[r_.below(5)];
}

uint32_t Builder::constantNode(uint32_t components) {
    const uint32_t valueType = floatType(components);
    // Four words are drawn whatever the width, so the number of draws does not depend on it.
    uint32_t words[4];
    for (uint32_t& word : words) word = bitsOf(anyFloat());
    uint32_t node;
    // The writer takes a braced list, whose length is fixed where it is written, hence one call
    // per width.
    switch (components) {
    case 1:
        node = writer_.constant(valueType, {words[0]});
        break;
    case 2:
        node = writer_.constant(valueType, {words[0], words[1]});
        break;
    case 3:
        node = writer_.constant(valueType, {words[0], words[1], words[2]});
        break;
    default:
        node = writer_.constant(valueType, {words[0], words[1], words[2], words[3]});
        break;
    }
    return note(node, valueType, true);
}

uint32_t Builder::integerNode(uint32_t components) {
    // A scalar is sometimes typed Integer instead of Integer1, so that graphs contain both
    // one-component integer types.
    const uint32_t valueType =
        components == 1 && r_.chance(30) ? uint32_t(FunctionValueType_Integer) : FunctionValueType_Integer1 + components - 1;
    uint32_t words[4];
    for (uint32_t& word : words) word = uint32_t(int32_t(r_.below(201)) - 100);
    const uint32_t node = components == 1   ? writer_.constant(valueType, {words[0]})
                          : components == 2 ? writer_.constant(valueType, {words[0], words[1]})
                          : components == 3 ? writer_.constant(valueType, {words[0], words[1], words[2]})
                                            : writer_.constant(valueType, {words[0], words[1], words[2], words[3]});
    return note(node, valueType, true);
}

// Returns kNone when the world has no input of this kind, which is common with so few inputs;
// callers must test for it and fall back to another leaf. The width is ignored for booleans.
uint32_t Builder::inputNode(uint32_t components, uint32_t kind) {
    std::vector<const Input*> matching;
    for (const Input& input : inputs_)
        if (input.kind == kind) matching.push_back(&input);
    if (matching.empty()) return kNone;
    const Input& input = *matching[r_.below(uint32_t(matching.size()))];
    const uint32_t valueType = kind == kBooleanInput  ? uint32_t(FunctionValueType_Boolean)
                               : kind == kIntegerInput ? FunctionValueType_Integer1 + components - 1
                                                       : floatType(components);
    const uint32_t node = input.assemblyUid == kParameterZeroInputUid ? writer_.parameter(0, valueType)
                                                                      : writer_.input(input.assemblyUid, valueType);
    return note(node, valueType, true);
}

// Tries a pooled node, then a variable in scope, then something new. The draws sit behind the
// emptiness tests, so an empty pool or scope uses none.
uint32_t Builder::floatLeaf(uint32_t components) {
    const std::vector<uint32_t>& pool = floats_[components - 1];
    if (!pool.empty() && pooling_ == 0 && r_.chance(50)) return pool[r_.below(uint32_t(pool.size()))];
    if (!inScope_.empty() && r_.chance(40)) {
        const Variable& variable = inScope_[r_.below(uint32_t(inScope_.size()))];
        // The variable may have another width. reshape can call back into floatLeaf, but for fewer
        // components than were asked for here, so the recursion ends.
        return reshape(get(variable), components);
    }
    switch (r_.below(5)) {
    case 0: {
        const uint32_t node = inputNode(components, r_.chance(70) ? kFloatInput : kIntegerInput);
        if (node != kNone) return node;
        break;
    }
    case 1:
        // The last word read is at most 15: for 4 components the start is 1 to 12, and 12 + 3 =
        // 15.
        return note(writer_.parameter(1 + r_.below(16 - components), floatType(components)), floatType(components),
                    true);
    case 2:
        return integerNode(components);
    default:
        break;
    }
    return constantNode(components);
}

uint32_t Builder::booleanLeaf() {
    if (!booleans_.empty() && pooling_ == 0 && r_.chance(40)) return booleans_[r_.below(uint32_t(booleans_.size()))];
    if (r_.chance(50)) {
        const uint32_t node = inputNode(1, kBooleanInput);
        if (node != kNone) return node;
    }
    return note(writer_.constantBoolean(r_.chance(50)), FunctionValueType_Boolean, true);
}

// A node with the given components made from `node`: a swizzle of it (which
// reads zero for components it lacks) or it with more appended.
uint32_t Builder::reshape(uint32_t node, uint32_t components) {
    const uint32_t have = valueTypeComponents(valueTypes_[node]);
    // A node that already fits is sometimes wrapped all the same, which yields swizzles and
    // compositions that keep the width.
    if (have == components && r_.chance(80)) return node;
    const uint32_t valueType = floatType(components);
    if (r_.chance(50)) {
        uint32_t selectors = 0;
        // Two bits per result component: picks 1, 0, 1 pack to 1 + (0 << 2) + (1 << 4) = 17. The
        // occasional extra 1 in the bound lets a two-component node be asked for component 2,
        // which reads as zero.
        for (uint32_t c = 0; c < components; ++c) selectors |= r_.below(std::max(have, 1u) + (r_.chance(10) ? 1 : 0)) << (2 * c);
        return note(writer_.swizzle(node, selectors, valueType), valueType, false);
    }
    // If the node is already wide enough the loop adds nothing, and the composition has this
    // single part, possibly wider than its own type.
    std::vector<uint32_t> parts{node};
    uint32_t total = have;
    while (total < components) {
        // An absent part adds nothing to the total, so the parts after it still have to fill the
        // width.
        if (r_.chance(15)) parts.push_back(kNone);
        const uint32_t more = 1 + r_.below(components - total);
        parts.push_back(floatLeaf(more));
        total += more;
    }
    const uint32_t type = FunctionNodeType_Compose13 + r_.below(3);
    return note(writer_.node(type, valueType, parts), valueType, false);
}

// Ordered comparisons written as Not(Less) in bytecode differ from the
// float comparison for NaN; Min with a constant never yields NaN.
uint32_t Builder::nanSafe(uint32_t node) {
    const uint32_t bound = note(writer_.constant(1e30f), FunctionValueType_Float1, true);
    return note(writer_.node(FunctionNodeType_Min, FunctionValueType_Float1, {node, bound}), FunctionValueType_Float1,
                true);
}

uint32_t Builder::booleanExpr(uint32_t depth) {
    if (depth == 0 || !room() || r_.chance(20)) return booleanLeaf();
    const uint32_t choice = r_.below(10);
    uint32_t node;
    // Out of ten: six comparisons, two And or Or, one Not, one IfElse.
    if (choice < 6) {
        const uint32_t type = FunctionNodeType_Equal + r_.below(6);
        uint32_t a, b;
        if (r_.chance(20)) {
            a = booleanExpr(depth - 1);
            // A boolean may be compared with a float, not just with another boolean.
            b = r_.chance(50) ? booleanExpr(depth - 1) : floatExpr(1, depth - 1);
        } else {
            a = floatExpr(1, depth - 1);
            b = floatExpr(1, depth - 1);
        }
        // With a NaN operand Less is false, so its negation is true where >= or <= on floats is
        // false. The other four comparisons need no guard.
        if (type == FunctionNodeType_GreaterEqual || type == FunctionNodeType_LessEqual) {
            if (valueTypes_[a] != FunctionValueType_Boolean) a = nanSafe(a);
            if (valueTypes_[b] != FunctionValueType_Boolean) b = nanSafe(b);
        }
        node = writer_.node(type, FunctionValueType_Boolean, {a, b});
    } else if (choice < 8) {
        // Declarators in one declaration are evaluated left to right, so the order of the draws is
        // fixed here, as it would not be among the arguments of a call.
        const uint32_t a = booleanExpr(depth - 1), b = booleanExpr(depth - 1);
        node = writer_.node(r_.chance(50) ? FunctionNodeType_And : FunctionNodeType_Or, FunctionValueType_Boolean, {a, b});
    } else if (choice < 9) {
        node = writer_.node(FunctionNodeType_Not, FunctionValueType_Boolean, {booleanExpr(depth - 1)});
    } else {
        const uint32_t c = booleanExpr(depth - 1), a = booleanExpr(depth - 1), b = booleanExpr(depth - 1);
        node = writer_.node(FunctionNodeType_IfElse, FunctionValueType_Boolean, {c, a, b});
    }
    return note(node, FunctionValueType_Boolean, false);
}

uint32_t Builder::sample(uint32_t components) {
    const bool colour = r_.chance(50);
    const uint32_t images = uint32_t(world_.images.size());
    // Also picks indices with no image behind them: with 2 images 2 or 3, with none 0 or 1.
    const uint32_t image = r_.chance(85) && images != 0 ? r_.below(images) : images + r_.below(2);
    const uint32_t position = floatExpr(2, 1);
    const uint32_t valueType = colour ? FunctionValueType_Float4 : FunctionValueType_Float1;
    const uint32_t node = writer_.sample(colour ? FunctionNodeType_SampleColor : FunctionNodeType_SampleGrayscale,
                                         position, image, r_.below(2), valueType);
    return reshape(note(node, valueType, true), components);
}

// Sequence(store, body): the body reads the variable the store set; the
// store may be conditional, one store per branch of an IfElse.
uint32_t Builder::let(uint32_t components, uint32_t depth) {
    const uint32_t scope = r_.below(3);
    const Variable variable = newVariable(1 + r_.below(4), scope);
    // The variable is not in scope yet, so the value stored cannot read the variable itself.
    uint32_t store = set(variable, floatExpr(variable.components, depth - 1));
    if (r_.chance(30)) {
        const uint32_t condition = booleanExpr(1);
        // Both branches store to the same variable, so it is set whichever one is taken.
        const uint32_t other = set(variable, floatExpr(variable.components, depth - 1));
        store = note(writer_.node(FunctionNodeType_IfElse, floatType(variable.components), {condition, store, other}),
                     floatType(variable.components), false);
    }
    inScope_.push_back(variable);
    const uint32_t body = floatExpr(components, depth - 1);
    inScope_.pop_back();
    return note(writer_.node(FunctionNodeType_Sequence, floatType(components), {store, body}), floatType(components),
                false);
}

// A counter from 0 and an accumulator: the loop ends when the counter
// reaches its limit (and/or after a pass count), at least one pass.
uint32_t Builder::loop(uint32_t depth) {
    // A count and not a flag: the step may contain another loop, and pooling must stay off until
    // the outermost one is finished.
    ++pooling_;
    const Variable counter = newVariable(1, 0);
    const Variable accumulator = newVariable(1, r_.below(3));
    const uint32_t zero = note(writer_.constant(0.0f), FunctionValueType_Float1, false);
    const uint32_t startCounter = set(counter, zero);
    const uint32_t startAccumulator = set(accumulator, floatExpr(1, 1));
    const uint32_t init = note(writer_.node(FunctionNodeType_Sequence, FunctionValueType_Float1,
                                            {startCounter, startAccumulator}),
                               FunctionValueType_Float1, false);
    const uint32_t limit = 1 + r_.below(4);
    const uint32_t form = r_.below(3); // 0 condition, 1 pass count, 2 both
    uint32_t condition = kNone;
    if (form != 1) {
        const uint32_t current = get(counter);
        const uint32_t bound = note(writer_.constant(float(limit)), FunctionValueType_Float1, false);
        // True means stop. With limit 3 the counter goes 0, 1, 2, 3, and three passes have run
        // when 3 >= 3 holds.
        condition = note(writer_.node(FunctionNodeType_GreaterEqual, FunctionValueType_Boolean, {current, bound}),
                         FunctionValueType_Boolean, false);
    }
    const uint32_t current = get(counter);
    const uint32_t one = note(writer_.constant(1.0f), FunctionValueType_Float1, false);
    const uint32_t advanced = set(counter, note(writer_.node(FunctionNodeType_Add, FunctionValueType_Float1,
                                                             {current, one}),
                                                FunctionValueType_Float1, false));
    // From here the step may read both variables, whose first stores are in init.
    inScope_.push_back(counter);
    inScope_.push_back(accumulator);
    const uint32_t previous = get(accumulator);
    const uint32_t step = floatExpr(1, depth - 1);
    static constexpr uint32_t kCombine[] = {FunctionNodeType_Add, FunctionNodeType_Multiply, FunctionNodeType_Min,
                                            FunctionNodeType_Subtract};
    const uint32_t combined = note(writer_.node(kCombine[r_.below(4)], FunctionValueType_Float1, {previous, step}),
                                   FunctionValueType_Float1, false);
    inScope_.pop_back();
    inScope_.pop_back();
    const uint32_t stored = set(accumulator, combined);
    // The counter advances before the accumulator is stored, so a step that reads the counter sees
    // 1 on the first pass.
    const uint32_t body = note(writer_.node(FunctionNodeType_Sequence, FunctionValueType_Float1, {advanced, stored}),
                               FunctionValueType_Float1, false);
    // Without a condition the pass count is what ends the loop, so it is at least 1 there; 0 goes
    // with a condition alone.
    const uint32_t passes = form == 0 ? 0 : 1 + r_.below(4);
    const uint32_t node = note(writer_.loop(init, condition, body, passes, FunctionValueType_Float1),
                               FunctionValueType_Float1, false);
    --pooling_;
    return node;
}

// The result has the width asked for but not necessarily a float type: casts, integer division and
// integer leaves come back as they are. Cases whose option is off break out of the switch to the
// plain Add or Multiply at the end.
uint32_t Builder::floatExpr(uint32_t components, uint32_t depth) {
    if (depth == 0 || !room() || r_.chance(20)) return floatLeaf(components);
    const uint32_t valueType = floatType(components);
    // A type2 of 0 stands for the float type of the requested width. Nothing made here is pooled,
    // as its operands may read variables.
    auto make = [&](uint32_t type, std::initializer_list<uint32_t> inputs, uint32_t type2 = 0) {
        return note(writer_.node(type, type2 == 0 ? valueType : type2, inputs), type2 == 0 ? valueType : type2, false);
    };
    auto sub = [&](uint32_t c) { return floatExpr(c, depth - 1); };
    switch (r_.below(24)) {
    case 0:
    case 1: {
        static constexpr uint32_t kBinary[] = {FunctionNodeType_Add, FunctionNodeType_Subtract,
                                               FunctionNodeType_Multiply, FunctionNodeType_Divide,
                                               FunctionNodeType_Min, FunctionNodeType_Max, FunctionNodeType_Modulo};
        const uint32_t type = kBinary[r_.below(7)];
        const uint32_t a = sub(components);
        // Multiply also takes a narrower second operand: a three-component value may be multiplied
        // by one of 1, 2 or 3 components.
        const uint32_t b = type == FunctionNodeType_Multiply && r_.chance(40) ? sub(1 + r_.below(components)) : sub(components);
        return make(type, {a, b});
    }
    case 2: {
        // Integer division and remainder truncate.
        const uint32_t integerType = FunctionValueType_Integer1 + components - 1;
        // Just the node has an integer type; its operands are ordinary expressions and may well be
        // floats.
        const uint32_t a = sub(components), b = sub(components);
        return make(r_.chance(50) ? FunctionNodeType_Divide : FunctionNodeType_Modulo, {a, b}, integerType);
    }
    case 3:
    case 4: {
        // The draw below uses the table's length, 12, as a literal, so the two must change
        // together. Operands are not restricted, so the square root or logarithm of a negative
        // number brings NaN into the graph.
        static constexpr uint32_t kUnary[] = {
            FunctionNodeType_Negate, FunctionNodeType_Abs, FunctionNodeType_Floor, FunctionNodeType_Ceil,
            FunctionNodeType_Cos,    FunctionNodeType_Sin, FunctionNodeType_Sqrt,  FunctionNodeType_Log,
            FunctionNodeType_Exp,    FunctionNodeType_Exp2, FunctionNodeType_Tan,  FunctionNodeType_Log2};
        // One draw a statement: the order of a call's arguments is the
        // compiler's, and the graphs must be the same whichever builds them.
        const uint32_t operand = sub(components);
        return make(kUnary[r_.below(12)], {operand});
    }
    case 5: {
        const uint32_t a = sub(components), b = sub(components);
        return make(FunctionNodeType_Pow, {a, b});
    }
    case 6: {
        const uint32_t a = sub(components), b = sub(components), t = sub(1);
        return make(FunctionNodeType_Lerp, {a, b, t});
    }
    case 7:
    case 8: {
        const uint32_t condition = booleanExpr(depth - 1);
        const uint32_t a = sub(components), b = sub(components);
        return make(FunctionNodeType_IfElse, {condition, a, b});
    }
    case 9:
        return reshape(sub(1 + r_.below(4)), components);
    case 10:
        // A cast to an integer type rounds down.
        return make(FunctionNodeType_Cast, {sub(components)}, FunctionValueType_Integer1 + components - 1);
    case 11: {
        const uint32_t width = 1 + r_.below(4);
        const uint32_t a = sub(width), b = sub(width);
        return reshape(make(FunctionNodeType_Dot, {a, b}, FunctionValueType_Float1), components);
    }
    case 12:
        return reshape(make(FunctionNodeType_Atan2, {sub(2)}, FunctionValueType_Float1), components);
    case 13: {
        const uint32_t radius = sub(1), angle = sub(1);
        return reshape(make(FunctionNodeType_PolarToCartesian, {radius, angle}, FunctionValueType_Float2), components);
    }
    case 14:
    case 15:
        // One Random node per graph: the order of draws of several nodes is
        // the order their components are computed in, which a whole-node
        // evaluation does not follow.
        if (!options_.randomNodes || randomNodes_ != 0) break;
        // Counted before the operand is built, so that the operand cannot contain a second Random
        // node.
        ++randomNodes_;
        // Drawn where it is used, never shared.
        return reshape(note(writer_.node(FunctionNodeType_Random, FunctionValueType_Float1, {sub(1)}),
                            FunctionValueType_Float1, false),
                       components);
    case 16:
        if (!options_.images) break;
        return sample(components);
    case 17:
    case 18:
        if (!room()) break;
        return let(components, depth);
    case 19:
        // At depth 1 the loop's step could be nothing but a leaf.
        if (!options_.loops || depth < 2 || !room()) break;
        return reshape(loop(depth), components);
    case 20: {
        // Types that yield nothing or zero.
        static constexpr uint32_t kZeros[] = {FunctionNodeType_Reserved10, FunctionNodeType_Reserved25, 55, 63};
        return make(kZeros[r_.below(4)], {});
    }
    default:
        break;
    }
    const uint32_t a = sub(components), b = sub(components);
    return make(r_.chance(50) ? FunctionNodeType_Add : FunctionNodeType_Multiply, {a, b});
}

// A sum tree with no check for room, as the depth bounds it: from depth 3 it has at most 8 leaves
// and 7 additions.
uint32_t Builder::seedExpr(uint32_t depth) {
    if (depth == 0 || r_.chance(30)) {
        if (r_.chance(40)) {
            const uint32_t node = inputNode(1, kIntegerInput);
            if (node != kNone) return node;
        }
        // An occasional float constant puts a float operand under an integer Add, or makes it the
        // whole seed function.
        return r_.chance(80) ? integerNode(1) : constantNode(1);
    }
    const uint32_t a = seedExpr(depth - 1), b = seedExpr(depth - 1);
    return note(writer_.node(FunctionNodeType_Add, FunctionValueType_Integer1, {a, b}), FunctionValueType_Integer1,
                false);
}

GeneratedFunction Builder::build() {
    // Must come first: inputNode and sample choose from the inputs and images made here.
    makeWorld();
    uint32_t root;
    if (options_.seedFunction) {
        root = seedExpr(3);
    } else if (r_.chance(15)) {
        root = booleanExpr(4);
    } else {
        root = floatExpr(1 + r_.below(4), 5);
    }
    // The graph's result is its last node.
    if (root + 1 != writer_.count())
        root = note(writer_.node(FunctionNodeType_Compose13, valueTypes_[root], {root}), valueTypes_[root], false);
    GeneratedFunction generated;
    generated.bytes = writer_.bytes(kGraphPlacement);
    // The decoder gets the bytes behind kGraphPlacement zeros, so the graph sits at the offset it
    // was written for; the bytes returned do not include that lead.
    std::vector<uint8_t> data(kGraphPlacement, 0);
    data.insert(data.end(), generated.bytes.begin(), generated.bytes.end());
    // decode yields a message when it refuses a graph. That stops the run here, before a test
    // could take it for a disagreement between oracles.
    if (const auto refused = generated.graph.decode(ByteReader(data.data(), data.size()), kGraphPlacement))
        throw std::runtime_error("a generated graph does not decode: " + *refused);
    generated.world = std::move(world_);
    return generated;
}

} // namespace

// The same starting state and options give the same graph, so a failing one can be generated
// again; to reach a later graph, the calls before it must be repeated with their options.
GeneratedFunction RandomFunctionGraphs::next(const GeneratorOptions& options) {
    Builder builder(*this, options);
    return builder.build();
}

} // namespace korvalith::testing
