// Font checks on Debian TrueType and CFF fonts, CID-keyed copies of a CFF
// one and damaged copies of them, the handle's font cache (pushed fonts
// compared by their bytes, shared faces, the bound, transfers), and the
// text layout's rules.
#include "engine/core/text/font_cache.h"
#include "engine/core/text/font_file.h"
#include "engine/core/handle.h"
#include "engine/core/text/text_layout.h"
#include "tests/support/test_fonts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>

using namespace korvalith;
using namespace korvalith::engine;
using namespace korvalith::testing;

namespace {

// Runs the two font checks in the order they depend on each other. The table check yields the
// glyph count that sizes the scratch array, and the face check needs both. An empty result means
// either one refused the font, so a caller that cares which has to call them separately.
std::optional<CheckedFont> check(const std::vector<uint8_t>& font, uint32_t face = 0) {
    const ByteReader file(font.data(), font.size());
    const auto tables = checkFontTables(file, fontFaceOffset(file, face));
    if (!tables) return std::nullopt;
    std::vector<GlyphCheck> scratch(tables->numGlyphs + 1);
    return checkFontFace(file, *tables, scratch.data());
}

// Offset and length of glyph g's outline.
std::pair<uint32_t, uint32_t> glyphSpan(const std::vector<uint8_t>& font, uint32_t glyph) {
    // Glyph g ends where glyph g + 1 begins, so the length is the difference of two neighbouring
    // loca entries. Because of that, loca holds one entry more than there are glyphs, and the last
    // glyph is a valid argument. An empty glyph gives length 0.
    const auto [loca, locaLength] = fontTable(font, "loca");
    const auto [glyf, glyfLength] = fontTable(font, "glyf");
    // The 16-bit field at byte 50 of head picks the width of loca entries. Short entries store
    // half the byte offset, hence the doubling below: a stored 300 stands for byte 600 of glyf.
    const bool longEntries = fontU16(font, fontTable(font, "head").first + 50) == 1;
    const uint32_t from = longEntries ? fontU32(font, loca + 4 * glyph) : 2 * fontU16(font, loca + 2 * glyph);
    const uint32_t to = longEntries ? fontU32(font, loca + 4 * glyph + 4) : 2 * fontU16(font, loca + 2 * glyph + 2);
    return {glyf + from, to - from};
}

// The first glyph with an outline of at least this many bytes and contours.
uint32_t glyphWithOutline(const std::vector<uint8_t>& font, uint32_t bytes, int contours) {
    // The caller has to ask for an outline the font has, since the search stops at nothing but a
    // match. It begins at glyph 1, so glyph 0, the one for missing characters, is not returned.
    for (uint32_t g = 1;; ++g) {
        const auto [at, length] = glyphSpan(font, g);
        // The length test comes first so that an empty glyph's header is not read. The contour
        // count is read as signed: composite glyphs store a negative one, for example 0xFFFF for
        // -1, and so fail any minimum of 1 or more.
        if (length >= bytes && int16_t(fontU16(font, at)) >= contours) return g;
    }
}

// GoogleTest builds a new fixture object for each test, so tests share neither the context nor
// cached fonts. Entries that push returns belong to the cache and may be used until TearDown
// releases it.
class FontTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT here skips the test body, so the bodies can rely on an initialised
        // context and cache and on two fonts that were really read.
        ASSERT_EQ(korvalithContextInitImpl(&context, nullptr, KorvalithApiVersion_Current, 0), 0u);
        initFontCache(cache);
        sans = readTestFont();
        mono = readTestFont(kTestMonoFontPath);
        ASSERT_FALSE(sans.empty());
        ASSERT_FALSE(mono.empty());
    }
    void TearDown() override {
        // The cache has to go first, because releasing it takes the context that the next line
        // gives up.
        releaseFontCache(cache, *context);
        EXPECT_EQ(korvalithContextRelease(context), 0u);
    }
    // Returns nullptr when the font is refused. Without a hash it passes the MurmurHash3 of the
    // bytes with seed 0, the value tests recompute to look a font up. A test passes a hash of its
    // own to make different bytes collide.
    const FontCacheEntry* push(const std::vector<uint8_t>& font, uint32_t face = 0, std::optional<uint32_t> hash = {}) {
        return addPushedFont(cache, *context, font.data(), uint32_t(font.size()),
                             hash.value_or(murmurHash3(font.data(), font.size(), 0)), face);
    }
    // Builds a layout for a square output with sides of 2^log2Size pixels, 256 by default. The
    // transform is taken by reference to an array of four on purpose: as a plain pointer
    // parameter, the sizeof in the copy below would give the pointer's size, not 16 bytes.
    TextLayout layoutOf(float size, uint32_t alignment, const float (&transform)[4], uint32_t log2Size = 8) {
        // Fields that are not set here stay zero, so a test depends on the transform, the size and
        // the alignment alone.
        TextParams params{};
        std::memcpy(params.textTransform, transform, sizeof transform);
        params.textSize = size;
        params.textFlags = uint8_t(alignment << TextFlag_AlignmentShift);
        TextLayout layout;
        textTransformInverse(layout, params, 1u << log2Size, 1u << log2Size);
        return layout;
    }

    KorvalithContext_* context = nullptr;
    FontCache cache;
    std::vector<uint8_t> sans, mono;
};

const float kIdentity[4] = {1, 0, 0, 1};

} // namespace

TEST_F(FontTextTest, TheTestFontsPassTheirChecks) {
    for (const auto* font : {&sans, &mono}) {
        const auto checked = check(*font);
        ASSERT_TRUE(checked);
        EXPECT_GT(checked->tables.numGlyphs, 1000u);
        // A font with a kern or a GPOS table must have at least one of them usable. Having neither
        // table is fine too, as kerning is optional.
        EXPECT_TRUE(checked->kernUsable || checked->gposUsable || (checked->tables.kern == 0 && checked->tables.gpos == 0));
    }
    // A single font has no face 1: the library takes the face at offset 0.
    const ByteReader file(sans.data(), sans.size());
    EXPECT_EQ(fontFaceOffset(file, 1), 0u);
    EXPECT_EQ(fontFaceOffset(file, 0xFFFFFFFF), 0u);
}

TEST_F(FontTextTest, TruncatedFontsAreRefused) {
    // Cut inside the directory, inside the tables the library reads, and
    // inside the outlines.
    const auto [glyf, glyfLength] = fontTable(sans, "glyf");
    // The first two lengths are shorter than the 12-byte file header, and 12 is the header without
    // a single table record. The last one lacks just the final byte of glyf, which catches a bound
    // that is off by one.
    for (size_t length : {size_t(0), size_t(3), size_t(12), size_t(200), size_t(5000), size_t(glyf + glyfLength / 2),
                          size_t(glyf + glyfLength - 1)}) {
        const std::vector<uint8_t> cut(sans.begin(), sans.begin() + long(length));
        EXPECT_FALSE(check(cut)) << length;
        EXPECT_EQ(push(cut), nullptr) << length;
    }
    // Refused pushes must give back whatever they took: seven failures in a row leave the count
    // where it began.
    EXPECT_EQ(cache.pushedFaces, 0u) << "a font that does not set up is not kept";
}

