/*
 * Checks how an engine binary is opened and read back through a view, and which error code a
 * damaged or unsuitable one gives. A builder writes a small sample graph, and the tests compare
 * the view with the values put in, or first overwrite bytes at offsets taken from the builder's
 * layout. Opening a view examines the bytes alone; openEngineBinary also examines the address and,
 * when given an acceptance, the platform and CPU target. Input records can be read once an index
 * has been built in memory owned by the caller. Many expected numbers follow from the sample
 * graph, so changing it means working them out again.
 */
#include "engine/core/binary_view.h"

#include "engine/core/cpu_features.h"
#include "tests/support/engine_binary_builder.h"
#include "tests/support/engine_binary_checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

using namespace korvalith::binary;
using namespace korvalith::engine;
using namespace korvalith::testing;
using ::testing::IsEmpty;

namespace {

// The braces zero the whole record, so apart from the header no field holds stray bytes.
RecordWriter uniformColor(uint32_t kind, uint32_t log2Width, uint32_t log2Height) {
    UniformColorRecord record{};
    record.header = nodeHeader(kind, log2Width, log2Height);
    return RecordWriter(record);
}

RecordWriter blur(uint32_t input) {
    BlurRecord record{};
    record.header = nodeHeader(FilterKind_Blur, 9, 7);
    BlurRecord::intensityMode.set(record, ValueMode_Inline);
    record.inputNode = input;
    return std::move(RecordWriter(record).f32(2.0f));
}

// Three nodes, outputs out of UID order, inputs of several kinds (one
// unlisted, the reserved one), a sub-block, native code, a constant pool and
// two pieces.
EngineBinaryBuilder sampleBuilder(uint32_t engineId = KorvalithEngineID_sse2) {
    // Node indexes follow the order of the addNode calls, and a node may read just those before
    // it, so the calls cannot be reordered without renumbering the inputs, outputs and input
    // users.
    EngineBinaryBuilder builder(engineId);
    builder.addNode(uniformColor(FilterKind_UniformColor, 8, 8));
    builder.addNode(blur(0), {0}, kNodeInputFlag_Transient);
    // The block is added first because the blend record needs its id; the record then stores the
    // block's offset through blockOffset.
    const BlockId crop = builder.addBlock({1, 2, 3, 4, 5, 6, 7, 8}, 8);
    BlendRecord blend{};
    blend.header = nodeHeader(FilterKind_Blend | 1, 10, 10);
    BlendRecord::cropMode.set(blend, BlendCrop_Data);
    blend.backgroundNode = 0;
    blend.foregroundNode = 1;
    // The list {0, 1} repeats the two node fields of the record and must agree with them. With the
    // blur's single input the graph has three node inputs: 0, then 0 and 1.
    builder.addNode(RecordWriter(blend).blockOffset(crop), {0, 1}, kNodeInputFlag_Inline);
    // Added as 7, 3, 5 and expected back as 3, 5, 7, which shows that the builder sorts the
    // outputs by UID.
    builder.addImageOutput(7, 2, KorvalithPixelFormat_RGBA8, 3);
    builder.addImageOutput(3, 1, KorvalithPixelFormat_L16, 1, true);
    builder.addValueOutput(5, 0, KorvalithIOType_Float);
    // Slots are handed out in the order of these calls, while the records are sorted by UID. Input
    // 10 therefore has the lower slot, 16, but comes after input 4 in the records.
    builder.addInput(10, KorvalithIOType_Float, {0x3F800000}, {1, 2});
    builder.addInput(4, KorvalithIOType_Float3, {1, 2, 3}, {2});
    builder.addInput(kReservedInputUid, KorvalithIOType_Integer, {}, {});
    // The last argument marks the users as unlisted, so the record says that it has no list
    // instead of giving a count of zero.
    builder.addInput(20, KorvalithIOType_Image, {}, {}, true);
    builder.addNativeFunction(std::vector<uint8_t>{0xC3});
    builder.setConstantPool(std::vector<uint8_t>(64, 0x11));
    // 100 bytes is deliberately no multiple of 64, so the second piece has to be preceded by
    // padding.
    builder.addPiece(std::vector<uint8_t>(100, 0xAA));
    builder.addPiece(std::vector<uint8_t>(10, 0xBB));
    return builder;
}

// Gives just the code; the view is local and dropped, which suits the tests that look at refusals.
KorvalithErrorCode openCode(const AlignedBytes& bytes) {
    EngineBinaryView view;
    return openEngineBinaryView(bytes.data(), bytes.size(), view);
}

TEST(EngineBinaryView, OpensWhatTheBuilderWrites) {
    BuiltBinary binary = sampleBuilder().build();
    // The checker examines the bytes apart from the view, so a fault in the builder shows here and
    // is not mistaken for one in the reader.
    EXPECT_THAT(checkEngineBinary(binary.bytes.span()), IsEmpty());

    EngineBinaryView view;
    ASSERT_EQ(openEngineBinaryView(binary.bytes.data(), binary.bytes.size(), view), KorvalithErrorCode_None);
    EXPECT_EQ(view.platformId, KorvalithEngineID_sse2);
    EXPECT_EQ(view.formatVersion, 14);
    EXPECT_EQ(view.outputCount, 3u);
    EXPECT_EQ(view.nodeCount, 3u);
    EXPECT_EQ(view.nodeInputCount, 3u);
    EXPECT_EQ(view.inputCount, 4u);
    EXPECT_EQ(view.pieceCount, 2u);
    // 10 words: float at 16, float3 at 20-22, image at 24-25.
    EXPECT_EQ(view.valueSlotCount, 16u);
    // The 16 slots count 16 bytes each, giving 256, and the 64 bytes before them explain why the
    // first value is at word 16.
    EXPECT_EQ(dynamicStateSize(view), 256u + 64u);

    EXPECT_EQ(view.outputRecord(0).uid, 3u);
    EXPECT_EQ(view.outputRecord(0).flags, kOutputFlag_DynamicSize);
    // The pixel format sits above the low four bits, which hold the 3 passed as the last argument
    // when the output was added.
    EXPECT_EQ(view.outputRecord(2).formatWord, KorvalithPixelFormat_RGBA8 << 4 | 3);
    EXPECT_EQ(view.outputRecord(1).formatWord, kOutputFormatWordNotImage);
    EXPECT_EQ(findOutputRecord(view, 5), 1u);
    EXPECT_EQ(findOutputRecord(view, 7), 2u);
    EXPECT_EQ(findOutputRecord(view, 3), 0u);
    // 6 falls in a gap between existing UIDs and 0xFFFFFFFF lies past the last one, so both ways
    // for a search to miss are covered.
    EXPECT_EQ(findOutputRecord(view, 6), std::nullopt);
    EXPECT_EQ(findOutputRecord(view, 0xFFFFFFFF), std::nullopt);

    EXPECT_EQ(view.nodeRecordOffset(2), binary.layout.nodeRecordOffsets[2]);
    EXPECT_EQ(view.nodeRecordHeader(1).sizeLog2, 0x97);
    EXPECT_EQ(view.nodeInputCountWord(1), 1u | kNodeInputFlag_Transient);
    EXPECT_EQ(view.nodeInputCountWord(2), 2u | kNodeInputFlag_Inline);
    // The inputs of the nodes form one flat list without a separator: entry 0 belongs to the blur,
    // entries 1 and 2 to the blend. The count words tell where a node's part begins.
    EXPECT_EQ(view.nodeInput(0), 0u);
    EXPECT_EQ(view.nodeInput(2), 1u);

    std::vector<uint64_t> index(inputIndexSize(view) / 8);
    // Input records vary in length, so they are found through this index. It must be built before
    // inputRecord is called, and the view keeps a pointer to it, so the vector has to outlive
    // those calls.
    buildInputIndex(view, index.data());
    ASSERT_EQ(view.inputIndex, index.data());
    EXPECT_EQ(view.inputRecord(0).uid, 4u);
    // The float takes word 16, and the three-word value moves on to the next multiple of four, 20,
    // instead of starting at 17.
    EXPECT_EQ(view.inputRecord(0).valueSlot, 20u);
    EXPECT_EQ(inputRecordType(view.inputRecord(0).head), KorvalithIOType_Float3);
    EXPECT_EQ(view.inputRecord(1).uid, 10u);
    EXPECT_EQ(view.inputRecord(1).valueSlot, 16u);
    EXPECT_EQ(view.inputRecordUser(1, 0), 1u);
    EXPECT_EQ(view.inputRecordUser(1, 1), 2u);
    EXPECT_EQ(inputRecordUserField(view.inputRecord(2).head), kInputUsersUnlisted);
    EXPECT_EQ(view.inputRecord(3).uid, kReservedInputUid);
    EXPECT_EQ(view.inputRecord(3).valueSlot, 0u);
    // The unlisted record occupies 8 bytes.
    EXPECT_EQ(index[3] - index[2], 8u);

    const std::span<const uint8_t> first = view.piece(0);
    ASSERT_EQ(first.size(), 128u); // up to the next piece on its 64-byte boundary
    EXPECT_EQ(first[0], 0xAA);
    EXPECT_EQ(first[99], 0xAA);
    // The gap between the pieces is filled with zeros and belongs to the span of the first piece,
    // so a span can be longer than the data that was added.
    EXPECT_EQ(first[100], 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first.data()) % 64, 0u);
    // The last piece has no successor to bound it and ends with the binary, so its size is exact.
    EXPECT_EQ(view.piece(1).size(), 10u);
    // An index equal to the piece count gives an empty span, not a read past the table.
    EXPECT_TRUE(view.piece(2).empty());
    // The values reach from word 16 to word 25; rounded up to whole groups of four words that is
    // 16 to 27, or 12 words of 4 bytes.
    EXPECT_EQ(view.initialValues().size(), 48u);
    // The single byte of code is padded to 16.
    EXPECT_EQ(view.nativeCode().size(), 16u);
    EXPECT_EQ(view.constantPool().size(), 64u);
}

