// The assembly container: header checks, chunk chains, unpacked data and
// definitions, including malformed assemblies.
#include "korvalith/engine_api.h"
#include "linker/assembly/assembly_reader.h"
#include "linker/assembly/definition_reader.h"

#include "tests/support/assembly_writer.h"

#include <gtest/gtest.h>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker;

struct HeaderCase {
    const char* name;
    Bytes bytes;
    bool valid;
    uint32_t message; // 0: none
    const char* text;
};

// The flags and the optional words are passed separately and neither is derived from the other, so
// a test can announce more words than it supplies, as with flags 0x3 and one word.
Bytes headerOnly(uint16_t version, uint32_t flags = 0, std::vector<uint32_t> words = {}) {
    RawAssembly raw;
    raw.formatVersion = version;
    raw.headerFlags = flags;
    raw.optionalWords = std::move(words);
    return writeRawAssembly(raw);
}

TEST(AssemblyHeaderTest, ChecksLengthMagicAndVersion) {
    Bytes declaredTooLarge = headerOnly(9);
    putU32(declaredTooLarge, 16, 29);
    // Kept in a variable because the 27-byte case takes two iterators from it, and both must
    // belong to one object; two calls of headerOnly would give two.
    const Bytes header28 = headerOnly(9);
    Bytes badMagic = headerOnly(9);
    badMagic[0] = 'X';
    // In the flags, bits 0 and 1 announce one optional word each and the bits from 3 up a count of
    // further words: 0x3 | (2 << 3) asks for 1 + 1 + 2 = 4 words. Versions 1 and 10 share code
    // 1003 and differ only in the text, so the text has to be compared too.
    const std::vector<HeaderCase> cases = {
        {"empty", {}, false, 1001, "Truncated assembly file"},
        {"one byte", {0x37}, false, 1001, "Truncated assembly file"},
        {"27 bytes", Bytes(header28.begin(), header28.begin() + 27), false, 1001, "Truncated assembly file"},
        {"declared beyond data", declaredTooLarge, false, 1001, "Truncated assembly file"},
        {"magic", badMagic, false, 1002, "Not an assembly file"},
        {"version 10", headerOnly(10), false, 1003, "Assembly file format version not supported"},
        {"version 1", headerOnly(1), false, 1003, "Assembly file format version no longer supported"},
        {"version 0", headerOnly(0), true, 0, nullptr},
        {"version 2", headerOnly(2), true, 0, nullptr},
        {"exactly 28 bytes", headerOnly(9), true, 0, nullptr},
        {"optional words", headerOnly(9, 0x3 | (2 << 3), {1, 2, 3, 4}), true, 0, nullptr},
        {"optional words missing", headerOnly(9, 0x3, {1}), false, 1001, "Truncated assembly file"},
    };
    for (const HeaderCase& c : cases) {
        MessageQueue messages;
        const HeaderInfo header(messages, c.bytes);
        EXPECT_EQ(header.valid(), c.valid) << c.name;
        if (c.message == 0) {
            EXPECT_TRUE(messages.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(messages.size(), 1u) << c.name;
        EXPECT_EQ(messages[0].code, c.message) << c.name;
        EXPECT_EQ(messages[0].severity, korvalith::linker::Severity::Refusal) << c.name;
        EXPECT_EQ(messages[0].text, c.text) << c.name;
    }
}

// Written out byte by byte from the header's layout rather than by the
// test writer, so the writer and the reader cannot share one misreading.
TEST(AssemblyHeaderTest, AHandWrittenHeaderOfExactly28Bytes) {
    // Fields are little-endian. The declared size and the first chunk offset are both 0x1C = 28,
    // the length of the array: a header may end exactly where the data ends, with no chunk behind
    // it.
    const Bytes literal = {
        'K', 'V', 'A', 'M',     // magic
        0x00, 0x00,             // not read
        0x09, 0x00,             // format version 9
        0xEE, 0xEE, 0xEE, 0xEE, // not read
        0x78, 0x56, 0x34, 0x12, // assembly word
        0x1C, 0x00, 0x00, 0x00, // declared size 28
        0x1C, 0x00, 0x00, 0x00, // first chunk offset
        0x00, 0x00, 0x00, 0x00, // no header flags
    };
    MessageQueue messages;
    const HeaderInfo header(messages, literal);
    EXPECT_TRUE(header.valid());
    EXPECT_TRUE(messages.empty());
    Bytes version1 = literal;
    version1[6] = 0x01;
    MessageQueue refused;
    EXPECT_FALSE(HeaderInfo(refused, version1).valid());
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].code, 1003u);
}

