/*
 * Runs one function two ways on the same inputs, as compiled instructions through the interpreter
 * and as x86 machine code in this process, and returns both sets of results for a caller to
 * compare. compileNative produces the bytes, fix-ups, constant pool and image bindings; runNative
 * then binds the images, interprets, lays out the value block, resolves the fix-ups against it and
 * calls the mapped code. The order matters: the image records need an address before the
 * parameters that hold it are interpreted or laid out. The code receives raw pointers, so the
 * buffers behind them must stay alive until it returns.
 */
#include "tests/support/function_oracles/native_runs.h"

#include "engine/core/native_code.h"
#include "linker/dyncl/function_graph.h"
#include "tests/support/function_oracles/bytecode_interpreter.h"

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace korvalith::testing {

using namespace korvalith::linker::dyncl;
using korvalith::linker::BinaryBlock;
using korvalith::linker::BinaryBuffer;
using korvalith::linker::BinaryFixup;
using korvalith::linker::BinaryWriter;
using korvalith::linker::BlockPool;
using korvalith::linker::ConstantPool;
namespace Fixup = korvalith::linker;

namespace {

// Bytes that end at an inaccessible page: generated code that reads past
// them faults. The start is 16-byte aligned.
class GuardedBytes {
public:
    // The size is rounded up to 16 so that the data can end at the guard and still start aligned.
    // With 4096-byte pages, 20 bytes become 32, two pages are mapped and data_ lies 32 bytes
    // before the second. The 12 padding bytes read as zero without a fault. A size of 0 maps the
    // guard page alone and data_ points at it, so even a one-byte read faults.
    explicit GuardedBytes(size_t size) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        size_ = (size + 15) & ~size_t(15);
        const size_t dataPages = (size_ + page - 1) / page;
        mappingSize_ = (dataPages + 1) * page;
        mapping_ = mmap(nullptr, mappingSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping_ == MAP_FAILED) throw std::runtime_error("cannot map test memory");
        uint8_t* guard = static_cast<uint8_t*>(mapping_) + dataPages * page;
        if (mprotect(guard, page, PROT_NONE) != 0) throw std::runtime_error("cannot protect a guard page");
        data_ = guard - size_;
    }
    // The destructor unmaps the region, so a copy would unmap it a second time; owners share it
    // through unique_ptr instead.
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    ~GuardedBytes() { munmap(mapping_, mappingSize_); }

    uint8_t* data() { return data_; }

private:
    void* mapping_ = nullptr;
    size_t mappingSize_ = 0;
    size_t size_ = 0;
    uint8_t* data_ = nullptr;
};

std::unique_ptr<GuardedBytes> guardedCopy(const void* bytes, size_t size) {
    auto copy = std::make_unique<GuardedBytes>(size);
    // An empty vector may give a null pointer, which memcpy must not receive even for a length of
    // 0.
    if (size != 0) std::memcpy(copy->data(), bytes, size);
    return copy;
}

// The images a function bound, as the CPU engine hands them over: one
// 64-byte record per binding whose first 8 bytes point to the texels.
struct BoundImages {
    // The records hold raw addresses of these buffers. Growing the vector or moving the struct
    // moves only the unique_ptrs, so the addresses stay valid.
    std::vector<std::unique_ptr<GuardedBytes>> texels;
    // Null when the function bound no image; runNative then leaves parameter words 14-15 as the
    // world gave them.
    std::unique_ptr<GuardedBytes> records;
};

BoundImages bindImages(const FunctionWorld& world, const std::vector<uint32_t>& bound) {
    BoundImages images;
    if (bound.empty()) return images;
    images.records = std::make_unique<GuardedBytes>(64 * bound.size());
    for (size_t k = 0; k < bound.size(); ++k) {
        const IrImageMemory memory = buildImageMemory(world.images.at(bound[k]), false, false);
        images.texels.push_back(guardedCopy(memory.elements.data(), memory.elements.size()));
        uint8_t* record = images.records->data() + 64 * k;
        std::memcpy(record, memory.descriptor.data(), 64);
        const uint8_t* elements = images.texels.back()->data();
        // This must follow the descriptor copy, which would otherwise overwrite the pointer. With
        // bound = {5, 2}, image 5 gets the record at byte 0 and image 2 the one at byte 64: the
        // position is the binding order, not the image index.
        std::memcpy(record, &elements, sizeof(elements));
    }
    return images;
}

// Calls the function by its ABI's convention: System V (1) or Windows (3);
// 32-bit code cannot run in this process.
void callNative(uint32_t abi, const uint8_t* code, engine::NativeCallState& call) {
    using SystemV = void (*)(const engine::EngineConstantPool*, engine::NativeCallState*);
    using Windows = void (__attribute__((ms_abi)) *)(const engine::EngineConstantPool*, engine::NativeCallState*);
    void* entry = const_cast<uint8_t*>(code);
    // System V passes the two pointers in RDI and RSI, Windows in RCX and RDX. A call by the wrong
    // convention would hand the code unrelated register contents as its pointers.
    switch (abi) {
    case 1:
        reinterpret_cast<SystemV>(entry)(&engine::engineConstantPool(), &call);
        return;
    case 3:
        reinterpret_cast<Windows>(entry)(&engine::engineConstantPool(), &call);
        return;
    default:
        throw std::runtime_error("32-bit code cannot run in this process");
    }
}

// The last node gives the function's result, so its type fixes how many slots are read back; an
// empty graph has none.
uint32_t resultComponents(const FunctionGraph& graph) {
    return graph.nodeCount() == 0 ? 0 : valueTypeComponents(graph.nodes[graph.nodeCount() - 1].valueType);
}

// poolWordBase stays 0, because runNative passes this function's pool alone as the constant pool.
NativeLayout layoutOf(const BytecodeLayout& block) {
    NativeLayout layout;
    layout.inputSlots = block.inputSlots;
    std::copy(std::begin(block.classBase), std::end(block.classBase), layout.classBase.begin());
    return layout;
}

} // namespace

