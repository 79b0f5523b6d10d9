/*
 * Reads the marker segments that precede a JPEG's scan and turns them into a frame description and
 * decoding tables, leaving the entropy-coded data alone. walkSegments finds the segments and
 * passes their payloads to the callback in parseJpegStream, which picks a parser by marker. Tables
 * gather in the caller's JpegTables, and the scan header ends the walk after checking that the
 * tables it names are defined, so they and the frame have to come first. Without tables the walk
 * stops at the frame header, which is all readJpegFrameHeader needs. findJpegEnd works apart from
 * this and searches for the end marker.
 */
#include "engine/core/jpeg/jpeg_stream.h"

#include "korvalith/byte_reader.h"

#include <algorithm>
#include <cstring>

namespace korvalith::engine::jpeg {

namespace {

// The byte that follows FF in a marker. The Rst and App pairs are the inclusive bounds of a range.
enum Marker : uint8_t {
    Marker_Sof0 = 0xC0,
    Marker_Dht = 0xC4,
    Marker_Jpg = 0xC8,
    Marker_Dac = 0xCC,
    Marker_Rst0 = 0xD0,
    Marker_Rst7 = 0xD7,
    Marker_Soi = 0xD8,
    Marker_Eoi = 0xD9,
    Marker_Sos = 0xDA,
    Marker_Dqt = 0xDB,
    Marker_Dri = 0xDD,
    Marker_App0 = 0xE0,
    Marker_App15 = 0xEF,
    Marker_Com = 0xFE,
};

// Big-endian reads of one segment's payload; a read past its end fails
// and sticks.
class SegmentReader {
public:
    explicit SegmentReader(ByteReader payload) : cursor_(payload) {}
    // Callers read several fields in a row and test failed() once afterwards, before they rely on
    // the values.
    uint32_t u8() {
        uint8_t value = 0;
        cursor_.next(value);
        return value;
    }
    uint32_t u16() {
        // The high byte is read in a statement of its own, as C++ does not fix which operand of |
        // is evaluated first.
        const uint32_t high = u8();
        return high << 8 | u8();
    }
    // Gives an empty span when fewer than count bytes remain, so test failed() before indexing the
    // result.
    std::span<const uint8_t> bytes(uint64_t count) { return cursor_.take(count).value_or(std::span<const uint8_t>{}); }
    uint64_t remaining() const { return cursor_.remaining(); }
    bool failed() const { return cursor_.failed(); }

private:
    ByteCursor cursor_;
};

// Fills the frame as it reads, so after a failure the frame may hold some fields and not others.
JpegStatus parseFrame(SegmentReader segment, JpegFrame& frame) {
    const uint32_t precision = segment.u8();
    frame.height = segment.u16();
    frame.width = segment.u16();
    frame.componentCount = segment.u8();
    if (segment.failed()) return JpegStatus::Malformed;
    // Height 0 defers it to a DNL segment, which baseline decoding here
    // does not read.
    if (precision != 8 || frame.height == 0 || (frame.componentCount != 1 && frame.componentCount != 3))
        return JpegStatus::Unsupported;
    if (frame.width == 0) return JpegStatus::Malformed;
    uint32_t hMax = 1, vMax = 1;
    for (uint32_t c = 0; c < frame.componentCount; ++c) {
        JpegComponent& component = frame.components[c];
        component.id = uint8_t(segment.u8());
        const uint32_t factors = segment.u8();
        component.h = uint8_t(factors >> 4);
        component.v = uint8_t(factors & 15);
        component.quantTable = uint8_t(segment.u8());
        if (segment.failed()) return JpegStatus::Malformed;
        // The MCU decoder has room for four blocks per component, which is 2 x 2 at most.
        if (component.h < 1 || component.h > 2 || component.v < 1 || component.v > 2) return JpegStatus::Unsupported;
        if (component.quantTable >= kQuantTables) return JpegStatus::Malformed;
        // The scan header picks components by id, so a repeated id would make that choice
        // ambiguous.
        for (uint32_t other = 0; other < c; ++other)
            if (frame.components[other].id == component.id) return JpegStatus::Malformed;
        hMax = std::max<uint32_t>(hMax, component.h);
        vMax = std::max<uint32_t>(vMax, component.v);
    }
    // A single component is coded block by block, so its MCU is 8 x 8 whatever its factors. With
    // three, a largest factor of 2 on both axes gives 16 x 16.
    frame.mcuWidth = frame.componentCount == 3 ? 8 * hMax : 8;
    frame.mcuHeight = frame.componentCount == 3 ? 8 * vMax : 8;
    // Rounded up so that a partial MCU at the edge counts: width 100 with 16-pixel MCUs gives 115
    // / 16 = 7.
    frame.mcusPerRow = (frame.width + frame.mcuWidth - 1) / frame.mcuWidth;
    frame.mcuRows = (frame.height + frame.mcuHeight - 1) / frame.mcuHeight;
    return JpegStatus::Ok;
}

// Canonical Huffman codes of one table as a lookup of the next 16 bits.
JpegStatus fillHuffmanLookup(const uint8_t (&counts)[16], std::span<const uint8_t> symbols, uint16_t* lookup) {
    // An entry left at zero has length 0, which marks bits that start no code.
    std::memset(lookup, 0, kHuffmanEntries * sizeof(uint16_t));
    uint32_t code = 0, next = 0;
    for (uint32_t length = 1; length <= 16; ++length) {
        for (uint32_t i = 0; i < counts[length - 1]; ++i) {
            // With three codes of length 1, codes 0 and 1 pass and 2 is refused. This also keeps
            // the range filled below within the 16-bit index space.
            if (code >= (1u << length)) return JpegStatus::Malformed; // more codes than the length allows
            // A code owns all indices that begin with its bits: code 2 of length 2 (binary 10)
            // fills 32768 up to but not including 49152.
            const uint32_t first = code << (16 - length), end = (code + 1) << (16 - length);
            // Length in the low byte, symbol in the high byte: length 4 with symbol 0x23 is stored
            // as 0x2304.
            std::fill(lookup + first, lookup + end, uint16_t(length | uint32_t(symbols[next++]) << 8));
            ++code;
        }
        // The next length continues from the following code with a zero bit appended: after two
        // codes of length 2, length 3 starts at 4 (binary 100).
        code <<= 1;
    }
    return JpegStatus::Ok;
}

JpegStatus parseHuffmanTables(SegmentReader segment, JpegTables& tables) {
    // One segment may carry several tables. A table sent again for the same slot replaces the
    // earlier one.
    while (segment.remaining() > 0) {
        const uint32_t classAndId = segment.u8();
        uint8_t counts[16];
        uint32_t total = 0;
        // The counts add up to the number of symbols that follow, so fillHuffmanLookup never reads
        // past the span.
        for (uint8_t& count : counts) total += count = uint8_t(segment.u8());
        const std::span<const uint8_t> symbols = segment.bytes(total);
        if (segment.failed() || total > 256) return JpegStatus::Malformed;
        const uint32_t tableClass = classAndId >> 4, id = classAndId & 15;
        if (tableClass > 1 || id > 1) return JpegStatus::Malformed; // baseline: two tables of each class
        // Slots 0 and 1 hold the DC tables, 2 and 3 the AC tables; parseScanHeader numbers them
        // the same way.
        const uint32_t slot = tableClass * 2 + id;
        uint16_t* full = tables.huffman + slot * kHuffmanEntries;
        const JpegStatus status = fillHuffmanLookup(counts, symbols, full);
        if (status != JpegStatus::Ok) return status;
        fillFastHuffmanLookup(full, tables.fastHuffman + slot * kFastHuffmanEntries);
        // Marked as defined once both lookups are filled; the scan header tests these bits.
        tables.definedHuffman |= 1u << slot;
    }
    return JpegStatus::Ok;
}

JpegStatus parseQuantTables(SegmentReader segment, JpegTables& tables) {
    while (segment.remaining() > 0) {
        const uint32_t precisionAndId = segment.u8();
        const std::span<const uint8_t> values = segment.bytes(64);
        if (segment.failed()) return JpegStatus::Malformed;
        // Tested after taking 64 bytes: a 16-bit table is longer than that, so a complete one
        // reports Unsupported, not Malformed.
        if (precisionAndId >> 4 != 0) return JpegStatus::Unsupported; // 16-bit tables are not baseline
        const uint32_t id = precisionAndId & 15;
        if (id >= kQuantTables) return JpegStatus::Malformed;
        // Values keep the order in which the stream sends them, at index k of the table's 64
        // entries.
        for (uint32_t k = 0; k < 64; ++k) tables.quant[id * 64 + k] = values[k];
        tables.definedQuant |= 1u << id;
    }
    return JpegStatus::Ok;
}

// One interleaved scan of every frame component, the whole spectrum at full
// precision; components are put in scan order, luma (largest factors) first.
JpegStatus parseScanHeader(SegmentReader segment, JpegFrame& frame, const JpegTables& tables) {
    const uint32_t count = segment.u8();
    if (segment.failed()) return JpegStatus::Malformed;
    if (count != frame.componentCount) return JpegStatus::Unsupported;
    // Collected apart from the frame, because the search by id still needs the frame's own order
    // until the loop ends.
    JpegComponent ordered[kMaxComponents];
    bool used[kMaxComponents] = {};
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t id = segment.u8(), choice = segment.u8();
        uint32_t c = 0;
        while (c < count && (frame.components[c].id != id || used[c])) ++c;
        if (segment.failed() || c == count) return JpegStatus::Malformed;
        // A scan that names the same component twice finds no unused match the second time and is
        // Malformed.
        used[c] = true;
        ordered[i] = frame.components[c];
        ordered[i].dcSlot = uint8_t(choice >> 4);
        ordered[i].acSlot = uint8_t(2 + (choice & 15));
        if ((choice >> 4) > 1 || (choice & 15) > 1) return JpegStatus::Malformed;
        // Both slots' bits must be set. With slots 0 and 2 defined (binary 101), DC slot 0 and AC
        // slot 2 give 1, while AC slot 3 gives 0 and fails.
        if (((tables.definedHuffman >> ordered[i].dcSlot) & (tables.definedHuffman >> ordered[i].acSlot) & 1) == 0 ||
            ((tables.definedQuant >> ordered[i].quantTable) & 1) == 0)
            return JpegStatus::Malformed;
    }
    const uint32_t spectralStart = segment.u8(), spectralEnd = segment.u8(), approximation = segment.u8();
    if (segment.failed()) return JpegStatus::Malformed;
    if (spectralStart != 0 || spectralEnd != 63 || approximation != 0) return JpegStatus::Unsupported;
    std::copy(ordered, ordered + count, frame.components);
    if (count == 3) {
        const JpegComponent& luma = frame.components[0];
        // The MCU store reads one luma sample per pixel, so luma has to cover the whole MCU.
        if (8u * luma.h != frame.mcuWidth || 8u * luma.v != frame.mcuHeight) return JpegStatus::Unsupported;
        const JpegComponent &cb = frame.components[1], &cr = frame.components[2];
        // The decoder chooses one pair of chroma shifts from the second component and uses it for
        // both chroma planes.
        if (cb.h != cr.h || cb.v != cr.v) return JpegStatus::Unsupported;
    }
    return JpegStatus::Ok;
}

// Calls segment(marker, payload) for each marker segment from SOI on, in
// order, until it returns anything but Ok (which is the result) or the
// scan starts; the payload's offset in the stream follows the scan.
template <typename Segment> JpegStatus walkSegments(std::span<const uint8_t> stream, Segment segment) {
    const ByteReader bytes(stream);
    // A missing byte reads as 0, which matches neither value, so an empty or one-byte stream is
    // NotJpeg.
    if (bytes.u8(0).value_or(0) != 0xFF || bytes.u8(1).value_or(0) != Marker_Soi) return JpegStatus::NotJpeg;
    uint64_t at = 2;
    for (;;) {
        if (bytes.u8(at).value_or(0) != 0xFF) return JpegStatus::Malformed;
        while (bytes.u8(at).value_or(0) == 0xFF) ++at; // fill bytes
        const std::optional<uint8_t> marker = bytes.u8(at++);
        if (!marker) return JpegStatus::Malformed;
        if ((*marker >= Marker_Rst0 && *marker <= Marker_Rst7) || *marker == 0x01) continue; // no payload
        if (*marker == Marker_Eoi || *marker == Marker_Soi) return JpegStatus::NotJpeg;
        // The length counts its own two bytes: 2 means an empty payload, and less cannot be valid.
        const uint32_t length = uint32_t(bytes.u8(at).value_or(0)) << 8 | bytes.u8(at + 1).value_or(0);
        const std::optional<ByteReader> payload = length >= 2 ? bytes.sub(at + 2, length - 2) : std::nullopt;
        if (!payload) return JpegStatus::Malformed;
        // Moves to the next marker or, after the scan header, to the first entropy-coded byte,
        // which becomes scanOffset.
        at += length;
        const JpegStatus status = segment(*marker, *payload, at);
        if (status != JpegStatus::Ok || *marker == Marker_Sos) return status;
    }
}

// Markers that stand alone: SOI, the restart markers and TEM.
bool hasNoPayload(uint8_t marker) {
    return marker == Marker_Soi || (marker >= Marker_Rst0 && marker <= Marker_Rst7) || marker == 0x01;
}

bool isOtherFrame(uint8_t marker) {
    // C1 to CF are the other coding processes' frame headers, except for three codes in that range
    // with different meanings.
    return marker > Marker_Sof0 && marker <= 0xCF && marker != Marker_Dht && marker != Marker_Jpg &&
           marker != Marker_Dac;
}

// Sentinel status: the frame was found and the caller wants no more.
constexpr JpegStatus kFrameFound = JpegStatus(0xFFFFFFFF);

} // namespace