TEST(AssemblyHeaderTest, KeepsWordsAndVersion) {
    MessageQueue messages;
    Bytes bytes = headerOnly(7, 0x1 | 0x2, {0xAA, 0x55});
    putU32(bytes, 12, 0xC0FFEE);
    const HeaderInfo header(messages, bytes);
    ASSERT_TRUE(header.valid());
    EXPECT_EQ(header.formatVersion(), 7u);
    EXPECT_EQ(header.assemblyWord(), 0xC0FFEEu);
    // Bit 6 is part of the word count (8 words) and flags the table count.
    MessageQueue refused;
    // 0x40 >> 3 asks for 8 words and only 3 follow. The next header has nine: the eight of the
    // count, and a 2 that is read as the table count and left out of optionalWords().
    EXPECT_FALSE(HeaderInfo(refused, headerOnly(7, 0x40, {1, 2, 3})).valid());
    Bytes withTable = headerOnly(7, 0x40, {1, 2, 3, 4, 5, 6, 7, 8, 2});
    const HeaderInfo table(messages, withTable);
    ASSERT_TRUE(table.valid());
    EXPECT_EQ(table.optionalWords().size(), 8u);
    EXPECT_EQ(table.optionalTableCount(), 2u);
    EXPECT_EQ(header.optionalWords(), (std::vector<uint32_t>{0xAA, 0x55}));
}

// A plain chunk with entries of 8 and 3 bytes, then one whose 5 makes it non-plain. The test of
// malformed chains patches byte positions in the written result, so changing the entries here
// moves its cases.
RawAssembly twoChunks() {
    RawAssembly raw;
    raw.chunks.push_back({{{1, 0, Bytes(8, 1)}, {3, 0x700, Bytes(3, 2)}}});
    raw.chunks.push_back({{{2, 0, Bytes(4, 0)}, {9, 0, Bytes(2, 0)}}, 5});
    return raw;
}

TEST(AssemblyChunkTest, ReadsEntriesLengthsAndStorage) {
    const Bytes bytes = writeRawAssembly(twoChunks());
    MessageQueue messages;
    const HeaderInfo header(messages, bytes);
    auto chunks = readChunks(messages, header);
    ASSERT_TRUE(chunks);
    ASSERT_EQ(chunks->size(), 2u);
    const AssemblyChunk& first = (*chunks)[0];
    EXPECT_TRUE(first.plain());
    ASSERT_EQ(first.entries.size(), 2u);
    EXPECT_EQ(first.entries[0].length, 8u);
    EXPECT_EQ(first.entries[1].type, 3u);
    EXPECT_EQ(first.entries[1].attributes, 0x700u);
    EXPECT_EQ(first.entries[1].length, 3u);
    EXPECT_EQ(first.entryData(first.entries[1])[0], 2);
    const AssemblyChunk& second = (*chunks)[1];
    EXPECT_FALSE(second.plain());
    EXPECT_TRUE(second.last);
    EXPECT_EQ(second.entries[0].type, 2u);
    EXPECT_EQ(second.entries[1].type, 0u) << "unknown types read as no entry";
    // The entries of a non-plain chunk are still listed but its data is not offered, so code that
    // wants entry bytes must test plain() first.
    EXPECT_TRUE(second.data.empty());
}