TEST_F(FontTextTest, DamagedStructuresAreRefusedBeforeTheLibraryReadsThem) {
    // Plain names: a lambda may not capture a structured binding in every
    // compiler the tests build with.
    const uint32_t glyfLength = fontTable(sans, "glyf").second;
    const uint32_t loca = fontTable(sans, "loca").first;
    const bool longLoca = fontU16(sans, fontTable(sans, "head").first + 50) == 1;
    const uint32_t cmap = fontTable(sans, "cmap").first;
    // Pairs a label for failure messages with an edit of the font. The edit receives a copy, so
    // the damages do not add up and their order does not matter.
    struct Damage {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> apply;
    };
    const Damage damages[] = {
        {"a glyph ending past glyf",
         [&](auto& f) {
             // Entry 5 is both the end of glyph 4 and the start of glyph 5, so glyph 4 now ends 64
             // bytes past the table. The short form takes half the value, as it counts in units of
             // two bytes.
             if (longLoca) putFontU32(f, loca + 4 * 5, glyfLength + 64);
             else putFontU16(f, loca + 2 * 5, (glyfLength + 64) / 2);
         }},
        {"a table past the end of the file",
         [&](auto& f) {
             // The table count sits at byte 4 and the 16-byte records start at byte 12, each made
             // of tag, checksum, offset at +8 and length at +12. With the file size as its offset,
             // hhea starts one byte past the last byte there is.
             for (uint32_t i = 0; i < fontU16(f, 4); ++i)
                 if (std::memcmp(f.data() + 12 + 16 * i, "hhea", 4) == 0) putFontU32(f, 12 + 16 * i + 8, uint32_t(f.size()));
         }},
        {"no horizontal metrics", [&](auto& f) { putFontU16(f, fontTable(f, "hhea").first + 34, 0); }},
        {"horizontal metrics too short",
         [&](auto& f) {
             // Eight bytes hold two pairs of advance and side bearing. The font has over a
             // thousand glyphs, and even a glyph that shares the last advance needs two bytes for
             // its bearing.
             for (uint32_t i = 0; i < fontU16(f, 4); ++i)
                 if (std::memcmp(f.data() + 12 + 16 * i, "hmtx", 4) == 0) putFontU32(f, 12 + 16 * i + 12, 8);
         }},
        {"no glyf table (outlines of another kind)",
         [&](auto& f) {
             // A table is found by its tag, so renaming the record hides glyf while its bytes and
             // the size of the file stay unchanged.
             for (uint32_t i = 0; i < fontU16(f, 4); ++i)
                 if (std::memcmp(f.data() + 12 + 16 * i, "glyf", 4) == 0) std::memcpy(f.data() + 12 + 16 * i, "xxxx", 4);
         }},
        {"a composite glyph made of itself",
         [&](auto& f) {
             // Twenty bytes are enough for the 10-byte glyph header and the component record
             // written behind it: flags at +10, glyph index at +12. As the component is the glyph
             // itself, following components without a bound would recurse without end.
             const uint32_t g = glyphWithOutline(f, 20, 1);
             const uint32_t at = glyphSpan(f, g).first;
             putFontU16(f, at, 0xFFFF);     // a composite
             putFontU16(f, at + 10, 0x0002); // offsets as bytes, no more components
             putFontU16(f, at + 12, g);
         }},
        {"contour ends that do not increase",
         [&](auto& f) {
             // The last point of each contour is stored as a 16-bit number from byte 10 on. The
             // first one is set to the second plus 1, so ends of 11 and 23 become 24 and 23, which
             // would give the second contour a negative number of points.
             const uint32_t g = glyphWithOutline(f, 40, 2);
             const uint32_t at = glyphSpan(f, g).first;
             putFontU16(f, at + 10, fontU16(f, at + 12) + 1);
         }},
        {"a point count whose flags run past the glyph",
         [&](auto& f) {
             // The last contour's end also sets the number of points: 0xFFFE + 1 = 65535. The
             // contour count is positive here because glyphWithOutline skips composites, so the
             // index of the last end is valid.
             const uint32_t g = glyphWithOutline(f, 20, 1);
             const uint32_t at = glyphSpan(f, g).first;
             const uint32_t contours = fontU16(f, at);
             putFontU16(f, at + 10 + 2 * (contours - 1), 0xFFFE);
         }},
        {"a character map searching past its arrays",
         [&](auto& f) {
             // Every format 4 subtable gets a range shift beyond its
             // segments, every format 12 one more groups than it holds.
             for (uint32_t i = 0; i < fontU16(f, cmap + 2); ++i) {
                 // Encoding records are 8 bytes long, and the subtable offset in their second half
                 // counts from the start of cmap. Both formats keep the damaged field at byte 12
                 // but in different widths: 16 bits in format 4, 32 bits in format 12. At 12 bytes
                 // a group, 0x00FFFFFF groups come to 201,326,580 bytes, which still fits in 32
                 // bits and so does not wrap to a small size.
                 const uint32_t sub = cmap + fontU32(f, cmap + 4 + 8 * i + 4);
                 if (fontU16(f, sub) == 4) putFontU16(f, sub + 12, 0xFFF0);
                 if (fontU16(f, sub) == 12) putFontU32(f, sub + 12, 0x00FFFFFF);
             }
         }},
    };
    // The checks are run directly and through the cache, so a damage that the checks catch but a
    // push lets through would show up as well.
    for (const Damage& damage : damages) {
        std::vector<uint8_t> font = sans;
        damage.apply(font);
        EXPECT_FALSE(check(font)) << damage.what;
        EXPECT_EQ(push(font), nullptr) << damage.what;
    }
}

TEST_F(FontTextTest, ADamagedKerningSourceIsLeftUnusedAndTheFontStillSetsUp) {
    std::vector<uint8_t> font = sans;
    const uint32_t gpos = fontTable(font, "GPOS").first;
    ASSERT_NE(gpos, 0u);
    putFontU16(font, gpos + 8, 0xFFF0); // the lookup list past the table
    const auto checked = check(font);
    ASSERT_TRUE(checked);
    EXPECT_FALSE(checked->gposUsable);
    const FontCacheEntry* entry = push(font);
    ASSERT_NE(entry, nullptr);
    // A zero offset marks the table as absent, so the entry the layout works from no longer points
    // at the damaged lookups.
    EXPECT_EQ(entry->info.gpos, 0);
    // A and V are pairs that fonts commonly kern, which makes this text a fitting probe for a font
    // whose GPOS was dropped.
    const uint32_t text[] = {'A', 'V', 'A'};
    const TextBox box = layoutText(*entry, layoutOf(0.2f, 0, kIdentity), text, 3);
    EXPECT_GT(box.x1, box.x0);
}

TEST_F(FontTextTest, PushedFontsAreComparedByTheirBytesAndShareTheirCopies) {
    const uint32_t hash = murmurHash3(sans.data(), sans.size(), 0);
    const FontCacheEntry* first = push(sans);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->key, hash);
    EXPECT_EQ(push(sans), first) << "the same bytes and face: the same entry";
    // Face 1 of a single font resolves to offset 0, as the first test shows, yet the cache tells
    // entries apart by the requested face number. The result is a second entry over the same
    // bytes.
    const FontCacheEntry* other = push(sans, 1);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, first);
    EXPECT_EQ(other->data, first->data) << "faces of one font share its copy";
    EXPECT_EQ(cache.pushedFaces, 2u);
    // Bytes are counted once per stored copy and faces once per entry, so two faces of one font
    // add up to 2 faces but one font's size.
    EXPECT_EQ(cache.pushedBytes, sans.size());

    // Other bytes that claim the same hash are not taken for it.
    const FontCacheEntry* colliding = push(mono, 0, hash);
    ASSERT_NE(colliding, nullptr);
    // The cache settles a collision by moving to the next key. The entry's key can therefore
    // differ from the hash that was passed in, and later lookups must use the entry's key.
    EXPECT_EQ(colliding->key, hash + 1);
    EXPECT_EQ(colliding->length, mono.size());
    EXPECT_EQ(findPushedFont(cache, hash, 0), first);
    EXPECT_EQ(findPushedFont(cache, hash + 1, 0), colliding);
    // Looking a font up does not add it: the bytes are known under this key, but face 7 was not
    // pushed.
    EXPECT_EQ(findPushedFont(cache, hash, 7), nullptr);
}

TEST_F(FontTextTest, PushedFontsAreBoundedPerHandle) {
    // Faces of one font fill the cache up to its bound, which shows that the bound counts faces
    // and not copies: the stored bytes at the end are still those of a single font.
    for (uint32_t face = 0; face < kMaxPushedFonts; ++face) ASSERT_NE(push(mono, face), nullptr) << face;
    EXPECT_EQ(push(mono, kMaxPushedFonts), nullptr);
    EXPECT_NE(push(mono, 3), nullptr) << "a face already there is still found";
    EXPECT_EQ(cache.pushedBytes, mono.size());
}

TEST_F(FontTextTest, ATransferMovesEveryPushedFaceAndDropsDuplicates) {
    // This second cache plays the part of another handle's. TearDown does not know about it, so
    // the test has to release it itself at the end.
    FontCache destination;
    initFontCache(destination);
    ASSERT_NE(push(mono, 0), nullptr);
    ASSERT_NE(push(mono, 1), nullptr);
    ASSERT_NE(push(sans, 0), nullptr);
    // Puts a face of a font that is used in place into the source cache, next to the pushed ones,
    // to show that a transfer leaves this kind behind. It has the same bytes as a pushed font.
    ASSERT_NE(findBinaryFont(cache, *context, sans.data(), uint32_t(sans.size()), 9, 0), nullptr);
    // The destination already has the sans font.
    ASSERT_NE(addPushedFont(destination, *context, sans.data(), uint32_t(sans.size()),
                            murmurHash3(sans.data(), sans.size(), 0), 0),
              nullptr);
    transferFonts(destination, *context, cache, *context);
    const uint32_t monoKey = murmurHash3(mono.data(), mono.size(), 0);
    EXPECT_NE(findPushedFont(destination, monoKey, 0), nullptr);
    EXPECT_NE(findPushedFont(destination, monoKey, 1), nullptr);
    // Two mono faces moved over, and the sans face was already there, so 2 + 1 = 3. The source's
    // sans face is dropped as a duplicate, but it still leaves the source, whose count falls to 0.
    EXPECT_EQ(destination.pushedFaces, 3u);
    EXPECT_EQ(destination.pushedBytes, mono.size() + sans.size());
    EXPECT_EQ(findPushedFont(cache, monoKey, 0), nullptr);
    EXPECT_EQ(cache.pushedFaces, 0u);
    EXPECT_NE(findBinaryFont(cache, *context, sans.data(), uint32_t(sans.size()), 9, 0), nullptr)
        << "binary faces stay with their binary";
    releaseFontCache(destination, *context);
}

