/*
 * Decodes a stored function graph into a flat node list with one shared input array, and refuses
 * graphs that must not reach a compiler. The decoder walks the records front to back, reads each
 * payload through PayloadReader in the form fixed by the node type, then marks the loops and
 * checks the result. Because marking comes before checking, the search for a loop's first node has
 * to cope with cycles and with indices past the end.
 */
#include "linker/dyncl/function_graph.h"

#include "linker/dyncl/function_graph_format.h"

#include <algorithm>
#include <bit>

namespace korvalith::linker::dyncl {

namespace {

// Widening alone would turn the stored 0xFFFF into node 65535; mapping it to kNoNode lets later
// code test for an absent input with one value.
uint32_t decodedInput(uint16_t stored) { return stored == kStoredNoInput ? kNoNode : stored; }

std::string nodeText(uint32_t node) { return "node " + std::to_string(node); }

// Reads one node record's payload, whose first u16 word is at `at`, into
// the node. The form is fixed by the node type; a payload too short for it
// is refused rather than read from the record behind it.
class PayloadReader {
public:
    PayloadReader(ByteReader data, uint64_t at, uint32_t words) : data_(data), at_(at), words_(words) {}

    // Fails without touching `out`, so a caller's default survives a missing word. The read is
    // dereferenced unchecked because decode() has already tested that the whole payload lies
    // inside the data.
    bool word(uint32_t index, uint32_t& out) const {
        if (index >= words_) return false;
        out = *data_.u16(at_ + 2 * uint64_t(index));
        return true;
    }
    // `count` u32 values from the first 4-byte boundary at or after u16
    // word `index`, all inside the payload.
    bool alignedWords(uint32_t index, uint32_t count, uint32_t* out) const {
        const uint64_t start = at_ + 2 * uint64_t(index);
        // The padding depends on where the payload sits: with index 0, a payload at byte 6 takes
        // its u32 from byte 8 and needs three words, while one at byte 8 needs only two.
        const uint64_t first = start + paddingToWord(start);
        if (first + 4 * uint64_t(count) > at_ + 2 * uint64_t(words_)) return false;
        for (uint32_t i = 0; i < count; ++i) out[i] = *data_.u32(first + 4 * uint64_t(i));
        return true;
    }

private:
    ByteReader data_;
    uint64_t at_;
    uint32_t words_;
};

} // namespace

// The four header bits can also hold types 12 to 15, which have no table entry and count as zero
// components, as do type 0 and None.
uint32_t valueTypeComponents(uint32_t valueType) {
    static constexpr uint8_t kComponents[12] = {0, 1, 1, 0, 1, 2, 3, 4, 1, 2, 3, 4};
    return valueType < 12 ? kComponents[valueType] : 0;
}

bool isIntegerValueType(uint32_t valueType) {
    return valueType == FunctionValueType_Integer || (valueType >= FunctionValueType_Integer1 && valueType <= FunctionValueType_Integer4);
}

// None (3) passes both tests and so is classed as float, together with types 4 to 7; type 0 is
// classed as boolean.
uint32_t valueClassOf(uint32_t valueType) {
    if (valueType == FunctionValueType_Integer || valueType >= FunctionValueType_Integer1) return kValueClassInteger;
    if (valueType <= FunctionValueType_Boolean) return kValueClassBoolean;
    return kValueClassFloat;
}

// The three class bits must match exactly: a word with none of them, or with more than one, gives
// 0.
uint32_t valueClassCode(uint32_t flags) {
    switch (flags & 0x70000) {
    case kValueClassFloat:
        return 1;
    case kValueClassInteger:
        return 2;
    case kValueClassBoolean:
        return 3;
    default:
        return 0;
    }
}

std::optional<std::string> FunctionGraph::decode(ByteReader data, uint64_t offset) {
    nodes.clear();
    inputStorage.clear();
    loops.clear();
    usesSampler = 0;
    totalInputs = 0;
    storedBytes = 0;
    const auto count = data.u16(offset);
    if (!count) return std::string("its node count lies outside the assembly data");
    nodes.resize(*count);
    uint64_t at = offset + 2;
    for (uint32_t i = 0; i < *count; ++i) {
        const auto headerWord = data.u16(at);
        if (!headerWord) return nodeText(i) + " lies outside the assembly data";
        const FunctionNodeHeader header{*headerWord};
        const uint32_t words = header.payloadWords();
        const uint64_t payloadAt = at + 2;
        if (!data.contains(payloadAt, 2 * uint64_t(words))) return nodeText(i) + " reaches outside the assembly data";
        FunctionNode& node = nodes[i];
        node.type = header.type();
        node.valueType = header.valueType();
        node.firstInput = uint32_t(inputStorage.size());
        const PayloadReader payload(data, payloadAt, words);
        // Ignores what word() returns, so the caller must first make sure the words exist; a
        // missing one would be stored as an input from node 0.
        auto addInputs = [&](uint32_t first, uint32_t inputCount) {
            for (uint32_t k = first; k < first + inputCount; ++k) {
                uint32_t stored = 0;
                payload.word(k, stored);
                inputStorage.push_back(decodedInput(uint16_t(stored)));
            }
            node.inputCount = inputCount;
        };
        bool complete = true;
        switch (node.type) {
        case FunctionNodeType_Constant:
            if (node.valueType == FunctionValueType_Boolean) {
                uint32_t stored = 0;
                complete = payload.word(0, stored);
                // A boolean takes one stored word but is kept as float bits. Any nonzero word
                // counts as true, so a stored 2 also becomes 1.0f.
                node.payload[0] = std::bit_cast<uint32_t>(stored != 0 ? 1.0f : 0.0f);
            } else {
                complete = payload.alignedWords(0, valueTypeComponents(node.valueType), node.payload);
            }
            break;
        case FunctionNodeType_GetParameter:
        case FunctionNodeType_GetLocalVariable:
        case FunctionNodeType_GetNodeVariable:
        case FunctionNodeType_GetGlobalVariable:
            complete = payload.word(0, node.payload[0]);
            break;
        case FunctionNodeType_GetInput:
            complete = payload.alignedWords(0, 1, node.payload);
            break;
        case FunctionNodeType_SetLocalVariable:
        case FunctionNodeType_SetNodeVariable:
        case FunctionNodeType_SetGlobalVariable:
        case FunctionNodeType_Swizzle:
            complete = words >= 2 && payload.word(1, node.payload[0]);
            if (complete) addInputs(0, 1);
            break;
        case FunctionNodeType_Loop:
            // The pass count is aligned within the data block, so the length varies: a payload at
            // byte 4 has inputs up to byte 10, the count at byte 12 and six words in all, while
            // one at byte 6 needs no padding and five words.
            complete = words >= kLoopInputWords && payload.alignedWords(kLoopInputWords, 1, node.payload);
            if (complete) addInputs(0, kLoopInputWords);
            break;
        case FunctionNodeType_SampleGrayscale:
        case FunctionNodeType_SampleColor:
            complete = words >= 2 && payload.word(1, node.payload[0]);
            if (complete) {
                // The flags word is optional. With a two-word payload this call fails and leaves
                // the flags at the 0 a fresh node starts with.
                payload.word(kSampleFlagsWord, node.payload[1]);
                addInputs(0, 1);
                usesSampler = 1;
            }
            break;
        default:
            // The other types, 55 to 63 included, have no fixed form: each payload word is an
            // input, so the payload length is the input count.
            addInputs(0, words);
            break;
        }
        if (!complete) return nodeText(i) + " has a payload too short for its type";
        // Advances by the length in the header, not by what was read, so padding and surplus words
        // are skipped.
        at = payloadAt + 2 * uint64_t(words);
    }
    storedBytes = at - offset;
    markLoops();
    return checkFunctionGraph(*this);
}

void FunctionGraph::appendConstant(float value) {
    // The node has no inputs and is no loop, so `totalInputs` and `loops` stay right without
    // another markLoops().
    FunctionNode& node = nodes.emplace_back();
    node.type = FunctionNodeType_Constant;
    node.valueType = FunctionValueType_Float1;
    node.payload[0] = std::bit_cast<uint32_t>(value);
    node.firstInput = uint32_t(inputStorage.size());
}

void FunctionGraph::markLoops() {
    loops.clear();
    totalInputs = 0;
    for (FunctionNode& node : nodes) {
        // All flags are cleared before any loop is marked, because a Loop sets flags on earlier
        // nodes and a second run must not keep old marks.
        node.flags = 0;
        totalInputs += node.inputCount;
    }
    for (uint32_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].type != FunctionNodeType_Loop) continue;
        const uint32_t condition = input(i, 1);
        uint32_t conditionStart = kNoNode;
        if (condition != kNoNode && condition < nodes.size()) {
            nodes[condition].flags |= FunctionNodeFlag_LoopCondition;
            conditionStart = lowestReachableNode(*this, condition);
            if (conditionStart != kNoNode) nodes[conditionStart].flags |= FunctionNodeFlag_LoopRegionStart;
        }
        const uint32_t bodyStart = lowestReachableNode(*this, input(i, 2));
        if (bodyStart != kNoNode) nodes[bodyStart].flags |= FunctionNodeFlag_LoopRegionStart;
        // The region opens at the earlier of the two starts. If the condition reaches down to node
        // 2 and the body to node 3, the loop is recorded from node 2, though both nodes carry the
        // region flag. kNoNode is the largest value, so a missing body does not win the minimum.
        const uint32_t regionStart = conditionStart == kNoNode ? bodyStart : std::min(conditionStart, bodyStart);
        loops.push_back({regionStart, i});
    }
    std::sort(loops.begin(), loops.end(),
              [](const FunctionGraphLoop& a, const FunctionGraphLoop& b) { return a.loopNode > b.loopNode; });
}