TEST(AssemblyChunkTest, MalformedChainsAreRefusedAsTruncated) {
    const Bytes valid = writeRawAssembly(twoChunks());
    const uint32_t firstChunk = 28;
    const uint32_t firstSize = *ByteReader(valid.data(), valid.size()).u32(firstChunk);
    // A chunk starts with its size, then a word with the entry count, then 8-byte entries that
    // begin with their data offset. The values probe different slips: 28 + 0xFFFFFFF0 is 12 in 32
    // bits and would look in range, a size of 0 would lead the walk back to the same chunk, and a
    // first entry offset of 9 exceeds the second entry's 8.
    struct Case {
        const char* name;
        size_t offset;
        uint32_t value;
    } cases[] = {
        {"first chunk offset past end", 20, 0x7FFFFFFF},
        {"chunk size past end", firstChunk, 0xFFFFFFF0},
        {"chunk size below its table", firstChunk, 8},
        {"zero chunk size", firstChunk, 0},
        {"entry count beyond chunk", firstChunk + 4, 0xFFFF},
        {"first chunk not last, second missing", firstChunk + firstSize + 4, 2 | (5u << 17)},
        {"entry offsets decrease", firstChunk + 8, 9},
        {"entry offset past data", firstChunk + 16, 1000},
    };
    for (const Case& c : cases) {
        Bytes bytes = valid;
        putU32(bytes, c.offset, c.value);
        // Cuts the copy right behind the second chunk's size word. This has to come after putU32,
        // which writes at the very position where the data then ends.
        if (std::string(c.name).find("second missing") != std::string::npos) bytes.resize(firstChunk + firstSize + 4);
        // A declared size of 0 passes the header check, as the ASSERT below confirms. With the
        // written size in place, HeaderInfo would already refuse the shortened copy and readChunks
        // would not be tested.
        putU32(bytes, 16, 0);
        MessageQueue messages;
        const HeaderInfo header(messages, bytes);
        ASSERT_TRUE(header.valid()) << c.name;
        EXPECT_FALSE(readChunks(messages, header)) << c.name;
        ASSERT_EQ(messages.size(), 1u) << c.name;
        EXPECT_EQ(messages[0].code, 1001u) << c.name;
    }
}

// The chunks point into `bytes`, so `bytes` must outlive the result. The optional is dereferenced
// unchecked: pass only assemblies whose header and chunk chain are read without a refusal.
std::vector<AssemblyChunk> chunksOf(const Bytes& bytes) {
    MessageQueue messages;
    const HeaderInfo header(messages, bytes);
    return *readChunks(messages, header);
}

// Unpacking with a budget that never runs out.
std::optional<std::shared_ptr<const UnpackedData>> unpackAll(MessageQueue& messages,
                                                             const std::vector<AssemblyChunk>& chunks) {
    uint64_t budget = UINT64_MAX;
    return buildUnpackedData(messages, chunks, budget);
}

// A single block at destination 0 is used where it lies: it needs no copy,
// so neither the size limit nor the storage budget applies to it.
TEST(UnpackedDataTest, SingleBlockAtZeroIsNotCopied) {
    RawAssembly raw;
    raw.chunks.push_back({{{1, 0, Bytes{1, 2, 3, 4}}, {2, 0, Bytes(4, 0)}}});
    const Bytes bytes = writeRawAssembly(raw);
    const auto chunks = chunksOf(bytes);
    MessageQueue messages;
    // With nothing in the budget, a copy of even one byte would be refused, so success shows that
    // none was made.
    uint64_t budget = 0;
    auto unpacked = buildUnpackedData(messages, chunks, budget);
    ASSERT_TRUE(unpacked);
    EXPECT_EQ((*unpacked)->data, chunks[0].data.data());
    EXPECT_EQ((*unpacked)->size, 4u);
    EXPECT_FALSE((*unpacked)->storage);
}

