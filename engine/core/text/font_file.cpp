/*
 * Walks a font's tables ahead of the rasteriser library, which follows offsets and counts without
 * checking them against the file, and refuses a face that would lead it outside. fontFaceOffset
 * finds the face, checkFontTables turns its directory into FontTables after testing sizes, metrics
 * and the character map, and checkFontFace uses that result to test TrueType outlines and kerning.
 * A bad outline refuses the whole face, while bad kerning only leaves a flag false. Reads go
 * through ByteReader and come back empty outside its range; where a result is used without a test,
 * an earlier check has covered those bytes.
 */
#include "engine/core/text/font_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvalith::engine {

namespace {

// Font files are big-endian.
std::optional<uint32_t> be16(ByteReader file, uint64_t at) {
    const auto bytes = file.bytes(at, 2);
    if (!bytes) return std::nullopt;
    return uint32_t((*bytes)[0]) << 8 | (*bytes)[1];
}
std::optional<uint32_t> be32(ByteReader file, uint64_t at) {
    const auto bytes = file.bytes(at, 4);
    if (!bytes) return std::nullopt;
    // Each byte is widened to unsigned first, since a promoted int shifted by 24 would reach the
    // sign bit for bytes from 128 up.
    return uint32_t((*bytes)[0]) << 24 | uint32_t((*bytes)[1]) << 16 | uint32_t((*bytes)[2]) << 8 | (*bytes)[3];
}
// Takes the low 16 bits as two's complement: 0xFFFE gives -2.
int32_t signed16(uint32_t value) { return int32_t(int16_t(uint16_t(value))); }

bool tagIs(ByteReader file, uint64_t at, const char* tag) {
    const auto bytes = file.bytes(at, 4);
    return bytes && std::memcmp(bytes->data(), tag, 4) == 0;
}

// The tags the library takes for a single font.
bool isSingleFont(ByteReader file) {
    static constexpr char kOne[4] = {'1', 0, 0, 0}, kVersion1[4] = {0, 1, 0, 0};
    const auto bytes = file.bytes(0, 4);
    if (!bytes) return false;
    return std::memcmp(bytes->data(), kOne, 4) == 0 || std::memcmp(bytes->data(), kVersion1, 4) == 0 ||
           tagIs(file, 0, "typ1") || tagIs(file, 0, "OTTO") || tagIs(file, 0, "true");
}

// A table as the library finds it: the first directory record of the tag.
struct TableSpan {
    uint32_t offset = 0, length = 0;
};

// Has three results: a span, an empty span for an absent table, and nullopt for a table that runs
// out of the file. The caller must have checked that the whole directory is readable.
std::optional<TableSpan> findTable(ByteReader file, uint32_t faceOffset, uint32_t tableCount, const char* tag) {
    for (uint32_t i = 0; i < tableCount; ++i) {
        // Records of 16 bytes follow the 12-byte header, with the table's offset at byte 8 and its
        // length at byte 12.
        const uint64_t record = uint64_t(faceOffset) + 12 + 16 * uint64_t(i);
        if (!tagIs(file, record, tag)) continue;
        const uint32_t offset = *be32(file, record + 8), length = *be32(file, record + 12);
        if (offset == 0) return TableSpan{}; // taken as absent
        if (!file.contains(offset, length)) return std::nullopt;
        return TableSpan{offset, length};
    }
    return TableSpan{};
}

// --- Character map ---------------------------------------------------------

// The subtable the library picks: the last record of platform 0, or of
// platform 3 with encoding 1 or 10. 0 when none.
uint64_t chosenCharacterMap(ByteReader file, uint32_t cmap) {
    // The result is an offset in the file, not in the table. The count and its 8-byte records are
    // read unchecked, so checkCharacterMap tests them before calling.
    const uint32_t count = *be16(file, uint64_t(cmap) + 2);
    uint64_t chosen = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t record = uint64_t(cmap) + 4 + 8 * uint64_t(i);
        const uint32_t platform = *be16(file, record), encoding = *be16(file, record + 2);
        if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10)))
            chosen = uint64_t(cmap) + *be32(file, record + 4);
    }
    return chosen;
}

