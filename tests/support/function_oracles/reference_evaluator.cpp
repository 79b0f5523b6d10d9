/*
 * Works out a function graph's result by recursion from its last node, so a node that nothing
 * reached reads is not run and its stores do not happen. Values travel as four 32-bit words per
 * node: floats as their bits, booleans as masks, integers as floats unless native integers are
 * asked for. value() remembers each result, evaluate() computes one node from its inputs, and
 * runLoop() forgets the nodes that must run again on the next pass. Variables and the random state
 * belong to one Reference, so the order in which nodes are first reached decides what a read or a
 * draw sees. Both entry points build a new Reference, and nothing carries over from one call to
 * the next.
 */
#include "tests/support/function_oracles/reference_evaluator.h"

#include "linker/dyncl/ir/compiler_base.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace korvalith::testing {

using namespace korvalith::linker::dyncl;

namespace {

using Words = std::array<uint32_t, 4>;

constexpr uint32_t kTrue = 0xFFFFFFFF;
constexpr uint32_t kSignBit = 0x80000000;
// Turns a loop whose condition does not become true into an exception instead of a hung test.
constexpr uint32_t kMaxLoopPasses = 100000;

// A true boolean has all bits set, so And, Or and Not can work bit by bit: ~0xFFFFFFFF is 0, while
// ~1 would still be non-zero and count as true.
uint32_t mask(bool value) { return value ? kTrue : 0; }

bool isBoolean(uint32_t valueType) { return valueClassOf(valueType) == kValueClassBoolean; }

class Reference {
public:
    Reference(const FunctionGraph& graph, const FunctionWorld& world, const FloatSemantics& semantics, bool integers)
        : graph_(graph), world_(world), m_(semantics), integersNative_(integers), values_(graph.nodeCount()),
          known_(graph.nodeCount(), false), randomState_(0) {}

    // The reference points into values_, which keeps its size, so it stays valid through deeper
    // evaluation, though a later loop pass may overwrite the words behind it. A node is marked
    // known only after evaluate() returns, so a graph with a cycle would recurse without end.
    const Words& value(uint32_t n) {
        if (!known_[n]) {
            values_[n] = evaluate(n);
            known_[n] = true;
        }
        return values_[n];
    }

private:
    // Nodes of types 10 and 25 have their value type's components, all zero.
    uint32_t components(uint32_t n) const { return valueTypeComponents(graph_.nodes[n].valueType); }
    // Component k of a node's input; zero for no input or a component the
    // input does not have.
    uint32_t component(uint32_t input, uint32_t k) {
        // Returns before value() is called, so asking for a component the input lacks does not run
        // that input.
        if (input == kNoNode || k >= components(input)) return 0;
        return value(input)[k];
    }
    float f(uint32_t input, uint32_t k) { return fromBits(component(input, k)); }

    Words evaluate(uint32_t n);
    Words input(const FunctionNode& node, uint32_t assemblyUid, uint32_t count);
    uint32_t constantWord(uint32_t word, uint32_t valueType) const;
    Words runLoop(uint32_t n);
    Words sample(const FunctionNode& node, uint32_t n);
    const std::vector<uint32_t>& loopMembers(uint32_t loopNode);
    std::map<uint32_t, uint32_t>& storage(uint32_t type);