// Copied blocks take their bytes from the storage budget, refused before
// anything is allocated when it does not reach.
TEST(UnpackedDataTest, CopiedBlocksUseUpTheStorageBudget) {
    RawAssembly raw;
    // The destination is in the attributes from bit 8 up, counted in units of kDataBlockUnit, so 1
    // << 8 puts the second block at unit 1.
    raw.chunks.push_back({{{1, 0, Bytes{1, 2}}, {1, 1u << 8, Bytes{5, 6}}}});
    const Bytes bytes = writeRawAssembly(raw);
    const uint64_t size = kDataBlockUnit + 2;
    // With a unit of 512 KiB the size is 524290. A budget of 524289 is one short and stays
    // untouched, 524290 is used up to 0, and 524297 leaves 7.
    for (const uint64_t start : {size - 1, size, size + 7}) {
        SCOPED_TRACE(start);
        MessageQueue messages;
        uint64_t budget = start;
        auto unpacked = buildUnpackedData(messages, chunksOf(bytes), budget);
        if (start < size) {
            EXPECT_FALSE(unpacked);
            EXPECT_EQ(budget, start);
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].code, 12309u);
            continue;
        }
        ASSERT_TRUE(unpacked);
        EXPECT_EQ((*unpacked)->size, size);
        EXPECT_EQ(budget, start - size);
    }
}

TEST(UnpackedDataTest, BlocksLandAtTheirDestinations) {
    RawAssembly raw;
    raw.chunks.push_back({{{1, 0, Bytes{1, 2}}, {3, 0, Bytes{9}}}});
    raw.chunks.push_back({{{1, 1u << 8, Bytes{7, 8, 9}}}, 3}); // not plain: ignored
    raw.chunks.push_back({{{1, 2u << 8, Bytes{5, 6}}}});
    const Bytes bytes = writeRawAssembly(raw);
    MessageQueue messages;
    auto unpacked = unpackAll(messages, chunksOf(bytes));
    ASSERT_TRUE(unpacked);
    const UnpackedData& data = **unpacked;
    ASSERT_EQ(data.size, 2 * kDataBlockUnit + 2);
    EXPECT_EQ(data.data, data.storage.get());
    EXPECT_EQ(data.data[0], 1);
    EXPECT_EQ(data.data[1], 2);
    EXPECT_EQ(data.data[kDataBlockUnit], 0) << "the non-plain chunk contributed nothing";
    EXPECT_EQ(data.data[2 * kDataBlockUnit + 1], 6);
}

TEST(UnpackedDataTest, DestinationsBeyondTheLimitAreRefused) {
    // One byte in each unit up to 256 MiB, and one beyond.
    RawAssembly raw;
    raw.chunks.emplace_back();
    // 256 MiB / 512 KiB is 512, and unit 512 starts exactly at the limit, so its one byte is the
    // first beyond it. A lone block there would be refused for the zeros before it; with a byte in
    // each unit no gap reaches a full unit, and the size limit alone decides.
    const uint32_t lastUnit = uint32_t(kMaxUnpackedSize / kDataBlockUnit);
    for (uint32_t unit = 0; unit <= lastUnit; ++unit) raw.chunks[0].entries.push_back({1, unit << 8, Bytes{1}});
    const Bytes bytes = writeRawAssembly(raw);
    MessageQueue messages;
    EXPECT_FALSE(unpackAll(messages, chunksOf(bytes)));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].code, 12309u);
    EXPECT_EQ(messages[0].text, "the data blocks of an assembly unpack to more than the linker allows");
}