bool checkSegmentMap(ByteReader map) {
    const auto segments2 = be16(map, 6), range2 = be16(map, 8), shift2 = be16(map, 12);
    if (!segments2 || !range2 || !shift2) return false;
    // The file stores these values doubled. With 5 segments, range 4 and shift 1, the search
    // reaches index 5, the word between the end codes and the start codes, which is still in the
    // block.
    const uint32_t segments = *segments2 >> 1, range = *range2 >> 1, shift = *shift2 >> 1;
    // The lookup's binary search reads end codes up to index shift + range;
    // its result indexes the four arrays.
    if (shift + range > segments || !map.contains(0, 16 + 8 * uint64_t(segments))) return false;
    // Four arrays of one word a segment follow 14 header bytes, with a spare word after the first.
    // For 3 segments, end codes start at 14, start codes at 22, deltas at 28 and range offsets at
    // 34, and the block ends at 40.
    const uint64_t ends = 14, starts = 16 + 2 * uint64_t(segments), offsets = 16 + 6 * uint64_t(segments);
    for (uint32_t s = 0; s < segments; ++s) {
        const uint32_t start = *be16(map, starts + 2 * s), end = *be16(map, ends + 2 * s);
        const uint32_t rangeOffset = *be16(map, offsets + 2 * s);
        // With range offset 0 the glyph comes from the delta alone, and a segment with start above
        // end holds no code, so neither reads the glyph array. A segment of codes 65 to 90 needs
        // 52 bytes there.
        if (rangeOffset == 0 || start > end) continue;
        // Glyph ids of codes start..end at rangeOffset from the segment's own offset word.
        if (!map.contains(offsets + 2 * s + rangeOffset, 2 * (uint64_t(end - start) + 1))) return false;
    }
    return true;
}

bool checkCharacterMap(ByteReader file, const TableSpan& cmap) {
    // findTable has already confirmed that this span lies in the file.
    const ByteReader table = *file.sub(cmap.offset, cmap.length);
    const auto count = be16(table, 2);
    if (!count || !table.contains(4, 8 * uint64_t(*count))) return false;
    const uint64_t chosen = chosenCharacterMap(file, cmap.offset);
    // Without a subtable that the library can use, the face is refused.
    if (chosen == 0 || chosen < cmap.offset) return false;
    const auto map = table.from(chosen - cmap.offset);
    if (!map) return false;
    const auto format = be16(*map, 0);
    if (!format) return false;
    switch (*format) {
    // The library bounds its lookup by the stated length, so all of that length must be present.
    case 0: {
        const auto length = be16(*map, 2);
        return length && map->contains(0, *length);
    }
    case 4: return checkSegmentMap(*map);
    case 6: {
        const auto count6 = be16(*map, 8);
        return count6 && map->contains(10, 2 * uint64_t(*count6));
    }
    case 12:
    // Groups take 12 bytes each after a 16-byte header, so 10 groups need 136 bytes.
    case 13: {
        const auto groups = be32(*map, 12);
        return groups && map->contains(16, 12 * uint64_t(*groups));
    }
    default: return map->contains(0, 2); // mapped to no glyph
    }
}

// --- Glyph outlines ----------------------------------------------------------

class OutlineChecker {
public:
    // Scratch stays the caller's and needs one record a glyph. The tables are held by reference
    // and must outlive the checker.
    OutlineChecker(ByteReader file, const FontTables& tables, GlyphCheck* scratch)
        : file_(file), tables_(tables), checks_(scratch) {}

    // Clearing the records marks each glyph unvisited. Composites check their parts ahead of the
    // loop, and the recorded state saves a second walk. The first bad glyph ends the run.
    bool checkAll() {
        std::memset(checks_, 0, sizeof(GlyphCheck) * tables_.numGlyphs);
        for (uint32_t glyph = 0; glyph < tables_.numGlyphs; ++glyph)
            if (!check(glyph, 0)) return false;
        return true;
    }

private:
    // A glyph's data runs from its own loca entry to the next one, and equal entries mean no
    // outline. Short entries hold half the offset, so 100 stands for byte 200.
    std::optional<ByteReader> glyphData(uint32_t glyph) const {
        const bool longEntries = tables_.indexToLocFormat == 1;
        const uint64_t entry = uint64_t(tables_.loca) + (longEntries ? 4 : 2) * uint64_t(glyph);
        const auto a = longEntries ? be32(file_, entry) : be16(file_, entry);
        const auto b = longEntries ? be32(file_, entry + 4) : be16(file_, entry + 2);
        if (!a || !b) return std::nullopt;
        const uint64_t from = longEntries ? *a : 2 * uint64_t(*a), to = longEntries ? *b : 2 * uint64_t(*b);
        if (from > to || to > tables_.glyfLength) return std::nullopt;
        return file_.sub(uint64_t(tables_.glyf) + from, to - from);
    }