void fillFastHuffmanLookup(const uint16_t* full, uint32_t* fast) {
    for (uint32_t prefix = 0; prefix < kFastHuffmanEntries; ++prefix) {
        // A code no longer than the prefix has the same entry whatever bits follow, so padding
        // with zeros finds it.
        const uint32_t entry = full[prefix << (16 - kFastHuffmanBits)];
        const uint32_t length = entry & 0xFF, symbol = entry >> 8;
        const uint32_t size = symbol & 15, run = symbol >> 4;
        if (length == 0 || length > kFastHuffmanBits) {
            // Zero means that the prefix alone does not settle a code.
            fast[prefix] = 0;
        } else if (size == 0) {
            // No value bits follow. Run 15 keeps its count, as it stands for a stretch of zeros;
            // other runs are stored as the end-of-run mark.
            fast[prefix] = length | FastHuffman_Decoded | (run == 15 ? 15u : uint32_t(FastHuffman_EndRun)) << FastHuffman_RunShift;
        } else if (length + size <= kFastHuffmanBits) {
            // The value bits come right after the code. With length 3 and size 2, they are the
            // prefix's fourth and fifth bits from the top; 01 there extends to -2, kept as 0xFFFE.
            const uint32_t bits = (prefix >> (kFastHuffmanBits - length - size)) & ((1u << size) - 1);
            const uint32_t value = uint32_t(extendSign(bits, size)) & 0xFFFF;
            // The low part counts code and value bits together, so one lookup covers both.
            fast[prefix] = (length + size) | FastHuffman_Decoded | run << FastHuffman_RunShift |
                           value << FastHuffman_PayloadShift;
        } else {
            // The code fits but its value bits do not, so the entry gives the code's length and
            // symbol without the decoded flag.
            fast[prefix] = length | symbol << FastHuffman_PayloadShift;
        }
    }
}