// Every data block may leave one 512 KiB unit of zeros before it, besides
// the rest of its own last unit: blocks at successive units, a single block
// at a later unit and blocks a unit apart load. A destination that would
// leave more zeros is refused as such, so a few bytes cannot claim hundreds
// of MiB.
TEST(UnpackedDataTest, EachBlockMayLeaveOneUnitOfZerosBeforeIt) {
    // 100 bytes more than a unit, so the block reaches into unit 1 and the next free unit is 2. A
    // block at unit 3 then leaves one unit empty, which is allowed.
    const uint32_t large = uint32_t(kDataBlockUnit + 100);
    struct Case {
        const char* name;
        std::vector<RawEntry> entries;
        uint64_t size; // 0: refused
        // Offset at which the byte 5 must be found, to show that a block landed at its destination
        // and not just that the total size fits. Refused rows do not use it.
        uint64_t fiveAt = 0;
    };
    // A first block at unit 1 leaves unit 0 empty and loads; at unit 2 it leaves two units and is
    // refused. The last row shows that a block without bytes counts too, because its destination
    // alone would stretch the result.
    const std::vector<Case> cases = {
        {"successive units", {{1, 0, Bytes(large, 1)}, {1, 2u << 8, Bytes{5}}, {1, 3u << 8, Bytes(9, 2)}},
         3 * kDataBlockUnit + 9, 2 * kDataBlockUnit},
        {"first block at unit 1", {{1, 1u << 8, Bytes{5}}}, kDataBlockUnit + 1, kDataBlockUnit},
        {"one unit skipped", {{1, 0, Bytes(large, 1)}, {1, 3u << 8, Bytes{5}}}, 3 * kDataBlockUnit + 1,
         3 * kDataBlockUnit},
        {"two small blocks, each a unit on", {{1, 1u << 8, Bytes{5}}, {1, 3u << 8, Bytes{6}}}, 3 * kDataBlockUnit + 1,
         kDataBlockUnit},
        {"first block at unit 2", {{1, 2u << 8, Bytes{5}}}, 0},
        {"two units skipped", {{1, 0, Bytes(large, 1)}, {1, 5u << 8, Bytes{5}}}, 0},
        {"empty block at unit 511", {{1, 0, Bytes(16, 1)}, {1, 511u << 8, {}}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawAssembly raw;
        raw.chunks.push_back({c.entries});
        const Bytes bytes = writeRawAssembly(raw);
        MessageQueue messages;
        auto unpacked = unpackAll(messages, chunksOf(bytes));
        if (c.size == 0) {
            EXPECT_FALSE(unpacked);
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].code, 12309u);
            EXPECT_EQ(messages[0].text, "the data blocks of an assembly leave more zeros than the linker allows");
            continue;
        }
        ASSERT_TRUE(unpacked);
        EXPECT_TRUE(messages.empty());
        EXPECT_EQ((*unpacked)->size, c.size);
        EXPECT_EQ((*unpacked)->data[c.fiveAt], 5);
    }
}

struct ReadDefinition {
    std::optional<Definition> definition;
    MessageQueue messages;
};

// Reads the first definition entry and ignores later ones. The chunks and the unpacked data are
// dereferenced unchecked, so `bytes` may be damaged inside the definition but not in its header,
// chunk chain or data blocks. `version` is not taken from the header.
ReadDefinition readFirstDefinition(const Bytes& bytes, uint16_t version = 9) {
    ReadDefinition result;
    const HeaderInfo header(result.messages, bytes);
    auto chunks = readChunks(result.messages, header);
    auto unpacked = unpackAll(result.messages, *chunks);
    for (const AssemblyChunk& chunk : *chunks)
        for (const AssemblyEntry& entry : chunk.entries)
            if (entry.type == AssemblyEntryType_Definition) {
                uint64_t nodeBudget = kMaxNodesPerLink;
                result.definition = readDefinition(result.messages, **unpacked, entry.attributes,
                                                   chunk.entryData(entry), version, nodeBudget);
                return result;
            }
    return result;
}

TEST(DefinitionReaderTest, StateCountAndStateWordsFollowTheAttributes) {
    // The count is in the attributes from bit 8 up, but 0 means a single state without state
    // words. 0x100 also gives one state, this time with words, so the count alone does not say
    // which form follows.
    EXPECT_EQ(DefinitionAttributes::stateCount(0), 1u);
    EXPECT_FALSE(DefinitionAttributes::hasStateWords(0));
    EXPECT_EQ(DefinitionAttributes::stateCount(0x100), 1u);
    EXPECT_TRUE(DefinitionAttributes::hasStateWords(0x100));
    EXPECT_EQ(DefinitionAttributes::stateCount(0x300), 3u);
    EXPECT_TRUE(DefinitionAttributes::hasStateWords(0x300));

    GraphSpec graph;
    graph.outputs = {{10, imageOutput(2, 1)}};
    graph.states = {{1, 2, {{0x0101, {}}}}, {3, 4, {{0x0202, {}}, {0x0303, {}}}}, {5, 6, {{0x0404, {}}}}};
    const auto read = readFirstDefinition(writeAssembly({9, 0, {graph}}));
    ASSERT_TRUE(read.definition);
    const auto& states = read.definition->states;
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[1].wordA, 3u);
    EXPECT_EQ(states[1].wordB, 4u);
    EXPECT_EQ(states[1].nodeOffsets.size(), 2u);

    // Without state words the attributes carry no count, so the graph has to shrink to one state.
    // The reader then fills in 0 and 0xFFFFFFFF for the two words.
    graph.states.resize(1);
    graph.stateWords = false;
    const auto plain = readFirstDefinition(writeAssembly({9, 0, {graph}}));
    ASSERT_TRUE(plain.definition);
    EXPECT_EQ(plain.definition->states[0].wordA, 0u);
    EXPECT_EQ(plain.definition->states[0].wordB, 0xFFFFFFFFu);
}