    bool check(uint32_t glyph, uint32_t depth) {
        GlyphCheck& entry = checks_[glyph];
        if (entry.state == 2) return true;
        // State 1 means that the glyph is still being checked further up, or has failed. If glyph
        // 5 uses 6 and 6 uses 5, the second visit to 5 stops here instead of recursing without
        // end.
        if (entry.state == 1 || depth > kMaxCompositeDepth) return false;
        entry.state = 1;
        const auto data = glyphData(glyph);
        if (!data) return false;
        bool valid = true;
        if (data->size() != 0) {
            const auto contours = be16(*data, 0);
            // The header takes 10 bytes, and a negative contour count marks a composite glyph.
            valid = contours && data->size() >= 10 &&
                    (signed16(*contours) >= 0 ? checkSimple(*data, uint32_t(*contours), entry)
                                              : checkComposite(*data, depth, entry));
        }
        entry.state = valid ? 2 : 1;
        return valid;
    }

    static bool checkSimple(ByteReader data, uint32_t contours, GlyphCheck& entry) {
        // Vertices and extent keep the zeros from checkAll.
        if (contours == 0) return true;
        uint64_t at = 10;
        uint32_t previous = 0;
        for (uint32_t c = 0; c < contours; ++c, at += 2) {
            const auto end = be16(data, at);
            // Strictly rising end points give every contour at least one point and make the last
            // end plus one the point count: ends 3 and 7 give 8 points.
            if (!end || (c > 0 && *end <= previous)) return false;
            previous = *end;
        }
        const uint32_t points = previous + 1;
        const auto instructions = be16(data, at);
        if (!instructions) return false;
        at += 2 + *instructions;
        // Flags with their repeats, then the x and y coordinates they size.
        const uint64_t flagsAt = at;
        uint64_t coordinateBytes = 0;
        uint32_t lastFlag = 0;
        for (uint32_t p = 0; p < points;) {
            const auto flag = data.u8(at++);
            if (!flag) return false;
            uint32_t repeat = 0;
            // Bit 8 means that a repeat count follows: a count of 3 makes the flag serve 4 points.
            if (*flag & 8) {
                const auto count = data.u8(at++);
                if (!count) return false;
                repeat = *count;
            }
            // A repeat may run past the last point, and only the points that exist have
            // coordinates.
            const uint32_t taken = std::min(repeat + 1, points - p);
            // A coordinate takes one byte with its short bit, none when it repeats the previous
            // position, and two otherwise. Flag 2 on 4 points gives 4 x (1 + 2) = 12 bytes.
            const uint32_t x = *flag & 2 ? 1 : (*flag & 16 ? 0 : 2), y = *flag & 4 ? 1 : (*flag & 32 ? 0 : 2);
            coordinateBytes += uint64_t(taken) * (x + y);
            p += taken;
            // After the loop this is the flag of the last point.
            lastFlag = *flag;
        }
        if (!data.contains(at, coordinateBytes)) return false;
        // A last contour of one point that starts off the curve makes the
        // library read the point after the last.
        const uint32_t lastStart = contours > 1 ? *be16(data, 10 + 2 * uint64_t(contours - 2)) + 1 : 0;
        if (lastStart == points - 1 && (lastFlag & 1) == 0) return false;
        // This is the number of vertices that stb_truetype makes room for: 4 points in one contour
        // give 6. Composites add up these counts.
        entry.vertices = points + 2 * contours;
        entry.extent = coordinateExtent(data, flagsAt, at, points);
        return entry.vertices <= kMaxGlyphVertices;
    }

