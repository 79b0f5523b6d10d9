// What the link keeps for the function graphs its node records refer to:
// the node's pending seed and node table, the compiled-function cache, the
// usage of each compiled function (inputs read, local variable accesses,
// images bound) and the order check of local variables across the nodes of
// a unit. The node translation asks it to compile a graph and writes the
// code reference it returns.
//
// Targets without native code receive FunctionBytecode; the others x86-64
// machine code in the link's NativeCodeBlock, or (ARM64 targets) AArch64
// machine code there. Pixel programs on GPU targets get a shader record
// instead.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvalith::linker {
class UnitTranslation;
class BinaryBlock;
class BinaryBuffer;
struct CodeReference;
} // namespace korvalith::linker

namespace korvalith::linker::dyncl {

// The seed definition of the node being translated, consumed by the first
// function compiled for it.
struct PendingSeed {
    uint32_t constant = 0; // 0: none
    uint32_t function = 0; // data offset of a seed function graph; 0: none
    bool absolute = false;

    bool pending() const { return constant != 0 || function != 0 || absolute; }
};

enum SeedMode : uint32_t { SeedMode_None = 0, SeedMode_Constant = 1, SeedMode_Function = 2 };

// What a compiled function does besides computing: replayed for every node
// that uses it.
struct FunctionUsage {
    std::vector<uint32_t> inputs; // link UIDs read at run time
    std::vector<std::pair<uint32_t, uint32_t>> variables; // (VariableAccess, local variable) in order
    std::vector<uint32_t> boundImages; // node-table positions, in binding order

    void addInput(uint32_t uid) {
        if (inputs.empty() || inputs.back() != uid) inputs.push_back(uid);
    }
};

struct FunctionKey {
    const uint8_t* graph = nullptr;
    uint64_t graphBytes = 0;
    bool graphRenumbered = false;
    const uint8_t* seedGraph = nullptr;
    uint64_t seedBytes = 0;
    uint32_t seedConstant = 0;
    bool seedRenumbered = false;
    uint8_t seedAbsolute = 0;
    std::vector<uint32_t> nodeTable;
    uint32_t unitCounter = 0;

    bool operator==(const FunctionKey& other) const;
};

struct FunctionKeyHash {
    size_t operator()(const FunctionKey& key) const;
};

// A CodeReference: FunctionBytecode in a block, or (codeOffset not
// kCodeInBlock) an offset in the NativeCodeBlock.
struct CompiledFunction {
    korvalith::linker::BinaryBlock* block;
    uint32_t codeOffset;
    FunctionUsage usage;
};

class FunctionGraph;
class GraphCompiler;
struct BytecodeComponents;
struct CompileState;

// One group of result slots of a function that stores several (a pattern
// placement's parameters): the constant words, or what a graph computes.
struct SlotStore {
    uint32_t slot = 0;
    uint32_t lanes = 0; // constant words stored; a graph stores its value type's components
    std::array<uint32_t, 4> words{};
    uint32_t graph = 0; // data offset of the graph; 0: the constant words
    uint32_t resultMode = 0; // the graph's output selector
};

class FunctionLinkState {
public:
    FunctionLinkState();
    ~FunctionLinkState();

    // A unit's translation starts; its local variables start at
    // `localVariableBase` in slot class 1.
    void beginUnit(uint32_t localVariableBase);
    // Cached functions that access this unit's local variables are not
    // shared with later units.
    void endUnit();
    void beginNode();
    // The node word's seed definition (bits 22-23) and the word that follows it.
    void setSeed(uint32_t mode, uint32_t word);
    // The seed of the functions that follow replaces the incoming seed
    // instead of being added to it (pattern-tree entries).
    void setSeedAbsolute(bool absolute) { seed_.absolute = absolute; }
    bool seedPending() const { return seed_.pending(); }
    // The node table of a pixel program: local node indices of nodes the
    // program may sample; resets the image bindings.
    void setNodeTable(std::vector<uint32_t> table);
    // Node-table positions of the images the node's functions bound, in
    // binding order.
    const std::vector<uint32_t>& boundImages() const { return boundImages_; }
    const std::vector<uint32_t>& nodeTable() const { return nodeTable_; }