TEST(EngineBinaryView, BinaryWithoutOutputsOrInputs) {
    EngineBinaryBuilder builder;
    builder.addNode(uniformColor(FilterKind_UniformColor, 4, 4));
    BuiltBinary binary = builder.build();
    EXPECT_THAT(checkEngineBinary(binary.bytes.span()), IsEmpty());
    EngineBinaryView view;
    ASSERT_EQ(openEngineBinaryView(binary.bytes.data(), binary.bytes.size(), view), KorvalithErrorCode_None);
    EXPECT_EQ(view.outputCount, 0u);
    EXPECT_EQ(findOutputRecord(view, 0), std::nullopt);
    // With no input values both the size and the offset are zero, so an offset of 0 here means
    // that the block is absent.
    EXPECT_EQ(view.directory.initialValuesSize, 0u);
    EXPECT_EQ(view.directory.initialValuesOffset, 0u);
    // Four slots remain although no input uses one.
    EXPECT_EQ(view.valueSlotCount, 4u);
    EXPECT_EQ(view.directory.pieceAreaOffset, 0u);
    EXPECT_TRUE(view.initialValues().empty());
}

TEST(EngineBinaryView, HeaderWordCarriesEngineIdAndVersion) {
    // The engine id starts at bit 10 and the low byte is 0x80 plus the version: 19 << 10 is
    // 0x4C00, and 0x80 | 14 is 0x8E, which together make 0x4C8E.
    const std::pair<uint32_t, uint16_t> engines[] = {{19, 0x4C8E}, {18, 0x488E}, {12, 0x308E}};
    for (const auto& [engineId, headerWord] : engines) {
        EngineBinaryBuilder builder(engineId);
        builder.addNode(uniformColor(FilterKind_UniformColor, 4, 4));
        BuiltBinary binary = builder.build();
        EXPECT_EQ(binary.bytes.read<uint16_t>(0), headerWord);
        EngineBinaryView view;
        ASSERT_EQ(openEngineBinaryView(binary.bytes.data(), binary.bytes.size(), view), KorvalithErrorCode_None);
        EXPECT_EQ(view.platformId, engineId);
    }
}

