// The instruction forms of generated code, byte for byte: prefixes, REX
// bits of high registers and 64-bit operands, register-direct and memory
// operands with no, 8-bit and 32-bit displacements, the SIB forms of the
// stack pointer and of texel indices, immediates, scalar twins of packed
// forms, and the fix-up on a patched displacement. Each encoding is also
// decoded by objdump into the instruction it stands for.
#include "linker/layout/binary_writer.h"
#include "linker/dyncl/x86/x64_assembler.h"
#include "linker/layout/fixup_kind.h"
#include "tests/support/disassembly.h"

#include <gtest/gtest.h>

#include <functional>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker::dyncl;
using korvalith::linker::BinaryBlock;
using korvalith::linker::BinaryBuffer;
using korvalith::linker::BinaryWriter;
using korvalith::linker::BlockPool;

// Holds one table of instruction forms, each row pairing a call on the assembler with the bytes it
// must write and the text those bytes must decode to. One test compares the assembler's output
// with the bytes, and another feeds the same output to a disassembler, so a wrong row cannot pass
// merely because table and assembler agree. Both go through encode, which builds a new buffer,
// block and writer for each row. The last two tests cover what byte rows alone cannot show: the
// fix-up recorded beside a displacement, and jumps whose distances depend on where they stand.
constexpr Gpr rax{0}, rcx{1}, edx{2}, rbp{5}, rsi{6}, rdi{7}, r9{9}, r10{10};
// The number is the hardware register number: its low three bits go into the ModRM byte and the
// fourth into a REX bit. For example xmm13 is 8 + 5, so pminsd xmm0,xmm13 needs the prefix 0x41
// and ends in ModRM 0xC5, whose low bits are 5.
constexpr Xmm xmm0{0}, xmm1{1}, xmm2{2}, xmm3{3}, xmm5{5}, xmm8{8}, xmm9{9}, xmm13{13};

// Works on a copy, so the operand passed in stays packed. The flag makes a packed call write its
// one-lane twin: addps gains the prefix 0xF3 and becomes addss, while roundps changes its opcode
// byte from 0x08 to 0x0A. The twin reads four bytes of memory instead of sixteen.
X64Operand scalar(X64Operand operand) {
    operand.scalar = true;
    return operand;
}

// Rows are filled by position, so the order of the fields matters; a new field has to go at the
// end with a default, or the existing rows shift.
struct Encoding {
    const char* name;
    // Runs once for each encode of the row, and more than one test encodes it, so it must write
    // the same instruction every time and keep no state.
    std::function<void(X64Assembler&)> write;
    std::vector<uint8_t> bytes;
    const char* disassembly; // objdump's Intel syntax, operands without spaces
    // Chooses the mode of both the assembler and the disassembler. It changes the bytes too: a
    // 64-bit mov of pointer size starts with the REX prefix 0x48, as in 48 8B 06, while the 32-bit
    // mov eax,esp is just 8B C4.
    bool is64Bit = true;
};

// Writes one row into a block of its own, so positions count from the row's first byte. The
// fix-ups are handed out only when the caller passes a list, whose former contents are replaced.
std::vector<uint8_t> encode(const Encoding& e, korvalith::linker::FixupList* fixups = nullptr) {
    BinaryBuffer buffer;
    BlockPool pool;
    BinaryBlock& block = pool.newBlock(16);
    BinaryWriter out(block, buffer);
    X64Assembler code(out, e.is64Bit);
    e.write(code);
    // The writer is finished before the block's fix-ups and bytes are read; keep this order.
    out.finish();
    // The pool that hands out the block is local, so both the fix-ups and the bytes below are
    // copied before it goes away on return.
    if (fixups != nullptr) *fixups = block.fixups;
    const auto bytes = block.bytes();
    return {bytes.begin(), bytes.end()};
}

// Shrinks each run of blanks to a single one rather than removing them, so "add    rsp,0x1000"
// becomes "add rsp,0x1000". The table's texts therefore keep one blank between words. A run at the
// start or end also leaves one blank, and tabs pass through unchanged.
std::string withoutBlanks(const std::string& text) {
    std::string compact;
    bool lastBlank = false;
    for (char c : text) {
        const bool blank = c == ' ';
        // Skipping leaves lastBlank set, so a run of whatever length adds just its first blank.
        if (blank && lastBlank) continue;
        compact += c;
        lastBlank = blank;
    }
    return compact;
}