uint32_t lowestReachableNode(const FunctionGraph& graph, uint32_t node) {
    if (node == kNoNode) return kNoNode;
    // An explicit stack with visited marks, not recursion: the graph is still unchecked here, so a
    // cycle must end and a long chain must not use up the call stack. The range test below also
    // drops kNoNode inputs.
    std::vector<uint32_t> pending{node};
    std::vector<bool> visited(graph.nodes.size(), false);
    uint32_t lowest = kNoNode;
    while (!pending.empty()) {
        const uint32_t index = pending.back();
        pending.pop_back();
        if (index >= graph.nodes.size() || visited[index]) continue;
        visited[index] = true;
        lowest = std::min(lowest, index);
        for (uint32_t input : graph.inputs(graph.nodes[index])) pending.push_back(input);
    }
    return lowest;
}

std::optional<std::string> checkFunctionGraph(const FunctionGraph& graph) {
    // A node without inputs has depth 1. One forward pass is enough, since an accepted input comes
    // earlier and its depth is already final.
    std::vector<uint32_t> depth(graph.nodes.size(), 1);
    uint32_t loopCount = 0;
    for (uint32_t i = 0; i < graph.nodes.size(); ++i) {
        const FunctionNode& node = graph.nodes[i];
        for (uint32_t input : graph.inputs(node)) {
            if (input == kNoNode) continue;
            // This also catches indices beyond the node count, and it must come before
            // `depth[input]` is read.
            if (input >= i)
                return nodeText(i) + " reads " + nodeText(input) + ", which does not come before it";
            depth[i] = std::max(depth[i], depth[input] + 1);
        }
        if (depth[i] > kMaxGraphDepth)
            return nodeText(i) + " lies deeper than " + std::to_string(kMaxGraphDepth) + " nodes";
        // Identifier 0 is exempt because it reads an input instead of header words. A Float4 at
        // identifier 12 ends at word 16 and passes; at 13 it would end at 17 and is refused. A
        // type with no components still counts as one word.
        if (node.type == FunctionNodeType_GetParameter && node.identifier() != 0 &&
            node.identifier() + std::max(valueTypeComponents(node.valueType), 1u) > kParameterWordCount)
            return nodeText(i) + " reads parameter word " + std::to_string(node.identifier()) +
                   ", beyond the parameter words";
        if (node.type != FunctionNodeType_Loop) continue;
        if (++loopCount > kMaxGraphLoops)
            return "it has more than " + std::to_string(kMaxGraphLoops) + " loops";
        if (graph.input(i, 1) == kNoNode && node.payload[0] == 0)
            return "the loop of " + nodeText(i) + " has neither a condition nor a pass count and would never end";
    }
    return std::nullopt;
}

} // namespace korvalith::linker::dyncl