// One malformation of the sample binary and the code it must give.
struct Malformation {
    // Also becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores, as googletest requires.
    const char* name;
    // Changes the bytes in place; the layout gives the offsets, so most cases need no fixed
    // positions.
    std::function<void(AlignedBytes&, const BinaryLayout&)> apply;
    KorvalithErrorCode expected;
};

// googletest finds this by argument-dependent lookup and prints the name in place of the raw
// bytes, so it must stay in the namespace of the struct.
void PrintTo(const Malformation& m, std::ostream* out) { *out << m.name; }

class MalformedBinary : public ::testing::TestWithParam<Malformation> {};

TEST_P(MalformedBinary, IsRefusedWithItsCode) {
    // Built anew for each case, so one malformation cannot carry over into the next.
    BuiltBinary binary = sampleBuilder().build();
    GetParam().apply(binary.bytes, binary.layout);
    EXPECT_EQ(openCode(binary.bytes), GetParam().expected);
}

// The directory is a row of 32-bit words, so word 10, the node input count, starts 40 bytes in.
uint64_t directoryWord(const BinaryLayout& layout, uint32_t word) { return layout.directoryOffset + 4 * word; }

// Most values lie just past a limit. Output records are 12 bytes from offset 4 with the node at
// byte 8, and node 3 is the first that does not exist. The third input count is 2, so 3 asks for
// more than the list holds and 1 leaves an entry over. Writing 1 as the first list entry makes
// node 1 read itself. Input slot 80 is the first word after the 64 that follow word 16.
const Malformation kMalformations[] = {
    {"HeaderBit15Set", [](AlignedBytes& b, const BinaryLayout&) { b.write<uint16_t>(0, b.read<uint16_t>(0) | 0x8000); },
     KorvalithErrorCode_BadBinaryHeader},
    {"HeaderBit7Clear", [](AlignedBytes& b, const BinaryLayout&) { b.write<uint16_t>(0, b.read<uint16_t>(0) & ~0x80); },
     KorvalithErrorCode_BadBinaryHeader},
    {"FormatVersion13", [](AlignedBytes& b, const BinaryLayout&) { b.write<uint16_t>(0, makeHeaderWord(19, 13)); },
     KorvalithErrorCode_WrongFormatVersion},
    {"FormatVersionHighBits",
     [](AlignedBytes& b, const BinaryLayout&) { b.write<uint16_t>(0, makeHeaderWord(19, 14 + 128)); },
     KorvalithErrorCode_WrongFormatVersion},
    {"OutputCountPastEnd", [](AlignedBytes& b, const BinaryLayout&) { b.write<uint16_t>(2, 0xFFFF); },
     KorvalithErrorCode_MalformedBinary},
    {"OutputNamesMissingNode", [](AlignedBytes& b, const BinaryLayout&) { b.write<uint32_t>(4 + 8, 3); },
     KorvalithErrorCode_MalformedBinary},
    {"NodeCountPastEnd",
     [](AlignedBytes& b, const BinaryLayout& l) { b.write<uint32_t>(l.nodeTableOffset, 0x40000000); },
     KorvalithErrorCode_MalformedBinary},
    {"NodeRecordPastEnd",
     [](AlignedBytes& b, const BinaryLayout& l) {
         // Two bytes are left at this offset, too few for a node record's header.
         b.write<uint32_t>(l.nodeTableOffset + 4, static_cast<uint32_t>(b.size() - 2));
     },
     KorvalithErrorCode_MalformedBinary},
    {"NodeInputCountPastEnd",
     [](AlignedBytes& b, const BinaryLayout& l) { b.write<uint32_t>(directoryWord(l, 10), 0x7FFFFFFF); },
     KorvalithErrorCode_MalformedBinary},
    {"NodeInputCountsExceedList",
     [](AlignedBytes& b, const BinaryLayout& l) { b.write<uint32_t>(l.nodeInputCountsOffset + 8, 3); },
     KorvalithErrorCode_MalformedBinary},
    {"NodeInputCountsShortOfList",
     [](AlignedBytes& b, const BinaryLayout& l) { b.write<uint32_t>(l.nodeInputCountsOffset + 8, 1); },
     KorvalithErrorCode_MalformedBinary},
    {"NodeReadsLaterNode", [](AlignedBytes& b, const BinaryLayout& l) { b.write<uint32_t>(l.nodeInputsOffset, 1); },
     KorvalithErrorCode_MalformedBinary},
    {"ValueSlotLog2TooLarge",
     [](AlignedBytes& b, const BinaryLayout& l) { b.write<uint8_t>(l.valueCountWordOffset, 40); },
     KorvalithErrorCode_MalformedBinary},
    {"InputCountPastEnd",
     [](AlignedBytes& b, const BinaryLayout& l) { b.write<uint16_t>(l.valueCountWordOffset + 2, 0xFFFF); },
     KorvalithErrorCode_MalformedBinary},
    {"InputUserCountPastEnd",
     [](AlignedBytes& b, const BinaryLayout& l) {
         // The type stays as it was and just the user count grows, so the list runs past the end
         // while the rest of the record is still valid.
         b.write<uint16_t>(l.inputRecordOffsets[1], makeInputRecordHead(KorvalithIOType_Float, 4094));
     },
     KorvalithErrorCode_MalformedBinary},
    {"InputUserNotANode",
     [](AlignedBytes& b, const BinaryLayout& l) { b.write<uint32_t>(l.inputRecordOffsets[1] + 8, 3); },
     KorvalithErrorCode_MalformedBinary},
    {"InputSlotPastValueBlock",
     [](AlignedBytes& b, const BinaryLayout& l) { b.write<uint16_t>(l.inputRecordOffsets[1] + 2, 80); },
     KorvalithErrorCode_MalformedBinary},
    {"InitialValuesPastEnd",
     [](AlignedBytes& b, const BinaryLayout& l) {
         // Leaves 16 bytes for a block of 48, so the start is inside the binary but the end is
         // not.
         b.write<uint32_t>(directoryWord(l, 2), static_cast<uint32_t>(b.size() - 16));
     },
     KorvalithErrorCode_MalformedBinary},
    {"InitialValuesLargerThanValueBlock",
     [](AlignedBytes& b, const BinaryLayout& l) {
         b.write<uint32_t>(directoryWord(l, 1), 272); // room behind the header: 256 bytes
         // Offset 0 keeps the 272 bytes inside the binary, so the limit being crossed is that of
         // the value block and not the end of the file.
         b.write<uint32_t>(directoryWord(l, 2), 0);
     },
     KorvalithErrorCode_MalformedBinary},
    {"NativeCodePastEnd",
     [](AlignedBytes& b, const BinaryLayout& l) { b.write<uint32_t>(directoryWord(l, 3), 0xFFFFFFF0); },
     KorvalithErrorCode_MalformedBinary},
    {"ConstantPoolPastEnd",
     [](AlignedBytes& b, const BinaryLayout& l) {
         // An offset equal to the size is itself the end, with nothing left for the 64 bytes of
         // the pool.
         b.write<uint32_t>(directoryWord(l, 6), static_cast<uint32_t>(b.size()));
     },
     KorvalithErrorCode_MalformedBinary},
    {"PieceCountPastEnd",
     [](AlignedBytes& b, const BinaryLayout& l) { b.write<uint32_t>(directoryWord(l, 7), 0x10000000); },
     KorvalithErrorCode_MalformedBinary},
    {"PieceTablePastEnd",
     [](AlignedBytes& b, const BinaryLayout& l) {
         // Room for one 8-byte entry, while the two pieces need two.
         b.write<uint32_t>(directoryWord(l, 8), static_cast<uint32_t>(b.size() - 8));
     },
     KorvalithErrorCode_MalformedBinary},
    {"PieceAreaPastEnd",
     [](AlignedBytes& b, const BinaryLayout& l) { b.write<uint32_t>(directoryWord(l, 9), 0xFFFFFFC0); },
     KorvalithErrorCode_MalformedBinary},
    {"PieceOffsetPastEnd",
     [](AlignedBytes& b, const BinaryLayout& l) {
         // This is the second entry of the table. The value is a multiple of 64, so alignment does
         // not give it away, and adding an offset to it can wrap round 64 bits to a small number.
         b.write<uint64_t>(l.directory.pieceOffsetTableOffset + 8, 0xFFFFFFFFFFFFFFC0ull);
     },
     KorvalithErrorCode_MalformedBinary},
};

