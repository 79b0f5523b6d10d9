// The fonts the text tests render with, from Debian's packages (installed
// by scripts/install-deps): TrueType outlines from fonts-dejavu-core, and
// one family in both kinds of outline, CFF from fonts-freefont-otf and
// TrueType from fonts-freefont-ttf.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace korvalith::testing {

inline const char* kTestFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline const char* kTestMonoFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// A face of the family in both kinds of outline.
struct FontTwin {
    const char* name;
    const char* cff;
    const char* trueType;
};
inline constexpr FontTwin kFontTwins[] = {
    {"FreeSerif", "/usr/share/fonts/opentype/freefont/FreeSerif.otf",
     "/usr/share/fonts/truetype/freefont/FreeSerif.ttf"},
    {"FreeSans", "/usr/share/fonts/opentype/freefont/FreeSans.otf", "/usr/share/fonts/truetype/freefont/FreeSans.ttf"},
    {"FreeMonoBoldOblique", "/usr/share/fonts/opentype/freefont/FreeMonoBoldOblique.otf",
     "/usr/share/fonts/truetype/freefont/FreeMonoBoldOblique.ttf"},
};
inline const char* kTestCffFontPath = kFontTwins[1].cff;

// The font file's bytes; a test fails (it does not skip) without it.
inline std::vector<uint8_t> readTestFont(const char* path = kTestFontPath) {
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(bytes.empty()) << path << " is missing: scripts/install-deps installs it";
    return bytes;
}

// Big-endian fields of a font file, for tests that damage one.
inline uint32_t fontU16(const std::vector<uint8_t>& font, size_t at) { return uint32_t(font[at]) << 8 | font[at + 1]; }
inline uint32_t fontU32(const std::vector<uint8_t>& font, size_t at) { return fontU16(font, at) << 16 | fontU16(font, at + 2); }
inline void putFontU16(std::vector<uint8_t>& font, size_t at, uint32_t value) {
    font[at] = uint8_t(value >> 8);
    font[at + 1] = uint8_t(value);
}
inline void putFontU32(std::vector<uint8_t>& font, size_t at, uint32_t value) {
    putFontU16(font, at, value >> 16);
    putFontU16(font, at + 2, value & 0xFFFF);
}

// Offset and length of a table of a single font; 0, 0 when absent.
inline std::pair<uint32_t, uint32_t> fontTable(const std::vector<uint8_t>& font, const char* tag) {
    const uint32_t count = fontU16(font, 4);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t record = 12 + 16 * size_t(i);
        if (std::string(reinterpret_cast<const char*>(font.data() + record), 4) == tag)
            return {fontU32(font, record + 8), fontU32(font, record + 12)};
    }
    return {0, 0};
}

} // namespace korvalith::testing