TEST_F(FontTextTest, LayoutRules) {
    const FontCacheEntry* font = push(sans);
    ASSERT_NE(font, nullptr);
    const uint32_t line[] = {'H', 'e', 'l', 'l', 'o'};
    // A singular transform draws unrotated at the output's scale: as the identity.
    const float singular[4] = {1, 2, 2, 4};
    // The transform above has the determinant 1 * 4 - 2 * 2 = 0 and hence no inverse. A layout
    // that divided by it would get infinities instead of the identity's box.
    const TextBox identity = layoutText(*font, layoutOf(0.2f, 0, kIdentity), line, 5);
    const TextBox flat = layoutText(*font, layoutOf(0.2f, 0, singular), line, 5);
    EXPECT_EQ(std::tie(flat.x0, flat.y0, flat.x1, flat.y1), std::tie(identity.x0, identity.y0, identity.x1, identity.y1));
    // Keeps the comparison above from passing on two empty boxes.
    EXPECT_GT(identity.x1 - identity.x0, 20);

    // One font unit to one pixel: centring moves the box by (width + 1) / -2
    // units, right alignment by the width.
    const float unitSize = 1.0f / (font->unitScale * 1024.0f);
    // The last argument makes the output 2^10 = 1024 pixels wide, and it has to match the 1024 in
    // unitSize. With another output size a font unit would no longer be one pixel, and the
    // expected offsets below would not hold.
    const TextBox left = layoutText(*font, layoutOf(unitSize, 0, kIdentity, 10), line, 5);
    const TextBox centred = layoutText(*font, layoutOf(unitSize, 1, kIdentity, 10), line, 5);
    const TextBox right = layoutText(*font, layoutOf(unitSize, 2, kIdentity, 10), line, 5);
    const int width = left.x1 - left.x0;
    // Integer division truncates toward zero: a width of 101 gives 102 / -2 = -51, a width of 100
    // gives 101 / -2 = -50. The tolerance of 1 allows for rounding to whole pixels.
    EXPECT_NEAR(centred.x0 - left.x0, (width + 1) / -2, 1);
    // Right-aligned text ends where left-aligned text begins, because both are placed from the
    // same origin.
    EXPECT_NEAR(right.x1, left.x0, 1);
    EXPECT_NEAR(right.x1 - right.x0, width, 1);

    // Three lines are three line heights tall.
    const uint32_t lines[] = {'H', '\n', 'e', '\n', 'l'};
    // A length of 1 takes just the H of the line, giving the height of one line to measure the
    // three lines against.
    const TextBox one = layoutText(*font, layoutOf(unitSize, 0, kIdentity, 10), line, 1);
    const TextBox three = layoutText(*font, layoutOf(unitSize, 0, kIdentity, 10), lines, 5);
    // Each of the three boxes may round by a pixel, which makes the tolerance 3.
    EXPECT_NEAR(three.y1 - three.y0, 3 * (one.y1 - one.y0), 3);
    // No text: a box of no width.
    const TextBox none = layoutText(*font, layoutOf(0.2f, 0, kIdentity), line, 0);
    EXPECT_EQ(none.x1, none.x0);
    // Unicode ends at 0x10FFFF. Code points beyond it, from the very next one on, have to map to
    // glyph 0, the missing glyph, and not index past the character map.
    EXPECT_EQ(glyphOf(*font, 0x7FFFFFFF), 0);
    EXPECT_EQ(glyphOf(*font, 0x110000), 0);
    EXPECT_NE(glyphOf(*font, 'A'), 0);
}

TEST_F(FontTextTest, ClippingWrapsTilingAxesAndClampsOthers) {
    TextLayout layout{};
    layout.originX = 10;
    layout.originY = 20;
    TextBox box{-300, -10, -100, 300};
    // The output is 2^8 = 256 pixels on a side and flag 1 makes x tile. The left edge moves by
    // whole widths until it lies inside: -300 + 2 * 256 = 212. The right edge and the origin move
    // by the same 512, to 412 and 522, so that the glyphs keep their place in the box.
    clipTextBox(box, layout, 8, 8, 1);
    EXPECT_EQ(box.x0, 212);
    // The right edge may stay beyond 256 on a tiling axis. The part past the border is the one
    // that wraps around to the other side.
    EXPECT_EQ(box.x1, 412);
    EXPECT_EQ(layout.originX, 522.0f);
    EXPECT_EQ(box.y0, 0) << "y does not tile: clamped";
    EXPECT_EQ(box.y1, 256);
    EXPECT_EQ(layout.originY, 20.0f);
    TextBox inside{300, 5, 600, 9};
    // With both axes tiling, a box that starts past the right border moves back: 300 - 256 = 44
    // and 600 - 256 = 344.
    clipTextBox(inside, layout, 8, 8, 3);
    EXPECT_EQ(inside.x0, 44);
    EXPECT_EQ(inside.x1, 344);
}

TEST_F(FontTextTest, TextNeedingMorePiecesThanACallDrawsIsReportedNotCut) {
    const FontCacheEntry* font = push(sans);
    ASSERT_NE(font, nullptr);
    const uint32_t text[] = {'W', 'W', 'W'};
    TextLayout layout = layoutOf(0.5f, 1, kIdentity);
    TextBox box = layoutText(*font, layout, text, 3);
    // Flags of 0 mean that neither axis tiles, so the box is cut to the 256 x 256 output that the
    // buffers below hold.
    clipTextBox(box, layout, 8, 8, 0);
    std::vector<uint8_t> coverage(256 * 256, 0);
    // 16 x 16 pieces over a box of some 200 x 128 pixels: more than 64.
    const TextTarget small{coverage.data(), 256, 256, 256, 16, 16};
    // The number of pieces has to be known to be too high before the first one is drawn. Otherwise
    // the untouched buffer that the next line asks for could not be had.
    EXPECT_EQ(rasterizeText(*context, *font, small, box, layout, text, 3), TextRasterResult::TooManyPieces);
    EXPECT_EQ(std::count(coverage.begin(), coverage.end(), 0), long(coverage.size())) << "nothing drawn";
    // In pieces of 64 x 64 it is drawn, and the same as in one piece.
    const TextTarget pieces{coverage.data(), 256, 256, 256, 64, 64};
    EXPECT_EQ(rasterizeText(*context, *font, pieces, box, layout, text, 3), TextRasterResult::Drawn);
    std::vector<uint8_t> whole(256 * 256, 0);
    // One piece as large as the output has no inner edges, which makes this drawing the reference
    // for the one put together from pieces.
    const TextTarget one{whole.data(), 256, 256, 256, 256, 256};
    EXPECT_EQ(rasterizeText(*context, *font, one, box, layout, text, 3), TextRasterResult::Drawn);
    // Asks for a good amount of fully covered pixels, since two blank images would pass the
    // comparison below as well.
    EXPECT_GT(std::count_if(whole.begin(), whole.end(), [](uint8_t k) { return k == 255; }), 1000);
    // Pieces clip the scan conversion at their edges, where coverage may
    // differ by rounding.
    int worst = 0;
    for (size_t i = 0; i < whole.size(); ++i) worst = std::max(worst, std::abs(int(coverage[i]) - int(whole[i])));
    EXPECT_LE(worst, 2);
}

// --- CFF outlines ------------------------------------------------------------

