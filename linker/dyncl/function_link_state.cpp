/*
 * Compiles the function graphs that a unit's nodes refer to into bytecode, native code or shader
 * records, and hands what each function uses back to the current node. A translate method decodes
 * its graphs, compiles them with the pending seed and a LinkFunctionContext that collects usage,
 * and then replays that usage onto the node. Plain functions also pass through a cache that can
 * serve later nodes and units. beginUnit() must come before a unit's nodes and beginNode() before
 * each node's seed and node table are set; endUnit() drops the cache entries tied to the unit.
 */
#include "linker/dyncl/function_link_state.h"

#include "korvalith/native_contract.h"
#include "linker/layout/binary_writer.h"
#include "linker/dyncl/bytecode/bytecode_writer.h"
#include "linker/dyncl/function_context.h"
#include "linker/dyncl/function_graph.h"
#include "linker/dyncl/gpu/shader_limit.h"
#include "linker/dyncl/ir/graph_compiler.h"
#include "linker/dyncl/neon/neon_emitter.h"
#include "linker/dyncl/x86/native_operand_check.h"
#include "linker/link_error.h"
#include "linker/link_state.h"
#include "linker/translate/node_translator.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <utility>

namespace korvalith::linker::dyncl {

namespace {

constexpr uint32_t kMaxSlot = 0xFFFE; // slot marks are u16 and hold slot + 1
constexpr uint32_t kPixelProgramMode = 1;

// Whether the seed of a function with this selector replaces the incoming
// seed: parameter functions (0) and pixel programs (1) always do.
bool absoluteSeed(const PendingSeed& seed, uint32_t resultMode) {
    return seed.absolute || resultMode == 0 || resultMode == 1;
}

// The length is mixed in as well as the bytes. An absent seed graph comes in as length 0, so the
// seed constant is then what tells its hashes apart.
uint64_t hashGraph(const uint8_t* bytes, uint64_t length, uint32_t seedConstant) {
    const uint64_t h = combineHash(combineHash(0, seedConstant), length);
    return hashWords(h, {bytes, size_t(length)});
}

// Compares content, not addresses, so the same graph stored in two places matches. Testing the
// lengths first keeps std::equal from reading past the shorter one.
bool sameGraph(const uint8_t* a, uint64_t aBytes, const uint8_t* b, uint64_t bBytes) {
    return aBytes == bBytes && (aBytes == 0 || std::equal(a, a + aBytes, b));
}

// The link as a compiled function sees it, for the node being translated.
class LinkFunctionContext final : public FunctionContext {
public:
    // Holds references only, so the usage and the node table must outlive the context. The usage
    // is collected here and applied to the node afterwards by replay().
    LinkFunctionContext(UnitTranslation& unit, FunctionUsage& usage, const std::vector<uint32_t>& nodeTable,
                        uint32_t localVariableBase)
        : unit_(unit), usage_(usage), nodeTable_(nodeTable), localVariableBase_(localVariableBase) {}

    uint32_t translateInputUid(uint32_t assemblyUid) override { return unit_.translateInputUid(assemblyUid); }

    std::optional<std::array<uint32_t, 4>> constantInput(uint32_t linkUid) override {
        auto found = unit_.link.inputs.find(linkUid);
        // An input counts as constant once it carries InputFlag_Removed; an unknown UID is treated
        // as read at run time.
        if (found == unit_.link.inputs.end() || !(found->second.flags & InputFlag_Removed)) return std::nullopt;
        InputEntry& input = found->second;
        // Comparing with the last user is enough to keep one node from being listed twice in a row
        // when its function asks for the same input repeatedly.
        if (input.unitRecord >= 0 && (input.users.empty() || input.users.back() != unit_.current))
            input.users.push_back(unit_.current);
        return input.defaults;
    }

    void noteInputRead(uint32_t linkUid) override { usage_.addInput(linkUid); }

    uint32_t localSlot(VariableAccess access, uint32_t variable) override {
        // The access is recorded by the unit's own variable number, which replay() uses as an
        // index; only the returned slot includes the base. With base 5, variable 2 is recorded as
        // 2 and gets slot 7.
        usage_.variables.emplace_back(access, variable);
        const uint32_t slot = localVariableBase_ + variable;
        noteSlotUse(SlotClass_Local, slot);
        return slot;
    }

