// Nodes that make images from data of their own: bitmaps (raw pixels
// converted for the engine class, JPEG streams copied into pieces, and what
// makes no piece) and text with its fonts.
#include "tests/linker/link_fixture.h"

#include <gtest/gtest.h>

namespace korvalith::testing {
namespace {

// Kind 33 is the colour bitmap and 32 the grey one, so the lowest bit of the word tells them
// apart; the raw pixel test relies on this. Sizes are given as log2: 5 and 4 mean 32 by 16 pixels.
uint32_t bitmapWord(bool colour, uint32_t format, uint32_t log2Width, uint32_t log2Height, uint32_t depth = 0) {
    return nodeWord(colour ? 33 : 32, log2Width, log2Height, hdrField(24, format) | hdrField(20, depth));
}

// Stands in the record where a piece index would be. Zero cannot serve for this, as it is the
// index of the first piece.
constexpr uint32_t kNoPieceWord = 0xFFFFFFFF;

// Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. If the
// call fails, the test is marked as failed and still gets a struct that started out zeroed.
KorvalithLinkerMetrics metricsOf(LinkerSession& session) {
    KorvalithLinkerMetrics metrics{};
    EXPECT_EQ(korvalithLinkerHandleGetMetrics(session.handle, &metrics), 0u);
    return metrics;
}

// One conversion: the pixels as the assembly stores them, and the bytes the chosen engine must
// find in the piece.
struct RawCase {
    const char* name;
    uint32_t engineId;
    uint32_t word;
    Bytes pixels;
    Bytes piece;
};

// The piece depends on the pixel format, on whether the node is grey or colour, and on the engine.
// Each case holds one bitmap, so its piece has index 0.
TEST(BitmapTranslationTest, RawPixelsBecomeAPieceInTheEngineFormat) {
    const Bytes grey4 = {0x00, 0x40, 0x80, 0xFF};
    const Bytes rgba2 = {255, 0, 0, 9, 0, 0, 255, 9};
    // A grey byte for a colour node is repeated three times and given alpha 255, so 0x40 becomes
    // 0x40 0x40 0x40 255. For a grey node on the CPU engine a pixel takes two bytes, the value
    // doubled: 0x40 becomes 0x40 0x40. RGBA turns grey by the mean of red, green and blue: (255 +
    // 0 + 0) / 3 = 85 = 0x55, and the alpha of 9 has no effect. In the copied case that alpha is
    // kept.
    const std::vector<RawCase> cases = {
        {"grey pixels for a colour node on the Vulkan engine", KorvalithEngineID_vk, bitmapWord(true, 1, 1, 1), grey4,
         {0, 0, 0, 255, 0x40, 0x40, 0x40, 255, 0x80, 0x80, 0x80, 255, 255, 255, 255, 255}},
        {"grey pixels for a grey node on the CPU engine", KorvalithEngineID_sse2, bitmapWord(false, 1, 2, 0), grey4,
         {0, 0, 0x40, 0x40, 0x80, 0x80, 0xFF, 0xFF}},
        {"RGBA pixels for a grey node on the CPU engine", KorvalithEngineID_sse2, bitmapWord(false, 3, 1, 0), rgba2,
         {0x55, 0x55, 0x55, 0x55}},
        {"matching formats are copied", KorvalithEngineID_sse2, bitmapWord(true, 3, 0, 1), rgba2, rgba2},
    };
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.name);
        LinkerSession session(c.engineId);
        ASSERT_EQ(session.push(graphAssembly({{c.word, words({kBlobOffset})}}, {0}, {}, c.pixels)), 0u);
        const LinkOutcome linked = linkAndRead(session);
        ASSERT_EQ(linked.status, 0u);
        const LinkedBinary& binary = linked.binary;
        EXPECT_EQ(binary.directory.pieceCount, 1u);
        EXPECT_EQ(binary.recordWord(0, 4), 0u);
        // The low bit of the word is set for kind 33, so colour nodes expect 2 here and grey nodes
        // 0.
        EXPECT_EQ(binary.recordByte(0, 2), (c.word & 1) ? 2 : 0);
        // Asking for one byte more than expected makes a piece that is too long fail as well.
        EXPECT_EQ(binary.piece(0, c.piece.size() + 1), c.piece); // the piece is the last data of the binary
        const KorvalithLinkerMetrics metrics = metricsOf(session);
        EXPECT_EQ(metrics.bitmapNodeCount, 1u);
        // The two log2 sizes are added before the shift: 2 and 0 give 1 << 2 = 4 pixels. The count
        // is in pixels, not bytes, so the conversion does not change it.
        EXPECT_EQ(metrics.bitmapPixelCount, 1u << (((c.word >> 8) & 15) + ((c.word >> 12) & 15)));
    }
}