// The table is built on the first call and lives until the program ends, so callers may keep
// pointers to its rows.
const std::vector<Encoding>& encodings() {
    // Rows with a stack pointer base carry the extra SIB byte 0x24, because the base number 4 in
    // ModRM means that a SIB byte follows. The size of a displacement or immediate turns on the
    // range of a signed byte, -128 to 127: [rsp+0x10] takes the one byte 0x10, while [rsp+0x80] is
    // 128 and takes four. In the same way adding -88 uses opcode 0x83 with the byte 0xA8, and
    // adding 192 uses 0x81 with four bytes.
    static const std::vector<Encoding> table = {
        {"pxor", [](X64Assembler& a) { a.pxor(xmm0, registerOperand(xmm0)); }, {0x66, 0x0F, 0xEF, 0xC0}, "pxor xmm0,xmm0"},
        {"pxor high registers", [](X64Assembler& a) { a.pxor(xmm8, registerOperand(xmm9)); },
         {0x66, 0x45, 0x0F, 0xEF, 0xC1}, "pxor xmm8,xmm9"},
        {"pcmpeqd", [](X64Assembler& a) { a.pcmpeqd(xmm3, registerOperand(xmm3)); }, {0x66, 0x0F, 0x76, 0xDB},
         "pcmpeqd xmm3,xmm3"},
        {"movdqa from the stack", [](X64Assembler& a) { a.movdqa(xmm1, memoryOperand(Gpr{4}, 16)); },
         {0x66, 0x0F, 0x6F, 0x4C, 0x24, 0x10}, "movdqa xmm1,XMMWORD PTR [rsp+0x10]"},
        {"movdqa to the stack, 32-bit displacement", [](X64Assembler& a) { a.movdqa(memoryOperand(Gpr{4}, 128), xmm9); },
         {0x66, 0x44, 0x0F, 0x7F, 0x8C, 0x24, 0x80, 0x00, 0x00, 0x00}, "movdqa XMMWORD PTR [rsp+0x80],xmm9"},
        {"movdqu", [](X64Assembler& a) { a.movdqu(xmm2, memoryOperand(rsi, 52)); }, {0xF3, 0x0F, 0x6F, 0x56, 0x34},
         "movdqu xmm2,XMMWORD PTR [rsi+0x34]"},
        {"movd of a parameter word", [](X64Assembler& a) { a.movd(xmm0, memoryOperand(rcx, 36)); },
         {0x66, 0x0F, 0x6E, 0x41, 0x24}, "movd xmm0,DWORD PTR [rcx+0x24]"},
        {"movd to the scratch register", [](X64Assembler& a) { a.movd(registerOperand(rbp), xmm3); },
         {0x66, 0x0F, 0x7E, 0xDD}, "movd ebp,xmm3"},
        {"movq from a 64-bit operand", [](X64Assembler& a) { a.movqFromRm64(xmm0, memoryOperand(rsi, 40)); },
         {0x66, 0x48, 0x0F, 0x6E, 0x46, 0x28}, "movq xmm0,QWORD PTR [rsi+0x28]"},
        {"movq to a 64-bit operand", [](X64Assembler& a) { a.movqToRm64(memoryOperand(Gpr{4}, 16), xmm0); },
         {0x66, 0x48, 0x0F, 0x7E, 0x44, 0x24, 0x10}, "movq QWORD PTR [rsp+0x10],xmm0"},
        {"movsd", [](X64Assembler& a) { a.movsd(xmm0, memoryOperand(rsi, 36)); }, {0xF2, 0x0F, 0x10, 0x46, 0x24},
         "movsd xmm0,QWORD PTR [rsi+0x24]"},
        {"addps", [](X64Assembler& a) { a.addps(xmm2, memoryOperand(rdi, 0x70)); }, {0x0F, 0x58, 0x57, 0x70},
         "addps xmm2,XMMWORD PTR [rdi+0x70]"},
        {"addss of a scalar operand",
         [](X64Assembler& a) { a.addps(xmm2, scalar(patchedMemoryOperand(rax, 0x40000000, 11, 5))); },
         {0xF3, 0x0F, 0x58, 0x90, 0x00, 0x00, 0x00, 0x40}, "addss xmm2,DWORD PTR [rax+0x40000000]"},
        {"cmpps not less or equal", [](X64Assembler& a) { a.cmpps(xmm1, registerOperand(xmm2), ComparePredicate_NotLessEqual); },
         {0x0F, 0xC2, 0xCA, 0x06}, "cmpnleps xmm1,xmm2"},
        {"cmpss of a scalar operand",
         [](X64Assembler& a) { a.cmpps(xmm1, scalar(memoryOperand(rcx, 8)), ComparePredicate_Less); },
         {0xF3, 0x0F, 0xC2, 0x49, 0x08, 0x01}, "cmpltss xmm1,DWORD PTR [rcx+0x8]"},
        {"roundps down", [](X64Assembler& a) { a.roundps(xmm2, registerOperand(xmm3), RoundingMode_Down); },
         {0x66, 0x0F, 0x3A, 0x08, 0xD3, 0x01}, "roundps xmm2,xmm3,0x1"},
        {"roundss toward zero of a scalar operand",
         [](X64Assembler& a) { a.roundps(xmm0, scalar(memoryOperand(rcx, 64)), RoundingMode_TowardZero); },
         {0x66, 0x0F, 0x3A, 0x0A, 0x41, 0x40, 0x03}, "roundss xmm0,DWORD PTR [rcx+0x40],0x3"},
        {"pmulld", [](X64Assembler& a) { a.pmulld(xmm0, registerOperand(xmm1)); }, {0x66, 0x0F, 0x38, 0x40, 0xC1},
         "pmulld xmm0,xmm1"},
        {"pminsd", [](X64Assembler& a) { a.pminsd(xmm0, registerOperand(xmm13)); }, {0x66, 0x41, 0x0F, 0x38, 0x39, 0xC5},
         "pminsd xmm0,xmm13"},
        {"pshufd", [](X64Assembler& a) { a.pshufd(xmm1, registerOperand(xmm2), 0x39); }, {0x66, 0x0F, 0x70, 0xCA, 0x39},
         "pshufd xmm1,xmm2,0x39"},
        {"shufps of the even lanes", [](X64Assembler& a) { a.shufps(xmm1, registerOperand(xmm2), 0x88); },
         {0x0F, 0xC6, 0xCA, 0x88}, "shufps xmm1,xmm2,0x88"},
        {"pslld by an immediate", [](X64Assembler& a) { a.pslld(xmm5, 3); }, {0x66, 0x0F, 0x72, 0xF5, 0x03},
         "pslld xmm5,0x3"},
        {"psrad by an immediate", [](X64Assembler& a) { a.psrad(xmm5, 31); }, {0x66, 0x0F, 0x72, 0xE5, 0x1F},
         "psrad xmm5,0x1f"},
        {"psrld of a high register", [](X64Assembler& a) { a.psrld(xmm13, 23); }, {0x66, 0x41, 0x0F, 0x72, 0xD5, 0x17},
         "psrld xmm13,0x17"},
        {"pslld by a register", [](X64Assembler& a) { a.pslld(xmm1, registerOperand(xmm2)); }, {0x66, 0x0F, 0xF2, 0xCA},
         "pslld xmm1,xmm2"},
        {"cvttps2dq", [](X64Assembler& a) { a.cvttps2dq(xmm0, registerOperand(xmm1)); }, {0xF3, 0x0F, 0x5B, 0xC1},
         "cvttps2dq xmm0,xmm1"},
        {"cvtdq2ps", [](X64Assembler& a) { a.cvtdq2ps(xmm0, registerOperand(xmm1)); }, {0x0F, 0x5B, 0xC1},
         "cvtdq2ps xmm0,xmm1"},
        {"the constant base", [](X64Assembler& a) { a.mov(rax, memoryOperand(rsi, 0)); }, {0x48, 0x8B, 0x06},
         "mov rax,QWORD PTR [rsi]"},
        {"the value base", [](X64Assembler& a) { a.mov(rcx, memoryOperand(rsi, 8)); }, {0x48, 0x8B, 0x4E, 0x08},
         "mov rcx,QWORD PTR [rsi+0x8]"},
        {"the image records", [](X64Assembler& a) { a.mov(r9, memoryOperand(rcx, 56)); }, {0x4C, 0x8B, 0x49, 0x38},
         "mov r9,QWORD PTR [rcx+0x38]"},
        {"the element base", [](X64Assembler& a) { a.mov(r10, memoryOperand(r9, 0)); }, {0x4D, 0x8B, 0x11},
         "mov r10,QWORD PTR [r9]"},
        {"a frame of a signed byte", [](X64Assembler& a) { a.addImmediate(Gpr{4}, -88); }, {0x48, 0x83, 0xC4, 0xA8},
         "add rsp,0xffffffffffffffa8"},
        {"a frame of four bytes", [](X64Assembler& a) { a.addImmediate(Gpr{4}, 0x1000); },
         {0x48, 0x81, 0xC4, 0x00, 0x10, 0x00, 0x00}, "add rsp,0x1000"},
        {"the next image record", [](X64Assembler& a) { a.addImmediate(r9, 192); },
         {0x49, 0x81, 0xC1, 0xC0, 0x00, 0x00, 0x00}, "add r9,0xc0"},
        {"test of the scratch register", [](X64Assembler& a) { a.test32(rbp, rbp); }, {0x85, 0xED}, "test ebp,ebp"},
        {"a texel byte", [](X64Assembler& a) { a.movzxByte(rbp, indexedOperand(r10, rbp, 1)); },
         {0x41, 0x0F, 0xB6, 0x2C, 0x2A}, "movzx ebp,BYTE PTR [r10+rbp*1]"},
        {"a texel word", [](X64Assembler& a) { a.movzxWord(rbp, indexedOperand(r10, rbp, 2)); },
         {0x41, 0x0F, 0xB7, 0x2C, 0x6A}, "movzx ebp,WORD PTR [r10+rbp*2]"},
        {"a texel of four bytes", [](X64Assembler& a) { a.movss(xmm1, indexedOperand(r10, rbp, 4)); },
         {0xF3, 0x41, 0x0F, 0x10, 0x0C, 0xAA}, "movss xmm1,DWORD PTR [r10+rbp*4]"},
        {"a texel of eight bytes", [](X64Assembler& a) { a.movq(xmm1, indexedOperand(r10, rbp, 8)); },
         {0xF3, 0x41, 0x0F, 0x7E, 0x0C, 0xEA}, "movq xmm1,QWORD PTR [r10+rbp*8]"},
        {"a texel of sixteen bytes", [](X64Assembler& a) { a.movaps(xmm1, indexedOperand(r10, rbp, 8)); },
         {0x41, 0x0F, 0x28, 0x0C, 0xEA}, "movaps xmm1,XMMWORD PTR [r10+rbp*8]"},
        {"the doubled index", [](X64Assembler& a) { a.add(rbp, rbp); }, {0x48, 0x03, 0xED}, "add rbp,rbp"},
        {"ret", [](X64Assembler& a) { a.ret(); }, {0xC3}, "ret"},
        {"32-bit entry stack", [](X64Assembler& a) { a.mov(Gpr{0}, registerOperand(Gpr{4})); }, {0x8B, 0xC4},
         "mov eax,esp", false},
        {"32-bit frame", [](X64Assembler& a) { a.addImmediate(Gpr{4}, -47); }, {0x83, 0xC4, 0xD1}, "add esp,0xffffffd1",
         false},
        {"32-bit alignment", [](X64Assembler& a) { a.andImmediate(Gpr{4}, -16); }, {0x83, 0xE4, 0xF0},
         "and esp,0xfffffff0", false},
        {"32-bit saved entry", [](X64Assembler& a) { a.mov(memoryOperand(Gpr{4}, 64), Gpr{0}); },
         {0x89, 0x44, 0x24, 0x40}, "mov DWORD PTR [esp+0x40],eax", false},
        {"32-bit value base", [](X64Assembler& a) { a.mov(Gpr{3}, memoryOperand(edx, 4)); }, {0x8B, 0x5A, 0x04},
         "mov ebx,DWORD PTR [edx+0x4]", false},
    };
    return table;
}

