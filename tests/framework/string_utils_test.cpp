// UTF-8, UTF-16 and UCS-4 conversions, malformed input included.
#include "framework/core/string_utils.h"

#include <gtest/gtest.h>

#include <vector>

namespace Vantorel::Details::StringUtils {
namespace {

string bytes(std::initializer_list<unsigned char> values) {
    string text;
    for (unsigned char value : values) text.push_back(char(value));
    return text;
}

std::vector<uint32_t> ucs4(const string& text) {
    const vector<uint32_t> codePoints = utf8ToUcs4(text);
    return std::vector<uint32_t>(codePoints.begin(), codePoints.end());
}

std::u16string utf16(const string& text) {
    const u16string units = utf8ToUtf16(text);
    return std::u16string(units.begin(), units.end());
}

struct Utf8Case {
    const char* what;
    string text;
    std::vector<uint32_t> codePoints; // without the final 0
    std::u16string units;
};

TEST(StringUtilsTest, Utf8DecodesToBothForms) {
    const Utf8Case cases[] = {
        {"ascii", "A", {0x41}, u"A"},
        {"euro", bytes({0xE2, 0x82, 0xAC}), {0x20AC}, u"\u20AC"},
        {"four bytes", bytes({0xF0, 0x9F, 0x98, 0x80}), {0x1F600}, {0xD83D, 0xDE00}},
        {"byte-order mark", bytes({0xEF, 0xBB, 0xBF, 'x'}), {0xFEFF, 'x'}, {0xFEFF, 'x'}},
        {"stray continuation", bytes({0x80}), {0x00}, {0x80}},
        {"two-byte", bytes({0xC3, 0xA9}), {0xE9}, {0xE9}},
        {"empty", string(), {}, {}},
        {"embedded zero", string("a\0b", 3), {'a', 0, 'b'}, {'a', 0, 'b'}},
    };
    for (const Utf8Case& c : cases) {
        std::vector<uint32_t> expected = c.codePoints;
        expected.push_back(0);
        EXPECT_EQ(ucs4(c.text), expected) << c.what;
        EXPECT_EQ(utf16(c.text), c.units) << c.what;
    }
}

TEST(StringUtilsTest, Ucs4DecodesCutAndOverlongSequencesFromTheBytesPresent) {
    // A lead byte alone at the end keeps its low six bits.
    EXPECT_EQ(ucs4(bytes({0xC3})), (std::vector<uint32_t>{0x03, 0}));
    // Cut after one continuation: decoded as a two-byte sequence.
    EXPECT_EQ(ucs4(bytes({0xE2, 0x82})), (std::vector<uint32_t>{(0x02u << 6) | 0x02u, 0}));
    // 11111xxx takes three continuation bytes; the surplus one is stray.
    EXPECT_EQ(ucs4(bytes({0xF8, 0x80, 0x80, 0x81, 0x80})), (std::vector<uint32_t>{1, 0, 0}));
    // Continuation bytes are not checked: 'A' counts with its low six bits.
    EXPECT_EQ(ucs4(bytes({0xC3, 'A'})), (std::vector<uint32_t>{(0x03u << 6) | 0x01u, 0}));
}

TEST(StringUtilsTest, Utf8ToUtf16ReadsMissingContinuationBytesAsZero) {
    EXPECT_EQ(utf16(bytes({0xE2})), (std::u16string{0x2000}));
    EXPECT_EQ(utf16(bytes({0xF8})), (std::u16string{0xF8}));
}

TEST(StringUtilsTest, Utf16ToUtf8PairsSurrogatesWhateverFollows) {
    struct Case {
        std::u16string units;
        string expected;
    };
    const Case cases[] = {
        {{0xD83D, 0xDE00}, bytes({0xF0, 0x9F, 0x98, 0x80})},
        {{0xDC00}, bytes({0xED, 0xB0, 0x80})},
        {u"A\u00E9\u20AC", bytes({'A', 0xC3, 0xA9, 0xE2, 0x82, 0xAC})},
        // A high surrogate before a plain unit: combined all the same.
        {{0xD800, 0x0041}, bytes({0xE2, 0x91, 0x81})},
        // At the end it partners the terminating zero.
        {{'x', 0xD800}, bytes({'x', 0xE2, 0x90, 0x80})},
        {{}, string()},
    };
    for (const Case& c : cases) EXPECT_EQ(utf16ToUtf8(u16string(c.units.begin(), c.units.end())), c.expected);
}

TEST(StringUtilsTest, WellFormedTextRoundTrips) {
    const string text = bytes({'k', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80, '/'});
    EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(text)), text);
}

} // namespace
} // namespace Vantorel::Details::StringUtils
