/*
 * Queues functions as one byte stream for the emulated harness and reads their results back from a
 * single output file. add() compiles, interprets and fixes up a function before serialising it,
 * while addCode() serialises ready-made code; both append one job to jobs_ and one entry to runs_.
 * run() puts a header in front of the jobs, starts the emulator and matches output records to
 * entries by position alone, so the two queues must stay in step. The order and units of the
 * serialised fields are a contract with the harness.
 */
#include "tests/support/function_oracles/neon_runs.h"

#include "korvalith/native_contract.h"
#include "linker/dyncl/ir/graph_compiler.h"
#include "linker/layout/binary_writer.h"
#include "linker/layout/fixup_kind.h"
#include "tests/support/function_oracles/bytecode_interpreter.h"
#include "tests/support/function_oracles/ir_interpreter.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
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

constexpr uint32_t kMagic = 0x4248454E; // "NEHB"
constexpr uint32_t kResultSlots = 16;
// A fixed address can go into the parameters, and so into the interpreter's world and the value
// block, before the emulated process exists.
constexpr uint64_t kRecordsAt = 0x30000000; // where the harness maps the record table

void putWord(std::vector<uint8_t>& out, uint32_t value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + 4);
}

void putBytes(std::vector<uint8_t>& out, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
}

// A scaled slot field as the layout resolves it: the word offset in bits
// 10-21 plus the slot, in units of the access size of bits 30-31. A slot
// the unit does not divide is refused rather than rounded.
uint32_t scaleField(uint32_t operand, uint64_t slot) {
    // Indexed by the access size bits. Value 0 is taken as the 16-byte vector access, although
    // AArch64 byte accesses have the same two bits, so a byte access must not carry one of these
    // fix-ups.
    static constexpr uint32_t kUnitBytes[4] = {16, 1, 4, 8};
    // The sum is 64 bits wide so that a large slot cannot wrap round and pass the range check.
    // With size bits 2, an offset of 1 and slot 20 make 84 bytes, stored as 21; with size bits 0,
    // 84 is not a multiple of 16 and is refused.
    const uint64_t bytes = (slot + ((operand >> 10) & 0xFFF)) * 4;
    const uint32_t unit = kUnitBytes[operand >> 30];
    if (bytes % unit != 0 || bytes / unit > 0xFFF) throw std::runtime_error("a scaled slot field the code cannot hold");
    // Only the 12-bit field changes; the opcode and register bits around it are kept.
    return (operand & ~(0xFFFu << 10)) | uint32_t(bytes / unit) << 10;
}

void resolveScaledFixups(std::vector<uint8_t>& code, const std::vector<BinaryFixup>& fixups, const ConstantPool& pool,
                         const BytecodeLayout& layout) {
    for (const BinaryFixup& fixup : fixups) {
        uint32_t word;
        std::memcpy(&word, code.data() + fixup.position, 4);
        const uint32_t target = uint32_t(fixup.target);
        uint64_t slot;
        switch (fixup.kind) {
        case Fixup::FixupKind_InputSlotScaled: {
            auto found = layout.inputSlots.find(target);
            // An input missing from the layout reads slot 0, as in the SSE path.
            slot = found == layout.inputSlots.end() ? 0 : found->second;
            break;
        }
        case Fixup::FixupKind_Class1Scaled:
        case Fixup::FixupKind_Class2Scaled:
        case Fixup::FixupKind_Class3Scaled:
            // The class number comes from the distance to the first kind, so the three kinds must
            // be consecutive.
            slot = uint64_t(target) + layout.classBase[fixup.kind - Fixup::FixupKind_Class1Scaled + 1];
            break;
        case Fixup::FixupKind_ConstantScaled:
            // The offset counts from the start of this function's own pool, which is the pool its
            // job carries.
            slot = pool.entries.at(target).poolOffset;
            break;
        default:
            throw std::runtime_error("AArch64 code keeps a fix-up the layout does not resolve");
        }
        word = scaleField(word, slot);
        std::memcpy(code.data() + fixup.position, &word, 4);
    }
}

