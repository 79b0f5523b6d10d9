// Conversion of an assembly's drawing command list into a DrawingRecord.
#include "linker/translate/drawing_record.h"

#include "tests/support/assembly_writer.h"

#include <gtest/gtest.h>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker;

// The points are empty when the command list was refused; the record then holds whatever had been
// written and is not checked.
struct Converted {
    std::optional<uint64_t> points;
    Bytes record;
};

// The pool and the buffer end with this call, so the bytes are copied out, and only after finish.
Converted convert(const Bytes& commands) {
    BlockPool pool;
    BinaryBuffer buffer;
    BinaryBlock& block = pool.newBlock(4);
    BinaryWriter writer(block, buffer);
    Converted out;
    out.points = writeDrawingRecord(writer, korvalith::ByteReader(commands.data(), commands.size()), 0);
    writer.finish();
    out.record.assign(block.bytes().begin(), block.bytes().end());
    return out;
}

// The type takes the low three bits and the operand the rest: three stops of type 4 are 3 << 3 | 4
// = 28.
uint32_t command(uint32_t type, uint32_t operand) { return operand << 3 | type; }

TEST(DrawingRecordTest, EveryCommandType) {
    const Bytes commands = concat({
        words({command(2, 1)}), Bytes{0xFF, 0xFF, 0x00, 0x00}, // one point (65535, 0)
        words({command(3, 0xABCDEF)}),
        words({command(4, 3)}), Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24},
        words({command(5, 0x15), 0x11111111, 0x22222222, 0x33333333}),
        words({command(6, 99), command(7, 1), command(0, 0)}),
    });
    const Converted converted = convert(commands);
    ASSERT_TRUE(converted.points);
    // Only the points of command 2 count; the three stops of command 4 do not.
    EXPECT_EQ(*converted.points, 1u);
    const Bytes expected = concat({
        Bytes{2, 0, 0, 0}, words({1, f32Bits(float(65535) * float(1.0 / 65535.0)), f32Bits(0)}),
        Bytes{3, 0xEF, 0xCD, 0xAB},
        Bytes{4, 0, 0, 0}, words({3}), Bytes{1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14, 17, 18, 19, 20, 21, 22, 0, 0},
        Bytes{5, uint8_t(command(5, 0x15) >> 6), 0x5, 0}, words({0x11111111, 0x22222222, 0x33333333}),
        words({0, 0}),
    });
    EXPECT_EQ(converted.record, expected);
}

TEST(DrawingRecordTest, ListsThatLeaveTheDataAreRefused) {
    const Bytes cases[] = {
        words({command(1, 2), 0}), // two points, payload for one
        words({command(4, 1), 0}), // a stop of 8 bytes, 4 there
        words({command(5, 0), 1, 2}), // three payload words, two there
        words({command(3, 1)}), // no end
        Bytes{1, 0}, // not even a command word
    };
    // The size in the message helps to tell which list was accepted, though the first two both
    // have 8 bytes.
    for (const Bytes& commands : cases) EXPECT_FALSE(convert(commands).points) << commands.size();
}

} // namespace
} // namespace korvalith::testing