TEST(DefinitionReaderTest, DecodesOutputWordsInputTypesAndDefaults) {
    GraphSpec graph;
    // The first word yields type 3 and no format, while 5 comes back as a format. In the second,
    // bit 16 sets the dynamic size and the low 16 bits are the format.
    graph.outputs = {{1, typedOutput(3)}, {2, (1u << 16) | 0x0231}, {3, typedOutput(5)}};
    graph.inputs = {{7, 2, {1, 2, 3}}, {8, 11, {}}, {9, 5, {0, 0, 0, 0}}, {10, 6, {}}};
    graph.states[0].nodes.push_back({0x0202, {}});
    graph.outputs[2].node = 1;
    const Bytes bytes = writeAssembly({9, 0, {graph}});
    const auto read = readFirstDefinition(bytes, 9);
    ASSERT_TRUE(read.definition);
    const Definition& definition = *read.definition;
    EXPECT_EQ(definition.outputUids, (std::vector<uint32_t>{1, 2, 3}));
    const auto& outputs = definition.states[0].outputs;
    EXPECT_EQ(outputs[0].type, 3u);
    EXPECT_EQ(outputs[0].format, kNoFormat);
    EXPECT_EQ(outputs[1].type, 5u);
    EXPECT_EQ(outputs[1].format, 0x0231u);
    EXPECT_TRUE(outputs[1].dynamicSize);
    EXPECT_EQ(outputs[2].format, 5u);
    EXPECT_EQ(outputs[2].nodeIndex, 1u);
    EXPECT_EQ(definition.inputs[1].type, kUnusableInputType);
    EXPECT_EQ(definition.states[0].defaultsWordCount, 3u + 4u);
    // Images have default words only from version 8 on. That is why the reader needs the version:
    // for an older one, the same inputs would give a different defaults length.
    EXPECT_EQ(inputDefaultWords(KorvalithIOType_Image, 7), 0u);
    EXPECT_EQ(inputDefaultWords(KorvalithIOType_Image, 8), 4u);
}

TEST(DefinitionReaderTest, OffsetsOutsideTheDataAreRefused) {
    GraphSpec graph;
    graph.outputs = {{1, imageOutput(0)}};
    graph.inputs = {{2, 3, {1, 2, 3, 4}}};
    const Bytes valid = writeAssembly({9, 0, {graph}});
    // The definition entry follows the data block: find its state record.
    const auto chunks = chunksOf(valid);
    const size_t definitionStart = size_t(chunks[0].data.data() - valid.data()) + chunks[0].entries[1].dataOffset;
    // These sizes hold for one output and one input: 4 bytes of counts, 4 for the output and 8 for
    // the input. With more of either in the graph the state record moves, and the cases would
    // patch other words.
    const size_t state = definitionStart + 4 + 4 + 8;
    // 0x40000000 nodes of 4 bytes come to 2^32, which is 0 in 32-bit arithmetic, and 0xFFFFFFF0
    // plus a small length can wrap as well; both must still be recognised as outside.
    struct Case {
        const char* name;
        size_t offset;
        uint32_t value;
    } cases[] = {
        {"node count", state, 0x40000000},
        {"node list offset", state + 4, 0xFFFFFFF0},
        {"output table offset", state + 8, 0xFFFFFFF0},
        {"defaults offset", state + 12, 0xFFFFFFF0},
        {"output count", definitionStart, 0xFFFF0001},
    };
    for (const Case& c : cases) {
        Bytes bytes = valid;
        putU32(bytes, c.offset, c.value);
        const auto read = readFirstDefinition(bytes);
        EXPECT_FALSE(read.definition) << c.name;
        ASSERT_FALSE(read.messages.empty()) << c.name;
        EXPECT_EQ(read.messages.back().code, 1001u) << c.name;
    }
    GraphSpec badNode = graph;
    badNode.outputs[0].node = 4;
    EXPECT_FALSE(readFirstDefinition(writeAssembly({9, 0, {badNode}})).definition);
}