namespace {

// An index of a CFF table: element i spans [dataBase + offset(i), dataBase + offset(i + 1)).
struct CffIndex {
    // All positions are absolute in the file. The index starts at `at` with a 16-bit count, then a
    // byte with the offset size, then count + 1 offsets. CFF offsets count from 1, so dataBase
    // lies one byte before the first data byte. `end` is the first byte behind the index, where
    // the next structure may begin.
    uint32_t at, count, offsetSize, dataBase, end;
    // Takes 0 to count inclusive, as the entry at count marks the end of the last element.
    uint32_t offsetAt(uint32_t i) const { return at + 3 + offsetSize * i; }
};

uint32_t readOffset(const std::vector<uint8_t>& font, uint32_t at, uint32_t size) {
    // Reads a big-endian number of 1 to 4 bytes, the sizes CFF allows for offsets.
    uint32_t value = 0;
    for (uint32_t i = 0; i < size; ++i) value = value << 8 | font[at + i];
    return value;
}

CffIndex cffIndex(const std::vector<uint8_t>& font, uint32_t at) {
    // An empty index is just its two count bytes, with no offset size and no offsets. The initial
    // end of at + 2 is already right for it, and reading further would take bytes of the next
    // structure.
    CffIndex index{at, fontU16(font, at), 0, 0, at + 2};
    if (index.count == 0) return index;
    index.offsetSize = font[at + 2];
    // An example: at 100 with 3 elements and 1-byte offsets, the offsets lie at 103 to 106 and
    // dataBase is 100 + 3 + 4 - 1 = 106, so offset 1 is byte 107. A last offset of 21 puts the end
    // at 127.
    index.dataBase = at + 3 + (index.count + 1) * index.offsetSize - 1;
    index.end = index.dataBase + readOffset(font, index.offsetAt(index.count), index.offsetSize);
    return index;
}

std::pair<uint32_t, uint32_t> cffElement(const std::vector<uint8_t>& font, const CffIndex& index, uint32_t i) {
    // Needs i below the index's count, since it reads the entry behind i as well. The returned
    // position is absolute in the file.
    const uint32_t from = readOffset(font, index.offsetAt(i), index.offsetSize);
    const uint32_t to = readOffset(font, index.offsetAt(i + 1), index.offsetSize);
    return {index.dataBase + from, to - from};
}

// The integer operands of a DICT's operator (0x100 | n for escaped ones).
std::vector<int64_t> dictOperands(const std::vector<uint8_t>& font, uint32_t from, uint32_t to, uint32_t op) {
    // In a DICT the operands come before their operator. Numbers are collected until an operator
    // arrives, which either takes them or clears them for the next entry.
    std::vector<int64_t> operands;
    for (uint32_t at = from; at < to;) {
        const uint32_t b0 = font[at];
        // The first byte decides the form. Bytes 32 to 246 hold -107 to 107 on their own, 139
        // being 0. Two bytes reach from 108 (247, 0) to 1131 (250, 255) and likewise down to
        // -1131. Bytes 28 and 29 announce 16-bit and 32-bit integers.
        if (b0 >= 32 && b0 <= 246) operands.push_back(int64_t(b0) - 139), at += 1;
        else if (b0 >= 247 && b0 <= 250) operands.push_back((int64_t(b0) - 247) * 256 + font[at + 1] + 108), at += 2;
        else if (b0 >= 251 && b0 <= 254) operands.push_back(-(int64_t(b0) - 251) * 256 - font[at + 1] - 108), at += 2;
        else if (b0 == 28) operands.push_back(int16_t(fontU16(font, at + 1))), at += 3;
        else if (b0 == 29) operands.push_back(int32_t(fontU32(font, at + 1))), at += 5;
        else if (b0 == 30) {
            // A real number is packed as half bytes up to one of value 15, so the scan stops at
            // the first byte that has it in either half. It is recorded as 0 to keep the positions
            // of the operands around it.
            for (++at; (font[at] & 0xF) != 0xF && (font[at] >> 4) != 0xF; ++at) {}
            ++at;
            operands.push_back(0);
        } else {
            // Byte 12 introduces a two-byte operator. Setting 0x100 keeps these apart from the
            // one-byte ones: 12 followed by 30 becomes 0x11E, while a plain operator keeps its
            // value.
            const uint32_t key = b0 == 12 ? 0x100 | font[at + 1] : b0;
            at += b0 == 12 ? 2 : 1;
            if (key == op) return operands;
            operands.clear();
        }
    }
    // An operator that is not there gives an empty list. The callers read it with at(), which
    // throws, so a font without the entry ends the test instead of yielding a wrong offset.
    return {};
}

// Where the structures of a font's CFF table lie.
struct CffLayout {
    // Offset and length come from the directory record, whose own position is kept so that damages
    // and the CID-keyed copy can rewrite both fields.
    uint32_t table, length, directoryRecord;
    CffIndex names, topDicts, strings, globalSubroutines, charstrings, localSubroutines;
};

CffLayout cffLayout(const std::vector<uint8_t>& font) {
    CffLayout layout{};
    for (uint32_t i = 0; i < fontU16(font, 4); ++i)
        if (std::memcmp(font.data() + 12 + 16 * i, "CFF ", 4) == 0) layout.directoryRecord = 12 + 16 * i;
    layout.table = fontU32(font, layout.directoryRecord + 8);
    layout.length = fontU32(font, layout.directoryRecord + 12);
    // Byte 2 of the CFF header is the header's size, and the name index follows it. The next three
    // indexes have no offsets of their own: each begins where the one before ends, so they have to
    // be read in this order.
    layout.names = cffIndex(font, layout.table + font[layout.table + 2]);
    layout.topDicts = cffIndex(font, layout.names.end);
    layout.strings = cffIndex(font, layout.topDicts.end);
    layout.globalSubroutines = cffIndex(font, layout.strings.end);
    const auto [top, topLength] = cffElement(font, layout.topDicts, 0);
    // Operator 17 gives the charstrings' position, counted from the start of the CFF table and not
    // of the file.
    layout.charstrings = cffIndex(font, layout.table + uint32_t(dictOperands(font, top, top + topLength, 17).at(0)));
    const std::vector<int64_t> privateDict = dictOperands(font, top, top + topLength, 18); // size, offset
    const uint32_t privateAt = layout.table + uint32_t(privateDict.at(1));
    // Operator 19 gives the local subroutines' position relative to the private dict, unlike the
    // offsets in the top dict. Adding the table's start here would land on unrelated bytes.
    const std::vector<int64_t> subroutines = dictOperands(font, privateAt, privateAt + uint32_t(privateDict.at(0)), 19);
    layout.localSubroutines = cffIndex(font, privateAt + uint32_t(subroutines.at(0)));
    return layout;
}

// A charstring number as a Type 2 charstring encodes it.
void putCharstringNumber(std::vector<uint8_t>& out, int32_t v) {
    // Picks the shortest form that holds the value, so the length varies from 1 to 3 bytes. An
    // example: 500 - 108 = 392 = 1 * 256 + 136 is written as 248, 136, and -500 as 252, 136. The
    // last form keeps 16 bits, so the value has to lie between -32768 and 32767.
    if (v >= -107 && v <= 107) out.push_back(uint8_t(v + 139));
    else if (v >= 108 && v <= 1131) out.insert(out.end(), {uint8_t((v - 108) / 256 + 247), uint8_t((v - 108) % 256)});
    else if (v >= -1131 && v <= -108)
        out.insert(out.end(), {uint8_t((-v - 108) / 256 + 251), uint8_t((-v - 108) % 256)});
    else out.insert(out.end(), {28, uint8_t(v >> 8), uint8_t(v)});
}

// Type 2 charstrings store a subroutine's number less this bias, so that small indexes use the
// short negative numbers too. With 200 subroutines, number 0 is written as -107, a single byte.
// The bias depends on the count of the whole index, so a changed count changes the meaning of
// existing calls.
int32_t subroutineBias(uint32_t count) { return count < 1240 ? 107 : count < 33900 ? 1131 : 32768; }

// A call of a local subroutine: its biased number, then callsubr.
std::vector<uint8_t> subroutineCall(const CffIndex& subroutines, uint32_t subroutine) {
    // The result is 2 to 4 bytes long, depending on the number. Callers that fill a fixed space
    // with calls have to go by its actual size.
    std::vector<uint8_t> call;
    putCharstringNumber(call, int32_t(subroutine) - subroutineBias(subroutines.count));
    call.push_back(0x0A); // callsubr
    return call;
}

// All elements of an index, the longest `first` of them first.
std::vector<uint32_t> longestElementsFirst(const std::vector<uint8_t>& font, const CffIndex& index, uint32_t first) {
    std::vector<uint32_t> order(index.count);
    std::iota(order.begin(), order.end(), 0u);
    // Sorts indexes and not the elements. Past the first `first` entries the order is unspecified,
    // and `first` may not exceed the index's count.
    std::partial_sort(order.begin(), order.begin() + first, order.end(), [&](uint32_t a, uint32_t b) {
        return cffElement(font, index, a).second > cffElement(font, index, b).second;
    });
    return order;
}

// The glyph index a code point maps to, through the pushed font.
uint32_t glyphIndexOf(const FontCacheEntry& font, uint32_t codePoint) { return uint32_t(glyphOf(font, codePoint)); }

} // namespace

