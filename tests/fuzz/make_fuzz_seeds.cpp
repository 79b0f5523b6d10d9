// Writes the fuzzers' seed inputs (assemblies from the test writer and 7z
// packages of them made with Debian's 7z, engine binaries, JPEG streams,
// fonts, function graphs and client requests), one file each, under the
// directory given as the only argument.
#include "server/protocol/message_types.h"
#include "tests/support/assembly_writer.h"
#include "tests/support/engine_binary_builder.h"
#include "tests/support/test_graphs.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/package_fixture.h"
#include "tests/support/pattern_definition_writer.h"
#include "tests/support/synthetic_image.h"
#include "tests/support/test_fonts.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <tuple>

using namespace korvalith::testing;

namespace {
// Builds sample inputs in memory with the test builders and writes each as one file whose name
// starts with the subdirectory of the fuzz target that reads it. Every test ends in writeSeed,
// directly or through a small helper that adds the prefix, and writeSeed joins the name to this
// directory. The directory is the only state the tests share, so they can run in any order or
// singly, but main must set it before it starts them. Where a target expects control bytes ahead
// of its payload, the test puts them there, so a change to a target's input layout has to be
// repeated here.
std::string seedDirectory;

// Creates no directories: a subdirectory such as fuzz_linker_push must exist beforehand, or the
// open fails. A file of the same name is replaced. The function returns void because GoogleTest's
// ASSERT macros need that.
void writeSeed(const std::string& name, const Bytes& bytes) {
    std::ofstream file(seedDirectory + "/" + name, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // One check covers both steps, since a failed open leaves the stream in a failed state and the
    // write then does nothing. The assertion returns from this function only: the calling test is
    // marked as failed but goes on to its next seed.
    ASSERT_TRUE(file.good()) << name;
}
} // namespace

// The fixtures report through GoogleTest, so the writer runs as a test.
TEST(FuzzSeeds, Write) {
    // The same assembly goes out bare and inside three packages, so these seeds differ only in the
    // container around it and lead the linker down different unpacking paths to the same content.
    const Bytes assembly = simpleAssembly({1, 2}, {3});
    writeSeed("fuzz_linker_push/assembly.kvxasm", assembly);
    writeSeed("fuzz_linker_push/package_lzma2.7z", makePackage({{"assemblies/content/0000/a.kvxasm", assembly}}, {"-m0=LZMA2"}));
    // Two chained methods, the BCJ filter and then LZMA, with header compression switched off so
    // that the archive's file list stays plain. The second entry, three bytes of XML, makes this
    // the package with more than one file.
    writeSeed("fuzz_linker_push/package_bcj_lzma.7z",
              makePackage({{"assemblies/content/0000/a.kvxasm", assembly}, {"assemblies/content/0000/d.xml", {'<', '/', '>'}}},
                          {"-m0=BCJ", "-m1=LZMA", "-mhc=off"}));
    // The Copy method stores without compressing, so the assembly's bytes stand in the package as
    // they are.
    writeSeed("fuzz_linker_push/package_copy.7z", makePackage({{"assemblies/content/0000/a.kvxasm", assembly}}, {"-m0=Copy"}));
}

// A pattern node whose tree repeats a placement with a random position
// offset computed by a graph, its child an image stamp of a pattern before it.
TEST(FuzzSeeds, WritePatternAssembly) {
    // The pattern that is stamped later: both log2 sizes are 4, so it is 16 by 16.
    PatternTestNode source;
    source.log2Width = source.log2Height = 4;
    PatternTestTree discs;
    discs.records.push_back(shapePlacement(1, false, patternParameters({1, 1, 1, 0.5f}, 0.7f)));
    PatternTestTree tree;
    PatternTestRecord repeat;
    repeat.recordClass = korvalith::binary::PatternRecordClass_Repeat;
    repeat.count = 5;
    // Children are positions in tree.records, so the order of the push_back calls below matters.
    // The repeat is record 0 and names record 1, the shape placement; that one names record 2, the
    // image stamp. Inserting a record between them would mean renumbering these links.
    repeat.children = {-1, 1};
    tree.records.push_back(repeat);
    tree.records.push_back(shapePlacement(3, true, patternParameters({1, 0, 0, 1}, 0.4f, 0.1f), {2}));
    tree.records.push_back(imagePlacement(0, 1, patternParameters({1, 1, 1, 1}, 0.5f)));
    PlacementCode code;
    code.seed.constant = 7;
    // A reference into code, so the nodes added through it land in code.position itself; a copy
    // would leave the placement without its graph.
    FunctionGraphWriter& offset = code.position;
    // Constants are given as raw bits, here 0.5 for both components. The returned id is the
    // operand of the random node, so the constant has to be added first.
    const uint32_t range = offset.constant(korvalith::linker::dyncl::FunctionValueType_Float2,
                                           {f32Bits(0.5f), f32Bits(0.5f)});
    offset.node(korvalith::linker::dyncl::FunctionNodeType_Random, korvalith::linker::dyncl::FunctionValueType_Float2,
                {range});
    PatternTestNode node;
    node.colour = true;
    node.bitDepth = 0;
    node.tiling = 3;
    // Both patternDefinition calls put their data into this one buffer, and it is copied into the
    // assembly only after the second call. Copying it earlier would lose the second pattern's
    // data.
    Bytes blobs;
    const NodeSpec first = patternDefinition(source, &discs, blobs);
    // The list {0} ties this node to the first one, the source of its image stamp, and {1, code}
    // attaches the offset graph to record 1 of the tree, the shape placement. The state below
    // therefore has to list first before second.
    const NodeSpec second = patternDefinition(node, &tree, blobs, {0}, {{1, code}});
    GraphSpec graph;
    graph.states = {StateSpec{0, 0xFFFFFFFF, {first, second}}};
    graph.outputs = {{1, imageOutput(0x23), 1}};
    AssemblySpec assembly{9, 0, {graph}};
    assembly.blobs = blobs;
    writeSeed("fuzz_linker_push/pattern.kvxasm", writeAssembly(assembly));
}

// Engine binaries without generated code: uniform colours and blends in
// every working format, with masks and crops.
TEST(FuzzSeeds, WriteEngineBinaries) {
    // Four depths, each in grey and in colour, give eight binaries, named from blend_0_grey to
    // blend_3_colour.
    for (uint32_t bitDepth = 0; bitDepth < 4; ++bitDepth) {
        for (bool colour : {false, true}) {
            EngineBinaryBuilder builder;
            builder.setTargetWord(0x00010001);
            const uint32_t a = addUniformColor(builder, {0.25f, 0.5f, 0.75f, 1.0f}, colour, 5, 4, bitDepth);
            const uint32_t b = addUniformColor(builder, {1.0f, 0.0f, 0.5f, 0.5f}, colour, 5, 4, bitDepth);
            // The mask is a grey node in the colour binaries too, hence the literal false where a
            // and b take the loop's colour.
            const uint32_t m = addUniformColor(builder, {0.5f, 0.5f, 0.5f, 0.5f}, false, 5, 4, bitDepth);
            BlendNodeSpec masked;
            masked.background = a;
            masked.foreground = b;
            masked.mask = m;
            masked.mode = 1;
            masked.colorKind = colour;
            masked.bitDepth = bitDepth;
            masked.log2Width = 5;
            masked.opacity = 0.5f;
            // Starts as a full copy, so inputs, colour kind, depth, width and opacity stay the
            // same as in the masked blend. Only the mask, the crop and the mode are changed, and a
            // field added to masked above carries over to this node as well.
            BlendNodeSpec cropped = masked;
            cropped.mask.reset();
            cropped.crop = std::array<uint16_t, 4>{1024, 2048, 20000, 30000};
            cropped.mode = 3;
            const uint32_t first = addBlendNode(builder, masked);
            const uint32_t second = addBlendNode(builder, cropped);
            // The first output follows the node's colour kind, while the second is RGBA32F in all
            // eight binaries, so grey nodes and nodes of lower depth are also paired with a
            // four-channel float output.
            builder.addImageOutput(1, first, colour ? KorvalithPixelFormat_RGBA8 : KorvalithPixelFormat_L16, 3);
            builder.addImageOutput(2, second, KorvalithPixelFormat_RGBA32F, 1);
            builder.addValueOutput(3, a, KorvalithIOType_Float4);
            builder.addInput(10, KorvalithIOType_Float, {0}, {first});
            const BuiltBinary binary = builder.build();
            writeSeed("fuzz_engine_binary/blend_" + std::to_string(bitDepth) + (colour ? "_colour" : "_grey"),
                      Bytes(binary.bytes.data(), binary.bytes.data() + binary.bytes.size()));
        }
    }
}

// Baseline JPEG streams of every kind the decoder takes (grey, 4:4:4,
// 4:2:2, 4:2:0, restart intervals of rows and of MCUs) and a progressive one
// it refuses, small enough for quick runs.
TEST(FuzzSeeds, WriteJpegStreams) {
    struct Seed {
        const char* name;
        uint32_t width, height;
        JpegEncoding encoding;
    };
    // Several sizes are chosen off the MCU grid. With luma factors 2x1 an MCU is 16 by 8 pixels,
    // so 40x16 needs 3 columns (40 / 16 = 2.5, rounded up) in 2 rows, and a restart interval of 3
    // ends with each row. The 20x20 stream at 4:4:4 has 8 by 8 MCUs, 3 by 3 of them, with the last
    // column and row partly filled. In 444_factors_2x1 luma and chroma share the factors 2x1:
    // nothing is subsampled, yet an MCU holds two blocks per component.
    const Seed seeds[] = {
        {"grey", 24, 16, {.components = 1, .lumaH = 1, .lumaV = 1}},
        {"444", 20, 20, {.lumaH = 1, .lumaV = 1, .quality = 50}},
        {"422_restart_3", 40, 16, {.lumaH = 2, .lumaV = 1, .restartMcus = 3}},
        {"420_restart_rows", 48, 40, {.restartRows = 1}},
        {"444_factors_2x1", 32, 8, {.lumaH = 2, .lumaV = 1, .chromaH = 2, .chromaV = 1}},
        {"progressive", 16, 16, {.progressive = true}},
    };
    for (const Seed& seed : seeds) {
        // The synthetic picture is RGBA and is cut to the encoding's component count first, one
        // for grey, so that the pixel data and the encoder's settings agree.
        const Bytes stream = encodeJpeg(dropAlpha(syntheticRgba(seed.width, seed.height, 1), seed.encoding.components),
                                        seed.width, seed.height, seed.encoding);
        // This assertion stands in the test body itself, so an encoder failure ends the test and
        // the later entries of the table are not written.
        ASSERT_FALSE(stream.empty()) << seed.name;
        writeSeed(std::string("fuzz_jpeg_stream/") + seed.name + ".jpg", stream);
    }
}

// Builds the binary and adds the OpenGL target's prefix. Nodes and outputs have to be complete in
// the builder before the call, as the bytes are taken here.
void writeGlSeed(const std::string& name, const EngineBinaryBuilder& builder) {
    const BuiltBinary binary = builder.build();
    writeSeed("fuzz_gl_engine_binary/" + name, Bytes(binary.bytes.data(), binary.bytes.data() + binary.bytes.size()));
}

// Each block has its own builder and gives one independent binary: plain grey shapes, wrapped
// colour shapes, and stamps of an earlier pattern under a repeat.
void writeGlPatternSeeds() {
    {
        PatternTestNode node;
        node.bitDepth = 0;
        node.falloff = 0.6f;
        node.background = {0.05f, 0, 0, 0};
        const PatternTestTree tree = patternQuadtree(2, false, 6, patternParameters({1, 1, 1, 0.7f}, 0.9f, 0.1f, 0.3f));
        EngineBinaryBuilder builder(KorvalithEngineID_ogl3);
        builder.addImageOutput(1, addPatternNode(builder, node, &tree), KorvalithPixelFormat_L8);
        writeGlSeed("pattern_grey_discs", builder);
    }
    {
        PatternTestNode node;
        node.colour = true;
        node.bitDepth = 0;
        node.tiling = 3;
        node.background = {0.1f, 0.2f, 0.3f, 0.5f};
        const PatternTestTree tree =
            patternQuadtree(3, true, 4, patternParameters({0.8f, 0.3f, 0.5f, 0.6f}, 1.3f, 0.2f, 0.2f, 0.3f, 0.2f));
        EngineBinaryBuilder builder(KorvalithEngineID_ogl3);
        builder.addImageOutput(1, addPatternNode(builder, node, &tree), KorvalithPixelFormat_RGBA8);
        writeGlSeed("pattern_colour_wrapped", builder);
    }
    {
        PatternTestNode source;
        source.log2Width = source.log2Height = 4;
        source.colour = true;
        source.bitDepth = 0;
        const PatternTestTree discs = patternQuadtree(1, false, 2, patternParameters({1, 1, 1, 0.5f}, 0.7f));
        PatternTestTree tree;
        PatternTestRecord repeat;
        repeat.recordClass = korvalith::binary::PatternRecordClass_Repeat;
        repeat.count = 3;
        // Links by position again: the repeat is record 0 and names record 1, the image placement,
        // which in turn names record 2, the shape.
        repeat.children = {-1, 1};
        tree.records.push_back(repeat);
        tree.records.push_back(imagePlacement(0, 1, patternParameters({1, 1, 1, 1}, 0.5f, 0.3f), {2}));
        tree.records.push_back(shapePlacement(5, false, patternParameters({1, 0, 0, 1}, 0.4f, 0.1f)));
        EngineBinaryBuilder builder(KorvalithEngineID_ogl3);
        PatternTestNode node;
        node.colour = true;
        node.bitDepth = 3;
        // The inner call adds the source pattern to the builder and returns its id, so it must
        // come before the node that stamps it is added. The source has depth 0 and this node depth
        // 3, so the stamp is read across two working formats.
        node.images = {addPatternNode(builder, source, &discs)};
        builder.addImageOutput(1, addPatternNode(builder, node, &tree), KorvalithPixelFormat_RGBA32F);
        writeGlSeed("pattern_image_stamps", builder);
    }
}

// A vector drawing node whose list is a block of the binary, drawn over an
// inline colour or over an earlier node.
uint32_t addVectorDrawing(EngineBinaryBuilder& builder, const std::vector<uint32_t>& list, bool colour,
                          uint32_t bitDepth, int64_t backgroundNode) {
    namespace binary = korvalith::binary;
    binary::VectorDrawingRecord record{};
    // The colour kind is the grey kind plus one. The two fives are log2 sizes, 32 by 32.
    record.header = nodeHeader(binary::FilterKind_VectorDrawing + (colour ? 1 : 0), 5, 5);
    binary::VectorDrawingRecord::bitDepth.set(record, bitDepth);
    // The mode tells how the words after the fixed record are to be read, so it has to agree with
    // what is appended at the end: a node id for Bytes, colour values for Inline. A negative
    // backgroundNode means that there is no node below.
    const uint32_t backgroundMode = backgroundNode < 0 ? binary::ValueMode_Inline : binary::ValueMode_Bytes;
    binary::VectorDrawingRecord::backgroundMode.set(record, backgroundMode);
    // Four bytes per list word, copied in the host's byte order. The list built by
    // writeGlVectorSeeds has 37 words and so becomes a block of 148 bytes.
    std::vector<uint8_t> bytes(list.size() * 4);
    std::memcpy(bytes.data(), list.data(), bytes.size());
    const BlockId commands = builder.addBlock(std::move(bytes));
    RecordWriter writer(record);
    writer.blockOffsetAt(offsetof(binary::VectorDrawingRecord, drawing), commands);
    // The background's id is given twice: as a word of the record, and in addNode's list of the
    // nodes that this one depends on. Both must name the same node.
    if (backgroundNode >= 0) {
        writer.u32(uint32_t(backgroundNode));
        return builder.addNode(writer, {uint32_t(backgroundNode)});
    }
    // The number of floats follows the kind set above: four for a colour node, one for a grey
    // node. Changing one without the other would shift the end of the record.
    if (colour) writer.floats({0.25f, 0.5f, 0.75f, 1.0f});
    else writer.f32(0.25f);
    return builder.addNode(writer);
}

void writeGlVectorSeeds() {
    const auto bits = [](float value) { return f32Bits(value); };
    // The drawing is a flat run of 32-bit words in which each command's number sits in the low
    // bits of its first word. A strip gives its point count and then x and y as float bits for
    // each point: the first one has 4 points, (0,0), (1,0), (0,1) and (1,1), two triangles that
    // cover the unit square. A count has to match the points behind it, or the next command would
    // be looked for in the wrong place.
    std::vector<uint32_t> list;
    // A gradient of two keys, a fill with it (spread mode 2) over a strip,
    // a colour over a line strip and a triangle strip, then the end.
    list.insert(list.end(), {4, 2, 0x00000000u, 0xFFFFFFFFu, 0xFF00FFFFu});
    // The spread mode shares the word with the command number: 5 | 2 << 16 is 0x00020005.
    list.insert(list.end(), {5u | 2u << 16, bits(1.5f), bits(0.5f), bits(0)});
    list.insert(list.end(), {1, 4, bits(0), bits(0), bits(1), bits(0), bits(0), bits(1), bits(1), bits(1)});
    // The colour fills the upper 24 bits above the command number: 3 | 0x804020 << 8 is
    // 0x80402003. It stays in force for the line strip and the triangle strip after it.
    list.insert(list.end(), {3u | 0x804020u << 8});
    list.insert(list.end(), {2, 3, bits(0.1f), bits(0.2f), bits(0.9f), bits(0.5f), bits(0.3f), bits(0.8f)});
    list.insert(list.end(), {1, 3, bits(0.2f), bits(0.9f), bits(0.5f), bits(0.1f), bits(0.8f), bits(0.7f)});
    list.push_back(0);
    struct Seed {
        const char* name;
        bool colour;
        uint32_t bitDepth;
        bool overInput;
    };
    const Seed seeds[] = {
        {"vector_colour", true, 0, false},
        {"vector_grey_float", false, 3, false},
        {"vector_over_input", true, 1, true},
    };
    for (const Seed& seed : seeds) {
        EngineBinaryBuilder builder(KorvalithEngineID_ogl3);
        // A signed 64-bit value, so that -1 can mean no background without taking away any 32-bit
        // node id.
        int64_t background = -1;
        if (seed.overInput)
            background = addUniformColor(builder, {0.5f, 0.1f, 0.9f, 1.0f}, seed.colour, 5, 5, seed.bitDepth);
        const uint32_t node = addVectorDrawing(builder, list, seed.colour, seed.bitDepth, background);
        builder.addImageOutput(1, node, seed.colour ? KorvalithPixelFormat_RGBA8 : KorvalithPixelFormat_L32F);
        writeGlSeed(seed.name, builder);
    }
}

// Binaries for the OpenGL engine, one per kind of piece it parses: JPEG
// bitmaps of one and of two streams (colour, grey, a grey first stream with
// an alpha stream, on grey and colour nodes and at every depth), raw pixels
// and a host image input with its fill colour; pattern trees (shapes deep
// enough for the walk on workers, wrapped colour instances, image stamps of
// an earlier pattern, a repeat) and vector lists (colour and gradient fills
// of strips and line strips, over a colour and over an input).
TEST(FuzzSeeds, WriteGlEngineBinaries) {
    // Three components with a restart after every MCU row; the grey stream below has one component
    // and no restart setting. Both are encoded once and shared by the pieces in the table.
    const Bytes colour = encodeJpeg(dropAlpha(syntheticRgba(24, 16, 2), 3), 24, 16, {.restartRows = 1});
    const Bytes grey = encodeJpeg(dropAlpha(syntheticRgba(16, 16, 3), 1), 16, 16, {.components = 1, .lumaH = 1, .lumaV = 1});
    const uint32_t jpeg = korvalith::binary::BitmapRecord::kJpegPieceFormatBit;
    struct Seed {
        const char* name;
        Bytes piece;
        uint32_t kind, layout;
        bool colourNode;
        uint32_t bitDepth;
    };
    // The raw pieces hold 16 * 16 * 4 = 1024 bytes, which is four one-byte channels per pixel for
    // the colour node and one 32-bit float per pixel for the grey one. The fill byte 0x3F makes
    // each of those floats 0x3F3F3F3F, about 0.747, an ordinary finite value.
    const Seed seeds[] = {
        {"jpeg_colour", jpegPiece(colour), jpeg, 1, true, 0},
        {"jpeg_grey_on_grey", jpegPiece(grey), jpeg, 1, false, 1},
        {"jpeg_colour_on_grey", jpegPiece(colour), jpeg, 1, false, 0},
        {"jpeg_two_streams", jpegPiece(colour, &grey), jpeg, 2, true, 0},
        {"jpeg_two_streams_grey_first", jpegPiece(grey, &grey), jpeg, 2, true, 3},
        {"raw_rgba8", Bytes(16 * 16 * 4, 0x80), 0, 2, true, 0},
        {"raw_float_grey", Bytes(16 * 16 * 4, 0x3F), 0, 0, false, 3},
    };
    for (const Seed& seed : seeds) {
        korvalith::testing::EngineBinaryBuilder builder(KorvalithEngineID_ogl3);
        const uint32_t node = addPieceBitmap(builder, seed.piece, seed.kind, seed.colourNode, 4, 4, seed.bitDepth, seed.layout);
        builder.addImageOutput(1, node, seed.colourNode ? KorvalithPixelFormat_RGBA8 : KorvalithPixelFormat_L16, 2);
        const BuiltBinary binary = builder.build();
        writeSeed(std::string("fuzz_gl_engine_binary/") + seed.name,
                  Bytes(binary.bytes.data(), binary.bytes.data() + binary.bytes.size()));
    }
    // A fresh builder for the one bitmap whose pixels come from the host: no piece is stored, only
    // the fill colour.
    korvalith::testing::EngineBinaryBuilder builder(KorvalithEngineID_ogl3);
    const uint32_t hosted = addHostBitmap(builder, 1, true, 5, 4, 0, {0.25f, 0.5f, 0.75f, 1.0f});
    builder.addImageOutput(1, hosted, KorvalithPixelFormat_RGBA16);
    const BuiltBinary binary = builder.build();
    writeSeed("fuzz_gl_engine_binary/host_image_fill", Bytes(binary.bytes.data(), binary.bytes.data() + binary.bytes.size()));
    writeGlPatternSeeds();
    writeGlVectorSeeds();
}

// A font file behind its head: flags, count and code points (some of them
// composite glyphs, a newline and one beyond Unicode); TrueType outlines and
// CFF ones, whose charstrings call subroutines.
TEST(FuzzSeeds, FontText) {
    // Nine code points. 0xC4 and 0xE9 are accented letters, 0x1F600 does not fit in 16 bits and so
    // needs a wider character lookup, and 0x7FFFFFFF lies above the last Unicode value, 0x10FFFF.
    const uint32_t text[] = {'K', 'o', 0xC4, 0xE9, '\n', 'W', 'A', 0x1F600, 0x7FFFFFFF};
    for (const auto& [name, path, flags] : {std::tuple{"sans", kTestFontPath, uint8_t(0x01)},
                                            std::tuple{"mono_rotated", kTestMonoFontPath, uint8_t(0x56)},
                                            std::tuple{"cff_mono_right", kFontTwins[2].cff, uint8_t(0x0A)},
                                            std::tuple{"cff_sans_sheared", kTestCffFontPath, uint8_t(0x95)}}) {
        const std::vector<uint8_t> font = readTestFont(path);
        ASSERT_FALSE(font.empty());
        // The head is two bytes and four more per code point, so with nine of them the font file
        // starts at byte 2 + 9 * 4 = 38. The count is stored in one byte, which limits the text to
        // 255 code points.
        Bytes seed = {flags, uint8_t(std::size(text))};
        for (uint32_t c : text) appendU32(seed, c);
        seed.insert(seed.end(), font.begin(), font.end());
        writeSeed(std::string("fuzz_font_text/") + name, seed);
    }
}

// Function graphs at byte 4 of their data, behind the control bytes: one
// image, result mode 1. The shader fuzzer reads the same form.
TEST(FuzzSeeds, WriteFunctionGraphs) {
    using namespace korvalith::linker::dyncl;
    const Bytes control{0x05, 0x01, 0x00, 0x00};
    auto seed = [&](const std::string& name, const FunctionGraphWriter& graph) {
        Bytes bytes = control;
        // The graph is told where it will start, right behind the control bytes. Taking the offset
        // from control.size() keeps the two in step if the control bytes ever change in number.
        const Bytes stored = graph.bytes(control.size());
        bytes.insert(bytes.end(), stored.begin(), stored.end());
        writeSeed("fuzz_function_graph/" + name, bytes);
        writeSeed("fuzz_gpu_shader/" + name, bytes);
    };
    // A chain in which each node takes ids returned by earlier calls: input plus parameter, the
    // angle of that sum, a point at radius 2 in that direction, a colour sampled there, and the
    // colour raised to a random power.
    FunctionGraphWriter arithmetic;
    const uint32_t x = arithmetic.input(4, FunctionValueType_Float2);
    const uint32_t p = arithmetic.parameter(8, FunctionValueType_Float2);
    const uint32_t sum = arithmetic.node(FunctionNodeType_Add, FunctionValueType_Float2, {x, p});
    const uint32_t angle = arithmetic.node(FunctionNodeType_Atan2, FunctionValueType_Float1, {sum});
    const uint32_t polar = arithmetic.node(FunctionNodeType_PolarToCartesian, FunctionValueType_Float2,
                                           {arithmetic.constant(2.0f), angle});
    const uint32_t sample = arithmetic.sample(FunctionNodeType_SampleColor, polar, 0, 3, FunctionValueType_Float4);
    // The random node is created inside the argument list, so it is added before the power node
    // that uses it.
    arithmetic.node(FunctionNodeType_Pow, FunctionValueType_Float4, {sample, arithmetic.node(FunctionNodeType_Random,
                                                                                             FunctionValueType_Float1,
                                                                                             {angle})});
    seed("arithmetic", arithmetic);
    FunctionGraphWriter control_flow;
    // The loop's counter is local variable 0. It starts at 0 and grows by 1 in each step, and the
    // stop condition, at least 3, becomes true after three steps.
    const uint32_t start = control_flow.setVariable(FunctionNodeType_SetLocalVariable, 0, control_flow.constant(0.0f),
                                                    FunctionValueType_Float1);
    const uint32_t stop = control_flow.node(FunctionNodeType_GreaterEqual, FunctionValueType_Boolean,
                                            {control_flow.getVariable(FunctionNodeType_GetLocalVariable, 0,
                                                                      FunctionValueType_Float1),
                                             control_flow.constant(3.0f)});
    const uint32_t step = control_flow.setVariable(
        FunctionNodeType_SetLocalVariable, 0,
        control_flow.node(FunctionNodeType_Add, FunctionValueType_Float1,
                          {control_flow.getVariable(FunctionNodeType_GetLocalVariable, 0, FunctionValueType_Float1),
                           control_flow.constant(1.0f)}),
        FunctionValueType_Float1);
    const uint32_t loop = control_flow.loop(start, stop, step, 5, FunctionValueType_Float1);
    const uint32_t branch = control_flow.node(FunctionNodeType_IfElse, FunctionValueType_Float1,
                                              {control_flow.input(5, FunctionValueType_Boolean), loop,
                                               control_flow.constantInteger(-3)});
    // The order inside the braces matters: the sequence first stores the branch's result in global
    // variable 2 and then reads it back. Braced lists are evaluated from left to right, so the
    // nodes are also added in that order.
    control_flow.node(FunctionNodeType_Sequence, FunctionValueType_Float3,
                      {control_flow.setVariable(FunctionNodeType_SetGlobalVariable, 2, branch, FunctionValueType_Float3),
                       control_flow.getVariable(FunctionNodeType_GetGlobalVariable, 2, FunctionValueType_Float3)});
    seed("control_flow", control_flow);
}

// Client byte streams of real requests, behind the read-size bytes (see
// the target): each request alone in one read, a session of several
// requests cut into small reads, and a stream that opens with bytes that
// are no document.
TEST(FuzzSeeds, WriteRequests) {
    using namespace Korvalith::QVR;
    const std::string system = system_message_type, kvxar = kvxar_message_type, preset = preset_message_type;
    const std::string app = R"({"pid": 4242, "host": "127.0.0.1", "port": 8081, "key": "k", "name": "seed"})";
    // Left open on purpose: the object's closing brace is missing, and each request that uses it
    // supplies the brace, alone or ahead of further sections. The app text above is a complete
    // object, so it is followed only by the braces of what encloses it.
    const std::string package = R"("kvxar": {"uuid": "0F8E1D2C-3B4A-5968-7766-554433221100", "graph_idx": 0)";
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"app_add", R"({"type": ")" + system + R"(", "op": 0, "data": {"app": )" + app + "}}"},
        {"package_add", R"({"type": ")" + kvxar + R"(", "op": 0, "data": {"app": {"pid": 4242}, "kvxar": {"op": 0,)"
                        R"( "file": "/tmp/wood.kvxar", "name": "wood", "$outputsize": [9, 9], "normal_format": 0}}})"},
        {"update_float3", R"({"type": ")" + kvxar + R"(", "op": 2, "data": {"app": {"pid": 4242}, )" + package +
                          R"(}, "input": {"id": 103, "identifier": "tint", "type": "float3", "value": [1, 0.5, 0]}}})"},
        {"update_image", R"({"type": ")" + kvxar + R"(", "op": 2, "data": {"app": {"pid": 4242}, )" + package +
                         R"(}, "input": {"id": 106, "identifier": "mask", "type": "image", "value": "NONE"}}})"},
        {"render", R"({"type": ")" + kvxar + R"(", "op": 4, "data": {"app": )" + app + ", " + package +
                   R"(}, "render": {"path": "/tmp/out", "outputs": [{"identifier": "basecolor", "enabled": true,)"
                   R"( "format": "PNG", "bitdepth": "8"}, {"identifier": "height", "format": "TIF", "bitdepth": "16"}]}}})"},
        {"preset_create", R"({"type": ")" + preset + R"(", "op": 0, "data": {"app": {"pid": 4242}, )" + package +
                          R"(}, "preset": {"name": "Rough \"one\" \u00e9"}}})"},
        {"preset_load", R"({"type": ")" + preset + R"(", "op": 5, "data": {"app": {"pid": 4242}, )" + package +
                        R"(}, "preset": {"value": "<kvxpresets formatversion=\"1.1\"/>"}}})"},
        {"package_remove", R"({"type": ")" + kvxar + R"(", "op": 1, "data": {"app": {"pid": 4242}, )" + package + "}}}"},
        {"stop", R"({"type": ")" + system + R"(", "op": 3, "data": {}})"},
    };
    // The first byte is the number of read sizes. The target takes it modulo 8, so more than seven
    // sizes would be misread, with the surplus ending up in the stream.
    auto seed = [](const std::string& name, const Bytes& readSizes, const std::string& stream) {
        Bytes bytes{uint8_t(readSizes.size())};
        bytes.insert(bytes.end(), readSizes.begin(), readSizes.end());
        bytes.insert(bytes.end(), stream.begin(), stream.end());
        writeSeed("fuzz_request_intake/" + name, bytes);
    };
    std::string session;
    for (const auto& [name, request] : requests) {
        // No read sizes: the count byte is 0 and the target delivers the whole request in one
        // read.
        seed(name, {}, request);
        session += request + "\n";
    }
    // A size byte s stands for a read of s + 1 bytes, so these give reads of 7, 1, 41, 256 and 3
    // bytes in turn, 308 per round. Requests are thus split in varying places, and a read can span
    // the newline between two of them.
    seed("session_in_small_reads", {6, 0, 40, 255, 2}, session);
    // Reads of 17 bytes: the first takes the 16 bytes of the request line with its line end and
    // one more, so it stops in the middle of the blank line and holds no bracket. The stray
    // closing brackets can open no document either; after them come a real request and an array as
    // a second document.
    seed("junk_then_request", {16}, "GET / HTTP/1.1\r\n\r\n]} " + requests.front().second + "\n[1, 2]");
}