// Returns the offset just past the end marker, or 0 when none is found.
uint64_t findJpegEnd(std::span<const uint8_t> data) {
    // The two extra bytes let a marker that starts at kJpegEndSearchLast still be read whole.
    const ByteReader bytes(data.first(size_t(std::min<uint64_t>(data.size(), kJpegEndSearchLast + 2))));
    uint64_t at = 0;
    while (at + 1 < bytes.size()) {
        // Outside marker segments only an FF can start a marker.
        const void* next = std::memchr(bytes.data() + at, 0xFF, bytes.size() - 1 - at);
        if (next == nullptr) return 0;
        at = uint64_t(static_cast<const uint8_t*>(next) - bytes.data());
        // The search leaves out the last byte, so a byte always follows the FF it finds.
        const uint8_t marker = *bytes.u8(at + 1);
        if (marker == Marker_Eoi) return at + 2;
        if (marker == 0xFF) { // fill byte
            // Advances by one, since the second FF may itself begin the marker, as in FF FF D9.
            ++at;
            continue;
        }
        at += 2;
        if (marker == 0x00 || hasNoPayload(marker)) continue; // stuffed byte, standalone marker
        const std::optional<uint16_t> length = bytes.u16(at);
        if (!length) return 0;
        // The bytes 00 11 (hex) arrive as 0x1100 and are swapped to 17.
        const uint32_t segment = uint32_t(*length >> 8 | (*length & 0xFF) << 8); // big-endian, counts itself
        if (segment < 2) return 0;
        // Skipping the payload keeps an FF D9 inside it, such as that of an embedded thumbnail,
        // from ending the search. A jump past the data ends the loop with 0.
        at += segment;
    }
    return 0;
}