    // The largest absolute x or y of the points, summed from their deltas
    // into 16 bits as the library does; the flags and coordinates are
    // known to lie inside the data.
    static int32_t coordinateExtent(ByteReader data, uint64_t flagsAt, uint64_t coordinatesAt, uint32_t points) {
        int32_t extent = 0;
        // Not reset between the axes, because all y coordinates follow all x coordinates. The
        // flags are read again from the start for each axis.
        uint64_t at = coordinatesAt;
        for (uint32_t axis = 0; axis < 2; ++axis) {
            const uint32_t shortBit = axis == 0 ? 2 : 4, sameBit = axis == 0 ? 16 : 32;
            uint64_t flagAt = flagsAt;
            int32_t position = 0;
            for (uint32_t p = 0; p < points;) {
                const uint32_t flag = *data.u8(flagAt++);
                const uint32_t repeat = flag & 8 ? *data.u8(flagAt++) : 0;
                for (uint32_t r = 0; r <= repeat && p < points; ++r, ++p) {
                    if (flag & shortBit) {
                        const int32_t delta = *data.u8(at++);
                        // A short delta is an unsigned byte whose sign is in the other bit: 20
                        // with that bit clear moves by -20.
                        position += flag & sameBit ? delta : -delta;
                    } else if ((flag & sameBit) == 0) {
                        position += signed16(*be16(data, at));
                        at += 2;
                    }
                    // Wraps as a 16-bit value: 32767 plus 1 becomes -32768, whose absolute value
                    // still fits the 32-bit extent.
                    position = int16_t(uint16_t(uint32_t(position)));
                    extent = std::max(extent, position < 0 ? -position : position);
                }
            }
        }
        return extent;
    }

    // Walks the component records, adding up the parts' vertices and keeping the largest
    // coordinate that any transformed part could reach. Parts go through check first, so their own
    // figures are final when used.
    bool checkComposite(ByteReader data, uint32_t depth, GlyphCheck& entry) {
        uint64_t at = 10;
        uint64_t vertices = 0;
        float extent = 0;
        for (uint32_t component = 0;; ++component) {
            const auto flags = be16(data, at), glyph = be16(data, at + 2);
            if (!flags || !glyph || component >= kMaxCompositeComponents) return false;
            at += 4;
            float matrix[6] = {1, 0, 0, 1, 0, 0};
            // The library reads offsets only with bit 1 and point numbers never.
            if (*flags & 2) {
                const bool words = *flags & 1;
                // Wraps the byte read so that both arms of the choices below have the same type.
                const auto byteAt = [&](uint64_t offset) -> std::optional<uint32_t> { return data.u8(offset); };
                const auto dx = words ? be16(data, at) : byteAt(at);
                const auto dy = words ? be16(data, at + 2) : byteAt(at + 1);
                if (!dx || !dy) return false;
                matrix[4] = words ? float(signed16(*dx)) : float(int8_t(*dx));
                matrix[5] = words ? float(signed16(*dy)) : float(int8_t(*dy));
                at += words ? 4 : 2;
            }
            // One scale serves both axes, two serve x and y, and four fill the 2 x 2 matrix. The
            // bits are tested in this order, so bit 8 wins when several are set.
            const uint32_t scales = *flags & 8 ? 1 : *flags & 64 ? 2 : *flags & 128 ? 4 : 0;
            float values[4] = {0, 0, 0, 0};
            for (uint32_t i = 0; i < scales; ++i) {
                const auto value = be16(data, at + 2 * i);
                if (!value) return false;
                // Scales are fixed point with 14 fraction bits: 0x4000 is 1.0 and 0xC000 is -1.0.
                values[i] = float(signed16(*value)) / 16384.0f;
            }
            at += 2 * scales;
            if (scales == 1) matrix[0] = matrix[3] = values[0];
            if (scales == 2) matrix[0] = values[0], matrix[3] = values[1];
            if (scales == 4) std::copy(values, values + 4, matrix);
            // The library finds no outline for an index past the last glyph, so such a part adds
            // nothing. Its record has still been read, which keeps the position right for the next
            // one.
            if (*glyph < tables_.numGlyphs) {
                if (!check(*glyph, depth + 1)) return false;
                const GlyphCheck& part = checks_[*glyph];
                vertices += part.vertices;
                // x' = m (a x + c y + e), y' = n (b x + d y + f), m and n the column norms.
                const float m = std::sqrt(matrix[0] * matrix[0] + matrix[1] * matrix[1]);
                const float n = std::sqrt(matrix[2] * matrix[2] + matrix[3] * matrix[3]);
                const float reach = float(part.extent);
                // Assumes the worst signs, with both terms adding up. A uniform scale of 0.5, a
                // reach of 1000 and an x offset of 100 give 0.5 x (0.5 x 1000 + 100) = 300.
                extent = std::max({extent,
                                   m * ((std::fabs(matrix[0]) + std::fabs(matrix[2])) * reach + std::fabs(matrix[4])),
                                   n * ((std::fabs(matrix[1]) + std::fabs(matrix[3])) * reach + std::fabs(matrix[5]))});
            }
            // Bit 32 says that another component follows.
            if ((*flags & 32) == 0) break;
        }
        // Capped one above the limit, so that the sum fits 32 bits and still reads as too many.
        entry.vertices = uint32_t(std::min<uint64_t>(vertices, kMaxGlyphVertices + 1));
        // The cap comes before the conversion because a float outside the range of int32_t has no
        // defined result. Rounding up keeps the extent an upper bound.
        entry.extent = int32_t(std::ceil(std::min(extent, 65536.0f)));
        // Transformed coordinates are stored in 16 bits.
        return vertices <= kMaxGlyphVertices && extent < 32767.0f;
    }

