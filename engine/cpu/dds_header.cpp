/*
 * Translates between the bytes of a DDS header and a DdsDescription, whose format is a word of bit
 * flags. When reading, the pixel format is found by its FourCC in a table or else by its bit count
 * and channel masks. A DX10 marker leaves the format open, and readDdsDx10Header then fills it in
 * from the extension. Writing uses the same table and masks in the other direction. No state is
 * kept between calls.
 */
#include "engine/cpu/dds_header.h"

#include "korvalith/byte_reader.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace korvalith::engine {

namespace {

// The first character lands in the lowest byte, as a little-endian load of the file's bytes gives
// it: "DDS " becomes 0x20534444.
constexpr uint32_t fourCC(const char (&text)[5]) {
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
           uint32_t(uint8_t(text[3])) << 24;
}

constexpr uint32_t kMagic = fourCC("DDS ");
// Counts the header without its magic, hence 4 less than sizeof(DdsHeader).
constexpr uint32_t kHeaderSize = 124;
constexpr uint32_t kPixelFormatSize = 32;

enum DdsFlag : uint32_t {
    DdsFlag_Caps = 0x1,
    DdsFlag_Height = 0x2,
    DdsFlag_Width = 0x4,
    DdsFlag_Pitch = 0x8,
    DdsFlag_PixelFormat = 0x1000,
    DdsFlag_MipCount = 0x20000,
    DdsFlag_LinearSize = 0x80000,
};
constexpr uint32_t kRequiredFlags = DdsFlag_Height | DdsFlag_Width | DdsFlag_PixelFormat;

enum PixelFormatFlag : uint32_t {
    PixelFlag_Alpha = 0x1,
    PixelFlag_FourCC = 0x4,
    PixelFlag_Rgb = 0x40,
    PixelFlag_Yuv = 0x8000, // tolerated, never written
    PixelFlag_Luminance = 0x20000,
};

enum DdsCaps : uint32_t {
    DdsCaps_Complex = 0x8,
    DdsCaps_Texture = 0x1000,
    DdsCaps_Mipmap = 0x400000,
};

// The flags tested one by one in a DdsFormatCode. The channel size in bits 4 and 5 is read as a
// number by bytesPerPixel instead.
enum DdsFormatBit : uint32_t {
    DdsBit_Alpha = 0x01,
    DdsBit_Bgr = 0x02,
    DdsBit_OneChannel = 0x04,
    DdsBit_Compressed = 0x08,
    DdsBit_24Bit = 0x80,
    // Set in the codes of Dxt2 to Dxt5 and Ati2, clear in Dxt1 (0x008) and Ati1 (0x808), whose
    // blocks take 8 bytes.
    DdsBit_16ByteBlocks = 0x100,
};

struct FourCCCode {
    uint32_t fourCC;
    uint32_t code;
};
// Searched by fourCC when reading and by code when writing, so both columns must stay free of
// duplicates. The plain numbers stand in the FourCC field in place of four characters.
constexpr FourCCCode kFourCCCodes[] = {
    {36, DdsFormat_Rgba16},     {111, DdsFormat_L16F},      {113, DdsFormat_Rgba16F},   {114, DdsFormat_L32F},
    {116, DdsFormat_Rgba32F},   {fourCC("ATI1"), DdsFormat_Ati1}, {fourCC("DXT1"), DdsFormat_Dxt1},
    {fourCC("ATI2"), DdsFormat_Ati2}, {fourCC("DXT2"), DdsFormat_Dxt2}, {fourCC("DXT3"), DdsFormat_Dxt3},
    {fourCC("DXT4"), DdsFormat_Dxt4}, {fourCC("DXT5"), DdsFormat_Dxt5},
};
// Kept out of the table because it names no format, only the extension header that does.
constexpr uint32_t kFourCCDx10 = fourCC("DX10");

struct ChannelMasks {
    uint32_t red, green, blue;
};
// Masks apply to a pixel loaded as a little-endian word, so 0xFF is the first byte in memory.
constexpr ChannelMasks kRgbMasks{0xFF, 0xFF00, 0xFF0000};
constexpr ChannelMasks kBgrMasks{0xFF0000, 0xFF00, 0xFF};

bool masksAre(const DdsPixelFormat& format, const ChannelMasks& masks) {
    return format.redMask == masks.red && format.greenMask == masks.green && format.blueMask == masks.blue;
}

// The code of a pixel format without FourCC: luminance of 8 or 16 bits, or
// 24- or 32-bit colour in red-green-blue or blue-green-red order.
uint32_t maskedFormatCode(const DdsPixelFormat& format) {
    constexpr uint32_t kKnownFlags = PixelFlag_Alpha | PixelFlag_Rgb | PixelFlag_Yuv | PixelFlag_Luminance;
    if ((format.flags & ~kKnownFlags) != 0) return DdsFormat_Unsupported;
    if (format.flags & PixelFlag_Luminance) {
        if (format.bitCount == 16) return DdsFormat_L16;
        return format.bitCount == 8 ? DdsFormat_L8 : DdsFormat_Unsupported;
    }
    if (format.bitCount != 24 && format.bitCount != 32) return DdsFormat_Unsupported;
    const uint32_t alpha = (format.flags & PixelFlag_Alpha) ? uint32_t(DdsBit_Alpha) : 0u;
    // Size and alpha bits come first and the byte order is added below: 32 bits with alpha and
    // blue-green-red masks gives 1 | 2 = 3, DdsFormat_Bgra8, and 24 bits without alpha in
    // red-green-blue order gives 0x80, DdsFormat_Rgb8.
    const uint32_t code = alpha | (format.bitCount == 24 ? uint32_t(DdsBit_24Bit) : 0u);
    if (masksAre(format, kBgrMasks)) return code | DdsBit_Bgr;
    return masksAre(format, kRgbMasks) ? code : DdsFormat_Unsupported;
}

uint32_t bytesPerPixel(uint32_t code) {
    // Bits 4 and 5 act as a shift: Rgba16F is 0x51, so 1 << 1 = 2 bytes by 4 channels gives 8, and
    // Rgba32F is 0x61, so 1 << 2 = 4 bytes by 4 gives 16. Meant for uncompressed codes only.
    const uint32_t channelBytes = 1u << ((code >> 4) & 3);
    const uint32_t channels = (code & DdsBit_OneChannel) ? 1 : (code & DdsBit_24Bit) ? 3 : 4;
    return channelBytes * channels;
}

bool isListedCode(uint32_t code) {
    switch (code) {
    // Plain 0 and 2 are the 32-bit colour codes without the alpha bit, which pixelFormatOf writes
    // with an alpha mask of 0.
    case DdsFormat_Rgba8: case DdsFormat_Bgra8: case 0: case 2: case DdsFormat_L8: case DdsFormat_L16:
    case DdsFormat_Rgb8: case DdsFormat_Bgr8:
        return true;
    default:
        return std::any_of(std::begin(kFourCCCodes), std::end(kFourCCCodes),
                           [code](const FourCCCode& entry) { return entry.code == code; });
    }
}

// The pixel format a code is written with.
DdsPixelFormat pixelFormatOf(uint32_t code) {
    DdsPixelFormat format{};
    format.size = kPixelFormatSize;
    for (const FourCCCode& entry : kFourCCCodes) {
        if (entry.code == code) {
            format.flags = PixelFlag_FourCC;
            format.fourCC = entry.fourCC;
            return format;
        }
    }
    if (code == DdsFormat_L8 || code == DdsFormat_L16) {
        format.flags = PixelFlag_Luminance;
        format.bitCount = code == DdsFormat_L8 ? 8 : 16;
        // Luminance is described by the red mask alone; the other masks stay 0.
        format.redMask = code == DdsFormat_L8 ? 0xFF : 0xFFFF;
        return format;
    }
    const bool alpha = (code & DdsBit_Alpha) != 0;
    const ChannelMasks masks = (code & DdsBit_Bgr) ? kBgrMasks : kRgbMasks;
    format.flags = PixelFlag_Rgb | (alpha ? uint32_t(PixelFlag_Alpha) : 0u);
    format.bitCount = (code & DdsBit_24Bit) ? 24 : 32;
    format.redMask = masks.red;
    format.greenMask = masks.green;
    format.blueMask = masks.blue;
    format.alphaMask = alpha ? 0xFF000000 : 0;
    return format;
}

} // namespace