INSTANTIATE_TEST_SUITE_P(EngineBinaryView, MalformedBinary, ::testing::ValuesIn(kMalformations),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EngineBinaryView, EveryTruncationIsRefused) {
    // Without pieces the binary ends with its constant pool, whose size the
    // directory states, so every shorter prefix is detectably cut.
    EngineBinaryBuilder noPieces;
    // The input, native code and constant pool are there so that the cuts fall inside many kinds
    // of block, not just the node records.
    noPieces.addNode(uniformColor(FilterKind_UniformColor, 8, 8));
    noPieces.addNode(blur(0), {0});
    noPieces.addImageOutput(1, 1, KorvalithPixelFormat_L8);
    noPieces.addInput(3, KorvalithIOType_Float4, {1, 2, 3, 4}, {1});
    noPieces.addNativeFunction(std::vector<uint8_t>{0xC3});
    noPieces.setConstantPool(std::vector<uint8_t>(64, 0x22));
    const BuiltBinary binary = noPieces.build();
    ASSERT_EQ(openCode(binary.bytes), KorvalithErrorCode_None);
    for (size_t size = 0; size < binary.bytes.size(); ++size) {
        const AlignedBytes cut = binary.bytes.prefix(size);
        // With fewer than two bytes there is no complete header word to judge. From two bytes on
        // the header is intact, and what fails is a later range.
        const KorvalithErrorCode expected =
            size < 2 ? KorvalithErrorCode_BadBinaryHeader : KorvalithErrorCode_MalformedBinary;
        ASSERT_EQ(openCode(cut), expected) << "prefix of " << size << " bytes";
    }
}

