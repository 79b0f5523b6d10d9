// The NEON emitter word by word: one table of golden cases (prologues,
// frames, image selection, loop exits, comparisons, every swizzle), each
// also decoded by objdump into the mnemonic text expected; the longer
// sequences and refusals where an encoding's reach ends; and thousands of
// random graphs whose every word both objdump and llvm-mc decode as the
// same defined instruction.
#include "linker/dyncl/ir/graph_compiler.h"
#include "linker/dyncl/neon/neon_emitter.h"
#include "linker/layout/binary_writer.h"
#include "tests/support/a64_disassembly.h"
#include "tests/support/function_oracles/function_world.h"
#include "tests/support/function_oracles/random_function_graph.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker::dyncl;
using korvalith::linker::BinaryBlock;
using korvalith::linker::BinaryBuffer;
using korvalith::linker::BinaryWriter;
using korvalith::linker::BlockPool;

// Two independent decoders check the same bytes. Expected text in the golden table is written in
// objdump's spelling, while llvm-mc serves as a second opinion on whether a word is defined and on
// its mnemonic.
const std::string kObjdump = KORVALITH_AARCH64_OBJDUMP;
const std::string kLlvmMc = KORVALITH_LLVM_MC;

constexpr uint32_t kRet = 0xD65F03C0;

// A64 instructions are stored little-endian and memcpy keeps the host's byte order, so comparing
// the result with constants such as 0xD65F03C0 holds on a little-endian host. The division drops a
// trailing partial word.
std::vector<uint32_t> wordsOf(const std::vector<uint8_t>& bytes) {
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), 4 * words.size());
    return words;
}

// Code appended to one block, as the link's native-code writer holds it.
struct CodeRig {
    // Declaration order matters here: members are initialised from top to bottom, the block comes
    // out of the pool, and the writer is bound to both the block and the buffer. Moving `out` or
    // `block` up would bind it to something not yet constructed.
    BinaryBuffer buffer;
    BlockPool blocks;
    BinaryBlock& block = blocks.newBlock(16);
    BinaryWriter out{block, buffer};

    std::vector<uint8_t> bytes() {
        // The writer is finished before the block is read, and the bytes are returned as a copy
        // because the span points into a block owned by this rig, which callers destroy on return.
        out.finish();
        const auto span = block.bytes();
        return {span.begin(), span.end()};
    }
};

// Builds an instruction as if registers had already been allocated: `d`, `a` and `b` are register
// numbers, and the value ids in `src` stay kNoValue. It assumes four lanes and leaves the flags
// zero, so the load tests overwrite `lanes` and `flags` afterwards. The third source is left
// unset, so this helper cannot describe an instruction with three operands.
IrInstruction instruction(uint32_t opcode, uint32_t d, uint32_t a = kNoValue, uint32_t b = kNoValue,
                          uint32_t immediate = 0) {
    IrInstruction made{};
    made.opcode = opcode;
    made.lanes = 4;
    made.src[0] = made.src[1] = made.src[2] = kNoValue;
    made.immediate = immediate;
    made.resultRegister = d;
    made.sourceRegister[0] = a;
    made.sourceRegister[1] = b;
    made.sourceRegister[2] = kNoValue;
    return made;
}

// The emitter alone over instructions whose locations are given.
std::vector<uint8_t> emitDirect(const FunctionInfo& info, const std::vector<IrInstruction>& code) {
    // No graph compiler or allocator runs here, so the emitter takes the register numbers and the
    // FunctionInfo as given; the first field of `info` is the register count that decides the
    // frame. finish() has to precede rig.bytes(), which closes the writer.
    CodeRig rig;
    NeonEmitter emitter(rig.out, info, 4);
    for (const IrInstruction& one : code) emitter.emitInstruction(one);
    emitter.finish();
    return rig.bytes();
}

// The whole NEON emit step over what `build` adds to a fresh compiler.
std::vector<uint8_t> emitCompiled(const std::function<void(GraphCompiler&)>& build,
                                  const FunctionWorld& world = FunctionWorld{}) {
    // The context, pool and state are handed to the compiler and are declared before it, so they
    // outlive it. `build` runs to its end before emit(), and may add nothing at all, which the
    // empty-function case relies on.
    TestFunctionContext context(world);
    korvalith::linker::ConstantPool pool;
    CompileState state(pool);
    Compiler<BackendNeon> compiler(makeNativeTarget(0x001), state, context);
    build(compiler);
    CodeRig rig;
    compiler.emit(rig.out);
    return rig.bytes();
}