TEST_F(FontTextTest, CffFacesSetUpAndDrawAsTheirTrueTypeTwins) {
    // One face of one family, with cubic CFF outlines and with quadratic
    // TrueType ones: the same metrics give the same boxes, and the outlines
    // the same coverage up to their curves' approximation.
    const uint32_t text[] = {'K', 'o', 'r', 'v', 0xC4, 0xE9, '\n', 'W', 'A', ' ', 'V', 'E', 'g', 'y', '&', '@'};
    // A pure rotation: 0.8 * 0.8 + 0.6 * 0.6 = 1, so the text keeps its size while its outlines
    // cross the pixel grid at an angle.
    const float rotated[4] = {0.8f, 0.6f, -0.6f, 0.8f};
    for (const FontTwin& twin : kFontTwins) {
        const std::vector<uint8_t> cffBytes = readTestFont(twin.cff), ttfBytes = readTestFont(twin.trueType);
        ASSERT_FALSE(cffBytes.empty());
        ASSERT_FALSE(ttfBytes.empty());
        ASSERT_TRUE(check(cffBytes)) << twin.name;
        const FontCacheEntry* cff = push(cffBytes);
        const FontCacheEntry* ttf = push(ttfBytes);
        ASSERT_NE(cff, nullptr) << twin.name;
        ASSERT_NE(ttf, nullptr) << twin.name;
        EXPECT_NE(cff->info.cff.size, 0) << "CFF outlines";
        EXPECT_EQ(ttf->info.cff.size, 0) << "TrueType outlines";
        // With equal scales the same text size gives the same pixels per unit, without which the
        // boxes could not be compared edge by edge.
        EXPECT_EQ(cff->unitScale, ttf->unitScale) << twin.name;
        ASSERT_NE(findBinaryFont(cache, *context, cffBytes.data(), uint32_t(cffBytes.size()), 3, 0), nullptr);
        for (uint32_t alignment : {0u, 1u, 2u}) {
            TextLayout layout = layoutOf(0.3f, alignment, rotated);
            TextBox cffBox = layoutText(*cff, layout, text, uint32_t(std::size(text)));
            // Both boxes have to be computed before the clipping below, which may change the
            // layout's origin.
            const TextBox ttfBox = layoutText(*ttf, layout, text, uint32_t(std::size(text)));
            EXPECT_NEAR(cffBox.x0, ttfBox.x0, 1) << twin.name << " alignment " << alignment;
            EXPECT_NEAR(cffBox.y0, ttfBox.y0, 1) << twin.name << " alignment " << alignment;
            EXPECT_NEAR(cffBox.x1, ttfBox.x1, 1) << twin.name << " alignment " << alignment;
            EXPECT_NEAR(cffBox.y1, ttfBox.y1, 1) << twin.name << " alignment " << alignment;
            clipTextBox(cffBox, layout, 8, 8, 0);
            std::vector<uint8_t> cffCoverage(256 * 256, 0), ttfCoverage(256 * 256, 0);
            const TextTarget cffTarget{cffCoverage.data(), 256, 256, 256, 128, 128};
            const TextTarget ttfTarget{ttfCoverage.data(), 256, 256, 256, 128, 128};
            ASSERT_EQ(rasterizeText(*context, *cff, cffTarget, cffBox, layout, text, uint32_t(std::size(text))),
                      TextRasterResult::Drawn);
            // Draws into the clipped CFF box as well. The boxes may differ by a pixel, and with
            // one box for both the buffers can be compared pixel by pixel.
            ASSERT_EQ(rasterizeText(*context, *ttf, ttfTarget, cffBox, layout, text, uint32_t(std::size(text))),
                      TextRasterResult::Drawn);
            int64_t covered = 0, differing = 0, cffSum = 0, ttfSum = 0;
            for (size_t i = 0; i < cffCoverage.size(); ++i) {
                covered += cffCoverage[i] == 255;
                // Counts pixels that differ by more than 96 of 255, which leaves smaller
                // differences along the curves out of account.
                differing += std::abs(int(cffCoverage[i]) - int(ttfCoverage[i])) > 96;
                cffSum += cffCoverage[i];
                ttfSum += ttfCoverage[i];
            }
            EXPECT_GT(covered, 500) << twin.name << " alignment " << alignment;
            // Fewer than one such pixel for each 50 fully covered ones: with 5000 covered, at most
            // 99 may differ.
            EXPECT_LT(differing * 50, covered) << twin.name << " alignment " << alignment;
            // Compares the total coverage, which shows outlines that are a little too heavy or too
            // light throughout, a difference the threshold per pixel does not count.
            EXPECT_NEAR(double(cffSum) / double(ttfSum), 1.0, 0.02) << twin.name << " alignment " << alignment;
        }
    }
}

TEST_F(FontTextTest, DamagedCffStructuresAreRefusedBeforeTheLibraryReadsThem) {
    const std::vector<uint8_t> original = readTestFont(kTestCffFontPath);
    ASSERT_FALSE(original.empty());
    // Computed once from the undamaged font and used by each damage. The edits overwrite bytes in
    // place and do not move anything, so these positions hold in each copy.
    const CffLayout cff = cffLayout(original);
    ASSERT_GT(cff.charstrings.count, 1000u);
    ASSERT_GT(cff.localSubroutines.count, 100u);
    // The undamaged font must be accepted, or the refusals below would prove nothing. It also
    // supplies the glyph index of A, whose charstring several damages overwrite.
    const FontCacheEntry* intact = push(original);
    ASSERT_NE(intact, nullptr);
    const uint32_t glyphA = glyphIndexOf(*intact, 'A');
    ASSERT_NE(glyphA, 0u);
    struct Damage {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> apply;
    };
    const Damage damages[] = {
        {"the CFF table starting past the end of the file",
         [&](auto& f) { putFontU32(f, cff.directoryRecord + 8, uint32_t(f.size())); }},
        {"the CFF table running past the end of the file",
         [&](auto& f) { putFontU32(f, cff.directoryRecord + 12, uint32_t(f.size()) - cff.table + 1); }},
        {"the CFF table ending before its charstrings",
         [&](auto& f) { putFontU32(f, cff.directoryRecord + 12, cff.charstrings.at - cff.table + 8); }},
        {"an index with offsets of size 0", [&](auto& f) { f[cff.localSubroutines.at + 2] = 0; }},
        {"a subroutine offset past its index's data",
         [&](auto& f) {
             // All bits set is the largest offset the index can express, for example 65535 with
             // 2-byte offsets. The entry in the middle is both the end of one subroutine and the
             // start of the next.
             const CffIndex& index = cff.localSubroutines;
             for (uint32_t i = 0; i < index.offsetSize; ++i) f[index.offsetAt(index.count / 2) + i] = 0xFF;
         }},
        {"a charstring offset past its index's data",
         [&](auto& f) {
             const CffIndex& index = cff.charstrings;
             for (uint32_t i = 0; i < index.offsetSize; ++i) f[index.offsetAt(glyphA) + i] = 0xFF;
         }},
        {"a header size past the table",
         [&](auto& f) {
             // The name index would begin at byte 255 of a table that the directory now says is
             // 200 bytes long.
             f[cff.table + 2] = 0xFF;
             putFontU32(f, cff.directoryRecord + 12, 200);
         }},
        {"subroutines calling each other in a fan no drawing can finish",
         [&](auto& f) {
             // Ten subroutines, each calling the next as often as it holds
             // (the last one returns at once), under glyph A: some 4^9 calls.
             const CffIndex& subroutines = cff.localSubroutines;
             // The longest subroutines have room for the most calls. Ten links match the nesting
             // depth that Type 2 charstrings allow, so it is the number of calls and not the depth
             // that gets out of hand.
             const std::vector<uint32_t> chain = longestElementsFirst(f, subroutines, 10);
             const auto callOf = [&](uint32_t subroutine) { return subroutineCall(subroutines, subroutine); };
             for (uint32_t link = 0; link < 10; ++link) {
                 const auto [body, bodyLength] = cffElement(f, subroutines, chain[link]);
                 std::vector<uint8_t> fan;
                 if (link + 1 < 10) {
                     const std::vector<uint8_t> call = callOf(chain[link + 1]);
                     // Leaves the lambda when a body is too short for four calls and a return.
                     // With fewer calls the fan would not grow to the 4^9 = 262,144 the case is
                     // about. The strict comparison in the loop below keeps at least one byte free
                     // for the return.
                     ASSERT_GE(bodyLength, 4 * call.size() + 1);
                     while (fan.size() + call.size() < bodyLength) fan.insert(fan.end(), call.begin(), call.end());
                 }
                 // Fills the rest of the body with returns, so that its length and the index stay
                 // as they were. For the last link, where the fan is still empty, the whole body
                 // becomes returns.
                 fan.resize(bodyLength, 0x0B); // return
                 std::copy(fan.begin(), fan.end(), f.begin() + body);
             }
             const std::vector<uint8_t> call = callOf(chain[0]);
             const auto [glyph, glyphLength] = cffElement(f, cff.charstrings, glyphA);
             ASSERT_GE(glyphLength, call.size() + 1);
             std::copy(call.begin(), call.end(), f.begin() + glyph);
             f[glyph + call.size()] = 0x0E; // endchar
         }},
        {"a charstring whose coordinates reach past what the library's integers hold",
         [&](auto& f) {
             // The largest subroutine pushes its fill of the largest
             // operand (32768 less 2^-16) and draws; the second largest
             // calls it 64 times and the longest charstring that 14 times:
             // under the operation budget, but coordinates summing past 2^30.
             const CffIndex& subroutines = cff.localSubroutines;
             const std::vector<uint32_t> order = longestElementsFirst(f, subroutines, 2);
             const auto callOf = [&](uint32_t subroutine) { return subroutineCall(subroutines, subroutine); };
             const auto fill = [&](uint32_t at, uint32_t length, const std::vector<uint8_t>& part, uint32_t times,
                                   uint8_t end) {
                 std::vector<uint8_t> body;
                 // Writes the part as often as asked, then the closing operator. Old bytes behind
                 // that operator stay in the element but are not run, so the element's length need
                 // not change.
                 for (uint32_t i = 0; i < times; ++i) body.insert(body.end(), part.begin(), part.end());
                 body.push_back(end);
                 ASSERT_LE(body.size(), length);
                 std::copy(body.begin(), body.end(), f.begin() + at);
             };
             const auto [pushes, pushesLength] = cffElement(f, subroutines, order[0]);
             std::vector<uint8_t> operands;
             // Forty operands stay below the 48 that a Type 2 stack holds and make 20 lines of two
             // each. At 5 bytes apiece they take 200 bytes, so with the rlineto and the return the
             // subroutine needs 202.
             for (uint32_t i = 0; i < 40; ++i) operands.insert(operands.end(), {255, 0x7F, 0xFF, 0xFF, 0xFF});
             operands.push_back(0x05); // rlineto
             fill(pushes, pushesLength, operands, 1, 0x0B);
             const auto [fan, fanLength] = cffElement(f, subroutines, order[1]);
             fill(fan, fanLength, callOf(order[0]), 64, 0x0B);
             uint32_t longest = 0;
             // Glyph 0 is the first candidate, which is why the search starts at 1. The longest
             // charstring is wanted for its room: 14 calls of up to 4 bytes and the endchar take
             // up to 57 bytes.
             for (uint32_t g = 1; g < cff.charstrings.count; ++g)
                 if (cffElement(f, cff.charstrings, g).second > cffElement(f, cff.charstrings, longest).second)
                     longest = g;
             const auto [glyph, glyphLength] = cffElement(f, cff.charstrings, longest);
             fill(glyph, glyphLength, callOf(order[1]), 14, 0x0E); // endchar
         }},
    };
    for (const Damage& damage : damages) {
        std::vector<uint8_t> font = original;
        // An ASSERT that fails inside a damage leaves just its lambda. The loop goes on, and the
        // failure is still reported for the test.
        damage.apply(font);
        EXPECT_EQ(push(font), nullptr) << damage.what;
        // In place, with the file's length enforced by a copy of just its bytes.
        EXPECT_EQ(findBinaryFont(cache, *context, font.data(), uint32_t(font.size()), 5, 0), nullptr) << damage.what;
    }
}