std::vector<uint8_t> resolveNativeFixups(const NativeFunction& function, const NativeLayout& layout) {
    std::vector<uint8_t> code = function.bytes;
    for (const BinaryFixup& fixup : function.fixups) {
        uint32_t word;
        std::memcpy(&word, code.data() + fixup.position, 4);
        const uint32_t target = uint32_t(fixup.target);
        switch (fixup.kind) {
        case Fixup::FixupKind_InputSlotBytes: {
            auto slot = layout.inputSlots.find(target);
            // The placeholder's low two bits pick a component within the slot. Placeholder 2 with
            // the input at slot 20 gives (2 + 20) * 4 = 88 bytes.
            word = ((word & 3) + (slot == layout.inputSlots.end() ? 0 : slot->second)) * 4;
            break;
        }
        case Fixup::FixupKind_Class1Bytes:
        case Fixup::FixupKind_Class2Bytes:
        case Fixup::FixupKind_Class3Bytes:
            // The subtraction needs the three class kinds to have consecutive values. For class 2,
            // target 3 and a base of 40 give 43 * 4 = 172 bytes; the placeholder's old value is
            // not used.
            word = (target + layout.classBase[fixup.kind - Fixup::FixupKind_Class1Bytes + 1]) * 4;
            break;
        case Fixup::FixupKind_ConstantBytes:
            word = (layout.poolWordBase + function.pool.entries.at(target).poolOffset) * 4;
            break;
        default:
            throw std::runtime_error("generated code keeps a fix-up the layout does not resolve");
        }
        std::memcpy(code.data() + fixup.position, &word, 4);
    }
    return code;
}

