// Baseline JPEG streams: the marker walk from SOI to the start of the scan,
// the frame, Huffman and quantisation tables it defines, and the restart
// segments of the entropy-coded data. Streams are untrusted: every read is
// bounded by the length the caller gives, segments are walked by their
// lengths (a thumbnail inside an APP segment is never taken for the frame),
// and anything outside baseline sequential 8-bit Huffman JPEG with one or
// three components is refused.
#pragma once

#include "korvalith/engine_api.h"

#include <cstdint>
#include <cstring>
#include <span>

namespace korvalith::engine::jpeg {

constexpr uint32_t kMaxComponents = 3;
constexpr uint32_t kHuffmanSlots = 4;       // DC 0, DC 1, AC 0, AC 1
constexpr uint32_t kHuffmanEntries = 65536; // indexed by the next 16 bits
constexpr uint32_t kFastHuffmanBits = 10;   // the short codes' lookup, by the next 10 bits
constexpr uint32_t kFastHuffmanEntries = 1u << kFastHuffmanBits;
constexpr uint32_t kQuantTables = 4;

struct JpegComponent {
    uint8_t id;
    uint8_t h, v; // sampling factors, 1 or 2
    uint8_t quantTable;
    uint8_t dcSlot, acSlot; // Huffman slots 0-1 and 2-3
};

struct JpegFrame {
    uint32_t width = 0, height = 0; // pixels, 1..65535
    uint32_t componentCount = 0;    // 1 or 3
    JpegComponent components[kMaxComponents] = {};
    // One component is coded as single 8x8 blocks whatever its factors;
    // three as MCUs of 8 hMax x 8 vMax pixels, luma with the largest
    // factors, each chroma plane at 1/1 or 1/2 of them on each axis.
    uint32_t mcuWidth = 8, mcuHeight = 8;
    uint32_t mcusPerRow = 0, mcuRows = 0;
    uint32_t restartInterval = 0; // MCUs per restart segment, 0 = none
    uint64_t scanOffset = 0;      // first byte of the entropy-coded data
};

// Decode tables, in memory the caller provides. A Huffman entry holds the
// code length in its low byte (0: no code starts with these 16 bits) and
// the symbol in its high byte. The fast lookup holds codes of at most 10
// bits by the next 10 bits, so most codes are found in a table that stays
// in the first-level cache (FastHuffmanEntry). Quantisation values are in
// zigzag order.
struct JpegTables {
    uint16_t* huffman;     // kHuffmanSlots x kHuffmanEntries
    uint32_t* quant;       // kQuantTables x 64
    uint32_t* fastHuffman; // kHuffmanSlots x kFastHuffmanEntries
    uint32_t definedHuffman = 0, definedQuant = 0; // bit per slot / table
};

// An entry of the fast lookup: bits 0-7 the bits to drop (0: no code of at
// most 10 bits starts here). When the value bits that follow the code fit
// in the 10 bits too, or the symbol has none, bit 8 is set, bits 9-15 hold
// the run and bits 16-31 the signed value; otherwise bits 16-23 hold the
// symbol. Symbols without value bits are decoded as runs: 15 zeros then a
// zero (F0), and the end of block (any other) as a run of
// FastHuffman_EndRun, which reaches past the last coefficient.
enum FastHuffmanEntry : uint32_t {
    FastHuffman_Decoded = 0x100,
    FastHuffman_RunShift = 9,
    FastHuffman_RunMask = 0x7F,
    FastHuffman_EndRun = 64,
    FastHuffman_PayloadShift = 16,
};

// v read with s bits, as the signed value it codes (s = 0 gives 0).
inline int32_t extendSign(uint32_t value, uint32_t size) {
    return size == 0 || value >= (1u << (size - 1)) ? int32_t(value) : int32_t(value) - int32_t((1u << size) - 1);
}

// The fast lookup of a full one.
void fillFastHuffmanLookup(const uint16_t* full, uint32_t* fast);

enum class JpegStatus : uint32_t {
    Ok = 0,
    NotJpeg,     // no SOI, or no baseline frame before the scan
    Unsupported, // progressive, 12-bit, other component counts or factors
    Malformed,   // a segment leaves the stream or contradicts itself
};

// Walks the stream's segments up to the first scan: the frame (SOF0) and,
// when tables is given, the DHT, DQT and DRI segments, then checks the scan
// header (SOS) against them. Without tables the walk stops at the frame.
JpegStatus parseJpegStream(std::span<const uint8_t> stream, JpegFrame& frame, JpegTables* tables);

// The frame header alone: width, height and component count of the frame
// that the segment walk reaches. False when there is none.
bool readJpegFrameHeader(std::span<const uint8_t> stream, uint32_t& width, uint32_t& height, uint32_t& components);

// The last position at which the end of image (FF D9) is looked for, so a
// stream ends at most this + 2 bytes after its start.
constexpr uint64_t kJpegEndSearchLast = KorvalithJpegDataMaxBytes - 2;

// The length of the stream: the offset just past its end-of-image marker,
// 0 when none starts at positions 0 to kJpegEndSearchLast. Bytes inside
// marker segments (an APP segment may hold a whole thumbnail stream) and
// stuffed FF 00 pairs of the entropy-coded data are not markers; fill bytes
// may precede any marker. Nothing at or past data.size() is read.
uint64_t findJpegEnd(std::span<const uint8_t> data);

// Entropy-coded data start positions: the scan's start, then the byte after
// each restart marker, up to the end of image or of the stream. Calls
// found(segment index, offset) in order and returns the segment count.
template <typename Found> uint32_t findRestartSegments(std::span<const uint8_t> stream, uint64_t scanOffset, Found found) {
    uint32_t segments = 1;
    found(0, scanOffset);
    for (uint64_t i = scanOffset; i + 1 < stream.size(); ++i) {
        const void* next = std::memchr(stream.data() + i, 0xFF, stream.size() - 1 - i);
        if (next == nullptr) break;
        i = uint64_t(static_cast<const uint8_t*>(next) - stream.data());
        const uint8_t marker = stream[i + 1];
        if (marker == 0x00 || marker == 0xFF) continue; // stuffed byte, fill byte
        if (marker < 0xD0 || marker > 0xD7) break;      // end of image or any other marker
        found(segments++, i + 2);
        ++i;
    }
    return segments;
}

} // namespace korvalith::engine::jpeg