// --- CID-keyed CFF ------------------------------------------------------------

namespace {

// Big-endian bytes of a value.
void putBig(std::vector<uint8_t>& out, uint32_t value, uint32_t size) {
    // Writes the low `size` bytes of the value, highest first: 0x0102 in 2 bytes gives 01 02.
    // Higher bytes are dropped without notice, so the value has to fit.
    for (uint32_t i = size; i-- > 0;) out.push_back(uint8_t(value >> (8 * i)));
}

// A CFF INDEX of the elements, with 4-byte offsets.
std::vector<uint8_t> indexOf(const std::vector<std::vector<uint8_t>>& elements) {
    std::vector<uint8_t> out;
    putBig(out, uint32_t(elements.size()), 2);
    // An empty index consists of the count alone, as cffIndex reads it.
    if (elements.empty()) return out;
    out.push_back(4);
    uint32_t offset = 1;
    putBig(out, offset, 4);
    // Offsets start at 1 and each further one adds an element's size, giving one more offset than
    // elements. Elements of 3 and 5 bytes get the offsets 1, 4 and 9.
    for (const auto& element : elements) putBig(out, offset += uint32_t(element.size()), 4);
    for (const auto& element : elements) out.insert(out.end(), element.begin(), element.end());
    return out;
}

std::vector<std::vector<uint8_t>> elementsOf(const std::vector<uint8_t>& font, const CffIndex& index) {
    // Copies the elements out, so a caller can append to them and build a new index with indexOf.
    // An empty index gives an empty list.
    std::vector<std::vector<uint8_t>> elements;
    for (uint32_t i = 0; i < index.count; ++i) {
        const auto [at, length] = cffElement(font, index, i);
        elements.emplace_back(font.begin() + at, font.begin() + at + length);
    }
    return elements;
}

// A DICT operand in its 5-byte form, so that a DICT's size does not depend
// on the offsets it holds.
void putDictInteger(std::vector<uint8_t>& out, int32_t value) {
    out.push_back(29);
    putBig(out, uint32_t(value), 4);
}

void putDictOperator(std::vector<uint8_t>& out, uint32_t op) {
    // Takes the same operator keys as dictOperands: 0x100 | 30 is written as 12, 30. The cast
    // drops the 0x100.
    if (op >= 0x100) out.push_back(12);
    out.push_back(uint8_t(op));
}

// A DICT without the entries of one operator.
std::vector<uint8_t> dictWithout(const std::vector<uint8_t>& font, uint32_t from, uint32_t to, uint32_t dropped) {
    std::vector<uint8_t> out;
    // Marks where the current entry's operands begin. Operands are stepped over by their length
    // without being decoded, and at the operator the entry is copied as a whole or left out, so
    // kept entries stay unchanged byte for byte.
    uint32_t entry = from;
    for (uint32_t at = from; at < to;) {
        const uint32_t b0 = font[at];
        if (b0 == 28) at += 3;
        else if (b0 == 29) at += 5;
        else if (b0 == 30) {
            for (++at; (font[at] & 0xF) != 0xF && (font[at] >> 4) != 0xF; ++at) {}
            ++at;
        } else if (b0 >= 32 && b0 <= 246) at += 1;
        else if (b0 >= 247 && b0 <= 254) at += 2;
        else {
            const uint32_t key = b0 == 12 ? 0x100 | font[at + 1] : b0;
            at += b0 == 12 ? 2 : 1;
            if (key != dropped) out.insert(out.end(), font.begin() + entry, font.begin() + at);
            entry = at;
        }
    }
    return out;
}

// Charstrings with every subroutine call replaced by the subroutine's body,
// in the order the charstring interpreter runs them: the same operators
// with the same operands, so the same outlines. Stems are counted as the
// interpreter counts them, for the byte count of hint masks.
class CharstringFlattener {
public:
    // Keeps references, so the font and both indexes have to outlive the flattener.
    CharstringFlattener(const std::vector<uint8_t>& font, const CffIndex& global, const CffIndex& local)
        : font_(font), global_(global), local_(local) {}

    std::vector<uint8_t> flatten(uint32_t at, uint32_t length) {
        // Clears what the previous glyph left, so that one flattener can serve a whole font. A
        // stem count carried over would give the next glyph's hint masks the wrong length.
        out_.clear();
        stems_ = depth_ = 0;
        operands_ = 0;
        inHeader_ = true;
        lastNumber_.reset();
        run(at, length);
        return out_;
    }

private:
    // False once the charstring has ended.
    bool run(uint32_t at, uint32_t length) {
        // Subroutine bodies run through this same method and share the output, the stem count and
        // the operand count, as they share the interpreter's stack. True means that the caller
        // carries on behind its call, after a return or the end of the bytes.
        const uint32_t end = at + length;
        while (at < end) {
            const uint32_t b0 = font_[at];
            if (b0 == 28 || b0 >= 32) {
                const uint32_t size = b0 == 28 ? 3 : b0 <= 246 ? 1 : b0 <= 254 ? 2 : 5;
                // Numbers are copied at once, and the place of the last one is kept because the
                // operator behind it may turn out to be a call, in which case the number has to
                // come out again.
                lastNumber_ = out_.size();
                out_.insert(out_.end(), font_.begin() + at, font_.begin() + at + size);
                at += size;
                ++operands_;
                continue;
            }
            // In a charstring 29 is a call of a global subroutine, whereas in a DICT the same byte
            // starts an integer.
            if (b0 == 10 || b0 == 29) { // callsubr, callgsubr
                EXPECT_TRUE(lastNumber_.has_value() && depth_ < 10) << "a subroutine number pushed as a literal";
                if (!lastNumber_ || depth_ >= 10) return false;
                // The subroutine number is an operand of the call and not of the outline, so it is
                // removed from the output and from the operand count. Left in, it would shift the
                // operands of the next drawing operator.
                std::vector<uint8_t> number(out_.begin() + *lastNumber_, out_.end());
                out_.resize(*lastNumber_);
                lastNumber_.reset();
                --operands_;
                const CffIndex& subroutines = b0 == 10 ? local_ : global_;
                // Undoes the bias: with 200 subroutines the stored number -100 means subroutine
                // -100 + 107 = 7. The bias comes from the index the call refers to, local or
                // global.
                const uint32_t index = uint32_t(numberValue(number) + subroutineBias(subroutines.count));
                const auto [body, bodyLength] = cffElement(font_, subroutines, index);
                ++depth_;
                // The body is written out at the place of the call. A number it ends on stays the
                // last one in the output, so a call that follows directly in the caller finds it.
                const bool goesOn = run(body, bodyLength);
                --depth_;
                if (!goesOn) return false;
                ++at;
                continue;
            }
            // The return is not copied. It would end the flattened outline in the middle.
            if (b0 == 11) return true; // return
            lastNumber_.reset();
            const uint32_t size = b0 == 12 ? 2 : 1;
            out_.insert(out_.end(), font_.begin() + at, font_.begin() + at + size);
            at += size;
            // Copied first, then false travels up through the open calls, so nothing behind the
            // call in an outer body is added.
            if (b0 == 14) return false; // endchar
            // The stem operators take two operands per stem. The first one may carry the glyph's
            // width as an extra operand, which the division drops: 5 operands are 2 stems.
            if (b0 == 1 || b0 == 3 || b0 == 18 || b0 == 23) stems_ += operands_ / 2;
            if (b0 == 19 || b0 == 20) { // hintmask, cntrmask and their mask bytes
                // Operands left before the first mask are vertical stems whose operator may be
                // omitted. They count towards the mask's size, one bit per stem: 8 stems take 1
                // byte, 9 take (9 + 7) / 8 = 2. Mask bytes must be copied unread, as one of value
                // 10 would otherwise pass for a call.
                if (inHeader_) stems_ += operands_ / 2;
                inHeader_ = false;
                const uint32_t maskBytes = (stems_ + 7) / 8;
                out_.insert(out_.end(), font_.begin() + at, font_.begin() + at + maskBytes);
                at += maskBytes;
            }
            // The first move ends the part of the charstring that declares stems.
            if (b0 == 21 || b0 == 4 || b0 == 22) inHeader_ = false;
            operands_ = 0;
        }
        return true;
    }