JpegStatus parseJpegStream(std::span<const uint8_t> stream, JpegFrame& frame, JpegTables* tables) {
    // The frame starts afresh, but the tables do not: definitions already in them still count.
    frame = JpegFrame{};
    bool frameSeen = false;
    const JpegStatus status = walkSegments(stream, [&](uint8_t marker, ByteReader payload, uint64_t end) {
        // The parsers take this reader by value, so they start at the beginning of the payload.
        const SegmentReader segment(payload);
        if (marker == Marker_Sof0) {
            if (frameSeen) return JpegStatus::Malformed;
            frameSeen = true;
            const JpegStatus frameStatus = parseFrame(segment, frame);
            // A header-only call ends here through the sentinel, which is turned back into Ok
            // after the walk.
            return frameStatus == JpegStatus::Ok && tables == nullptr ? kFrameFound : frameStatus;
        }
        if (isOtherFrame(marker)) return JpegStatus::Unsupported;
        if (marker == Marker_Sos) {
            if (!frameSeen || tables == nullptr) return JpegStatus::NotJpeg;
            frame.scanOffset = end;
            return parseScanHeader(segment, frame, *tables);
        }
        // A header-only call skips table segments unread, so their contents cannot make it fail.
        if (tables == nullptr) return JpegStatus::Ok;
        switch (marker) {
        case Marker_Dht: return parseHuffmanTables(segment, *tables);
        case Marker_Dqt: return parseQuantTables(segment, *tables);
        case Marker_Dri: {
            SegmentReader interval(payload);
            // An interval of 0 means no restart markers; the entropy pass tests for it.
            frame.restartInterval = interval.u16();
            return interval.failed() ? JpegStatus::Malformed : JpegStatus::Ok;
        }
        default:
            // Application data and comments do not affect decoding and are skipped; other markers
            // are refused.
            if ((marker >= Marker_App0 && marker <= Marker_App15) || marker == Marker_Com) return JpegStatus::Ok;
            return JpegStatus::Unsupported;
        }
    });
    return status == kFrameFound ? JpegStatus::Ok : status;
}

bool readJpegFrameHeader(std::span<const uint8_t> stream, uint32_t& width, uint32_t& height, uint32_t& components) {
    JpegFrame frame;
    // The outputs are written on success alone and keep their old values otherwise.
    if (parseJpegStream(stream, frame, nullptr) != JpegStatus::Ok) return false;
    width = frame.width;
    height = frame.height;
    components = frame.componentCount;
    return true;
}

} // namespace korvalith::engine::jpeg