TEST(EngineBinaryView, RandomDamageNeverReadsOutside) {
    const BuiltBinary binary = sampleBuilder().build();
    // A fixed seed gives the same damage in every run, so a failure can be repeated.
    std::mt19937 random(1234);
    // The damage stays in front of the first node record, where the counts and offsets at the
    // start of the binary lie; bytes from there on are left intact.
    const uint64_t fixedEnd = binary.layout.nodeRecordOffsets[0];
    int refused = 0;
    for (int round = 0; round < 3000; ++round) {
        AlignedBytes damaged = binary.bytes;
        for (int flips = 0; flips < 3; ++flips) {
            const size_t at = random() % fixedEnd;
            // Flips one bit. Two flips in a round can hit the same bit and cancel out, so a round
            // may leave the binary less damaged than three flips suggest, or accepted.
            damaged.data()[at] ^= static_cast<uint8_t>(1u << (random() % 8));
        }
        EngineBinaryView view;
        if (openEngineBinaryView(damaged.data(), damaged.size(), view) != KorvalithErrorCode_None) {
            ++refused;
            continue;
        }
        // Whatever was accepted can be walked without leaving the buffer.
        std::vector<uint64_t> index(view.inputCount);
        // Comes before the walk because inputRecordUser needs the index. The values read below are
        // thrown away: a read outside the buffer shows as a crash or in a memory checker, not as a
        // failed expectation.
        buildInputIndex(view, index.data());
        for (uint64_t i = 0; i < view.inputCount; ++i) view.inputRecordUser(i, 0);
        for (uint64_t j = 0; j < view.pieceCount; ++j) view.piece(j);
        for (uint64_t n = 0; n < view.nodeCount; ++n) view.nodeRecordHeader(n);
    }
    // Guards against a run in which no damage was noticed, which would leave the refusing path
    // untried.
    EXPECT_GT(refused, 0);
}