struct GoldenCase {
    const char* name;
    // Held as a callable, so the code is emitted inside the test under that case's trace and not
    // while the table is being built.
    std::function<std::vector<uint8_t>()> emit;
    // Compared as a whole with the emitted words, so prologue, epilogue and RET belong in the row
    // as well.
    std::vector<uint32_t> words;
    std::vector<std::string> text; // objdump's, one per word
};

std::vector<IrInstruction> swizzles() {
    std::vector<IrInstruction> code;
    // Two bits per result lane, lowest lane first, name the source lane. 198 is 0b11000110, so the
    // result is lanes 2, 1, 0, 3: REV64 makes 1, 0, 3, 2 and EXT #12 rotates that into place.
    // Likewise 40 asks for 0, 2, 2, 0: TRN1 makes 0, 0, 2, 2 and EXT #4 rotates it. The order of
    // this list is the order of the golden words. Source v0 and result v1 differ because 1, 2, 3
    // and 64 read the source again after writing the result.
    for (const uint32_t immediate : {0u, 1u, 2u, 3u, 40u, 57u, 64u, 80u, 85u, 198u, 245u, 250u})
        code.push_back(instruction(IrOp_Swizzle, 1, 0, kNoValue, immediate));
    return code;
}

const std::vector<GoldenCase>& goldenCases() {
    // The frame rows follow one sum: locations past the 32 registers take 16 bytes each, and d8 to
    // d15 take 8 bytes each when used, stored above those slots. With 12 registers only d8 to d11
    // are saved, 4 x 8 = 32 bytes. With 40 there are 8 slots, 128 bytes, then all eight saves, 64
    // bytes, which gives 192 with d8 at sp+128.
    static const std::vector<GoldenCase> cases = {
        {"a function that reads nothing loads no base",
         [] {
             // The single four-lane store becomes a 16-byte STR q0, whose immediate counts in
             // units of 16: the encoded 2 is byte 32. x1 is used directly, without the load from
             // [x1, #8] that opens the cases with a value block.
             return emitCompiled([](GraphCompiler& c) { c.storeSlot(4, IrOperandClass_CallSlot, c.zeroValue(), 0); });
         },
         {0x6F00E400, 0x3D800820, kRet},
         {"movi v0.2d, #0x0", "str q0, [x1, #32]", "ret"}},
        {"12 registers: SUB sp, #32 and STR d8-d11",
         [] { return emitDirect({12, 0, 0}, {}); },
         {0xD10083FF, 0xFD0003E8, 0xFD0007E9, 0xFD000BEA, 0xFD000FEB, 0xFD4003E8, 0xFD4007E9, 0xFD400BEA, 0xFD400FEB,
          0x910083FF, kRet},
         {"sub sp, sp, #0x20", "str d8, [sp]", "str d9, [sp, #8]", "str d10, [sp, #16]", "str d11, [sp, #24]",
          "ldr d8, [sp]", "ldr d9, [sp, #8]", "ldr d10, [sp, #16]", "ldr d11, [sp, #24]", "add sp, sp, #0x20", "ret"}},
        {"40 registers: a 192-byte frame with d8-d15 at sp+128",
         [] { return emitDirect({40, 0, 0}, {}); },
         {0xD10303FF, 0xFD0043E8, 0xFD0047E9, 0xFD004BEA, 0xFD004FEB, 0xFD0053EC, 0xFD0057ED, 0xFD005BEE, 0xFD005FEF,
          0xFD4043E8, 0xFD4047E9, 0xFD404BEA, 0xFD404FEB, 0xFD4053EC, 0xFD4057ED, 0xFD405BEE, 0xFD405FEF, 0x910303FF,
          kRet},
         {"sub sp, sp, #0xc0", "str d8, [sp, #128]", "str d9, [sp, #136]", "str d10, [sp, #144]",
          "str d11, [sp, #152]", "str d12, [sp, #160]", "str d13, [sp, #168]", "str d14, [sp, #176]",
          "str d15, [sp, #184]", "ldr d8, [sp, #128]", "ldr d9, [sp, #136]", "ldr d10, [sp, #144]",
          "ldr d11, [sp, #152]", "ldr d12, [sp, #160]", "ldr d13, [sp, #168]", "ldr d14, [sp, #176]",
          "ldr d15, [sp, #184]", "add sp, sp, #0xc0", "ret"}},
        {"an empty function: a 64-byte frame and RET",
         [] { return emitCompiled([](GraphCompiler&) {}); },
         {0xD10103FF, 0x910103FF, kRet},
         {"sub sp, sp, #0x40", "add sp, sp, #0x40", "ret"}},
        {"SelectImage 3, 1, 1: ADD #192, SUB #128, each with LDR x12, then nothing",
         [] {
             // x11 starts at image 0 and stays on the image selected last, so each selection moves
             // it by the difference, at 64 bytes an image: 3 gives +192, then 1 gives (1 - 3) x 64
             // = -128, then 1 again gives 0 and emits nothing. x12 is loaded through x11 and
             // therefore has to be reloaded after each move.
             return emitDirect({1, FeatureFlag_ValueBlock | FeatureFlag_SampleNearestWrap, 4},
                               {instruction(IrOp_SelectImage, kNoValue, kNoValue, kNoValue, 3),
                                instruction(IrOp_SelectImage, kNoValue, kNoValue, kNoValue, 1),
                                instruction(IrOp_SelectImage, kNoValue, kNoValue, kNoValue, 1)});
         },
         {0xF940042A, 0xF9401D4B, 0x9103016B, 0xF940016C, 0xD102016B, 0xF940016C, kRet},
         {"ldr x10, [x1, #8]", "ldr x11, [x10, #56]", "add x11, x11, #0xc0", "ldr x12, [x11]", "sub x11, x11, #0x80",
          "ldr x12, [x11]", "ret"}},
        {"both BreakIf jumps land after the B",
         [] {
             // All four instructions carry the same immediate, 5. The exit address is known only
             // once LoopEnd has emitted its B, at 0x10, so both exits lead to 0x14: the CBNZ at
             // 0x4 jumps 4 words and the one at 0xC jumps 2. Landing on the B itself would run the
             // loop again. With two registers there is no frame, so the loop starts at 0x0.
             return emitDirect({2, 0, 0}, {instruction(IrOp_LoopBegin, kNoValue, kNoValue, kNoValue, 5),
                                           instruction(IrOp_BreakIf, kNoValue, 0, kNoValue, 5),
                                           instruction(IrOp_BreakIf, kNoValue, 1, kNoValue, 5),
                                           instruction(IrOp_LoopEnd, kNoValue, kNoValue, kNoValue, 5)});
         },
         {0x0E043C0D, 0x3500008D, 0x0E043C2D, 0x3500004D, 0x17FFFFFC, kRet},
         {"mov w13, v0.s[0]", "cbnz w13, 0x14", "mov w13, v1.s[0]", "cbnz w13, 0x14", "b 0x0", "ret"}},
        {"Less(a, b) is FCMGT vd, vb, va",
         [] { return emitDirect({3, 0, 0}, {instruction(IrOp_Less, 2, 0, 1)}); },
         {0x6EA0E422, kRet},
         {"fcmgt v2.4s, v1.4s, v0.4s", "ret"}},
        {"all 12 swizzle immediates",
         [] { return emitDirect({2, 0, 0}, swizzles()); },
         {0x4E040401, 0x4E040401, 0x6E042401, 0x4E040401, 0x6E044401, 0x4E040401, 0x6E046401, 0x4E802801, 0x6E012021,
          0x6E002001, 0x4E040401, 0x6E1C2401, 0x4E803801, 0x4E0C0401, 0x4EA00801, 0x6E016021, 0x4E805801, 0x4E813821,
          0x4E807801, kRet},
         {"dup v1.4s, v0.s[0]", "dup v1.4s, v0.s[0]", "mov v1.s[0], v0.s[1]", "dup v1.4s, v0.s[0]",
          "mov v1.s[0], v0.s[2]", "dup v1.4s, v0.s[0]", "mov v1.s[0], v0.s[3]", "trn1 v1.4s, v0.4s, v0.4s",
          "ext v1.16b, v1.16b, v1.16b, #4", "ext v1.16b, v0.16b, v0.16b, #4", "dup v1.4s, v0.s[0]",
          "mov v1.s[3], v0.s[1]", "zip1 v1.4s, v0.4s, v0.4s", "dup v1.4s, v0.s[1]", "rev64 v1.4s, v0.4s",
          "ext v1.16b, v1.16b, v1.16b, #12", "uzp2 v1.4s, v0.4s, v0.4s", "zip1 v1.4s, v1.4s, v1.4s",
          "zip2 v1.4s, v0.4s, v0.4s", "ret"}},
        // Opcodes no graph emits today: vd = v2, va = v1, vb = v3.
        {"Reciprocal is FRECPE .4S",
         [] { return emitDirect({4, 0, 0}, {instruction(IrOp_Reciprocal, 2, 1)}); },
         {0x4EA1D822, kRet},
         {"frecpe v2.4s, v1.4s", "ret"}},
        {"ReciprocalSqrt is FRSQRTE .4S",
         [] { return emitDirect({4, 0, 0}, {instruction(IrOp_ReciprocalSqrt, 2, 1)}); },
         {0x6EA1D822, kRet},
         {"frsqrte v2.4s, v1.4s", "ret"}},
        {"MoveLane0 is INS vd.S[0], va.S[0]",
         [] { return emitDirect({4, 0, 0}, {instruction(IrOp_MoveLane0, 2, 1)}); },
         {0x6E040422, kRet},
         {"mov v2.s[0], v1.s[0]", "ret"}},
        {"Round is FRINTN .4S",
         [] { return emitDirect({4, 0, 0}, {instruction(IrOp_Round, 2, 1)}); },
         {0x4E218822, kRet},
         {"frintn v2.4s, v1.4s", "ret"}},
        {"InterleaveHigh16 is ZIP2 .8H",
         [] { return emitDirect({4, 0, 0}, {instruction(IrOp_InterleaveHigh16, 2, 1, 3)}); },
         {0x4E437822, kRet},
         {"zip2 v2.8h, v1.8h, v3.8h", "ret"}},
    };
    return cases;
}