uint32_t resultComponents(const FunctionGraph& graph) {
    return graph.nodeCount() == 0 ? 0 : valueTypeComponents(graph.nodes[graph.nodeCount() - 1].valueType);
}

std::vector<uint8_t> readFile(const std::string& path) {
    // A file that cannot be opened yields an empty vector, which run() then reports as a short
    // output if anything was queued.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

} // namespace

void NeonBatch::add(const FunctionGraph& graph, const FunctionWorld& world, const FunctionGraph* seedFunction,
                    bool seedAbsolute) {
    // Declared outside the scope below because the interpreter, the fix-ups and the job still need
    // it after the compiler is gone.
    ConstantPool pool;
    std::vector<IrInstruction> instructions;
    std::vector<uint8_t> code;
    std::vector<BinaryFixup> fixups;
    TestFunctionContext context(world);
    {
        CompileState state(pool);
        Compiler<BackendNeon> compiler(makeNativeTarget(0x001), state, context);
        if (seedFunction != nullptr) compiler.setSeedFunction(*seedFunction, seedAbsolute);
        compiler.compileFunction(graph, world.resultMode, 0);
        instructions = compiler.instructions();
        BinaryBuffer buffer;
        BlockPool blocks;
        BinaryBlock& block = blocks.newBlock(16);
        BinaryWriter out(block, buffer);
        compiler.emit(out);
        out.finish();
        const auto bytes = block.bytes();
        code.assign(bytes.begin(), bytes.end());
        fixups.assign(block.fixups.begin(), block.fixups.end());
    }
    // Finalising comes before the pool's words are serialised and its offsets are patched into the
    // code.
    if (!pool.entries.empty()) pool.finalize();

    // Parameter words 14-15 hold the record table's address, as the engine
    // writes it, for the interpreter too.
    FunctionWorld seen = world;
    seen.gpuTarget = seen.openGlTarget = false;
    if (!context.boundImages.empty()) {
        seen.parameters[14] = uint32_t(kRecordsAt);
        seen.parameters[15] = uint32_t(kRecordsAt >> 32);
    }
    NeonRun run;
    // Interpreting and resolving fix-ups both come before the first write to jobs_, so a function
    // refused by either leaves the batch as it was.
    const IrOutcome interpreted = runIr(instructions, pool, seen, context.boundImages, BackendKind::Neon);
    run.irSeed = interpreted.seed;
    const uint32_t components = resultComponents(graph);
    for (uint32_t c = 0; c < components; ++c) {
        auto slot = interpreted.callSlots.find(c);
        run.irResults.push_back(slot == interpreted.callSlots.end() ? 0 : slot->second);
    }
    // The size set here tells run() how many result words to copy from this function's output
    // record.
    run.results.resize(components);
    run.codeBytes = uint32_t(code.size());

    TestFunctionContext marks(seen);
    marks.slotMarks = context.slotMarks;
    const BytecodeLayout layout = layOutValueBlock(seen, marks);
    resolveScaledFixups(code, fixups, pool, layout);

    // Code and texel sizes are counted in bytes, but the pool and the value block in words: a pool
    // of 6 words is written as the count 6 followed by 24 bytes.
    putWord(jobs_, uint32_t(code.size()));
    putBytes(jobs_, code.data(), code.size());
    putWord(jobs_, uint32_t(pool.words.size()));
    putBytes(jobs_, pool.words.data(), 4 * pool.words.size());
    putWord(jobs_, uint32_t(layout.valueBlock.size()));
    putBytes(jobs_, layout.valueBlock.data(), 4 * layout.valueBlock.size());
    putWord(jobs_, seen.seed);
    putWord(jobs_, uint32_t(context.boundImages.size()));
    for (const uint32_t index : context.boundImages) {
        const IrImageMemory memory = buildImageMemory(world.images.at(index), false, false);
        // The descriptor has a fixed 64 bytes and so needs no count. No texel pointer is put into
        // it here, since an address in this process means nothing in the emulated one.
        putBytes(jobs_, memory.descriptor.data(), memory.descriptor.size());
        putWord(jobs_, uint32_t(memory.elements.size()));
        putBytes(jobs_, memory.elements.data(), memory.elements.size());
    }
    runs_.push_back(std::move(run));
}

