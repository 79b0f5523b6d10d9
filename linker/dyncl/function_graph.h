// A function graph: a small data-flow program of typed nodes, each computing
// a value of up to four 32-bit components from the values of earlier nodes.
// Decoded once from an assembly's unpacked data (untrusted) into the form
// every consumer receives: the bytecode writer and the intermediate-form
// compiler.
#pragma once

#include "korvalith/byte_reader.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvalith::linker::dyncl {

enum FunctionNodeType : uint32_t {
    FunctionNodeType_Constant = 0,
    FunctionNodeType_GetParameter = 1,
    FunctionNodeType_GetInput = 2,
    FunctionNodeType_GetLocalVariable = 3,
    FunctionNodeType_GetNodeVariable = 4,
    FunctionNodeType_GetGlobalVariable = 5,
    FunctionNodeType_SetLocalVariable = 6,
    FunctionNodeType_SetNodeVariable = 7,
    FunctionNodeType_SetGlobalVariable = 8,
    FunctionNodeType_IfElse = 9,
    FunctionNodeType_Reserved10 = 10,
    FunctionNodeType_Loop = 11,
    FunctionNodeType_Sequence = 12,
    FunctionNodeType_Compose13 = 13,
    FunctionNodeType_Compose14 = 14,
    FunctionNodeType_Compose15 = 15,
    FunctionNodeType_Swizzle = 16,
    FunctionNodeType_Cast = 17,
    FunctionNodeType_Add = 18,
    FunctionNodeType_Subtract = 19,
    FunctionNodeType_Multiply = 20,
    FunctionNodeType_Divide = 21,
    FunctionNodeType_Modulo = 22,
    FunctionNodeType_Negate = 23,
    FunctionNodeType_Dot = 24,
    FunctionNodeType_Reserved25 = 25,
    FunctionNodeType_And = 26,
    FunctionNodeType_Or = 27,
    FunctionNodeType_Not = 28,
    FunctionNodeType_Equal = 29,
    FunctionNodeType_NotEqual = 30,
    FunctionNodeType_Greater = 31,
    FunctionNodeType_GreaterEqual = 32,
    FunctionNodeType_Less = 33,
    FunctionNodeType_LessEqual = 34,
    FunctionNodeType_Abs = 35,
    FunctionNodeType_Floor = 36,
    FunctionNodeType_Ceil = 37,
    FunctionNodeType_Cos = 38,
    FunctionNodeType_Sin = 39,
    FunctionNodeType_Sqrt = 40,
    FunctionNodeType_Log = 41,
    FunctionNodeType_Exp = 42,
    FunctionNodeType_Exp2 = 43,
    FunctionNodeType_Tan = 44,
    FunctionNodeType_Atan2 = 45,
    FunctionNodeType_PolarToCartesian = 46,
    FunctionNodeType_Lerp = 47,
    FunctionNodeType_Min = 48,
    FunctionNodeType_Max = 49,
    FunctionNodeType_Random = 50,
    FunctionNodeType_SampleGrayscale = 51,
    FunctionNodeType_SampleColor = 52,
    FunctionNodeType_Log2 = 53,
    FunctionNodeType_Pow = 54,
    // 55-63 decode and yield zero.
    FunctionNodeType_LastKnown = 54,
};

enum FunctionValueType : uint32_t {
    FunctionValueType_Boolean = 1,
    FunctionValueType_Integer = 2,
    FunctionValueType_None = 3,
    FunctionValueType_Float1 = 4,
    FunctionValueType_Float2 = 5,
    FunctionValueType_Float3 = 6,
    FunctionValueType_Float4 = 7,
    FunctionValueType_Integer1 = 8,
    FunctionValueType_Integer2 = 9,
    FunctionValueType_Integer3 = 10,
    FunctionValueType_Integer4 = 11,
};

enum FunctionNodeFlag : uint32_t {
    FunctionNodeFlag_LoopRegionStart = 0x1, // opens the loop regions that begin at this node
    FunctionNodeFlag_LoopCondition = 0x2, // the condition input of a Loop node
};

