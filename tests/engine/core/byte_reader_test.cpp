/*
 * Checks bounded little-endian reads over a byte array: ByteReader takes absolute offsets and
 * yields no value when the range leaves the buffer, while ByteCursor wraps a reader, advances
 * through it and remembers a failure.
 */
#include "korvalith/byte_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using korvalith::ByteCursor;
using korvalith::ByteReader;

TEST(ByteReader, ReadsInsideAndRefusesOutside) {
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 'h', 'i', 0};
    ByteReader reader(bytes, sizeof(bytes));
    EXPECT_EQ(reader.u32(0), 0x04030201u);
    EXPECT_EQ(reader.u16(7), 0x6808u); // unaligned
    EXPECT_EQ(reader.u64(3), 0x0069680807060504u);
    EXPECT_EQ(reader.u64(4), std::nullopt);
    EXPECT_FALSE(reader.u32(8).has_value());
    EXPECT_FALSE(reader.u8(11).has_value());
    EXPECT_TRUE(reader.contains(11, 0));
    // Offsets and lengths near the top of the range do not wrap.
    const uint64_t huge = std::numeric_limits<uint64_t>::max();
    EXPECT_FALSE(reader.contains(huge, 2));
    EXPECT_FALSE(reader.contains(2, huge));
    // 4 + (huge - 3) wraps to 0 in 64 bits, so a plain comparison of end offsets would accept this
    // range.
    EXPECT_FALSE(reader.bytes(4, huge - 3).has_value());
    EXPECT_EQ(reader.cstring(8), "hi");
    EXPECT_FALSE(ByteReader(bytes, 10).cstring(8).has_value()); // no terminator inside
    auto sub = reader.sub(2, 4);
    ASSERT_TRUE(sub.has_value());
    EXPECT_EQ(sub->u32(0), 0x06050403u);
    EXPECT_FALSE(sub->u8(4).has_value());
}

TEST(ByteReader, CursorFailureIsSticky) {
    const uint8_t bytes[] = {1, 0, 0, 0, 2, 0};
    ByteCursor cursor(ByteReader(bytes, sizeof(bytes)));
    uint32_t a = 0, b = 0;
    uint16_t c = 0;
    EXPECT_TRUE(cursor.next(a));
    // Two bytes remain after a, so the four-byte read fails and leaves the offset at 4, which lets
    // c still be read.
    EXPECT_FALSE(cursor.next(b));
    EXPECT_EQ(cursor.offset(), 4u);
    EXPECT_TRUE(cursor.next(c));
    EXPECT_EQ(c, 2);
    EXPECT_TRUE(cursor.failed());
}