void NeonBatch::addCode(const std::vector<uint8_t>& code, const std::vector<uint32_t>& constants,
                        const std::vector<uint32_t>& valueBlock, uint32_t seed) {
    putWord(jobs_, uint32_t(code.size()));
    putBytes(jobs_, code.data(), code.size());
    putWord(jobs_, uint32_t(constants.size()));
    putBytes(jobs_, constants.data(), 4 * constants.size());
    // The harness reads at least the 16 header words of a value block.
    std::vector<uint32_t> values = valueBlock;
    if (values.size() < 16) values.resize(16, 0);
    putWord(jobs_, uint32_t(values.size()));
    putBytes(jobs_, values.data(), 4 * values.size());
    putWord(jobs_, seed);
    putWord(jobs_, 0); // images
    // Nothing is interpreted for raw code, so irResults stays empty and irSeed 0; they are not
    // values to compare against.
    NeonRun run;
    run.results.resize(kResultSlots);
    run.codeBytes = uint32_t(code.size());
    runs_.push_back(std::move(run));
}

std::vector<NeonRun> NeonBatch::run() {
    std::vector<uint8_t> input;
    putWord(input, kMagic);
    putWord(input, uint32_t(runs_.size()));
    static constexpr native::EngineConstantPool kPool = native::makeEngineConstantPool();
    // The structure goes out as raw bytes, so the harness must be built with the same layout of
    // it.
    putBytes(input, &kPool, sizeof(kPool));
    input.insert(input.end(), jobs_.begin(), jobs_.end());
    // mkstemp replaces the X characters in place, so these have to be writable arrays.
    char inputPath[] = "/tmp/korvalith_neon_in_XXXXXX";
    char outputPath[] = "/tmp/korvalith_neon_out_XXXXXX";
    const int in = mkstemp(inputPath), out = mkstemp(outputPath);
    if (in < 0 || out < 0) throw std::runtime_error("cannot make the harness files");
    const bool written = write(in, input.data(), input.size()) == ssize_t(input.size());
    close(in);
    close(out);
    const std::string command = emulator_ + " " + harness_ + " " + inputPath + " " + outputPath;
    // An incomplete write skips the emulator and takes the same failure path as a bad exit status.
    const int status = written ? std::system(command.c_str()) : -1;
    const std::vector<uint8_t> output = readFile(outputPath);
    // Both files are removed before the status is checked, so a failed run leaves none behind.
    unlink(inputPath);
    unlink(outputPath);
    if (status != 0) throw std::runtime_error("the emulated harness failed: " + command);
    // A record is the seed and 16 result words, 68 bytes, however many results the function has.
    // Result 3 of run 2 is thus at 2 * 68 + 4 * 4 = 152.
    const size_t record = 4 * (1 + kResultSlots);
    if (output.size() != record * runs_.size()) throw std::runtime_error("the harness wrote a short output");
    // The failures above throw before this move, so they leave the batch queued; from here on it
    // is emptied.
    std::vector<NeonRun> runs = std::move(runs_);
    for (size_t f = 0; f < runs.size(); ++f) {
        const uint8_t* at = output.data() + record * f;
        std::memcpy(&runs[f].seed, at, 4);
        for (size_t c = 0; c < runs[f].results.size(); ++c) std::memcpy(&runs[f].results[c], at + 4 * (1 + c), 4);
    }
    runs_.clear();
    jobs_.clear();
    return runs;
}

} // namespace korvalith::testing
