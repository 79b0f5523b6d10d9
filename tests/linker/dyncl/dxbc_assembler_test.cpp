// Direct3D 10 shader tokens: the encodings of the instruction and
// declaration forms, and a hand-assembled record read back by the test
// reader and accepted by vkd3d, which refuses it once its checksum is off
// by one bit.
#include "linker/dyncl/dxbc/dxbc_assembler.h"
#include "linker/dyncl/dxbc/dxbc_container.h"
#include "linker/layout/binary_writer.h"
#include "tests/support/dxbc_record_reader.h"
#include "tests/support/vkd3d_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker::dyncl;
using korvalith::linker::BinaryBuffer;
using korvalith::linker::BlockPool;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Members are built in declaration order, so the pool and buffer must stand before the writer that
// uses them, and the writer before the assembler.
struct Tokens {
    BlockPool pool;
    BinaryBuffer buffer;
    korvalith::linker::BinaryWriter writer{pool.newBlock(4), buffer};
    DxbcAssembler assembler{writer};

    std::vector<uint32_t> words() const {
        std::vector<uint32_t> result(writer.position() / 4);
        for (size_t i = 0; i < result.size(); ++i) result[i] = writer.readU32(4 * i);
        return result;
    }
    // Returns a copy, so the result stays valid once this object is gone; handRecord relies on
    // that.
    std::vector<uint8_t> bytes() const {
        const auto view = writer.view(0, writer.position());
        return {view.begin(), view.end()};
    }
};

// Bits 24 and up of a form's first token hold its length in words, the low bits its opcode:
// 0x03001062 is opcode 0x62 and spans three words. Bits 12 to 19 of an operand token name the
// register file, so 0x00101032 is an input (1) and 0x001020F2 an output (2).
TEST(DxbcAssemblerTest, DeclarationForms) {
    Tokens t;
    t.assembler.dclInputPsLinear(dxbcInputDeclaration(0, 0x3));
    t.assembler.dclOutput(dxbcOutputDestination(0, 0xF));
    t.assembler.dclConstantBuffer(5);
    t.assembler.dclTemps(3);
    t.assembler.dclResourceTexture2dFloat(2);
    t.assembler.dclSampler(1);
    EXPECT_THAT(t.words(), ElementsAre(0x03001062, 0x00101032, 0, 0x03000065, 0x001020F2, 0, 0x04000059, 0x00208E46,
                                       0, 5, 0x02000068, 3, 0x04001858, 0x00107000, 2, 0x5555, 0x0300005A,
                                       0x00106000, 1));
}

// A modified source takes one more word: bit 31 of its operand token is set and the next token
// holds the modifier, 0x41 for negation, 0x81 for absolute value. The add is therefore eight words
// long: opcode, two for r0, two for r2, three for r3.
TEST(DxbcAssemblerTest, InstructionForms) {
    Tokens t;
    // mov r1.xy, cb0[4].xyyy
    t.assembler.mov(dxbcTempDestination(1, 0x3), dxbcConstantRow(4, 0x54));
    // add r0.x, r2.xxxx, -l(1, 1, 1, 1) as the negated register form: -r3.yzww
    t.assembler.binary(DxbcOpcode_Add, dxbcTempDestination(0, 0x1), dxbcTempSource(2, 0x00),
                       negated(dxbcTempSource(3, 0xF9)));
    // sincos null, r0.x, |v0.xyyy|
    t.assembler.sincos(dxbcNull(), dxbcTempDestination(0, 0x1), absolute(dxbcInputSource(0, 0x54)));
    t.assembler.breakcNz(dxbcTempSource(0, 0));
    t.assembler.loop();
    t.assembler.endloop();
    t.assembler.ret();
    const uint32_t one = std::bit_cast<uint32_t>(1.0f);
    const uint32_t ones[4] = {one, one, one, one};
    t.assembler.mov(dxbcOutputDestination(0, 0x2), dxbcImmediate(ones));
    EXPECT_THAT(t.words(),
                ElementsAre(0x06000036, 0x00100032, 1, 0x00208546, 0, 4, //
                            0x08000000, 0x00100012, 0, 0x00100006, 2, 0x80100F96, 0x41, 3, //
                            0x0700004D, 0x0000D000, 0x00100012, 0, 0x80101546, 0x81, 0, //
                            0x03040003, 0x00100006, 0, //
                            0x01000030, 0x01000016, 0x0100003E, //
                            0x08000036, 0x00102022, 0, 0x00004002, one, one, one, one));
}