TEST(NeonEmitterTest, GoldenWordsAndTheirDecodedText) {
    std::vector<uint8_t> all;
    std::vector<std::string> expectedText;
    for (const GoldenCase& golden : goldenCases()) {
        SCOPED_TRACE(golden.name);
        const std::vector<uint8_t> bytes = golden.emit();
        EXPECT_EQ(wordsOf(bytes), golden.words);
        // Checks the table, not the emitter: a row with a line of text too many or too few stops
        // the test here.
        ASSERT_EQ(golden.text.size(), golden.words.size());
        // Decoded one case at a time, so branch targets read from 0.
        EXPECT_EQ(decodeWithObjdump(bytes, kObjdump), golden.text);
        // llvm-mc's text is only required to exist for each word, as its spelling need not match
        // objdump's.
        const std::vector<std::string> llvm = decodeWithLlvmMc(bytes, kLlvmMc);
        for (size_t w = 0; w < llvm.size(); ++w) EXPECT_FALSE(llvm[w].empty()) << "word " << w;
    }
}

// --- Where an encoding's reach ends ------------------------------------------------

// A frame of 4096 bytes or more is made in two steps; one whose saved
// registers lie beyond STR's scaled reach is refused.
TEST(NeonEmitterTest, LargeFramesTakeTwoStepsAndHugeOnesAreRefused) {
    // 288 registers leave 256 stack slots of 16 bytes, 4096 in all, and the eight saved registers
    // add 64. The sum, 4160, exceeds the 12-bit immediate of SUB (4095 at most), so it is split
    // into 1 x 4096 + 64.
    const std::vector<uint32_t> words = wordsOf(emitDirect({32 + 256, 0, 0}, {}));
    // Guards the fixed indices below, including `size() - 3`, which would wrap around on a shorter
    // result.
    ASSERT_GE(words.size(), 3u);
    EXPECT_EQ(words[0], 0xD14007FFu); // SUB sp, sp, #1, LSL #12
    EXPECT_EQ(words[1], 0xD10103FFu); // SUB sp, sp, #64
    // STR of a d register counts its offset in units of 8, in the field that starts at bit 10, so
    // 4096 is encoded as 512.
    EXPECT_EQ(words[2], 0xFD0003E8u | (4096 / 8) << 10); // STR d8, [sp, #4096]
    EXPECT_EQ(words[words.size() - 3], 0x914007FFu); // ADD sp, sp, #1, LSL #12
    EXPECT_EQ(words[words.size() - 2], 0x910103FFu);
    EXPECT_EQ(decodeWithObjdump(emitDirect({32 + 256, 0, 0}, {}), kObjdump)[0], "sub sp, sp, #0x1, lsl #12");
    // 2100 slots put d8 at 33600, and the largest scaled offset is 4095 x 8 = 32760. The frame
    // size itself could still be made in two steps; it is the stores that cannot reach.
    EXPECT_THROW(emitDirect({32 + 2100, 0, 0}, {}), NeonEncodingLimit);
}