    ByteReader file_;
    const FontTables& tables_;
    GlyphCheck* checks_;
};

// --- Kerning -----------------------------------------------------------------

// The first kern subtable, searched by pair over its pair count.
bool checkKern(ByteReader table) {
    const auto tables = be16(table, 2);
    if (!tables) return false;
    // With no subtable, or a coverage word other than 1 below, the library gives up before it
    // searches, so there is nothing more to check.
    if (*tables == 0) return true;
    const auto coverage = be16(table, 8);
    if (!coverage) return false;
    if (*coverage != 1) return true;
    const auto pairs = be16(table, 10);
    // Pairs take 6 bytes each from byte 18, so 100 pairs need 618 bytes.
    return pairs && table.contains(18, 6 * uint64_t(*pairs));
}

// The largest coverage index a coverage table gives, or -1 for none.
std::optional<int64_t> checkCoverage(ByteReader table, uint64_t at) {
    const auto format = be16(table, at), count = be16(table, at + 2);
    if (!format || !count) return std::nullopt;
    if (*format == 1) {
        if (!table.contains(at + 4, 2 * uint64_t(*count))) return std::nullopt;
        // Format 1 lists glyphs, and a glyph's place in the list is its index; an empty list gives
        // -1.
        return int64_t(*count) - 1;
    }
    if (*format != 2) return -1;
    if (!table.contains(at + 4, 6 * uint64_t(*count))) return std::nullopt;
    int64_t largest = -1;
    for (uint32_t r = 0; r < *count; ++r) {
        const uint64_t record = at + 4 + 6 * uint64_t(r);
        const int64_t start = *be16(table, record), end = *be16(table, record + 2), first = *be16(table, record + 4);
        // A range gives its first index plus the glyph's distance from start: glyphs 10 to 14 with
        // first index 3 reach 7. A range that ends before it starts holds no glyph.
        if (end >= start) largest = std::max(largest, first + end - start);
    }
    return largest;
}

// Makes sure that the array a class lookup searches is present: one word a glyph in format 1,
// 6-byte ranges in format 2. Other formats have no array that the library reads.
bool checkClassDefinition(ByteReader table, uint64_t at) {
    const auto format = be16(table, at);
    if (!format) return false;
    if (*format == 1) {
        const auto count = be16(table, at + 4);
        return count && table.contains(at + 6, 2 * uint64_t(*count));
    }
    if (*format == 2) {
        const auto count = be16(table, at + 2);
        return count && table.contains(at + 4, 6 * uint64_t(*count));
    }
    return true;
}