// GLSL for the shader compiler behind its three control bytes (options,
// stage, flags), then zero-separated header names and texts for its
// resolver (see the target).
TEST(FuzzSeeds, WriteShaders) {
    // The control bytes are taken by value because the text is appended to them to form the seed.
    auto seed = [](const std::string& name, Bytes control, const std::string& parts) {
        control.insert(control.end(), parts.begin(), parts.end());
        writeSeed("fuzz_shader_compiler/" + name, control);
    };
    const std::string fragment = "#version 450\nlayout(location = 0) in vec2 uv;\nlayout(location = 0) out vec4 c;\n"
                                 "layout(binding = 0) uniform sampler2D image;\n"
                                 "void main() { c = texture(image, uv) * uv.x; }\n";
    seed("fragment_unoptimised", {0x01, 4, 0x00}, fragment);
    // Flags 0x09 are bits 0 and 3: a source name and the one-line preamble. Stage index 4 becomes
    // the stage bit 1 << 4, the fragment stage.
    seed("fragment_performance", {0x00, 4, 0x09}, fragment);
    seed("vertex_size", {0x02, 0, 0x00}, "#version 450\nvoid main() { gl_Position = vec4(1.0); }\n");
    seed("relaxed_struct", {0x05, 4, 0x00},
         "#version 450\nstruct S { sampler2D tex; bool flag; float v; };\nuniform S s;\n"
         "layout(location = 0) out vec4 o;\nvoid main() { o = texture(s.tex, vec2(0.5)) * s.v; if (s.flag) o.x = 1.0; }\n");
    const std::string including = "#version 450\n#extension GL_GOOGLE_include_directive : require\n#include \"a.glsl\"\n"
                                  "layout(location = 0) out vec4 c;\nvoid main() { c = vec4(a()); }\n";
    // Flags 0x05 give a source name and the listener but no resolver, so a.glsl is read from the
    // target's own directory, where it includes sub/b.glsl in turn.
    seed("include_files", {0x01, 4, 0x05}, including);
    // Flag bit 1 adds the resolver, which serves the two name and text pairs after the source. The
    // separators are built as std::string(1, '\0') because a plain "\0" literal would convert to
    // an empty string and the parts would run together.
    seed("include_resolver", {0x01, 4, 0x07},
         including + std::string(1, '\0') + "a.glsl" + std::string(1, '\0') + "#include \"b.glsl\"\nfloat a() { return b(); }\n" +
             std::string(1, '\0') + "b.glsl" + std::string(1, '\0') + "float b() { return 1.0; }\n");
    // None of the four bytes is zero, as the target cuts its input at zero bytes and would hand
    // over only what comes before the first one.
    seed("ready_spirv", {0x00, 0, 0x10}, "\x03\x02\x23\x07");
    // Relaxed rules: loose uniforms of every kind beside blocks, the same
    // declaration twice, atomic counters, and a header that declares
    // uniforms again, behind the preamble.
    const std::string loose = "#version 450\nuniform float a;\nuniform vec4 b[2], c;\nuniform float a;\n"
                              "struct S { sampler2D t; bool f; float v; };\nuniform S s;\n"
                              "layout(binding = 1) uniform B { float x; } blk;\n"
                              "layout(binding = 2) uniform C { vec2 y; };\n"
                              "layout(location = 0) out vec4 o;\n"
                              "void main() { o = b[1] * a + texture(s.t, y) * s.v + c * blk.x; if (s.f) o.x = 0.0; }\n";
    seed("relaxed_loose_uniforms", {0x05, 4, 0x08}, loose);
    // Stage index 5 becomes the bit 1 << 5, the compute stage, which the local_size_x layout
    // requires.
    seed("relaxed_atomic_counters", {0x05, 5, 0x00},
         "#version 450\nlayout(local_size_x = 1) in;\nlayout(binding = 0) uniform atomic_uint n;\n"
         "layout(binding = 0, offset = 4) uniform atomic_uint m[2];\nuniform uint limit;\n"
         "void main() { if (atomicCounterIncrement(n) < limit) atomicCounterDecrement(m[1]); uint k = atomicCounter(n); }\n");
    // The atomic memory functions on buffer members and shared variables,
    // and a preamble that runs on into the source's first (empty) line.
    seed("atomic_memory_functions", {0x01, 5, 0x00},
         "#version 450\nlayout(local_size_x = 1) in;\nlayout(binding = 0) buffer B { uint a; uint c[4]; } buf;\n"
         "shared uint s;\nvoid main() { atomicAdd(buf.a, 1u); atomicMin(buf.c[atomicAdd(s, 2u)], 3u); }\n");
    // Flag 0x20 selects the preamble without a final newline. The source's leading newline ends
    // that last line, so #version still starts a line of its own. Both fuzz and FUZZ come from
    // that preamble, and the shader does not compile without it.
    seed("relaxed_preamble_runs_on", {0x05, 4, 0x20},
         "\n#version 450\nlayout(location = 0) out vec4 o;\nvoid main() { o = vec4(fuzz * float(FUZZ)); }\n");
    // The header declares a again after the source has done so, which makes the duplicate arrive
    // through an include. One name and text pair follows the source.
    seed("relaxed_include_resolver", {0x05, 4, 0x07},
         "#version 450\n#extension GL_GOOGLE_include_directive : require\nuniform float a;\n#include \"u.glsl\"\n"
         "layout(location = 0) out vec4 o;\nvoid main() { o = vec4(a + u); }\n" +
             std::string(1, '\0') + "u.glsl" + std::string(1, '\0') + "uniform float u;\nuniform float a;\n");
}