// A baseline frame header of 16 rows of 32 pixels behind two bytes that
// only look like one, and ten bytes after it.
Bytes jpegStream() {
    return concat({Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0xFF, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00, 0x20},
                   Bytes(10, 0x55)});
}

// A node refers to the length word before a stream. In the piece the lengths come first and the
// streams follow without a gap, so with alpha the order changes from length, stream, length,
// stream to length, length, stream, stream.
TEST(BitmapTranslationTest, JpegStreamsAreCopiedWithTheirLengths) {
    const Bytes colour = jpegStream();
    const Bytes alpha = {0xFF, 0xD8, 0xFF, 0xD9};
    // The colour stream has 24 bytes, so the alpha length word lies 4 + 24 = 28 bytes into the
    // data.
    const uint32_t alphaAt = kBlobOffset + 4 + uint32_t(colour.size());
    const Bytes blobs = concat({words({uint32_t(colour.size())}), colour, words({uint32_t(alpha.size())}), alpha});
    struct Case {
        const char* name;
        NodeSpec node;
        uint8_t byte2;
        Bytes piece;
    };
    // An alpha reference of 0 means there is no alpha stream: the third case gets the same piece
    // as the first, with a single length.
    const std::vector<Case> cases = {
        {"one stream", {bitmapWord(true, 8, 5, 4, 2), words({kBlobOffset})}, 0x01,
         concat({words({uint32_t(colour.size())}), colour})},
        {"a stream with an alpha stream", {bitmapWord(true, 9, 5, 4), words({kBlobOffset, alphaAt})}, 0x02,
         concat({words({uint32_t(colour.size()), uint32_t(alpha.size())}), colour, alpha})},
        {"a grey node with an empty alpha reference", {bitmapWord(false, 9, 5, 4), words({kBlobOffset, 0})}, 0x00,
         concat({words({uint32_t(colour.size())}), colour})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkerSession session;
        ASSERT_EQ(session.push(graphAssembly({c.node}, {0}, {}, blobs)), 0u);
        const LinkOutcome linked = linkAndRead(session);
        ASSERT_EQ(linked.status, 0u);
        EXPECT_EQ(linked.binary.recordByte(0, 2), c.byte2);
        // The two depth bits of the node word move to the top of this byte. Depth 2 gives 0x04 | 2
        // << 6 = 0x84, and depth 0 leaves 0x04.
        EXPECT_EQ(linked.binary.recordByte(0, 3), 0x04 | ((c.node.word >> 20) & 3) << 6);
        EXPECT_EQ(linked.binary.piece(0, c.piece.size() + 1), c.piece);
        EXPECT_EQ(metricsOf(session).bitmapPixelCount, 16u * 32u);
    }
}

// Pieces come in node order and every bitmap node with pixels writes its
// own, also when another node reads the same pixels the same way or names
// the same JPEG streams: nodes without pixels or of an unknown format
// write none.
TEST(BitmapTranslationTest, EveryBitmapNodeWritesItsOwnPiece) {
    // The zero bytes fill the raw pixels up to eight, so the length word of the JPEG stream starts
    // at offset 8. The fifth pixel is there for the node that starts one byte later.
    const Bytes blobs = concat({Bytes{1, 2, 3, 4, 5, 0, 0, 0}, words({uint32_t(jpegStream().size())}), jpegStream()});
    const uint32_t jpegAt = kBlobOffset + 8;
    const NodeSpec bitmap{bitmapWord(false, 1, 1, 1), words({kBlobOffset})};
    const std::vector<NodeSpec> nodes = {
        bitmap,
        {bitmapWord(false, 1, 1, 1), words({0})}, // no pixels
        {bitmapWord(false, 4, 1, 0), words({kBlobOffset})}, // unknown format
        bitmap,
        {bitmapWord(false, 1, 1, 1, 2), words({kBlobOffset})}, // float target
        {bitmapWord(false, 1, 2, 0), words({kBlobOffset})}, // four pixels in another shape
        {bitmapWord(false, 1, 1, 0), words({kBlobOffset})}, // two pixels
        {bitmapWord(false, 1, 1, 1), words({kBlobOffset + 1})},
        {bitmapWord(true, 8, 5, 4), words({jpegAt})},
        {bitmapWord(true, 8, 5, 4), words({jpegAt})},
    };
    LinkerSession session;
    // Nodes 0 and 3 are equal, and so are 8 and 9. Deduplication is turned off so that they remain
    // separate nodes and the ten indexes below hold.
    session.option(KorvalithLinkerContextOption_Deduplicate, 0);
    ASSERT_EQ(session.push(graphAssembly(nodes, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, blobs)), 0u);
    const LinkOutcome linked = linkAndRead(session);
    ASSERT_EQ(linked.status, 0u);
    const LinkedBinary& binary = linked.binary;
    EXPECT_EQ(binary.directory.pieceCount, 8u);
    // Piece index by node. Nodes 1 and 2 write nothing and do not use up a number, so node 3 has
    // piece 1, and ten nodes make eight pieces.
    const std::vector<uint32_t> pieces = {0, kNoPieceWord, kNoPieceWord, 1, 2, 3, 4, 5, 6, 7};
    for (uint32_t node = 0; node < nodes.size(); ++node) EXPECT_EQ(binary.recordWord(node, 4), pieces[node]) << node;
    // These belong to nodes 0, 3 and 5, which read the same four pixels; the other shape of node 5
    // does not alter the bytes.
    for (uint32_t piece : {0u, 1u, 3u}) EXPECT_EQ(binary.piece(piece, 8), (Bytes{1, 1, 2, 2, 3, 3, 4, 4})) << piece;
    EXPECT_EQ(binary.piece(4, 4), (Bytes{1, 1, 2, 2}));
    // Node 7 starts one byte later, so its pixels are 2 to 5 instead of 1 to 4.
    EXPECT_EQ(binary.piece(5, 8), (Bytes{2, 2, 3, 3, 4, 4, 5, 5}));
    // Nodes 0, 3, 4, 5 and 7 have four pixels each, node 6 has two and the JPEG nodes 512 each: 20
    // + 2 + 1024 = 1046. Nodes 1 and 2 add nothing.
    EXPECT_EQ(metricsOf(session).bitmapPixelCount, 5 * 4u + 2u + 2 * 16u * 32u) << "every node counts its pixels";
}

// The first node asks for 2^20 pixels where three bytes exist; the second reads a stream length
// far beyond the data. Both must fail at the link and leave no binary behind.
TEST(BitmapTranslationTest, DataOutsideTheAssemblyStopsTheLink) {
    const Bytes shortPixels = {1, 2, 3};
    const std::vector<NodeSpec> nodes = {
        {bitmapWord(false, 1, 10, 10), words({kBlobOffset})},
        {bitmapWord(false, 8, 1, 1), words({kBlobOffset})}, // a length word of 0x00030201
    };
    for (const NodeSpec& node : nodes) {
        LinkerSession session;
        session.recordMessages();
        ASSERT_EQ(session.push(graphAssembly({node}, {0}, {}, shortPixels)), 0u);
        const LinkOutcome linked = linkAndRead(session);
        EXPECT_EQ(linked.status, KorvalithLinkerErrorCode_LinkFailed);
        EXPECT_FALSE(linked.produced);
        ASSERT_FALSE(session.recorder.messages.empty());
        // Searching backwards from position 0 can match at the very start only, so this tests the
        // prefix.
        EXPECT_EQ(session.recorder.messages.back().second.rfind("L12305 ", 0), 0u);
    }
}

// Float conversions of 16 MiB grey bitmaps, each from its own offset, take
// 256 MiB of pieces each; seventeen would need 4.25 GiB: the link refuses
// before reserving them.
TEST(BitmapTranslationTest, PiecesBeyondTheBinaryLimitAreRefused) {
    // The last bitmap starts 16 bytes in and needs 2^24 bytes, so it ends exactly with the data. A
    // smaller block would bring the error for data outside the assembly instead of the size limit.
    const Bytes pixels((size_t(1) << 24) + 16, 0x80);
    std::vector<NodeSpec> bitmaps;
    for (uint32_t i = 0; i < 17; ++i) bitmaps.push_back({bitmapWord(true, 1, 12, 12, 1), words({kBlobOffset + i})});
    LinkerSession session;
    session.recordMessages();
    // Node 16 is the one output, yet the limit is exceeded, so bitmaps that no output reads count
    // as well. One piece of 256 MiB alone would fit.
    ASSERT_EQ(session.push(graphAssembly(bitmaps, {16}, {}, pixels)), 0u);
    EXPECT_EQ(session.link(), KorvalithLinkerErrorCode_LinkFailed);
    ASSERT_FALSE(session.recorder.messages.empty());
    EXPECT_EQ(session.recorder.messages.back().second, "L12309 the engine binary would be larger than 4 GiB.");
}

// Rounds the length up to a multiple of 16, so 13 bytes become 16, and a length that is already a
// multiple stays as it is. The fixed offsets of the font test rest on this.
Bytes padded(Bytes bytes) {
    bytes.resize((bytes.size() + 15) & ~size_t(15), 0);
    return bytes;
}

// A font is a key, a length and its bytes. Node 1 names a second font with the key 77 but other
// bytes, and must end up with the font that node 0 brought in: the key decides, not the content.
TEST(TextTranslationTest, TextAndFontsOfTheAssemblyAreReferencedAndFontsSharedByKey) {
    const Bytes text = words({3, 'a', 'b', 'c'});
    const Bytes fontA = concat({words({77, 5}), Bytes{'A', 'B', 'C', 'D', 'E'}});
    const Bytes fontB = concat({words({78, 2}), Bytes{'x', 'y'}});
    const Bytes fontAgain = concat({words({77, 1}), Bytes{'Z'}});
    // The text is 16 bytes and the two padded fonts are 16 each, which puts the blocks at 0, 16,
    // 32 and 48. The last one needs no padding because nothing follows it.
    const Bytes blobs = concat({text, padded(fontA), padded(fontB), fontAgain});
    const uint32_t textAt = kBlobOffset, fontAAt = kBlobOffset + 16, fontBAt = kBlobOffset + 32,
                   fontAgainAt = kBlobOffset + 48;
    // Inline background, colour bytes, inline position and size, alignment 2.
    const uint32_t t = 1 << 2 | 3 << 4 | 1 << 6 | 1 << 8 | 2 << 12;
    const Bytes values = words({f32Bits(0.1f), f32Bits(0.2f), f32Bits(0.3f), f32Bits(1), 0xFF00FF00, f32Bits(0.5f),
                                f32Bits(0.25f), f32Bits(0.125f)});
    auto textNode = [&](uint32_t face, uint32_t fontAt) {
        return NodeSpec{nodeWord(35, 5, 5, hdrField(24, 1)), concat({words({t, face, textAt, fontAt}), values})};
    };
    LinkerSession session;
    ASSERT_EQ(session.push(graphAssembly({textNode(3, fontAAt), textNode(4, fontAgainAt), textNode(3, fontBAt)},
                                         {0, 1, 2}, {}, blobs)),
              0u);
    const LinkOutcome linked = linkAndRead(session);
    ASSERT_EQ(linked.status, 0u);
    const LinkedBinary& binary = linked.binary;
    EXPECT_EQ(binary.record(0, 8), (Bytes{35, 0x55, 0, 0x71, 0x61, 0, 3, 0}));
    // The values follow the eight header bytes and the two offset words for text and font, and
    // arrive unchanged: the packed colour stays a single word.
    EXPECT_EQ(binary.slice(binary.nodeOffsets[0] + 16, values.size()), values);
    // The face belongs to the node, so node 1 keeps its 4 although it shares the font of node 0,
    // whose face is 3.
    EXPECT_EQ(binary.recordByte(1, 6), 4);
    EXPECT_EQ(binary.slice(binary.recordWord(0, 8), text.size()), text);
    EXPECT_EQ(binary.slice(binary.recordWord(0, 12), fontA.size()), fontA);
    EXPECT_EQ(binary.recordWord(1, 12), binary.recordWord(0, 12));
    EXPECT_EQ(binary.slice(binary.recordWord(2, 12), fontB.size()), fontB);
}

// Here the words name the inputs 9 and 10 where the other test has offsets of text and font, and
// the last word names node 0 as the background. The inputs must list the text node as their user,
// while the node's own input list holds just the background.
TEST(TextTranslationTest, TextAndFontFromInputsOverABackgroundNode) {
    const NodeSpec text{nodeWord(34, 4, 4), words({3 | 3 << 2, 0, 9, 10, 0})};
    LinkerSession session;
    ASSERT_EQ(session.push(graphAssembly({source(false, 4), text}, {1},
                                         {{9, KorvalithIOType_String, {}}, {10, KorvalithIOType_Font, {}}})),
              0u);
    const LinkOutcome linked = linkAndRead(session);
    ASSERT_EQ(linked.status, 0u);
    const LinkedBinary& binary = linked.binary;
    EXPECT_EQ(binary.record(1, 20), concat({Bytes{34, 0x44, 0, 0xC0, 0x0C, 0, 0, 0}, words({16, 18, 0})}));
    EXPECT_EQ(binary.inputsOf(1), (std::vector<uint32_t>{0}));
    ASSERT_NE(binary.input(9), nullptr);
    EXPECT_EQ(binary.input(9)->users, (std::vector<uint32_t>{1}));
    ASSERT_NE(binary.input(10), nullptr);
    EXPECT_EQ(binary.input(10)->users, (std::vector<uint32_t>{1}));
}

TEST(TextTranslationTest, TextOrFontOutsideTheDataStopsTheLink) {
    // One block serves both cases. Read as text, its first word is a count of 0x1000000
    // characters; read as a font, that word is the key and the second one a length of 0x1000000
    // bytes. Both reach far beyond these 12 bytes.
    const Bytes blobs = words({0x1000000, 0x1000000, 2});
    const std::vector<std::pair<NodeSpec, std::string>> cases = {
        {{nodeWord(34, 4, 4), words({0, 0, kBlobOffset, 0})}, "its text"},
        {{nodeWord(34, 4, 4), words({0, 0, 0, kBlobOffset})}, "its font"},
    };
    for (const auto& [node, what] : cases) {
        LinkerSession session;
        session.recordMessages();
        ASSERT_EQ(session.push(graphAssembly({node}, {0}, {}, blobs)), 0u);
        EXPECT_EQ(session.link(), KorvalithLinkerErrorCode_LinkFailed);
        ASSERT_EQ(session.recorder.messages.size(), 1u);
        EXPECT_EQ(session.recorder.messages[0].second,
                  "L12305 node 0 of definition 0: " + what + " reaches outside the assembly data.");
    }
}

} // namespace
} // namespace korvalith::testing