    // Compiles the graph at `reference` of the unit's data for the current
    // node (with the pending seed, which it consumes) and returns its code
    // reference; a graph compiled before with the same seed and node table
    // is shared. `what` names the item in refusals. Throws LinkError.
    CodeReference translateFunction(UnitTranslation& unit, uint32_t reference, uint32_t resultMode,
                                     const std::string& what);
    // A pixel program on a GPU target: its shader record in a block of its
    // own. A GLSL record (DynamicShaderRecord) ends with the code reference
    // of the same graph as native code or bytecode, which the engine runs
    // when the shader cannot be built; a Direct3D record (DxbcShaderRecord)
    // has none. The pending seed is set aside meanwhile and stays pending:
    // the node's seed function computes the seed the shader reads. Never
    // shared.
    CodeReference translateShaderRecord(UnitTranslation& unit, uint32_t reference, const std::string& what);
    // A function returning zero, compiled with the pending seed.
    CodeReference translateSeedOnly(UnitTranslation& unit);
    // A function returning the constant, compiled with the pending seed.
    CodeReference translateConstant(UnitTranslation& unit, float value, uint32_t resultMode);

    // One native function, compiled with the pending seed, that stores
    // every group of slots in order; never shared. Targets without native
    // code are refused: no engine reads these slots from bytecode.
    CodeReference translateSlotFunction(UnitTranslation& unit, const std::vector<SlotStore>& stores,
                                        const std::string& what);

    // The nodes whose local-variable writes the current node's functions
    // read, sorted and without repeats.
    std::vector<uint32_t> takeDependencies();

private:
    void decode(UnitTranslation& unit, FunctionGraph& graph, uint32_t reference, const std::string& what) const;
    // Native code when the target has it, else FunctionBytecode; the
    // pending seed goes in front of the function.
    CodeReference compile(UnitTranslation& unit, const FunctionGraph& graph, const FunctionGraph* seedGraph,
                          uint32_t resultMode, FunctionUsage& usage, const std::string& what);
    CodeReference compileBytecode(UnitTranslation& unit, const FunctionGraph* graph, const FunctionGraph* seedGraph,
                                  bool absolute, FunctionUsage& usage);
    CodeReference compileNative(UnitTranslation& unit, const FunctionGraph* seedGraph, bool absolute,
                                FunctionUsage& usage, const std::string& what,
                                const std::function<void(GraphCompiler&)>& body);
    void replay(UnitTranslation& unit, const FunctionUsage& usage);
    bool readsRenumberedInput(const UnitTranslation& unit, const FunctionGraph& graph) const;

    uint32_t unitCounter_ = 0x80000000;
    uint32_t localVariableBase_ = 0;
    PendingSeed seed_;
    std::vector<uint32_t> nodeTable_;
    std::vector<uint32_t> boundImages_;
    std::vector<uint32_t> dependencies_;
    std::vector<int64_t> variableWriters_; // per local variable of the unit: the node that wrote it last
    std::unordered_map<FunctionKey, CompiledFunction, FunctionKeyHash> cache_;
    // Bytecode blocks live apart from the node records, so a record never
    // has to grow behind a block opened while it is translated.
    std::unique_ptr<korvalith::linker::BinaryBuffer> bytecode_;
    std::unique_ptr<korvalith::linker::BinaryBuffer> shaders_; // shader records, for the same reason
    // Scratch of the bytecode writer, reused by each function of the link.
    std::unique_ptr<BytecodeComponents> bytecodeComponents_;
    // What the native compilers of the link share, over the link's
    // constant pool; made by the first native compile.
    std::unique_ptr<CompileState> compileState_;
};

} // namespace korvalith::linker::dyncl