    void noteSlotUse(SlotClass slotClass, uint32_t slot) override {
        // Slot 0xFFFE gives mark 0xFFFF, the largest a u16 holds; one slot more would wrap the
        // mark to 0.
        if (slot > kMaxSlot)
            throw LinkError(MessageCode_InternalLimit, "a function graph names a variable beyond the value slots");
        uint16_t& mark = unit_.link.classMarks[slotClass];
        // The mark is one more than the highest slot used, so it can serve as a slot count: using
        // slots 7 and then 3 leaves it at 8.
        mark = std::max<uint16_t>(mark, uint16_t(slot + 1));
    }

    std::optional<uint32_t> imageDescriptor(uint32_t imageIndex) override {
        if (imageIndex >= nodeTable_.size()) return std::nullopt;
        // Node table entries are relative to the unit: with a node base of 100, entry 3 names link
        // node 103.
        return unit_.link.nodes[unit_.nodeBase + nodeTable_[imageIndex]].nodeWord;
    }

    uint32_t bindImage(uint32_t imageIndex) override {
        // The binding number is the position in this list, so its order must not change while the
        // function compiles. Requests for images 4, 2 and 4 return 0, 1 and 0.
        std::vector<uint32_t>& bound = usage_.boundImages;
        auto known = std::find(bound.begin(), bound.end(), imageIndex);
        if (known != bound.end()) return uint32_t(known - bound.begin());
        bound.push_back(imageIndex);
        return uint32_t(bound.size() - 1);
    }

private:
    UnitTranslation& unit_;
    FunctionUsage& usage_;
    const std::vector<uint32_t>& nodeTable_;
    uint32_t localVariableBase_;
};

} // namespace

bool FunctionKey::operator==(const FunctionKey& other) const {
    // A renumbered input can translate to a different link UID in another unit, so such code is
    // shared only within its unit. Other functions ignore the counter and can be reused across
    // units.
    if ((graphRenumbered || seedRenumbered) && unitCounter != other.unitCounter) return false;
    return sameGraph(graph, graphBytes, other.graph, other.graphBytes) && graphRenumbered == other.graphRenumbered &&
           sameGraph(seedGraph, seedBytes, other.seedGraph, other.seedBytes) && seedConstant == other.seedConstant &&
           seedRenumbered == other.seedRenumbered && seedAbsolute == other.seedAbsolute && nodeTable == other.nodeTable;
}

size_t FunctionKeyHash::operator()(const FunctionKey& key) const {
    uint64_t h = combineHash(combineHash(0, hashGraph(key.graph, key.graphBytes, 0)),
                             hashGraph(key.seedGraph, key.seedBytes, key.seedConstant));
    h = combineHash(h, uint64_t(key.seedAbsolute) | uint64_t(key.nodeTable.size()) << 32);
    for (uint32_t entry : key.nodeTable) h = combineHash(h, entry);
    // Mixed in under the same condition that equality uses; hashing the counter unconditionally
    // would give equal keys from two units different hashes.
    if (key.graphRenumbered || key.seedRenumbered) h = combineHash(h, key.unitCounter);
    return size_t(h);
}

FunctionLinkState::FunctionLinkState() = default;
FunctionLinkState::~FunctionLinkState() = default;

// Raising the counter separates this unit's renumbered functions from earlier ones. The writers
// are forgotten because variable numbers start over with each unit.
void FunctionLinkState::beginUnit(uint32_t localVariableBase) {
    ++unitCounter_;
    localVariableBase_ = localVariableBase;
    variableWriters_.clear();
}

void FunctionLinkState::endUnit() {
    // Code that touches local variables has slots built from this unit's variable base, so it
    // would address the wrong slots in a unit with another base. The remaining entries stay for
    // later units.
    std::erase_if(cache_, [](const auto& entry) { return !entry.second.usage.variables.empty(); });
}

void FunctionLinkState::beginNode() {
    seed_ = {};
    nodeTable_.clear();
    boundImages_.clear();
    dependencies_.clear();
}

// Constant and function are separate fields, so setting one does not clear the other; when both
// are set, the compile methods use the function. Other modes are ignored.
void FunctionLinkState::setSeed(uint32_t mode, uint32_t word) {
    if (mode == SeedMode_Constant) seed_.constant = word;
    if (mode == SeedMode_Function) seed_.function = word;
}

void FunctionLinkState::setNodeTable(std::vector<uint32_t> table) {
    nodeTable_ = std::move(table);
    // Bound images are positions in the node table, so they mean nothing once the table is
    // replaced.
    boundImages_.clear();
}

std::vector<uint32_t> FunctionLinkState::takeDependencies() {
    std::vector<uint32_t> dependencies = std::move(dependencies_);
    dependencies_.clear();
    // replay() drops only immediate repeats, so duplicates can remain: 5, 3, 5 comes out as 3, 5.
    std::sort(dependencies.begin(), dependencies.end());
    dependencies.erase(std::unique(dependencies.begin(), dependencies.end()), dependencies.end());
    return dependencies;
}

void FunctionLinkState::decode(UnitTranslation& unit, FunctionGraph& graph, uint32_t reference,
                               const std::string& what) const {
    // Offset 0 stands for no graph, which is also how an unset seed function is told apart.
    if (reference == 0) unit.refuse(MessageCode_MalformedNode, what + " names no function graph");
    if (const auto refused = graph.decode(unit.data(), reference))
        unit.refuse(MessageCode_MalformedNode, what + " is computed by a function graph that cannot be compiled: " + *refused);
}

bool FunctionLinkState::readsRenumberedInput(const UnitTranslation& unit, const FunctionGraph& graph) const {
    const auto& renumbering = unit.unit.definition.inputRenumbering;
    return std::any_of(graph.nodes.begin(), graph.nodes.end(), [&](const FunctionNode& node) {
        // For a GetInput node, payload word 0 is the UID as the assembly wrote it, which is what
        // the renumbering is keyed by.
        return node.type == FunctionNodeType_GetInput && renumbering.count(node.payload[0]) != 0;
    });
}

CodeReference FunctionLinkState::translateFunction(UnitTranslation& unit, uint32_t reference, uint32_t resultMode,
                                                   const std::string& what) {
    FunctionGraph graph;
    // Decoding happens even when the cache will hit, because only decoding yields the stored
    // length that the key needs.
    decode(unit, graph, reference, what);
    FunctionGraph seedGraph;
    if (seed_.function != 0) decode(unit, seedGraph, seed_.function, "its seed");

    const uint8_t* data = unit.data().data();
    FunctionKey key;
    // The key points into the unit's data instead of copying it, so that data must stay in place
    // for as long as the cache entry lives.
    key.graph = data + reference;
    key.graphBytes = graph.storedBytes;
    key.graphRenumbered = readsRenumberedInput(unit, graph);
    if (seed_.function != 0) {
        key.seedGraph = data + seed_.function;
        key.seedBytes = seedGraph.storedBytes;
        key.seedRenumbered = readsRenumberedInput(unit, seedGraph);
    }
    key.seedConstant = seed_.constant;
    // Without a pending seed the flag stays false, so result modes 0 and 1 do not split the cache
    // over a seed that is not there.
    key.seedAbsolute = seed_.pending() && absoluteSeed(seed_, resultMode);
    key.nodeTable = nodeTable_;
    key.unitCounter = unitCounter_;
    // The entry goes in before its code exists, so that compile() can fill its usage in place.
    // Nothing called from there may change the cache while `entry` is in use.
    auto [entry, added] = cache_.try_emplace(std::move(key), CompiledFunction{nullptr, kCodeInBlock, {}});
    if (added) {
        try {
            const CodeReference code = compile(unit, graph, seed_.function != 0 ? &seedGraph : nullptr, resultMode,
                                               entry->second.usage, what);
            entry->second.block = code.block;
            entry->second.codeOffset = code.value;
        } catch (...) {
            // Without this, a failed compilation would leave an entry with no code, and the next
            // equal key would take it for finished.
            cache_.erase(entry);
            throw;
        }
    }
    // Cleared only after compiling, since compile() still reads the pending seed.
    seed_ = {};
    // Runs on a cache hit too: the code is shared, but its inputs, dependencies and images must be
    // recorded for each node that uses it.
    replay(unit, entry->second.usage);
    return {entry->second.block, entry->second.codeOffset};
}

CodeReference FunctionLinkState::translateShaderRecord(UnitTranslation& unit, uint32_t reference,
                                                      const std::string& what) {
    const korvalith::linker::TargetDesc& target = unit.link.target;
    const korvalith::linker::ShaderForm form = target.shaderForm();
    FunctionGraph graph;
    decode(unit, graph, reference, what);
    // The pending seed is set aside because a shader record carries none and compile() would
    // otherwise put it into the fallback. It is restored at the end for a later translate call to
    // consume.
    const PendingSeed seed = std::exchange(seed_, PendingSeed{});
    if (!shaders_) shaders_ = std::make_unique<BinaryBuffer>();
    if (!compileState_) compileState_ = std::make_unique<CompileState>(unit.link.constantPool);
    BinaryBlock& block = unit.link.pool.newBlock(4);
    BinaryWriter out(block, *shaders_);
    FunctionUsage usage;
    {
        LinkFunctionContext context(unit, usage, nodeTable_, localVariableBase_);
        CompileTarget shaderTarget;
        shaderTarget.gpu = true;
        shaderTarget.openGl = target.isOpenGl();
        shaderTarget.glslFlavour = form == korvalith::linker::ShaderForm::Glsl450 ? 1 : 0;
        std::unique_ptr<GraphCompiler> compiler;
        if (form == korvalith::linker::ShaderForm::Dxbc) {
            compiler = std::make_unique<Compiler<BackendD3D1x>>(shaderTarget, *compileState_, context);
        } else {
            compiler = std::make_unique<Compiler<BackendGLSL>>(shaderTarget, *compileState_, context);
        }
        compiler->compileFunction(graph, kPixelProgramMode, 0);
        // Limits of the shader form show up only while writing, so the exception is caught here
        // and turned into a refusal that names the computed value.
        try {
            compiler->emit(out);
        } catch (const ShaderLimitExceeded& limit) {
            unit.refuse(MessageCode_InternalLimit, what + " cannot be written as a shader: " + limit.what());
        }
    }
    if (form != korvalith::linker::ShaderForm::Dxbc) {
        FunctionUsage fallbackUsage;
        // Compiled while `out` is still open, which works because bytecode goes through its own
        // buffer and native code through the link's code writer. The fallback's usage is dropped;
        // the node gets the usage of the shader, which comes from the same graph.
        const CodeReference fallback = compile(unit, graph, nullptr, kPixelProgramMode, fallbackUsage, what);
        unit.link.writeCodeReference(out, fallback);
    }
    out.finish();
    seed_ = seed;
    replay(unit, usage);
    return {&block, kCodeInBlock};
}

// A seed needs a function to travel with, so it is attached to a constant 0. Result mode 0 makes
// the seed replace the incoming one.
CodeReference FunctionLinkState::translateSeedOnly(UnitTranslation& unit) { return translateConstant(unit, 0.0f, 0); }

// Wraps the value in a one-node graph so that it takes the same path as a stored function. It
// bypasses the cache and consumes the pending seed.
CodeReference FunctionLinkState::translateConstant(UnitTranslation& unit, float value, uint32_t resultMode) {
    FunctionGraph seedGraph;
    if (seed_.function != 0) decode(unit, seedGraph, seed_.function, "its seed");
    FunctionGraph constant;
    constant.appendConstant(value);
    FunctionUsage usage;
    const CodeReference code =
        compile(unit, constant, seed_.function != 0 ? &seedGraph : nullptr, resultMode, usage,
                seed_.pending() ? "its seed" : "a constant of its pattern tree");
    seed_ = {};
    replay(unit, usage);
    return code;
}

// Reads the pending seed from `seed_` to decide whether it is absolute, so callers must not clear
// it before this returns. In bytecode the result mode has no other effect, while native code also
// passes it to the compiler.
CodeReference FunctionLinkState::compile(UnitTranslation& unit, const FunctionGraph& graph,
                                         const FunctionGraph* seedGraph, uint32_t resultMode, FunctionUsage& usage,
                                         const std::string& what) {
    if (!unit.link.target.nativeCode)
        return compileBytecode(unit, &graph, seedGraph, absoluteSeed(seed_, resultMode), usage);
    return compileNative(unit, seedGraph, absoluteSeed(seed_, resultMode), usage, what,
                         [&](GraphCompiler& compiler) { compiler.compileFunction(graph, resultMode, 0); });
}

CodeReference FunctionLinkState::translateSlotFunction(UnitTranslation& unit, const std::vector<SlotStore>& stores,
                                                       const std::string& what) {
    if (!unit.link.target.nativeCode)
        unit.refuse(MessageCode_ComputedParameter,
                    what + " is computed by function graphs, which this target can only run as native code");
    // Indices match `stores`; a constant store leaves its graph empty. All graphs are decoded
    // before any is compiled, so a bad one is refused before code is written.
    std::vector<FunctionGraph> graphs(stores.size());
    for (size_t i = 0; i < stores.size(); ++i)
        if (stores[i].graph != 0) decode(unit, graphs[i], stores[i].graph, what);
    FunctionGraph seedGraph;
    if (seed_.function != 0) decode(unit, seedGraph, seed_.function, "its seed");
    FunctionUsage usage;
    const CodeReference code = compileNative(
        unit, seed_.function != 0 ? &seedGraph : nullptr, seed_.absolute, usage, what, [&](GraphCompiler& compiler) {
            // All stores go into one compiler and one context, so the images they sample share one
            // binding sequence.
            for (size_t i = 0; i < stores.size(); ++i) {
                const SlotStore& store = stores[i];
                if (store.graph != 0) compiler.compileFunction(graphs[i], store.resultMode, store.slot);
                else compiler.storeConstant(store.words.data(), store.lanes, store.slot);
            }
        });
    seed_ = {};
    replay(unit, usage);
    return code;
}

// Native code, x86-64 or AArch64 by the target: the seed part (a seed
// function, or a constant or absolute seed), then the body, checked
// operand by operand before it is written; each function starts on a
// multiple of 16 and the block is padded with zero bytes behind it.
CodeReference FunctionLinkState::compileNative(UnitTranslation& unit, const FunctionGraph* seedGraph, bool absolute,
                                               FunctionUsage& usage, const std::string& what,
                                               const std::function<void(GraphCompiler&)>& body) {
    const korvalith::linker::TargetDesc& target = unit.link.target;
    if (!compileState_) compileState_ = std::make_unique<CompileState>(unit.link.constantPool);
    LinkFunctionContext context(unit, usage, nodeTable_, localVariableBase_);
    // The fallback of a GPU target samples the GPU engine's images: rows,
    // 16-bit texels over 65535, and on OpenGL red and blue swapped.
    CompileTarget nativeTarget = makeNativeTarget(target.cpuTarget);
    nativeTarget.gpu = target.isGpu();
    nativeTarget.openGl = target.isOpenGl();
    // Exactly one of the two is filled. Both live on this stack frame, so the base-class reference
    // below stays valid until the code is written.
    std::optional<Compiler<BackendSSE>> sse;
    std::optional<Compiler<BackendNeon>> neon;
    GraphCompiler& compiler = target.isArm64()
                                  ? static_cast<GraphCompiler&>(neon.emplace(nativeTarget, *compileState_, context))
                                  : static_cast<GraphCompiler&>(sse.emplace(nativeTarget, *compileState_, context));
    // The seed must be set before the body, and a seed function wins over a constant. Adding a
    // constant 0 would change nothing, so it is left out, but an absolute 0 is still written
    // because it replaces the incoming seed.
    if (seedGraph != nullptr) {
        compiler.setSeedFunction(*seedGraph, absolute);
    } else if (seed_.constant != 0 || seed_.absolute) {
        compiler.setSeedConstant(int32_t(seed_.constant), absolute);
    }
    body(compiler);
    // Must follow the body, which adds the constants and image bindings whose counts are passed
    // here, and must precede emit(), so that a refused function leaves nothing in the shared code.
    if (const auto problem = checkNativeOperands(compiler.instructions(), nativeTarget,
                                                 compileState_->constants().size(), usage.boundImages.size(),
                                                 compiler.backend()))
        unit.refuse(MessageCode_InternalLimit, what + " compiles to code that cannot run: " + *problem);
    BinaryWriter& out = unit.link.nativeCodeWriter;
    const uint64_t offset = out.position();
    try {
        compiler.emit(out);
    } catch (const NeonEncodingLimit& limit) {
        unit.refuse(MessageCode_InternalLimit, what + " compiles to code that cannot run: " + limit.what());
    }
    // Padding behind this function is what aligns the next one: if the code ends at position 100,
    // 12 zero bytes bring it to 112.
    out.zeros(korvalith::linker::alignUp(out.position(), native::kFunctionAlignment) - out.position());
    // kCodeInBlock marks references whose code lies in a block of its own, so a real offset must
    // stay below it to be told apart.
    if (offset >= kCodeInBlock)
        throw LinkError(MessageCode_InternalLimit, korvalith::linker::kBinaryTooLarge);
    return {nullptr, uint32_t(offset)};
}

// FunctionBytecode: the seed part (a seed function, or the prologue of a
// constant or absolute seed), then the function.
CodeReference FunctionLinkState::compileBytecode(UnitTranslation& unit, const FunctionGraph* graph,
                                                 const FunctionGraph* seedGraph, bool absolute, FunctionUsage& usage) {
    if (!bytecode_) bytecode_ = std::make_unique<BinaryBuffer>();
    if (!bytecodeComponents_) bytecodeComponents_ = std::make_unique<BytecodeComponents>();
    // Each function gets its own block, unlike native code, which is appended to one link-wide
    // writer. The buffer and component storage are kept and reused between functions.
    BinaryBlock& block = unit.link.pool.newBlock(4);
    BinaryWriter out(block, *bytecode_);
    LinkFunctionContext context(unit, usage, nodeTable_, localVariableBase_);
    BytecodeWriter writer(context, out, *bytecodeComponents_);
    if (seedGraph != nullptr) {
        // An absolute seed function sets the seed, any other adds to the incoming one; either way
        // it has to stand before the main function that uses the result.
        writer.writeFunction(*seedGraph, absolute ? BytecodeMode_SetSeed : BytecodeMode_AddSeed);
    } else if (seed_.pending()) {
        writer.writeSeedPrologue(seed_.constant, absolute);
    }
    writer.writeFunction(*graph, BytecodeMode_Main);
    out.finish();
    return {&block, kCodeInBlock};
}

// The inputs the function reads become the node's, its local variable
// reads make the node depend on the node that wrote the variable last in
// the unit, and its image bindings become the node's.
void FunctionLinkState::replay(UnitTranslation& unit, const FunctionUsage& usage) {
    for (uint32_t uid : usage.inputs) unit.noteInputUse(uid);
    const int64_t current = unit.current;
    for (const auto& [access, variable] : usage.variables) {
        // A writer of -1 means that no node in this unit has written the variable so far.
        if (variableWriters_.size() <= variable) variableWriters_.resize(size_t(variable) + 1, -1);
        int64_t& writer = variableWriters_[variable];
        // Accesses are replayed in the order they were recorded. If node 3 wrote a variable and
        // node 7 reads it, node 7 depends on node 3; if node 7 writes it first, it is its own
        // writer and gains no dependency.
        if (access == VariableAccess_Write) {
            writer = current;
        } else if (writer < 0) {
            // Reading an unwritten variable is reported as a note and does not stop the link; no
            // dependency is added, as there is no node to name.
            unit.link.target.messages.note(MessageCode_VariableOrder,
                                           "variable GET before being SET, possible cache injection issue");
        } else if (writer != current && (dependencies_.empty() || dependencies_.back() != uint32_t(writer))) {
            dependencies_.push_back(uint32_t(writer));
        }
    }
    // A node may be given several functions, so their images are merged without duplicates, in
    // order of first use.
    for (uint32_t position : usage.boundImages)
        if (std::find(boundImages_.begin(), boundImages_.end(), position) == boundImages_.end())
            boundImages_.push_back(position);
}

} // namespace korvalith::linker::dyncl