TEST(DefinitionReaderTest, AStateClaimingMoreThanAMillionNodesIsRefused) {
    GraphSpec graph;
    graph.outputs = {{1, imageOutput(0)}};
    // 1048577 nodes, one more than 2^20. All of them are really written, so the count is refused
    // although the data covers it, with the code of a truncated file.
    graph.states[0].nodes.assign((1u << 20) + 1, NodeSpec{0x010D, {}});
    const auto read = readFirstDefinition(writeAssembly({9, 0, {graph}}));
    EXPECT_FALSE(read.definition);
    ASSERT_FALSE(read.messages.empty());
    EXPECT_EQ(read.messages.back().code, 1001u);
}

// Every prefix and single-byte change of a valid assembly is either read
// or refused with a message; nothing is read outside the bytes.
TEST(DefinitionReaderTest, TruncationsAndCorruptionsNeverReadOutside) {
    GraphSpec graph;
    graph.outputs = {{1, imageOutput(0)}, {2, typedOutput(0)}};
    graph.inputs = {{3, 0, {7}}, {4, 1, {1, 2}}};
    graph.states = {{0, 1, {{0x0101, {1, 2, 3, 4}}, {0x0202, {}}}}, {0, 2, {{0x0303, {}}}}};
    const Bytes valid = writeAssembly({9, 0, {graph, graph}});
    // Returns true for an acceptable end: everything read, or a refusal with at least one message.
    // Each stage runs only after the one before succeeded, because a refused stage leaves nothing
    // to dereference.
    auto readAll = [](const Bytes& bytes) {
        MessageQueue messages;
        const HeaderInfo header(messages, bytes);
        if (!header.valid()) return !messages.empty();
        auto chunks = readChunks(messages, header);
        if (!chunks) return !messages.empty();
        auto unpacked = unpackAll(messages, *chunks);
        if (!unpacked) return !messages.empty();
        uint64_t nodeBudget = kMaxNodesPerLink;
        for (const AssemblyChunk& chunk : *chunks)
            for (const AssemblyEntry& entry : chunk.entries)
                if (entry.type == AssemblyEntryType_Definition && chunk.plain())
                    if (!readDefinition(messages, **unpacked, entry.attributes, chunk.entryData(entry), 9, nodeBudget))
                        return !messages.empty();
        return true;
    };
    // Each prefix is copied into a buffer of its own length, so a read past its end leaves the
    // allocation. The expectations cannot see that; it takes a memory checker. The last round is
    // the whole assembly.
    for (size_t length = 0; length <= valid.size(); ++length)
        EXPECT_TRUE(readAll(Bytes(valid.begin(), valid.begin() + length))) << length;
    for (size_t position = 0; position < valid.size(); ++position) {
        // 0x80 flips the top bit and 0xFF inverts the byte, so a zero top byte of an offset or
        // count becomes 0x80 or 0xFF and the value turns huge.
        for (uint8_t change : {uint8_t(0x80), uint8_t(0xFF)}) {
            Bytes bytes = valid;
            bytes[position] ^= change;
            EXPECT_TRUE(readAll(bytes)) << position;
        }
    }
}

} // namespace
} // namespace korvalith::testing