// Value classes, as the compiler tags loads and constants (flags bits 16-18).
inline constexpr uint32_t kValueClassFloat = 0x10000;
inline constexpr uint32_t kValueClassInteger = 0x20000;
inline constexpr uint32_t kValueClassBoolean = 0x40000;

inline constexpr uint32_t kNoNode = 0xFFFFFFFF;
// The input a GetParameter node with identifier 0 reads.
inline constexpr uint32_t kParameterZeroInputUid = 0x80000000;
// GetParameter identifiers name header words 0-15 of the dynamic value
// block; a parameter must lie entirely inside them.
inline constexpr uint32_t kParameterWordCount = 16;
// The graph loops a compiler keeps open at once (one bit each).
inline constexpr uint32_t kMaxGraphLoops = 64;
// The longest chain of inputs a graph may have: the bytecode writer and
// the scope analysis walk chains recursively, one frame per level.
inline constexpr uint32_t kMaxGraphDepth = 1024;

struct FunctionNode {
    uint32_t type = 0; // FunctionNodeType, 0-63
    uint32_t flags = 0; // FunctionNodeFlag, set by the decoding of Loop nodes
    uint32_t valueType = 0; // FunctionValueType, 0-15
    // Constant words; the u16 identifier in the low half of word 0; the
    // input UID or a Loop's pass count in word 0; for sampling nodes the
    // image index in word 0 and the sampling flags in word 1.
    uint32_t payload[4] = {};
    uint32_t firstInput = 0; // into FunctionGraph::inputStorage
    uint32_t inputCount = 0;

    uint32_t identifier() const { return payload[0] & 0xFFFF; }
};

struct FunctionGraphLoop {
    uint32_t regionStart; // lowest node index the loop's condition or body depends on
    uint32_t loopNode;
};

class FunctionGraph {
public:
    std::vector<FunctionNode> nodes;
    // Input node indices of all nodes, each node's consecutive; kNoNode for
    // an input that names no node.
    std::vector<uint32_t> inputStorage;
    uint64_t totalInputs = 0;
    uint8_t usesSampler = 0;
    std::vector<FunctionGraphLoop> loops; // by loopNode, highest first
    uint64_t storedBytes = 0; // length of the stored form that was decoded

    // Decodes the stored graph that starts at `offset` of the unpacked data,
    // replacing any earlier content, and checks it (checkFunctionGraph).
    // Returns why the graph was refused, or nothing.
    std::optional<std::string> decode(ByteReader data, uint64_t offset);

    // Appends a Float1 Constant node holding `value`.
    void appendConstant(float value);

    std::span<const uint32_t> inputs(const FunctionNode& node) const {
        return {inputStorage.data() + node.firstInput, node.inputCount};
    }
    // Input k of node n, kNoNode when it has fewer inputs.
    uint32_t input(uint32_t n, uint32_t k) const {
        const FunctionNode& node = nodes[n];
        return k < node.inputCount ? inputStorage[node.firstInput + k] : kNoNode;
    }
    uint32_t nodeCount() const { return uint32_t(nodes.size()); }

    // Sets the loop flags of every Loop node and rebuilds `loops` and
    // `totalInputs`; decode() runs it, builders of graphs in memory too.
    void markLoops();
};

// The smallest node index among `node` and everything it reads,
// transitively; kNoNode for kNoNode.
uint32_t lowestReachableNode(const FunctionGraph& graph, uint32_t node);

// Refuses what no compiler of this linker may be handed: an input that
// names the node itself or a later one (so no cycle), a chain of inputs
// longer than kMaxGraphDepth, a Loop that has neither a condition nor a
// pass count (it could never end), a GetParameter outside the header words,
// more than kMaxGraphLoops loops.
std::optional<std::string> checkFunctionGraph(const FunctionGraph& graph);

uint32_t valueTypeComponents(uint32_t valueType);
bool isIntegerValueType(uint32_t valueType);
inline bool isIntegerValueType(const FunctionNode& node) { return isIntegerValueType(node.valueType); }
uint32_t valueClassOf(uint32_t valueType);
// 1 float, 2 integer, 3 boolean, 0 none, from the value-class bits of a
// flags word.
uint32_t valueClassCode(uint32_t flags);

} // namespace korvalith::linker::dyncl