    static int32_t numberValue(const std::vector<uint8_t>& n) {
        // The reverse of putCharstringNumber, with the 5-byte form added. That form is 16.16 fixed
        // point, and the shift drops the fraction.
        if (n[0] == 28) return int16_t(n[1] << 8 | n[2]);
        if (n[0] <= 246) return int32_t(n[0]) - 139;
        if (n[0] <= 250) return (int32_t(n[0]) - 247) * 256 + n[1] + 108;
        if (n[0] <= 254) return -(int32_t(n[0]) - 251) * 256 - n[1] - 108;
        return int32_t(uint32_t(n[1]) << 24 | uint32_t(n[2]) << 16 | uint32_t(n[3]) << 8 | n[4]) >> 16;
    }

    const std::vector<uint8_t>& font_;
    const CffIndex &global_, &local_;
    std::vector<uint8_t> out_;
    // Position in out_ of the latest number, empty once an operator or a call has followed it.
    std::optional<size_t> lastNumber_;
    uint32_t stems_ = 0, depth_ = 0, operands_ = 0;
    bool inHeader_ = true;
};

// How the CID-keyed copy selects each glyph's font dict.
struct FontDictSelect {
    uint32_t format; // 0 or 3
    uint32_t run; // glyphs per run of one font dict, alternating 0, 1, 0, ...
    uint32_t badGlyph = ~0u; // this glyph names font dict 2, which does not exist
};

// The name-keyed CFF font as a CID-keyed one (ROS Adobe-Identity-0, CIDs
// equal to glyph indices) with two font dicts, each the original private
// dict with local subroutines of its own: subroutine i of font dict d holds
// the flattened outline of the i-th glyph that selects d, and each glyph's
// charstring calls that subroutine. A glyph that took the other font dict's
// subroutines would draw another glyph. The CFF table goes to the end of
// the file; the rest of the font stays as it was.
std::vector<uint8_t> cidKeyedCopy(const std::vector<uint8_t>& font, const FontDictSelect& select) {
    const CffLayout cff = cffLayout(font);
    const uint32_t glyphs = cff.charstrings.count;
    std::vector<uint32_t> dictOf(glyphs);
    // With a run of 3, glyphs 0 to 2 take font dict 0, glyphs 3 to 5 take 1 and glyphs 6 to 8 take
    // 0 again. The default badGlyph matches no glyph, since a CFF index counts its elements in 16
    // bits.
    for (uint32_t g = 0; g < glyphs; ++g) dictOf[g] = g == select.badGlyph ? 2 : (g / select.run) % 2;

    CharstringFlattener flattener(font, cff.globalSubroutines, cff.localSubroutines);
    std::vector<std::vector<uint8_t>> subroutines[2], charstrings(glyphs);
    std::vector<uint32_t> subroutineOf(glyphs);
    for (uint32_t g = 0; g < glyphs; ++g) {
        const auto [at, length] = cffElement(font, cff.charstrings, g);
        // The outline of a glyph that names font dict 2 goes to dict 1. The copy is then complete
        // in all other respects, and its selector is the one reason to refuse it.
        const uint32_t dict = std::min(dictOf[g], 1u);
        subroutineOf[g] = uint32_t(subroutines[dict].size());
        subroutines[dict].push_back(flattener.flatten(at, length));
    }
    // Needs a second pass: the bias in a call depends on how many subroutines its font dict ends
    // up with, which is known after the first pass.
    for (uint32_t g = 0; g < glyphs; ++g) {
        const uint32_t count = uint32_t(subroutines[std::min(dictOf[g], 1u)].size());
        putCharstringNumber(charstrings[g], int32_t(subroutineOf[g]) - subroutineBias(count));
        charstrings[g].push_back(0x0A); // callsubr
        charstrings[g].push_back(0x0E); // endchar
    }

    const auto [top, topLength] = cffElement(font, cff.topDicts, 0);
    const std::vector<int64_t> privatePlace = dictOperands(font, top, top + topLength, 18); // size, offset
    const uint32_t privateAt = cff.table + uint32_t(privatePlace.at(1));
    // Drops the old subroutine offset, which would point at unrelated bytes in the new table. Each
    // private dict gets a new one below.
    const std::vector<uint8_t> privateBase = dictWithout(font, privateAt, privateAt + uint32_t(privatePlace.at(0)), 19);

    std::vector<std::vector<uint8_t>> strings = elementsOf(font, cff.strings);
    const auto stringId = [&](const char* text) {
        // Appending keeps the numbers of the font's own strings. CFF numbers them from 391, after
        // its standard strings, so with 10 strings of its own the first one added here becomes 391
        // + 11 - 1 = 401.
        strings.emplace_back(text, text + std::strlen(text));
        return int32_t(391 + strings.size() - 1);
    };
    const int32_t registry = stringId("Adobe"), ordering = stringId("Identity");

    // Fixed-size parts first, then charset, FDSelect, charstrings, the font
    // dicts and the two private dicts with their subroutines.
    const std::vector<uint8_t> header = {1, 0, 4, 4};
    const std::vector<uint8_t> names = indexOf(elementsOf(font, cff.names));
    // The global index can be empty because flattening has written the global subroutines' bodies
    // into the outlines too.
    const std::vector<uint8_t> stringIndex = indexOf(strings), globalIndex = indexOf({});
    const auto topDict = [&](int32_t charset, int32_t fdSelect, int32_t charstringsAt, int32_t fdArray) {
        // ROS has to be the first operator, as it marks the font as CID-keyed. There is no private
        // dict entry here: in a CID-keyed font that belongs to the font dicts.
        std::vector<uint8_t> d;
        putDictInteger(d, registry);
        putDictInteger(d, ordering);
        putDictInteger(d, 0);
        putDictOperator(d, 0x100 | 30); // ROS
        putDictInteger(d, int32_t(glyphs));
        putDictOperator(d, 0x100 | 34); // CIDCount
        putDictInteger(d, charset);
        putDictOperator(d, 15);
        putDictInteger(d, fdSelect);
        putDictOperator(d, 0x100 | 37);
        putDictInteger(d, charstringsAt);
        putDictOperator(d, 17);
        putDictInteger(d, fdArray);
        putDictOperator(d, 0x100 | 36);
        return d;
    };
    // Measured with zeros for the offsets. Each operand takes 5 bytes whatever its value, so the
    // size is final, and the positions behind the top dict can be worked out before the dict
    // itself is written.
    const uint32_t topIndexSize = uint32_t(indexOf({topDict(0, 0, 0, 0)}).size());
    const uint32_t charsetAt = uint32_t(header.size() + names.size() + topIndexSize + stringIndex.size() +
                                        globalIndex.size());
    std::vector<uint8_t> charset = {2}; // CIDs 1 to glyphs - 1 in one range
    putBig(charset, 1, 2);
    // Format 2 stores how many CIDs follow the first. With 1000 glyphs that is 1 and 998 more, up
    // to 999. Glyph 0 is left out because a charset does not list it.
    putBig(charset, glyphs - 2, 2);
    std::vector<uint8_t> fdSelect = {uint8_t(select.format)};
    if (select.format == 0) {
        for (uint32_t dict : dictOf) fdSelect.push_back(uint8_t(dict));
    } else {
        std::vector<std::pair<uint32_t, uint32_t>> ranges; // first glyph, dict
        // A range begins where the font dict changes, so a bad glyph inside a run gets a range of
        // its own and the run resumes behind it. Runs of 3 over 8 glyphs give ranges starting at
        // 0, 3 and 6.
        for (uint32_t g = 0; g < glyphs; ++g)
            if (g == 0 || dictOf[g] != dictOf[g - 1]) ranges.emplace_back(g, dictOf[g]);
        putBig(fdSelect, uint32_t(ranges.size()), 2);
        for (const auto& [first, dict] : ranges) {
            putBig(fdSelect, first, 2);
            fdSelect.push_back(uint8_t(dict));
        }
        // Ranges store no lengths: each one ends where the next begins, and the last one ends at
        // this glyph count.
        putBig(fdSelect, glyphs, 2); // sentinel
    }
    const uint32_t fdSelectAt = charsetAt + uint32_t(charset.size());
    const std::vector<uint8_t> charstringIndex = indexOf(charstrings);
    const uint32_t charstringsAt = fdSelectAt + uint32_t(fdSelect.size());
    const uint32_t fdArrayAt = charstringsAt + uint32_t(charstringIndex.size());
    // Private dict d: the original entries, then Subrs just behind it.
    std::vector<uint8_t> privates[2];
    for (uint32_t d = 0; d < 2; ++d) {
        privates[d] = privateBase;
        // The offset counts from the start of the private dict. The entry itself takes 5 bytes for
        // the integer and 1 for the operator, so a base of 40 bytes gives 46, the first byte
        // behind the dict.
        putDictInteger(privates[d], int32_t(privateBase.size() + 6));
        putDictOperator(privates[d], 19);
    }
    const auto fontDict = [](int32_t size, int32_t at) {
        std::vector<uint8_t> d;
        putDictInteger(d, size);
        putDictInteger(d, at);
        putDictOperator(d, 18);
        return d;
    };
    // The same measuring as for the top dict: the font dicts have to know where the private dicts
    // lie, and these lie behind the font dicts.
    const uint32_t fdArraySize = uint32_t(indexOf({fontDict(0, 0), fontDict(0, 0)}).size());
    uint32_t privateOffset = fdArrayAt + fdArraySize;
    std::vector<std::vector<uint8_t>> fontDicts;
    std::vector<uint8_t> tail;
    for (uint32_t d = 0; d < 2; ++d) {
        // The size covers the private dict without its subroutines, but the next offset has to
        // skip both, as the subroutine index sits between the two private dicts.
        fontDicts.push_back(fontDict(int32_t(privates[d].size()), int32_t(privateOffset)));
        const std::vector<uint8_t> local = indexOf(subroutines[d]);
        tail.insert(tail.end(), privates[d].begin(), privates[d].end());
        tail.insert(tail.end(), local.begin(), local.end());
        privateOffset += uint32_t(privates[d].size() + local.size());
    }

    const std::vector<uint8_t> topIndex =
        indexOf({topDict(int32_t(charsetAt), int32_t(fdSelectAt), int32_t(charstringsAt), int32_t(fdArrayAt))});
    const std::vector<uint8_t> fdArray = indexOf(fontDicts);
    std::vector<uint8_t> table;
    for (const std::vector<uint8_t>* part : std::initializer_list<const std::vector<uint8_t>*>{
             &header, &names, &topIndex, &stringIndex, &globalIndex, &charset, &fdSelect, &charstringIndex, &fdArray,
             &tail})
        table.insert(table.end(), part->begin(), part->end());
    // The offsets were worked out before the bytes existed. If a part had another size than
    // assumed, the total would differ from the position reached here.
    EXPECT_EQ(table.size(), privateOffset);

    std::vector<uint8_t> copy = font;
    // Tables start at multiples of 4, so the file is padded first: 10 bytes become 13 & ~3 = 12.
    copy.resize((copy.size() + 3) & ~size_t(3), 0);
    // Has to come before the table is appended, while the copy's size is still the table's
    // starting position.
    putFontU32(copy, cff.directoryRecord + 8, uint32_t(copy.size()));
    putFontU32(copy, cff.directoryRecord + 12, uint32_t(table.size()));
    copy.insert(copy.end(), table.begin(), table.end());
    return copy;
}

} // namespace