// Image slots more than 63 apart take an ADD of whole 4096-byte steps and
// one of the rest.
TEST(NeonEmitterTest, DistantImagesAreReachedInTwoSteps) {
    // The way back to image 0 mirrors the way out with two SUBs. x12 is loaded once per selection,
    // after both steps, because x11 points at no selected image between them.
    const std::vector<uint32_t> words = wordsOf(emitDirect(
        {1, FeatureFlag_ValueBlock | FeatureFlag_SampleNearestWrap, 101},
        {instruction(IrOp_SelectImage, kNoValue, kNoValue, kNoValue, 100),
         instruction(IrOp_SelectImage, kNoValue, kNoValue, kNoValue, 0)}));
    // 6400 bytes: 1 x 4096 + 2304, and back.
    EXPECT_EQ(words, (std::vector<uint32_t>{0xF940042A, 0xF9401D4B, 0x9140056B, 0x9124016B, 0xF940016C, 0xD140056B,
                                            0xD124016B, 0xF940016C, kRet}));
}

// A break further from its loop's end than CBNZ reaches is refused.
TEST(NeonEmitterTest, ABreakBeyondTheReachOfCbnzIsRefused) {
    // CBNZ reaches forward at most 2^18 - 1 = 262143 words. The distance runs from the CBNZ, over
    // the loop body and the B, to the word after it.
    std::vector<IrInstruction> code = {instruction(IrOp_LoopBegin, kNoValue, kNoValue, kNoValue, 1),
                                       instruction(IrOp_BreakIf, kNoValue, 0, kNoValue, 1)};
    // Each Zero is one word, so the distance becomes 1 + 2^18 + 1 = 262146, three words too far.
    code.resize(code.size() + (1u << 18), instruction(IrOp_Zero, 1));
    code.push_back(instruction(IrOp_LoopEnd, kNoValue, kNoValue, kNoValue, 1));
    EXPECT_THROW(emitDirect({2, 0, 0}, code), NeonEncodingLimit);
    // Removes the LoopEnd and seven of the Zeros, and a new LoopEnd follows. The distance is now
    // 2^18 - 7 + 2 = 262139, just within reach, which shows that the refusal above comes from the
    // distance and not from the size of the code.
    code.resize(code.size() - 8);
    code.push_back(instruction(IrOp_LoopEnd, kNoValue, kNoValue, kNoValue, 1));
    EXPECT_NO_THROW(emitDirect({2, 0, 0}, code));
}