// A mismatch does not stop the loop, so one run reports every failing row by name.
TEST(X64AssemblerTest, EveryFormWritesItsBytes) {
    for (const Encoding& e : encodings()) EXPECT_EQ(encode(e), e.bytes) << e.name;
}

// Joins all rows of one mode into a single piece of code and matches the decoded lines to the rows
// by index. This works because no row is a jump, so a row's text does not depend on its place. A
// row decoded at another length than it was written would shift those after it.
TEST(X64AssemblerTest, ObjdumpDecodesEveryFormAsItsInstruction) {
    for (const bool is64Bit : {true, false}) {
        std::vector<uint8_t> code;
        std::vector<const Encoding*> written;
        for (const Encoding& e : encodings()) {
            // One buffer can hold rows of one mode only, since the same byte means different
            // things: 0x48 is a REX prefix in 64-bit code and dec eax in 32-bit code.
            if (e.is64Bit != is64Bit) continue;
            const std::vector<uint8_t> bytes = encode(e);
            code.insert(code.end(), bytes.begin(), bytes.end());
            written.push_back(&e);
        }
        const std::vector<std::string> lines = disassemble(code, is64Bit);
        // Stops the test on a mismatch, because the loop below indexes the rows by line number and
        // would run past their end if there were more lines than rows.
        ASSERT_EQ(lines.size(), written.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            // Drops the part of the line up to its first colon and blank, leaving the instruction
            // text.
            const std::string text = lines[i].substr(lines[i].find(": ") + 2);
            EXPECT_EQ(withoutBlanks(text), written[i]->disassembly) << written[i]->name;
        }
    }
}

