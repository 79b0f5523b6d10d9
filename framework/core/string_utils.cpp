/*
 * Converts text between encodings in one forward pass, where the lead byte or unit decides how
 * many elements a step consumes. Sequences cut off by the end of the text still produce output:
 * utf8ToUcs4 stops at the last byte, while the UTF-16 conversions take the missing elements as
 * zero. The two UTF-8 readers treat malformed bytes differently, so their results agree only for
 * well-formed text.
 */
#include "framework/core/string_utils.h"

namespace Vantorel::Details::StringUtils {

namespace {

// The byte at `index`, 0 past the end (where the stored string's terminator
// and what would follow it are read as zeros).
uint32_t byteAt(const string& text, size_t index) {
    return index < text.size() ? uint8_t(text[index]) : 0u;
}

// The caller picks a length from 1 to 4 that fits the code point. U+20AC with length 3 gives 0xE0
// | 2 = 0xE2, then 0x82 and 0xAC from the two lower groups of 6 bits.
void appendUtf8(string& out, uint32_t codePoint, int length) {
    static constexpr uint8_t kLead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    if (length == 1) {
        out.push_back(char(codePoint));
        return;
    }
    out.push_back(char(kLead[length] | (codePoint >> (6 * (length - 1)))));
    for (int shift = 6 * (length - 2); shift >= 0; shift -= 6) out.push_back(char(0x80 | ((codePoint >> shift) & 0x3F)));
}

} // namespace

vector<uint32_t> utf8ToUcs4(const string& text) {
    vector<uint32_t> codePoints;
    codePoints.reserve(text.size() + 1);
    const size_t length = text.size();
    for (size_t p = 0; p < length;) {
        const uint32_t lead = uint8_t(text[p]);
        if (lead < 0x80) {
            codePoints.push_back(lead);
            ++p;
            continue;
        }
        // A stray continuation byte, or a lead byte with nothing after it, becomes its low 6 bits.
        // This also guarantees that text[p + 1] exists below.
        if (lead < 0xC0 || p + 1 == length) {
            codePoints.push_back(lead & 0x3F);
            ++p;
            continue;
        }
        // The first continuation byte always; each further one while the
        // lead's next bit is set and a byte is left; three at most.
        uint32_t groups = uint8_t(text[p + 1]) & 0x3Fu;
        int taken = 1;
        // For E2 82 AC, groups starts as 0x02; bit 0x20 of the lead is set, so it becomes 0xAC
        // with taken 2; bit 0x10 is clear and ends the loop. The lead then adds (0xE2 & 0x0F) <<
        // 12, giving 0x20AC.
        while (taken < 3 && (lead & (0x40u >> taken)) != 0 && p + taken + 1 < length) {
            groups = (groups << 6) | (uint8_t(text[p + taken + 1]) & 0x3Fu);
            ++taken;
        }
        codePoints.push_back(((lead & (0x3Fu >> taken)) << (6 * taken)) | groups);
        p += size_t(taken) + 1;
    }
    codePoints.push_back(0);
    return codePoints;
}

u16string utf8ToUtf16(const string& text) {
    u16string units;
    units.reserve(text.size());
    for (size_t p = 0; p < text.size();) {
        const uint32_t b = byteAt(text, p);
        if (b < 0x80) {
            units.push_back(char16_t(b));
            p += 1;
        } else if ((b & 0xE0) == 0xC0) {
            units.push_back(char16_t(((b << 6) & 0x7FF) | (byteAt(text, p + 1) & 0x3F)));
            p += 2;
        } else if ((b & 0xF0) == 0xE0) {
            units.push_back(
                char16_t(((b << 12) & 0xFFFF) | ((byteAt(text, p + 1) << 6) & 0xFFF) | (byteAt(text, p + 2) & 0x3F)));
            p += 3;
        } else if ((b & 0xF8) == 0xF0) {
            const uint32_t value = ((b << 18) & 0x1FFFFF) | ((byteAt(text, p + 1) << 12) & 0x3FFFF) |
                                   ((byteAt(text, p + 2) << 6) & 0xFFF) | (byteAt(text, p + 3) & 0x3F);
            if (value >= 0x10000) {
                // 0xD7C0 is 0xD800 - (0x10000 >> 10), which takes off the 0x10000 offset in the
                // same addition. U+1F600 gives 0x7D + 0xD7C0 = 0xD83D, then 0xDE00.
                units.push_back(char16_t((value >> 10) + 0xD7C0));
                units.push_back(char16_t(0xDC00 | (value & 0x3FF)));
            } else {
                units.push_back(char16_t(value));
            }
            p += 4;
        } else {
            // Stray continuation bytes and bytes from 0xF8 up keep their full value as one unit.
            units.push_back(char16_t(b));
            p += 1;
        }
    }
    return units;
}

string utf16ToUtf8(const u16string& text) {
    string out;
    out.reserve(text.size());
    for (size_t p = 0; p < text.size();) {
        const uint32_t unit = text[p];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // The next unit is the partner whatever it is; the stored
            // string's terminating zero partners a high surrogate at the end.
            const uint32_t partner = p + 1 < text.size() ? uint32_t(text[p + 1]) : 0u;
            // D83D DE00 gives 0xF400 + 0x200 + 0x10000 = 0x1F600. A partner below 0xDC00 wraps in
            // unsigned arithmetic and the sum wraps back; the smallest result is 0x2400, so 3
            // bytes is the shortest length needed.
            const uint32_t codePoint = ((unit - 0xD800) << 10) + (partner - 0xDC00) + 0x10000;
            appendUtf8(out, codePoint, codePoint > 0xFFFF ? 4 : 3);
            p += 2;
            continue;
        }
        appendUtf8(out, unit, unit <= 0x7F ? 1 : unit <= 0x7FF ? 2 : 3);
        p += 1;
    }
    return out;
}

} // namespace Vantorel::Details::StringUtils