bool readDdsHeader(std::span<const uint8_t> bytes, DdsDescription& description) {
    const std::optional<DdsHeader> read = ByteReader(bytes).read<DdsHeader>(0);
    if (!read || read->magic != kMagic || (read->flags & kRequiredFlags) != kRequiredFlags) return false;
    const DdsHeader& header = *read;
    // Reset only once the header has passed, so bytes rejected above leave the caller's
    // description alone. An unknown pixel format also returns false, but with the sizes already
    // filled in.
    description = DdsDescription{};
    description.width = header.width;
    description.height = header.height;
    // A missing flag and a stored count of 0 both mean the top level alone.
    description.mipCount = (header.flags & DdsFlag_MipCount) && header.mipCount != 0 ? header.mipCount : 1;
    // The field holds a linear size when the pitch flag is absent; that value is dropped and 0
    // tells the user to derive the pitch.
    description.pitch = (header.flags & DdsFlag_Pitch) ? header.pitchOrLinearSize : 0;
    const DdsPixelFormat& format = header.pixelFormat;
    if (format.flags & PixelFlag_FourCC) {
        if (format.fourCC == kFourCCDx10) {
            // Success here still leaves format unsupported: the caller must go on with
            // readDdsDx10Header, passing the bytes that start at the extension.
            description.dx10 = 1;
            return true;
        }
        for (const FourCCCode& entry : kFourCCCodes)
            if (entry.fourCC == format.fourCC) description.format = entry.code;
    } else {
        description.format = maskedFormatCode(format);
    }
    return description.format != DdsFormat_Unsupported;
}