// The name-keyed CFF face rewritten CID-keyed, its glyphs picking their
// private dicts and local subroutines through the font dict selector (format
// 0 per glyph, format 3 in runs), lays out and draws exactly as the
// original, rotated and in each alignment; a selector naming a font dict the
// font does not have is refused, in either format.
TEST_F(FontTextTest, CidKeyedCffFacesDrawAsTheirNameKeyedSource) {
    const std::vector<uint8_t> source = readTestFont(kTestCffFontPath);
    ASSERT_FALSE(source.empty());
    const FontCacheEntry* named = push(source);
    ASSERT_NE(named, nullptr);
    // A size of 0 means that the font has no font dict selector. Had the source been CID-keyed,
    // the comparison would not cover the name-keyed side.
    ASSERT_EQ(named->info.fdselect.size, 0) << "the source is name-keyed";
    const uint32_t text[] = {'C', 'I', 'D', ' ', 'k', 'e', 'y', 'e', 'd', 0xC4, '\n', 'W', 'A', 'V', 'E', 'g', 'y', '&'};
    const float rotated[4] = {0.8f, 0.6f, -0.6f, 0.8f};
    for (const FontDictSelect select : {FontDictSelect{0, 1}, FontDictSelect{3, 3}}) {
        const std::string what = "FDSelect format " + std::to_string(select.format);
        const std::vector<uint8_t> cid = cidKeyedCopy(source, select);
        const FontCacheEntry* keyed = push(cid);
        ASSERT_NE(keyed, nullptr) << what;
        ASSERT_NE(keyed->info.fdselect.size, 0) << what;
        ASSERT_NE(keyed->info.fontdicts.size, 0) << what;
        uint32_t dictsUsed = 0;
        // Sets bit d for a character whose glyph selects font dict d, so 3 means that both are in
        // use. Glyph indexes are the same as in the source because the copy keeps its character
        // map.
        for (uint32_t c : text) dictsUsed |= 1u << (c == '\n' ? 0 : (glyphIndexOf(*keyed, c) / select.run) % 2);
        ASSERT_EQ(dictsUsed, 3u) << what << ": the text uses both font dicts";
        for (uint32_t alignment : {0u, 1u, 2u}) {
            TextLayout layout = layoutOf(0.3f, alignment, rotated);
            TextBox namedBox = layoutText(*named, layout, text, uint32_t(std::size(text)));
            const TextBox keyedBox = layoutText(*keyed, layout, text, uint32_t(std::size(text)));
            EXPECT_EQ(std::tie(keyedBox.x0, keyedBox.y0, keyedBox.x1, keyedBox.y1),
                      std::tie(namedBox.x0, namedBox.y0, namedBox.x1, namedBox.y1))
                << what << " alignment " << alignment;
            // Both boxes are taken before this call, which may move the layout's origin, and both
            // fonts then draw into this one box.
            clipTextBox(namedBox, layout, 8, 8, 0);
            std::vector<uint8_t> namedCoverage(256 * 256, 0), keyedCoverage(256 * 256, 0);
            const TextTarget namedTarget{namedCoverage.data(), 256, 256, 256, 128, 128};
            const TextTarget keyedTarget{keyedCoverage.data(), 256, 256, 256, 128, 128};
            ASSERT_EQ(rasterizeText(*context, *named, namedTarget, namedBox, layout, text, uint32_t(std::size(text))),
                      TextRasterResult::Drawn);
            ASSERT_EQ(rasterizeText(*context, *keyed, keyedTarget, namedBox, layout, text, uint32_t(std::size(text))),
                      TextRasterResult::Drawn);
            EXPECT_GT(std::count(namedCoverage.begin(), namedCoverage.end(), uint8_t(255)), 500);
            // Exact equality is right here, unlike for the TrueType twins: flattening keeps the
            // operators and operands, so the curves are the same and leave nothing to approximate.
            EXPECT_TRUE(keyedCoverage == namedCoverage) << what << " alignment " << alignment;
        }
        FontDictSelect bad = select;
        // W also occurs in the text above, so the damaged glyph is one that the good copy has just
        // drawn.
        bad.badGlyph = glyphIndexOf(*named, 'W');
        const std::vector<uint8_t> refused = cidKeyedCopy(source, bad);
        EXPECT_EQ(push(refused), nullptr) << what << ": a glyph selecting font dict 2 of 2";
        // The number passed for the font is 7 for format 0 and 10 for format 3, so the two refused
        // fonts are not looked up under the same one.
        EXPECT_EQ(findBinaryFont(cache, *context, refused.data(), uint32_t(refused.size()), 7 + select.format, 0),
                  nullptr)
            << what;
    }
}