TEST(OpenEngineBinary, ChecksAddressThenBinaryThenTarget) {
    const BuiltBinary binary = sampleBuilder().build();
    const uint32_t sse2 = CpuFeature_SSE2 | CpuFeature_Computed;
    const BinaryAcceptance cpuEngine{KorvalithEngineID_sse2, sse2};

    EXPECT_EQ(openEngineBinary(nullptr, 0, &cpuEngine).code, KorvalithErrorCode_InvalidArgument);
    // Eight bytes of extra room let the same valid content start at a shifted address, so the
    // alignment alone can be the cause of the refusal.
    AlignedBytes shifted(binary.bytes.size() + 8);
    std::memcpy(shifted.data() + 8, binary.bytes.data(), binary.bytes.size());
    EXPECT_EQ(openEngineBinary(shifted.data() + 8, binary.bytes.size(), &cpuEngine).code,
              KorvalithErrorCode_UnalignedBinary);

    const OpenedBinary opened = openEngineBinary(binary.bytes.data(), binary.bytes.size(), &cpuEngine);
    ASSERT_EQ(opened.code, KorvalithErrorCode_None);
    EXPECT_EQ(opened.view.nodeCount, 3u);

    // The features are the same as for the accepted engine; the engine id alone differs, which
    // isolates the platform check.
    const BinaryAcceptance vulkanEngine{KorvalithEngineID_vk, sse2};
    EXPECT_EQ(openEngineBinary(binary.bytes.data(), binary.bytes.size(), &vulkanEngine).code,
              KorvalithErrorCode_WrongPlatform);
    // Without a device nothing about the target is checked.
    EXPECT_EQ(openEngineBinary(binary.bytes.data(), binary.bytes.size(), nullptr).code, KorvalithErrorCode_None);
}