// Pipeline cache blobs for lavapipe's ids (vendor 0x10005, device 0,
// driver 1): a 32-byte header of magic, the three ids, the data size and
// the data's XXH3 hash, then the data.
TEST(FuzzSeeds, WritePipelineCacheBlobs) {
    // Four 32-bit words fill bytes 0 to 15 and two 64-bit values bytes 16 to 31, so the data
    // starts at byte 32. Size and hash are computed from the data given, so a blob from here is
    // consistent in itself, and a seed that should be refused has to differ in its ids or be cut
    // afterwards.
    auto blob = [](uint32_t magic, uint32_t driver, const Bytes& data) {
        Bytes bytes(32);
        const uint32_t words[4] = {magic, 0x10005, 0, driver};
        const uint64_t tail[2] = {data.size(), XXH3_64bits(data.data(), data.size())};
        std::memcpy(bytes.data(), words, sizeof words);
        std::memcpy(bytes.data() + 16, tail, sizeof tail);
        bytes.insert(bytes.end(), data.begin(), data.end());
        return bytes;
    };
    // The bytes run 5, 42, 79 and so on, modulo 256. As 37 is odd, no value repeats within the 96
    // bytes, so data that is shifted or cut gives different content.
    Bytes data(96);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 37 + 5);
    writeSeed("fuzz_pipeline_cache_blob/valid", blob(0x44642204, 1, data));
    writeSeed("fuzz_pipeline_cache_blob/valid_empty", blob(0x44642204, 1, {}));
    // Intact in size and hash; only the driver version, 2, differs from the 1 of the target's
    // adapter.
    writeSeed("fuzz_pipeline_cache_blob/other_driver", blob(0x44642204, 2, data));
    const Bytes whole = blob(0x44642204, 1, data);
    // The header still names 96 bytes of data while 95 follow, 127 in all instead of 128.
    writeSeed("fuzz_pipeline_cache_blob/one_byte_short", Bytes(whole.begin(), whole.end() - 1));
    // 31 bytes, one fewer than the header, the longest input that the target still expects to be
    // reported as absent.
    writeSeed("fuzz_pipeline_cache_blob/header_only", Bytes(31, 0x44));
}

// InitGoogleTest removes its own flags from argv, so argv[1] is the directory even when a filter
// is given to write only some of the seeds. Exit code 2 marks a missing argument, apart from the 1
// that RUN_ALL_TESTS returns when a test fails.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc < 2) return 2;
    seedDirectory = argv[1];
    return RUN_ALL_TESTS();
}