bool checkPairSubtable(ByteReader table, uint64_t at) {
    const auto format = be16(table, at), coverageOffset = be16(table, at + 2);
    if (!format || !coverageOffset) return false;
    const auto largest = checkCoverage(table, at + *coverageOffset);
    if (!largest) return false;
    // With no glyph covered, or in another format, the library leaves the subtable without reading
    // further.
    if (*largest < 0 || (*format != 1 && *format != 2)) return true;
    const auto first = be16(table, at + 4), second = be16(table, at + 6);
    if (!first || !second) return false;
    // The library uses only pairs that adjust the first glyph's advance and nothing of the second,
    // which makes each adjustment a single 16-bit value.
    if (*first != 4 || *second != 0) return true;
    if (*format == 1) {
        const auto setCount = be16(table, at + 8);
        // The set offset is read before the index is compared with the count.
        if (!setCount || !table.contains(at + 10, 2 * uint64_t(*largest + 1))) return false;
        // Only sets that a coverage index can reach and that the count admits are followed. Each
        // set holds 4-byte records of a second glyph and a value.
        for (int64_t i = 0; i < std::min<int64_t>(*largest + 1, *setCount); ++i) {
            const uint64_t set = at + *be16(table, at + 10 + 2 * uint64_t(i));
            const auto values = be16(table, set);
            if (!values || !table.contains(set + 2, 4 * uint64_t(*values))) return false;
        }
        return true;
    }
    const auto class1 = be16(table, at + 8), class2 = be16(table, at + 10);
    // Format 2 holds a grid of one word for each pair of classes, so counts of 10 and 20 need 400
    // bytes from byte 16.
    const auto count1 = be16(table, at + 12), count2 = be16(table, at + 14);
    if (!class1 || !class2 || !count1 || !count2) return false;
    return checkClassDefinition(table, at + *class1) && checkClassDefinition(table, at + *class2) &&
           table.contains(at + 16, 2 * uint64_t(*count1) * *count2);
}

// The pair adjustments (lookup type 2) of a GPOS table of version 1.0.
bool checkGpos(ByteReader table) {
    const auto major = be16(table, 0), minor = be16(table, 2);
    if (!major || !minor) return false;
    // The library ignores other versions, so such a table passes without a look at its contents.
    if (*major != 1 || *minor != 0) return true;
    const auto listOffset = be16(table, 8);
    if (!listOffset) return false;
    const uint64_t list = *listOffset;
    const auto lookups = be16(table, list);
    if (!lookups || !table.contains(list + 2, 2 * uint64_t(*lookups))) return false;
    for (uint32_t l = 0; l < *lookups; ++l) {
        // Offsets nest: a lookup counts from the list, a subtable from its lookup, and a coverage
        // table from its subtable. Each offset array is checked before its entries are read.
        const uint64_t lookup = list + *be16(table, list + 2 + 2 * uint64_t(l));
        const auto type = be16(table, lookup), subtables = be16(table, lookup + 4);
        if (!type || !subtables) return false;
        if (*type != 2) continue;
        if (!table.contains(lookup + 6, 2 * uint64_t(*subtables))) return false;
        for (uint32_t s = 0; s < *subtables; ++s)
            if (!checkPairSubtable(table, lookup + *be16(table, lookup + 6 + 2 * uint64_t(s)))) return false;
    }
    return true;
}

} // namespace

// A single font gives 0 for whatever face index is asked. A collection gives the offset stored for
// the face, or 0 when its version is unknown or the index is past its count.
uint32_t fontFaceOffset(ByteReader file, uint32_t faceIndex) {
    if (isSingleFont(file) || !tagIs(file, 0, "ttcf")) return 0;
    const auto version = be32(file, 4), count = be32(file, 8);
    if (!version || !count || (*version != 0x00010000 && *version != 0x00020000)) return 0;
    if (faceIndex >= *count) return 0;
    return be32(file, 12 + 4 * uint64_t(faceIndex)).value_or(0);
}

