// DDS headers: every code the writer knows reads back as itself with its
// size and mip count; pitches of each family; the reader's refusals of
// truncated or foreign headers; the DX10 extension's formats.
#include "engine/cpu/dds_header.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace korvalith::engine;

namespace {

// Copies through memcpy rather than casting the pointer, because a byte array has neither the
// alignment nor the type of DdsHeader. The array is exactly sizeof(DdsHeader) long, so every field
// gets filled.
DdsHeader headerOf(const std::array<uint8_t, sizeof(DdsHeader)>& bytes) {
    DdsHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    return header;
}

// The inverse of headerOf: a test can decode a valid header, damage one field and hand the bytes
// back to the reader.
std::array<uint8_t, sizeof(DdsHeader)> bytesOf(const DdsHeader& header) {
    std::array<uint8_t, sizeof(DdsHeader)> bytes{};
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

} // namespace

TEST(DdsHeader, EverySupportedCodeRoundTrips) {
    const uint32_t codes[] = {DdsFormat_Rgba8, DdsFormat_Bgra8,   DdsFormat_L8,    DdsFormat_Rgba16,
                              DdsFormat_L16,   DdsFormat_Rgba16F, DdsFormat_L16F,  DdsFormat_Rgba32F,
                              DdsFormat_L32F,  DdsFormat_Rgb8,    DdsFormat_Bgr8,  DdsFormat_Dxt1,
                              DdsFormat_Dxt2,  DdsFormat_Dxt3,    DdsFormat_Dxt4,  DdsFormat_Dxt5,
                              DdsFormat_Ati1,  DdsFormat_Ati2};
    for (uint32_t code : codes) {
        // One level and several levels take different paths in the caps check below.
        for (uint32_t mips : {1u, 5u}) {
            DdsDescription written;
            written.width = 64;
            written.height = 32;
            written.mipCount = mips;
            written.format = code;
            std::array<uint8_t, sizeof(DdsHeader)> bytes{};
            ASSERT_TRUE(writeDdsHeader(bytes, written)) << code;
            DdsDescription read;
            ASSERT_TRUE(readDdsHeader(bytes, read)) << code;
            EXPECT_EQ(read.format, code);
            EXPECT_EQ(read.width, 64u);
            EXPECT_EQ(read.height, 32u);
            EXPECT_EQ(read.mipCount, mips);
            // None of these codes needs the DX10 extension to be named.
            EXPECT_EQ(read.dx10, 0u);
            const DdsHeader header = headerOf(bytes);
            // 0x1000 marks a texture. With more than one level the complex bit 0x8 and the mipmap
            // bit 0x400000 join it, giving 0x401008.
            EXPECT_EQ(header.caps, mips > 1 ? 0x401008u : 0x1000u) << code;
        }
    }
}

TEST(DdsHeader, PitchesCountTheBytesOfARowOrOfTheTopLevel) {
    struct Case {
        uint32_t code, width, height, pitch, expected;
        bool linearSize;
    };
    // A pitch of 0 lets the writer work it out: 100 Rgba8 pixels take 400 bytes, and 5 Bgr8 pixels
    // take 15, with no padding to four. Block formats store the whole top level instead: 64 x 32
    // Dxt1 is 16 x 8 blocks of 8 bytes, and a 2 x 2 Ati2 image still fills one 16-byte block. A
    // given pitch of 100 counts one row of blocks, so 8 rows make 800.
    const Case cases[] = {
        {DdsFormat_Rgba8, 100, 8, 0, 400, false},  {DdsFormat_L16, 100, 8, 0, 200, false},
        {DdsFormat_Rgb8, 100, 8, 0, 300, false},   {DdsFormat_Bgr8, 5, 8, 0, 15, false},
        {DdsFormat_Rgba32F, 16, 8, 0, 256, false}, {DdsFormat_L16F, 16, 8, 0, 32, false},
        {DdsFormat_Rgba8, 100, 8, 512, 512, false}, {DdsFormat_Dxt1, 64, 32, 0, 16 * 8 * 8, true},
        {DdsFormat_Dxt5, 64, 32, 0, 16 * 16 * 8, true}, {DdsFormat_Ati2, 2, 2, 0, 16, true},
        {DdsFormat_Dxt1, 64, 32, 100, 800, true},
    };
    for (const Case& c : cases) {
        DdsDescription description;
        description.width = c.width;
        description.height = c.height;
        description.pitch = c.pitch;
        description.format = c.code;
        std::array<uint8_t, sizeof(DdsHeader)> bytes{};
        ASSERT_TRUE(writeDdsHeader(bytes, description));
        const DdsHeader header = headerOf(bytes);
        EXPECT_EQ(header.pitchOrLinearSize, c.expected) << c.code << " " << c.width;
        // 0x80000 says the field holds a total size and 0x8 says it holds a row pitch; exactly one
        // of them must be set.
        EXPECT_EQ((header.flags & 0x80000) != 0, c.linearSize) << c.code;
        EXPECT_EQ((header.flags & 0x8) != 0, !c.linearSize) << c.code;
        DdsDescription read;
        ASSERT_TRUE(readDdsHeader(bytes, read));
        // A total size is not a row pitch, so the reader reports 0 for block formats.
        EXPECT_EQ(read.pitch, c.linearSize ? 0u : c.expected) << c.code;
    }
}

TEST(DdsHeader, ReaderRefusesWhatIsNotASupportedHeader) {
    DdsDescription dxt5;
    dxt5.width = dxt5.height = 16;
    dxt5.format = DdsFormat_Dxt5;
    std::array<uint8_t, sizeof(DdsHeader)> bytes{};
    ASSERT_TRUE(writeDdsHeader(bytes, dxt5));
    DdsDescription read;
    // The undamaged header must be accepted first, or the refusals below would prove nothing.
    ASSERT_TRUE(readDdsHeader(bytes, read));
    EXPECT_EQ(read.format, 0x708u);

    EXPECT_FALSE(readDdsHeader(std::span(bytes.data(), bytes.size() - 1), read)) << "truncated";
    DdsHeader header = headerOf(bytes);
    // This 0x1000 belongs to the header's flags, where it marks the pixel format as valid; it is
    // not the texture bit of caps.
    header.flags &= ~0x1000u;
    EXPECT_FALSE(readDdsHeader(bytesOf(header), read)) << "no pixel-format flag";
    // Each case starts again from the intact bytes, so a refusal can only come from the one field
    // changed.
    header = headerOf(bytes);
    // Differs from the real magic, 0x20534444, only in its lowest byte.
    header.magic = 0x20534445;
    EXPECT_FALSE(readDdsHeader(bytesOf(header), read)) << "magic";
    header = headerOf(bytes);
    header.pixelFormat.fourCC = 0x31435442; // "BTC1"
    EXPECT_FALSE(readDdsHeader(bytesOf(header), read)) << "unknown FourCC";

    // Without FourCC: unknown flags, odd bit counts and foreign masks.
    DdsDescription rgba;
    rgba.width = rgba.height = 16;
    rgba.format = DdsFormat_Rgba8;
    // Replaces the Dxt5 header in bytes, so the headers decoded from here on describe Rgba8.
    ASSERT_TRUE(writeDdsHeader(bytes, rgba));
    header = headerOf(bytes);
    header.pixelFormat.flags |= 0x200;
    EXPECT_FALSE(readDdsHeader(bytesOf(header), read)) << "flags";
    header = headerOf(bytes);
    header.pixelFormat.bitCount = 16;
    EXPECT_FALSE(readDdsHeader(bytesOf(header), read)) << "bit count";
    header = headerOf(bytes);
    // 0xFF selects the lowest byte, which holds green in neither Rgba8 nor Bgra8.
    header.pixelFormat.greenMask = 0xFF;
    EXPECT_FALSE(readDdsHeader(bytesOf(header), read)) << "masks";
    header = headerOf(bytes);
    // 0x20000 marks luminance data.
    header.pixelFormat.flags = 0x20000;
    header.pixelFormat.bitCount = 12;
    EXPECT_FALSE(readDdsHeader(bytesOf(header), read)) << "luminance bit count";
    // Keeps the header just refused and changes only the bit count, which shows that 12 was the
    // cause.
    header.pixelFormat.bitCount = 8;
    EXPECT_TRUE(readDdsHeader(bytesOf(header), read));
    EXPECT_EQ(read.format, uint32_t(DdsFormat_L8));

    DdsDescription unknown;
    unknown.format = 0x55;
    // Starts as zeros so that a header partly written before the refusal would show.
    std::array<uint8_t, sizeof(DdsHeader)> untouched{};
    EXPECT_FALSE(writeDdsHeader(untouched, unknown));
    EXPECT_EQ(untouched, (std::array<uint8_t, sizeof(DdsHeader)>{}));
}

TEST(DdsHeader, Dx10ExtensionNamesTheFormat) {
    DdsDescription base;
    base.width = base.height = 16;
    base.format = DdsFormat_Dxt1;
    std::array<uint8_t, sizeof(DdsHeader)> bytes{};
    ASSERT_TRUE(writeDdsHeader(bytes, base));
    DdsHeader header = headerOf(bytes);
    header.pixelFormat.fourCC = 0x30315844; // "DX10"
    DdsDescription read;
    ASSERT_TRUE(readDdsHeader(bytesOf(header), read));
    // The reader succeeds with format 0 here: the caller has to see dx10 and read the extension to
    // learn the format.
    EXPECT_EQ(read.dx10, 1u);
    EXPECT_EQ(read.format, 0u);

    struct Case {
        uint32_t dxgi, alphaMode, code;
    };
    // The alpha mode matters for 74 and 77, BC2 and BC3: mode 2, premultiplied, selects another
    // code than straight or unspecified alpha. So 77 gives 0x308 with mode 2 but 0x708, the Dxt5
    // code, with mode 0.
    const Case cases[] = {{2, 0, 97},   {10, 0, 81},      {11, 0, 17},      {28, 0, 1},       {41, 0, 100},
                          {54, 0, 84},  {56, 0, 20},      {61, 0, 4},       {71, 0, 8},       {74, 2, 0x108},
                          {74, 1, 0x508}, {77, 2, 0x308}, {77, 0, 0x708},   {87, 0, 3}};
    for (const Case& c : cases) {
        // Dimension 3 is a 2D texture, and the array size is 1.
        const DdsHeaderDx10 extension{c.dxgi, 3, 0, 1, c.alphaMode};
        uint8_t raw[sizeof extension];
        std::memcpy(raw, &extension, sizeof raw);
        ASSERT_TRUE(readDdsDx10Header(raw, read)) << c.dxgi;
        EXPECT_EQ(read.format, c.code) << c.dxgi;
    }
    // Format 28 was accepted above, so only dimension 4, a volume, can cause this refusal.
    const DdsHeaderDx10 volume{28, 4, 0, 1, 0};
    uint8_t raw[sizeof volume];
    std::memcpy(raw, &volume, sizeof raw);
    EXPECT_FALSE(readDdsDx10Header(raw, read)) << "not a 2D texture";
    const DdsHeaderDx10 other{99, 3, 0, 1, 0};
    std::memcpy(raw, &other, sizeof raw);
    EXPECT_FALSE(readDdsDx10Header(raw, read));
    // The last accepted case left 3 in read.format, so a zero shows that refusing does not leave a
    // stale code behind.
    EXPECT_EQ(read.format, 0u);
    // The extension is five 32-bit fields, 20 bytes, so 19 is one short.
    EXPECT_FALSE(readDdsDx10Header(std::span(raw, 19), read)) << "truncated";
}