TEST(OpenEngineBinary, TargetWordChecks) {
    // The features are those offered by the machine, and the target word states what the native
    // code in the binary needs.
    struct Case {
        uint32_t targetWord;
        uint32_t features;
        KorvalithErrorCode expected;
    };
    const uint32_t sse2 = CpuFeature_SSE2 | CpuFeature_Computed;
    const uint32_t sse41 = sse2 | CpuFeature_SSE41;
    // The first row is the accepted baseline, and the others change the target word, the features
    // or both. The SSE4.1 target is tried on a machine without and with that feature, and just the
    // second is accepted. The row with 0x01000000 added is refused although SSE4.1 is offered, and
    // in the last row even the baseline target fails because SSE2 is not among the features.
    const Case cases[] = {
        {makeTargetWord(true, kTargetAbi_SystemV), sse2, KorvalithErrorCode_None},
        {makeTargetWord(false, kTargetAbi_SystemV), sse2, KorvalithErrorCode_UnsupportedNativeCode},
        {makeTargetWord(true, 3), sse2, KorvalithErrorCode_CpuFeaturesMissing},
        {makeTargetWord(true, kTargetAbi_SystemV) | 0x01000000, sse41, KorvalithErrorCode_CpuFeaturesMissing},
        {makeTargetWord(true, kTargetCpu_Sse41 << 8 | kTargetAbi_SystemV), sse2, KorvalithErrorCode_CpuFeaturesMissing},
        {makeTargetWord(true, kTargetCpu_Sse41 << 8 | kTargetAbi_SystemV), sse41, KorvalithErrorCode_None},
        {makeTargetWord(true, kTargetAbi_SystemV), CpuFeature_Computed, KorvalithErrorCode_CpuFeaturesMissing},
    };
    for (const Case& c : cases) {
        EngineBinaryBuilder builder;
        builder.setTargetWord(c.targetWord);
        builder.addNode(uniformColor(FilterKind_UniformColor, 4, 4));
        const BuiltBinary binary = builder.build();
        // The engine id agrees with the builder's default, so the platform check passes and the
        // result depends on the target word.
        const BinaryAcceptance acceptance{KorvalithEngineID_sse2, c.features};
        EXPECT_EQ(openEngineBinary(binary.bytes.data(), binary.bytes.size(), &acceptance).code, c.expected)
            << std::hex << "target word 0x" << c.targetWord;
    }
}

TEST(EngineBinaryChecker, ReportsBrokenInvariants) {
    BuiltBinary binary = sampleBuilder().build();
    // Swap the first two output records: UIDs no longer ascend.
    const auto first = binary.bytes.read<BinaryOutputRecord>(4);
    // The records are 12 bytes long, so the first two start at 4 and 16. They are swapped whole,
    // which leaves their contents valid and breaks just the order.
    binary.bytes.write(4, binary.bytes.read<BinaryOutputRecord>(16));
    binary.bytes.write(16, first);
    // A node input count word with reserved bits.
    binary.bytes.write<uint32_t>(binary.layout.nodeInputCountsOffset, 0x00010000);
    // The checker goes on after its first finding, so both faults must appear in the one list. The
    // count word written above has bit 16 set, inside the reserved range.
    const std::vector<std::string> problems = checkEngineBinary(binary.bytes.span());
    EXPECT_THAT(problems, ::testing::Contains(::testing::HasSubstr("UID not ascending")));
    EXPECT_THAT(problems, ::testing::Contains(::testing::HasSubstr("bits 13-28")));
}

} // namespace