// The table also has a row with a patched operand, but the tests over the table look at its bytes
// alone; here the recorded fix-up is read as well.
TEST(X64AssemblerTest, APatchedDisplacementCarriesItsFixUp) {
    const Encoding input{"an input component",
                         [](X64Assembler& a) {
                             // The placeholder is far outside a signed byte, so the displacement
                             // takes four bytes, lowest first: 02 00 00 40.
                             a.movd(xmm0, patchedMemoryOperand(rcx, 0x40000002, korvalith::linker::FixupKind_InputSlotBytes, 77));
                         },
                         {0x66, 0x0F, 0x6E, 0x81, 0x02, 0x00, 0x00, 0x40},
                         ""};
    korvalith::linker::FixupList fixups;
    EXPECT_EQ(encode(input, &fixups), input.bytes);
    // Must hold before the first entry is read below.
    ASSERT_EQ(fixups.size(), 1u);
    // The position is that of the displacement, not of the instruction: the prefix 0x66, the
    // opcode 0F 6E and ModRM 0x81 fill bytes 0 to 3.
    EXPECT_EQ(fixups[0].position, 4u);
    EXPECT_EQ(fixups[0].kind, uint32_t(korvalith::linker::FixupKind_InputSlotBytes));
    EXPECT_EQ(fixups[0].target, 77u);
}

// A jump stores the distance from its own end to its target. The forward one ends at 7 and goes to
// 12, which gives 5; the backward one ends at 12 and goes to 0, which gives -12, stored as F4 FF
// FF FF.
TEST(X64AssemblerTest, JumpsLandWhereTheyArePatched) {
    BinaryBuffer buffer;
    BlockPool pool;
    BinaryBlock& block = pool.newBlock(16);
    BinaryWriter out(block, buffer);
    X64Assembler code(out, true);
    code.ret(); // 0: the loop's first instruction
    // The target of this jump is not known yet, so the returned value is kept for patchJump to
    // find the jump again.
    const uint64_t exit = code.jnz32(); // 1-6
    code.jmp32(0); // 7-11
    // Byte 12 is the first one after the backward jump, so the exit leaves the loop. The patch is
    // made while the writer is still open, before finish.
    code.patchJump(exit, 12);
    out.finish();
    const auto bytes = block.bytes();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()),
              (std::vector<uint8_t>{0xC3, 0x0F, 0x85, 0x05, 0x00, 0x00, 0x00, 0xE9, 0xF4, 0xFF, 0xFF, 0xFF}));
}

} // namespace
} // namespace korvalith::testing