    const FunctionGraph& graph_;
    const FunctionWorld& world_;
    const FloatSemantics& m_;
    // When set, integer constants and inputs keep their 32-bit integer form and Add adds words.
    // Otherwise they become floats as they enter the graph.
    bool integersNative_;
    std::vector<Words> values_;
    std::vector<bool> known_;
    // A variable with identifier 4 and two components takes keys 4 and 5, so variables with
    // overlapping ranges share storage. Reading a key that was not stored inserts and gives 0.
    std::map<uint32_t, uint32_t> locals_, nodeVariables_, globals_; // by identifier + component
    // The random state is set up at the first draw and is kept across loop passes, so a repeated
    // Random node continues the sequence instead of restarting it.
    bool randomStarted_ = false;
    uint32_t randomState_;
    std::map<uint32_t, std::vector<uint32_t>> members_;
};

// Booleans become masks whatever non-zero word was stored. An integer 3 becomes the float bits
// 0x40400000, or stays 3 when integers are native. Other words pass unchanged.
uint32_t Reference::constantWord(uint32_t word, uint32_t valueType) const {
    if (valueType <= FunctionValueType_Boolean) return mask(word != 0);
    if (valueClassOf(valueType) == kValueClassInteger && !integersNative_) return bitsOf(float(int32_t(word)));
    return word;
}

Words Reference::input(const FunctionNode& node, uint32_t assemblyUid, uint32_t count) {
    const Words raw = world_.inputValue(world_.linkUid(assemblyUid));
    Words out{};
    for (uint32_t k = 0; k < count; ++k) out[k] = constantWord(raw[k], node.valueType);
    return out;
}

// Relies on the Get types for local, node and global being followed by the Set types in the same
// order: offsets 0 and 3 both leave remainder 0, so a Get and its Set reach the same map.
std::map<uint32_t, uint32_t>& Reference::storage(uint32_t type) {
    const uint32_t scope = (type - FunctionNodeType_GetLocalVariable) % 3;
    return scope == 0 ? locals_ : scope == 1 ? nodeVariables_ : globals_;
}

// Nodes a loop repeats: those its condition or body reads that can change
// between passes, and the condition.
const std::vector<uint32_t>& Reference::loopMembers(uint32_t loopNode) {
    auto known = members_.find(loopNode);
    if (known != members_.end()) return known->second;
    std::vector<bool> variant(graph_.nodeCount(), false), seen(graph_.nodeCount(), false);
    // One pass in index order is enough only because inputs come before the nodes that read them;
    // a later input would still be marked false here.
    for (uint32_t n = 0; n < graph_.nodeCount(); ++n) {
        const uint32_t type = graph_.nodes[n].type;
        // A nested Loop counts as changing even if its inputs do not, so it is run again on each
        // pass of the outer loop.
        bool changes = (type >= FunctionNodeType_GetLocalVariable && type <= FunctionNodeType_SetGlobalVariable) ||
                       type == FunctionNodeType_Loop || type == FunctionNodeType_Random;
        for (uint32_t in : graph_.inputs(graph_.nodes[n])) changes = changes || (in != kNoNode && variant[in]);
        variant[n] = changes;
    }
    // Starts from the condition and the body but not from the initial input, which therefore runs
    // once unless one of those two also reads it.
    std::vector<uint32_t> members, pending{graph_.input(loopNode, 1), graph_.input(loopNode, 2)};
    while (!pending.empty()) {
        const uint32_t n = pending.back();
        pending.pop_back();
        if (n == kNoNode || seen[n]) continue;
        seen[n] = true;
        if (variant[n] || n == graph_.input(loopNode, 1)) members.push_back(n);
        for (uint32_t in : graph_.inputs(graph_.nodes[n])) pending.push_back(in);
    }
    return members_.emplace(loopNode, std::move(members)).first->second;
}

Words Reference::runLoop(uint32_t n) {
    const uint32_t init = graph_.input(n, 0), condition = graph_.input(n, 1), body = graph_.input(n, 2);
    const uint32_t passes = graph_.nodes[n].payload[0];
    // Runs first, so the stores that set up the counter and accumulator are done before the
    // condition reads them.
    if (init != kNoNode) value(init);
    const std::vector<uint32_t> members = loopMembers(n);
    Words result{};
    uint32_t remaining = passes;
    for (uint32_t pass = 0;; ++pass) {
        if (pass == kMaxLoopPasses) throw std::runtime_error("a loop of the reference evaluation does not end");
        // Forgetting the members makes the reads below compute them again with the variables as
        // the previous pass left them. Without it the condition would keep its first value.
        for (uint32_t member : members) known_[member] = false;
        // A non-zero condition ends the loop, and it is tested before the body. If it holds at
        // once, the result stays zero; later, the result is that of the last body run.
        if (condition != kNoNode && component(condition, 0) != 0) break;
        for (uint32_t k = 0; k < components(n); ++k) result[k] = component(body, k);
        // A pass count of 0 means no limit. With 3, remaining goes 2, 1, 0 and the loop stops
        // after the third body, without testing the condition a fourth time.
        if (passes != 0 && --remaining == 0) break;
    }
    return result;
}

Words Reference::sample(const FunctionNode& node, uint32_t n) {
    Words out{};
    const uint32_t image = node.identifier();
    // An image number outside the world's list gives four zero words rather than an error.
    if (image >= world_.images.size()) return out;
    const TestImage& source = world_.images[image];
    const uint32_t position = graph_.input(n, 0);
    const auto s = sampleTestImage(source, f(position, 0), f(position, 1), node.payload[1] & 3, world_.gpuTarget,
                                   m_.model() == MathModel::Neon);
    if (node.type == FunctionNodeType_SampleGrayscale) {
        // The order of the additions matters: float sums round at each step, so grouping the
        // channels differently can change the last bit.
        out[0] = bitsOf(source.colour() ? (s[0] + (s[2] + s[1])) * engineConstant(EngineConstant_OneThird) : s[0]);
    } else if (source.colour()) {
        for (uint32_t k = 0; k < 4; ++k) out[k] = bitsOf(s[k]);
    } else {
        // An image without colour repeats its one value in the first three components and sets the
        // fourth to 1.
        out = {bitsOf(s[0]), bitsOf(s[0]), bitsOf(s[0]), bitsOf(1.0f)};
    }
    return out;
}

Words Reference::evaluate(uint32_t n) {
    const FunctionNode& node = graph_.nodes[n];
    const uint32_t count = components(n);
    auto in = [&](uint32_t k) { return graph_.input(n, k); };
    // Starts as zeros, so components beyond the node's count, and cases that fill only some words,
    // leave the rest zero.
    Words r{};
    auto each = [&](auto&& compute) {
        for (uint32_t k = 0; k < count; ++k) r[k] = compute(k);
        return r;
    };
    auto unary = [&](auto&& op) { return each([&](uint32_t k) { return bitsOf(op(f(in(0), k))); }); };
    auto binary = [&](auto&& op) { return each([&](uint32_t k) { return bitsOf(op(f(in(0), k), f(in(1), k))); }); };
    // Booleans compare as 1.0 and 0.0.
    auto operand = [&](uint32_t i, uint32_t k) {
        // The mask turns 0xFFFFFFFF into 0x3F800000, which is 1.0. Read as a float unchanged, a
        // true boolean would be a NaN, and true == true would come out false.
        const uint32_t word = component(in(i), k);
        return in(i) != kNoNode && isBoolean(graph_.nodes[in(i)].valueType) ? fromBits(word & bitsOf(1.0f))
                                                                             : fromBits(word);
    };
    auto compare = [&](auto&& op) { return each([&](uint32_t k) { return mask(op(operand(0, k), operand(1, k))); }); };
    // Integers held as floats need their fraction dropped after a division: 7 / 2 gives 3.5 and
    // then 3, and -7 / 2 gives -3.
    auto truncIfInteger = [&](float x) { return isIntegerValueType(node.valueType) ? m_.trunc(x) : x; };
    // Inputs are evaluated in order, whole, before the node; the nodes that
    // choose what to evaluate (IfElse, Loop, Sequence) do it themselves.
    const bool chooses = node.type == FunctionNodeType_IfElse || node.type == FunctionNodeType_Loop ||
                         node.type == FunctionNodeType_Sequence;
    // Reading whole inputs first fixes the order of stores and random draws, which would otherwise
    // depend on the order in which the cases below ask for components.
    if (!chooses)
        for (uint32_t input : graph_.inputs(node))
            if (input != kNoNode && components(input) != 0) value(input);
    switch (node.type) {
    case FunctionNodeType_Constant:
        return each([&](uint32_t k) { return constantWord(node.payload[k], node.valueType); });
    case FunctionNodeType_GetParameter:
        if (node.identifier() == 0) return input(node, kParameterZeroInputUid, count);
        return each([&](uint32_t k) { return world_.parameters[node.identifier() + k]; });
    case FunctionNodeType_GetInput:
        return input(node, node.payload[0], count);
    case FunctionNodeType_GetLocalVariable:
    case FunctionNodeType_GetNodeVariable:
    case FunctionNodeType_GetGlobalVariable:
        return each([&](uint32_t k) { return storage(node.type)[node.identifier() + k]; });
    case FunctionNodeType_SetLocalVariable:
    case FunctionNodeType_SetNodeVariable:
    case FunctionNodeType_SetGlobalVariable:
        // The assignment also yields the stored word, so the node's own result is the value it
        // stored.
        return each([&](uint32_t k) { return storage(node.type)[node.identifier() + k] = component(in(0), k); });
    case FunctionNodeType_IfElse: {
        // Only the chosen branch is read, so stores and draws that only the other branch reaches
        // do not happen.
        const uint32_t branch = component(in(0), 0) != 0 ? in(1) : in(2);
        return each([&](uint32_t k) { return component(branch, k); });
    }
    case FunctionNodeType_Loop:
        return runLoop(n);
    case FunctionNodeType_Sequence: {
        uint32_t last = kNoNode;
        for (uint32_t input : graph_.inputs(node)) {
            if (input == kNoNode) continue;
            // Runs an input once a later one is found, so the final input is left for the return
            // below, which reads it as the node's result. With no inputs connected, the result is
            // zero.
            if (last != kNoNode && components(last) != 0) value(last);
            last = input;
        }
        return each([&](uint32_t k) { return component(last, k); });
    }
    case FunctionNodeType_Compose13:
    case FunctionNodeType_Compose14:
    case FunctionNodeType_Compose15: {
        // Joins the inputs' components end to end: a two-component input and a scalar fill words 0
        // to 2, a fourth word would be 0, and components beyond the node's count are dropped.
        std::vector<uint32_t> all;
        for (uint32_t input : graph_.inputs(node))
            if (input != kNoNode)
                for (uint32_t k = 0; k < components(input); ++k) all.push_back(value(input)[k]);
        return each([&](uint32_t k) { return k < all.size() ? all[k] : 0u; });
    }
    case FunctionNodeType_Swizzle:
        // Each result component takes two selector bits, lowest first: 0x1B selects 3, 2, 1, 0 and
        // so reverses four components. Selecting a component the input lacks gives 0.
        return each([&](uint32_t k) { return component(in(0), (node.payload[0] >> (2 * k)) & 3); });
    case FunctionNodeType_Cast:
        if (!isIntegerValueType(node.valueType)) return each([&](uint32_t k) { return component(in(0), k); });
        // Rounds down, unlike the truncation in Divide: -1.5 becomes -2 here.
        return unary([&](float x) { return m_.floor(x); });
    case FunctionNodeType_Add:
        // Unsigned words wrap modulo 2^32, which gives the two's complement sum for negative
        // integers too.
        if (integersNative_) return each([&](uint32_t k) { return component(in(0), k) + component(in(1), k); });
        return binary([](float a, float b) { return a + b; });
    case FunctionNodeType_Subtract:
        return binary([](float a, float b) { return a - b; });
    case FunctionNodeType_Multiply: {
        // Component k reads the input's component min(k, last).
        auto at = [&](uint32_t i, uint32_t k) {
            return in(i) != kNoNode && components(in(i)) != 0 ? std::min(k, components(in(i)) - 1) : k;
        };
        return each([&](uint32_t k) { return bitsOf(f(in(0), at(0, k)) * f(in(1), at(1, k))); });
    }
    case FunctionNodeType_Divide:
        return binary([&](float a, float b) { return truncIfInteger(a / b); });
    case FunctionNodeType_Modulo:
        // Floor gives the result the sign of the divisor: for -7 and 3 the quotient floors to -3,
        // so the result is -7 + 9 = 2.
        return binary([&](float a, float b) { return truncIfInteger(a - m_.floor(a / b) * b); });
    case FunctionNodeType_Negate:
        // Flipping the sign bit turns 0 into -0, which subtracting from zero would not do.
        return each([&](uint32_t k) { return component(in(0), k) ^ kSignBit; });
    case FunctionNodeType_Dot: {
        if (in(0) == kNoNode) return r;
        float sum = 0;
        // The sum starts from the first product rather than from 0, because 0 + -0 is +0 and would
        // lose the sign of a negative zero. The first input's component count sets the number of
        // terms.
        for (uint32_t k = 0; k < components(in(0)); ++k) sum = k == 0 ? f(in(0), 0) * f(in(1), 0) : sum + f(in(0), k) * f(in(1), k);
        r[0] = bitsOf(sum);
        return r;
    }
    case FunctionNodeType_And:
        return each([&](uint32_t k) { return component(in(0), k) & component(in(1), k); });
    case FunctionNodeType_Or:
        return each([&](uint32_t k) { return component(in(0), k) | component(in(1), k); });
    case FunctionNodeType_Not:
        return each([&](uint32_t k) { return ~component(in(0), k); });
    case FunctionNodeType_Equal:
        return compare([](float a, float b) { return a == b; });
    case FunctionNodeType_NotEqual:
        return compare([](float a, float b) { return a != b; });
    case FunctionNodeType_Greater:
        return compare([](float a, float b) { return a > b; });
    case FunctionNodeType_GreaterEqual:
        return compare([](float a, float b) { return a >= b; });
    case FunctionNodeType_Less:
        return compare([](float a, float b) { return a < b; });
    case FunctionNodeType_LessEqual:
        return compare([](float a, float b) { return a <= b; });
    case FunctionNodeType_Abs:
        return each([&](uint32_t k) { return component(in(0), k) & ~kSignBit; });
    case FunctionNodeType_Floor:
        return unary([&](float x) { return m_.floor(x); });
    case FunctionNodeType_Ceil:
        return unary([&](float x) { return m_.ceil(x); });
    case FunctionNodeType_Cos:
        return unary([&](float x) { return m_.cos(x); });
    case FunctionNodeType_Sin:
        return unary([&](float x) { return m_.sin(x); });
    case FunctionNodeType_Sqrt:
        // Negative values are raised to 0 before the root, so -4 gives 0 and not a NaN.
        return unary([](float x) { return std::sqrt(maxSse(x, 0.0f)); });
    case FunctionNodeType_Log:
        return unary([&](float x) { return m_.log(x); });
    case FunctionNodeType_Exp:
        return unary([&](float x) { return m_.exp(x); });
    case FunctionNodeType_Exp2:
        return unary([&](float x) { return m_.exp2(x); });
    case FunctionNodeType_Tan:
        return unary([&](float x) { return m_.tan(x); });
    case FunctionNodeType_Atan2:
        // Component 1 is passed first and component 0 second, as y and x are for atan2.
        r[0] = bitsOf(m_.atan2(f(in(0), 1), f(in(0), 0)));
        return r;
    case FunctionNodeType_PolarToCartesian: {
        const auto [x, y] = m_.polar(f(in(0), 0), f(in(1), 0));
        r[0] = bitsOf(x);
        r[1] = bitsOf(y);
        return r;
    }
    case FunctionNodeType_Lerp:
        // The third input's first component weights all components: from 2 to 6 at 0.25 gives 3.
        // The form is kept as written since an algebraically equal one may round differently.
        return each([&](uint32_t k) { return bitsOf(f(in(0), k) + (f(in(1), k) - f(in(0), k)) * f(in(2), 0)); });
    case FunctionNodeType_Min:
        return binary([&](float a, float b) { return m_.min(a, b); });
    case FunctionNodeType_Max:
        return binary([&](float a, float b) { return m_.max(a, b); });
    case FunctionNodeType_Random:
        return each([&](uint32_t k) {
            // Set up here rather than in the constructor, so a graph that draws nothing does not
            // ask for a random state. Each component then takes its own draw, in component order,
            // scaled by its own maximum.
            if (!randomStarted_) {
                randomState_ = initialRandomState(world_);
                randomStarted_ = true;
            }
            const float max = f(in(0), k);
            return bitsOf(nextRandomUnit(randomState_, world_.resultMode) * max);
        });
    case FunctionNodeType_SampleGrayscale:
    case FunctionNodeType_SampleColor:
        return sample(node, n);
    case FunctionNodeType_Log2:
        return unary([&](float x) { return m_.log2(x); });
    case FunctionNodeType_Pow:
        return binary([&](float a, float b) { return m_.pow(a, b); });
    default:
        // Types without a case give zero words; their inputs have still been evaluated above.
        return r;
    }
}

} // namespace

std::vector<uint32_t> evaluateFunctionGraph(const FunctionGraph& graph, const FunctionWorld& world,
                                            const FloatSemantics& semantics) {
    if (graph.nodeCount() == 0) return {};
    Reference reference(graph, world, semantics, false);
    const uint32_t root = graph.nodeCount() - 1;
    const Words& result = reference.value(root);
    // Copies the words out while the Reference that owns them still exists.
    return {result.begin(), result.begin() + valueTypeComponents(graph.nodes[root].valueType)};
}

uint32_t evaluateSeedFunction(const FunctionGraph& graph, const FunctionWorld& world, const FloatSemantics& semantics,
                              bool absolute) {
    uint32_t result = 0;
    if (graph.nodeCount() != 0) {
        Reference reference(graph, world, semantics, true);
        result = reference.value(graph.nodeCount() - 1)[0];
    }
    // Only the first component counts. An empty graph gives 0 when absolute and the incoming seed
    // otherwise. The addition wraps: 0xFFFFFFFF plus 2 is 1.
    return absolute ? result : world.seed + result;
}

} // namespace korvalith::testing