// Offsets the scaled form cannot hold: below 256 the unscaled form, beyond
// it the address formed in x14; a value slot wider than a word, which the
// layout would reach rounded down, is refused.
TEST(NeonEmitterTest, OffsetsBeyondTheScaledFormTakeLongerSequences) {
    // Two lanes load a d register, whose scaled offset must be a multiple of 8. 36 is not, so the
    // unscaled LDUR is expected.
    IrInstruction pair = instruction(IrOp_Load, 3, kNoValue, kNoValue, 36);
    pair.lanes = 2;
    pair.flags = IrOperandClass_ImageDescriptor;
    // One lane loads an s register, with a scaled reach of 4095 x 4 = 16380 bytes. Byte 20000 lies
    // beyond it and is split into 4 x 4096 + 3616 (0xe20), added to x10 in two steps.
    IrInstruction far = instruction(IrOp_Load, 4, kNoValue, kNoValue, makeSlot(5000, 0)); // byte 20000
    far.lanes = 1;
    far.flags = IrOperandClass_Parameter;
    const std::vector<uint8_t> bytes = emitDirect({5, FeatureFlag_ValueBlock, 0}, {pair, far});
    EXPECT_EQ(decodeWithObjdump(bytes, kObjdump),
              (std::vector<std::string>{"ldr x10, [x1, #8]", "ldur d3, [x11, #36]", "add x14, x10, #0x4, lsl #12",
                                        "add x14, x14, #0xe20", "ldr s4, [x14]", "ret"}));
    // As wide as the pair above, which is accepted at an offset that is no multiple of 8. The
    // operand class makes the difference: for an input the emitter throws instead of falling back
    // to LDUR.
    IrInstruction wide = instruction(IrOp_Load, 3, kNoValue, kNoValue, 7);
    wide.lanes = 2;
    wide.flags = IrOperandClass_Input;
    EXPECT_THROW(emitDirect({4, FeatureFlag_ValueBlock, 0}, {wide}), NeonEncodingLimit);
}