std::optional<FontTables> checkFontTables(ByteReader file, uint32_t faceOffset) {
    const auto tableCount = be16(file, uint64_t(faceOffset) + 4);
    // The whole directory must be in the file before the lookups below, since findTable reads
    // offsets and lengths without testing them.
    if (!tableCount || !file.contains(uint64_t(faceOffset) + 12, 16 * uint64_t(*tableCount))) return std::nullopt;
    const auto table = [&](const char* tag) { return findTable(file, faceOffset, *tableCount, tag); };
    const auto cmap = table("cmap"), head = table("head"), hhea = table("hhea"), hmtx = table("hmtx"),
               loca = table("loca"), glyf = table("glyf"), maxp = table("maxp"), kern = table("kern"),
               gpos = table("GPOS"), cff = table("CFF ");
    // Empty here means that a table runs out of the file, which refuses the face even for optional
    // kerning. Absent tables come through with offset 0.
    if (!cmap || !head || !hhea || !hmtx || !loca || !glyf || !maxp || !kern || !gpos || !cff) return std::nullopt;
    // The library reads TrueType outlines when there is a glyf table, CFF
    // outlines otherwise.
    const bool trueType = glyf->offset != 0;
    if (cmap->offset == 0 || maxp->offset == 0 || (trueType ? loca->offset == 0 : cff->offset == 0)) return std::nullopt;
    // These lengths cover the fields read below, such as the word at byte 50 of head. An absent
    // head or hhea has length 0 and is refused here.
    if (head->length < 54 || hhea->length < 36 || maxp->length < 6 || cmap->length < 4) return std::nullopt;

    FontTables t{};
    t.faceOffset = faceOffset;
    t.cmap = cmap->offset;
    t.head = head->offset;
    t.hhea = hhea->offset;
    t.hmtx = hmtx->offset;
    t.loca = loca->offset;
    t.glyf = glyf->offset;
    t.glyfLength = glyf->length;
    t.maxp = maxp->offset;
    t.kern = kern->offset;
    t.kernLength = kern->length;
    t.gpos = gpos->offset;
    t.gposLength = gpos->length;
    // Left at 0 when there are TrueType outlines, so that a caller can tell the outline kind from
    // this field.
    t.cff = trueType ? 0 : cff->offset;
    t.cffLength = trueType ? 0 : cff->length;
    t.numGlyphs = *be16(file, uint64_t(t.maxp) + 4);
    t.longMetrics = *be16(file, uint64_t(t.hhea) + 34);
    t.indexToLocFormat = *be16(file, uint64_t(t.head) + 50);
    // Glyphs past the long metrics reuse the last long one, so a face with glyphs needs at least
    // one.
    if ((trueType && t.indexToLocFormat > 1) || (t.numGlyphs > 0 && t.longMetrics == 0)) return std::nullopt;
    // Long metrics take 4 bytes and the remaining glyphs 2 each: 100 glyphs with 90 long metrics
    // need 360 + 20 = 380 bytes.
    const uint64_t shortMetrics = t.numGlyphs > t.longMetrics ? t.numGlyphs - t.longMetrics : 0;
    if (uint64_t(hmtx->length) < 4 * uint64_t(t.longMetrics) + 2 * shortMetrics) return std::nullopt;
    // There is one entry more than there are glyphs, as the last glyph's end is stored too: 100
    // glyphs with short entries need 202 bytes.
    if (trueType && uint64_t(loca->length) < (t.indexToLocFormat ? 4 : 2) * (uint64_t(t.numGlyphs) + 1))
        return std::nullopt;
    if (!checkCharacterMap(file, *cmap)) return std::nullopt;
    return t;
}

// Scratch must hold one record a glyph; it is not touched when the face has no glyf table.
std::optional<CheckedFont> checkFontFace(ByteReader file, const FontTables& tables, GlyphCheck* scratch) {
    if (tables.glyf != 0 && !OutlineChecker(file, tables, scratch).checkAll()) return std::nullopt;
    // Both flags start false, so an absent kerning table reads the same as an unusable one.
    CheckedFont font{tables, false, false};
    if (tables.kern != 0) font.kernUsable = checkKern(*file.sub(tables.kern, tables.kernLength));
    if (tables.gpos != 0) font.gposUsable = checkGpos(*file.sub(tables.gpos, tables.gposLength));
    return font;
}

} // namespace korvalith::engine