bool readDdsDx10Header(std::span<const uint8_t> bytes, DdsDescription& description) {
    const std::optional<DdsHeaderDx10> read = ByteReader(bytes).read<DdsHeaderDx10>(0);
    // Cleared before any check, so a failed read cannot leave an earlier format behind.
    description.format = DdsFormat_Unsupported;
    if (!read || read->resourceDimension != 3) return false;
    // DXGI has one number for BC2 and one for BC3 whatever the alpha mode, so this decides between
    // Dxt2 and Dxt3 and between Dxt4 and Dxt5.
    const bool premultiplied = (read->miscFlags2 & 7) == 2;
    switch (read->dxgiFormat) {
    case 2: description.format = DdsFormat_Rgba32F; break;
    case 10: description.format = DdsFormat_Rgba16F; break;
    case 11: description.format = DdsFormat_Rgba16; break;
    case 28: description.format = DdsFormat_Rgba8; break;
    case 41: description.format = DdsFormat_L32F; break;
    case 54: description.format = DdsFormat_L16F; break;
    case 56: description.format = DdsFormat_L16; break;
    case 61: description.format = DdsFormat_L8; break;
    case 71: description.format = DdsFormat_Dxt1; break;
    case 74: description.format = premultiplied ? DdsFormat_Dxt2 : DdsFormat_Dxt3; break;
    case 77: description.format = premultiplied ? DdsFormat_Dxt4 : DdsFormat_Dxt5; break;
    case 87: description.format = DdsFormat_Bgra8; break;
    // sRGB variants such as 29 end here as well.
    default: return false;
    }
    return true;
}

bool writeDdsHeader(std::array<uint8_t, sizeof(DdsHeader)>& bytes, const DdsDescription& description) {
    const uint32_t code = description.format;
    if (!isListedCode(code)) return false;
    const bool compressed = (code & DdsBit_Compressed) != 0;
    const bool mipmapped = description.mipCount >= 2;
    DdsHeader header{};
    header.magic = kMagic;
    header.size = kHeaderSize;
    // Every uncompressed header carries its row pitch (3 bytes a pixel for
    // the 24-bit formats) under the pitch flag; a compressed one the size
    // of its top level under the linear-size flag.
    header.flags = DdsFlag_Caps | kRequiredFlags | (compressed ? DdsFlag_LinearSize : DdsFlag_Pitch) |
                   (mipmapped ? uint32_t(DdsFlag_MipCount) : 0u);
    header.height = description.height;
    header.width = description.width;
    if (compressed) {
        // Without a given pitch a 256 wide Dxt1 level has 64 blocks of 8 bytes, 512 a row, and at
        // height 256 the size is 512 x 64 = 32768. Sides under 4 still take one whole block.
        const uint32_t rowBytes = description.pitch != 0
                                      ? description.pitch
                                      : std::max(1u, description.width / 4) * ((code & DdsBit_16ByteBlocks) ? 16 : 8);
        header.pitchOrLinearSize = description.height > 3 ? rowBytes * (description.height / 4) : rowBytes;
    } else {
        // Rows are not padded: 100 pixels of Rgb8 give 300 bytes.
        header.pitchOrLinearSize = description.pitch != 0 ? description.pitch : description.width * bytesPerPixel(code);
    }
    // A single level is written as 0 with its flag off, which readDdsHeader turns back into 1.
    header.mipCount = mipmapped ? description.mipCount : 0;
    header.pixelFormat = pixelFormatOf(code);
    header.caps = DdsCaps_Texture | (mipmapped ? uint32_t(DdsCaps_Complex | DdsCaps_Mipmap) : 0u);
    std::memcpy(bytes.data(), &header, sizeof header);
    return true;
}

} // namespace korvalith::engine