// A record assembled by hand: o0 = (0.25, 0.5, 1, 1) scaled by cb0[0].
std::vector<uint8_t> handRecord() {
    Tokens t;
    beginDxbcRecord(t.writer, 0, 1);
    t.assembler.dclInputPsLinear(dxbcInputDeclaration(0, 0x3));
    t.assembler.dclOutput(dxbcOutputDestination(0, 0xF));
    t.assembler.dclConstantBuffer(1);
    t.assembler.dclTemps(1);
    const uint32_t values[4] = {std::bit_cast<uint32_t>(0.25f), std::bit_cast<uint32_t>(0.5f),
                                std::bit_cast<uint32_t>(1.0f), std::bit_cast<uint32_t>(1.0f)};
    t.assembler.binary(DxbcOpcode_Mul, dxbcTempDestination(0, 0xF), dxbcImmediate(values), dxbcConstantRow(0, 0xE4));
    // Adds v0.xyyy to the product in r0; swizzle 0x54 reads x and y alone, the two components the
    // input declaration's mask 0x3 covers.
    t.assembler.binary(DxbcOpcode_Add, dxbcOutputDestination(0, 0xF), dxbcTempSource(0, 0xE4),
                       dxbcInputSource(0, 0x54));
    t.assembler.ret();
    // Finished before the row entry is written, because the entry lies behind the container and
    // outside its size and checksum.
    finishDxbcContainer(t.writer, 0);
    t.writer.u32(0x01020304); // the one row entry
    return t.bytes();
}

TEST(DxbcAssemblerTest, HandAssembledRecordReadsBackAndPassesVkd3d) {
    const std::vector<uint8_t> record = handRecord();
    const auto read = readDxbcRecord(record);
    ASSERT_TRUE(std::holds_alternative<DxbcRecordView>(read)) << std::get<std::string>(read);
    const DxbcRecordView& view = std::get<DxbcRecordView>(read);
    // The 16 bytes are the 12 in front of the container and the four of the row entry behind it.
    EXPECT_EQ(view.containerSize, record.size() - 16);
    EXPECT_THAT(view.rowEntries, ElementsAre(0x01020304u));
    EXPECT_EQ(view.instructions.size(), 3u);
    EXPECT_EQ(vkd3dRejects(view.container), std::nullopt);
    std::vector<uint8_t> flipped = view.container;
    // Container bytes 4 to 19 hold the checksum, so this breaks the checksum and leaves the shader
    // itself intact.
    flipped[9] ^= 1;
    // The intact container on both sides shows that answers come in input order and that one
    // refusal does not affect its neighbours.
    const auto answers = vkd3dRejectsEach({view.container, flipped, view.container});
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0], std::nullopt);
    ASSERT_TRUE(answers[1].has_value());
    EXPECT_THAT(*answers[1], HasSubstr("Invalid DXBC checksum"));
    EXPECT_EQ(answers[2], std::nullopt);
}

TEST(DxbcAssemblerTest, Vkd3dRefusesAChecksumOffByOneBit) {
    std::vector<uint8_t> record = handRecord();
    // The container starts at record byte 12 and its checksum at 16, so this flips a bit of
    // checksum byte 5.
    record[16 + 5] ^= 0x10;
    const std::vector<uint8_t> container(record.begin() + 12, record.end() - 4);
    const auto refused = vkd3dRejects(container);
    ASSERT_TRUE(refused.has_value());
    EXPECT_THAT(*refused, HasSubstr("E0003: Invalid DXBC checksum"));
    EXPECT_TRUE(std::holds_alternative<std::string>(readDxbcRecord(record)));
}

} // namespace
} // namespace korvalith::testing