NativeFunction compileNative(const CompileTarget& target, const FunctionGraph& graph, const FunctionWorld& world,
                             const FunctionGraph* seedFunction, bool seedAbsolute) {
    NativeFunction function;
    ConstantPool pool;
    {
        // The scope destroys the compiler and its state, which were built on pool, before pool is
        // finalised and moved out. The block and its buffer go too, so the bytes and fix-ups are
        // copied out first.
        CompileState state(pool);
        TestFunctionContext context(world);
        Compiler<BackendSSE> compiler(target, state, context);
        if (seedFunction != nullptr) compiler.setSeedFunction(*seedFunction, seedAbsolute);
        compiler.compileFunction(graph, world.resultMode, 0);
        function.instructions = compiler.instructions();
        BinaryBuffer buffer;
        BlockPool blocks;
        BinaryBlock& block = blocks.newBlock(16);
        BinaryWriter out(block, buffer);
        compiler.emit(out);
        out.finish();
        const auto bytes = block.bytes();
        function.bytes.assign(bytes.begin(), bytes.end());
        function.fixups = block.fixups;
        function.info = compiler.functionInfo();
        function.boundImages = context.boundImages;
        function.slotMarks = context.slotMarks;
    }
    if (!pool.entries.empty()) pool.finalize();
    function.pool = std::move(pool);
    return function;
}

NativeOutcome runNative(const CompileTarget& target, const FunctionGraph& graph, const FunctionWorld& world,
                        const FunctionGraph* seedFunction, bool seedAbsolute) {
    NativeOutcome outcome;
    outcome.function = compileNative(target, graph, world, seedFunction, seedAbsolute);
    const NativeFunction& function = outcome.function;

    // Parameter words 14-15 hold the record table's address, as the engine
    // writes it, for the interpreter too.
    FunctionWorld& seen = outcome.world;
    seen = world;
    seen.gpuTarget = seen.openGlTarget = false;
    const BoundImages images = bindImages(world, function.boundImages);
    if (images.records) {
        const uint64_t address = reinterpret_cast<uint64_t>(images.records->data());
        // The address is split low half first: 0x7F1234560000 gives 0x34560000 in word 14 and
        // 0x7F12 in word 15.
        seen.parameters[14] = uint32_t(address);
        seen.parameters[15] = uint32_t(address >> 32);
    }
    const IrOutcome interpreted = runIr(function.instructions, function.pool, seen, function.boundImages, BackendKind::Sse);
    outcome.irSeed = interpreted.seed;
    const uint32_t components = resultComponents(graph);
    for (uint32_t c = 0; c < components; ++c) {
        auto slot = interpreted.callSlots.find(c);
        outcome.irResults.push_back(slot == interpreted.callSlots.end() ? 0 : slot->second);
    }

    TestFunctionContext marks(seen);
    // The layout needs the slot marks that compiling recorded; a fresh context knows only the
    // world.
    marks.slotMarks = function.slotMarks;
    const BytecodeLayout block = layOutValueBlock(seen, marks);
    auto pages = engine::ExecutableCodePages::map(resolveNativeFixups(function, layoutOf(block)));
    if (!pages) throw std::runtime_error("cannot map generated code");
    const auto valueBlock = guardedCopy(block.valueBlock.data(), 4 * block.valueBlock.size());
    const auto constants = guardedCopy(function.pool.words.data(), 4 * function.pool.words.size());
    // Zeroed, so a result slot the code never stores reads as 0, the same value used above for a
    // slot the interpreter did not write.
    engine::NativeCallState call{};
    call.constantPool = constants->data();
    call.valueBlock = reinterpret_cast<uint32_t*>(valueBlock->data());
    call.seed = world.seed;
    callNative(target.abi, pages->data(), call);
    outcome.seed = call.seed;
    for (uint32_t c = 0; c < components; ++c) outcome.results.push_back(std::bit_cast<uint32_t>(call.results[c]));
    return outcome;
}

} // namespace korvalith::testing