// --- Random graphs through both decoders ----------------------------------------------

struct DecodedBatch {
    std::vector<uint8_t> code;
    // Byte offsets into `code`, ascending, one per function; a function ends where the next one
    // starts, or at the end of `code`.
    std::vector<size_t> starts;
};

// The instruction's name, without its operands.
std::string mnemonicOf(const std::string& decoded) { return decoded.substr(0, decoded.find(' ')); }

// Every word decodes in both decoders, as the same instruction.
void expectEveryWordDecodes(const DecodedBatch& batch, const std::string& what) {
    const std::vector<std::string> objdump = decodeWithObjdump(batch.code, kObjdump);
    const std::vector<std::string> llvm = decodeWithLlvmMc(batch.code, kLlvmMc);
    // Both sizes are settled first because the loop indexes the two lists together. A failed
    // ASSERT returns from this helper only, so the calling test still goes on to its next batch.
    ASSERT_EQ(objdump.size(), batch.code.size() / 4);
    ASSERT_EQ(llvm.size(), batch.code.size() / 4);
    // Follows the word index only to name the function in a failure message. Starts are in bytes
    // and `w` in words, hence the factor 4: with starts 0 and 12, word 2 (byte 8) belongs to
    // function 0 and word 3 (byte 12) to function 1.
    size_t function = 0;
    for (size_t w = 0; w < objdump.size(); ++w) {
        while (function + 1 < batch.starts.size() && batch.starts[function + 1] <= 4 * w) ++function;
        ASSERT_FALSE(objdump[w].empty()) << what << ": objdump, function " << function << ", word " << w;
        ASSERT_FALSE(llvm[w].empty()) << what << ": llvm-mc, function " << function << ", word " << w;
        ASSERT_EQ(mnemonicOf(objdump[w]), mnemonicOf(llvm[w]))
            << what << ": function " << function << ", word " << w << ": objdump \"" << objdump[w]
            << "\", llvm-mc \"" << llvm[w] << "\"";
    }
    for (size_t f = 0; f < batch.starts.size(); ++f) {
        // `end` is one past the function's last byte, so an end of 12 makes word 2 the last. This
        // relies on each function having at least one word.
        const size_t end = f + 1 < batch.starts.size() ? batch.starts[f + 1] : batch.code.size();
        EXPECT_EQ(objdump[end / 4 - 1], "ret") << what << ": function " << f << " ends without RET";
    }
}

// Thousands of random graphs (loops, branches, variables, random numbers,
// image samples, seed functions), one decoder run per batch.
TEST(NeonEmitterTest, EveryWordOfRandomGraphsDecodesInBothDecoders) {
    // The fixed seed makes a reported batch and function number reproducible, as long as the order
    // of the calls to next() and their options stay the same.
    RandomFunctionGraphs graphs(0x5EED0431);
    constexpr uint32_t kBatches = 4, kPerBatch = 800;
    for (uint32_t batchIndex = 0; batchIndex < kBatches; ++batchIndex) {
        DecodedBatch batch;
        for (uint32_t i = 0; i < kPerBatch; ++i) {
            GeneratorOptions options;
            // Every tenth graph may be much larger, which varies the size of the functions within
            // each batch.
            options.maxNodes = i % 10 == 0 ? 160 : 48;
            const GeneratedFunction generated = graphs.next(options);
            GeneratorOptions seedOptions;
            seedOptions.seedFunction = true;
            // Drawn on each pass, though used only on every third, so changing which functions get
            // a seed does not shift the graphs that follow.
            const GeneratedFunction seed = graphs.next(seedOptions);
            const std::vector<uint8_t> bytes = emitCompiled(
                [&](GraphCompiler& compiler) {
                    // Set before the function is compiled. Both values of the flag occur: it is
                    // true for multiples of 6 and false for the odd multiples of 3.
                    if (i % 3 == 0) compiler.setSeedFunction(seed.graph, i % 2 == 0);
                    compiler.compileFunction(generated.graph, generated.world.resultMode, 0);
                },
                generated.world);
            // Recorded before the bytes are appended, while the size of `code` is still this
            // function's first offset.
            batch.starts.push_back(batch.code.size());
            batch.code.insert(batch.code.end(), bytes.begin(), bytes.end());
        }
        expectEveryWordDecodes(batch, "batch " + std::to_string(batchIndex));
    }
}

} // namespace
} // namespace korvalith::testing
