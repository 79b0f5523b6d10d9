/*
 * Collects nodes, outputs, inputs, blocks, code, constants and pieces in member vectors, then
 * writes them out front to back in build(). The indices, slots and offsets returned by the add
 * calls are settled at the call, so callers can use them in later records. Absolute block offsets
 * are unknown until layout, so RecordWriter only notes which words need one, and build() patches
 * those words once the blocks have a place. build() is const and sorts copies, so a builder can be
 * built, extended and built again.
 */
#include "tests/support/engine_binary_builder.h"

#include <algorithm>
#include <bit>

namespace korvalith::testing {

using namespace korvalith::binary;

namespace {

// Growable little-endian output with alignment padding and patches.
class ByteWriter {
public:
    // Copies the value's bytes as they lie in memory, so the output has the byte order of the host
    // and includes any padding inside T. The returned offset is where a later patch() of the same
    // value goes.
    template <typename T>
    uint64_t put(const T& value) {
        const uint64_t at = bytes_.size();
        const auto* raw = reinterpret_cast<const uint8_t*>(&value);
        bytes_.insert(bytes_.end(), raw, raw + sizeof(T));
        return at;
    }
    uint64_t putBytes(std::span<const uint8_t> bytes) {
        const uint64_t at = bytes_.size();
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return at;
    }
    // Pads relative to the start of the whole output, so the result is an absolute alignment in
    // the binary. The alignment must not be zero.
    void align(uint64_t alignment) {
        while (bytes_.size() % alignment != 0) bytes_.push_back(0);
    }
    void zeros(uint64_t count) { bytes_.resize(bytes_.size() + count, 0); }
    // Overwrites in place and never grows the output, so all sizeof(T) bytes from this offset must
    // have been written already.
    template <typename T>
    void patch(uint64_t at, const T& value) {
        std::memcpy(bytes_.data() + at, &value, sizeof(T));
    }
    uint64_t size() const { return bytes_.size(); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// Finds the smallest exponent, at least 2, whose power of two holds the words: 0 to 4 words give
// 2, 5 words give 3 and 17 words give 5.
uint32_t chooseValueLog2(uint64_t words) {
    uint32_t log2 = 2;
    while ((uint64_t(1) << log2) < words) ++log2;
    return log2;
}

} // namespace

NodeRecordHeader nodeHeader(uint32_t kind, uint32_t log2Width, uint32_t log2Height) {
    return NodeRecordHeader{static_cast<uint8_t>(kind), makeSizeLog2(log2Width, log2Height), 0, 0};
}

void RecordWriter::append(const void* data, size_t size) {
    const auto* raw = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), raw, raw + size);
}

RecordWriter& RecordWriter::floats(std::initializer_list<float> values) {
    for (float value : values) f32(value);
    return *this;
}

RecordWriter& RecordWriter::bytes(std::initializer_list<uint8_t> values) {
    bytes_.insert(bytes_.end(), values);
    return *this;
}

RecordWriter& RecordWriter::region(uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1) {
    return u16(x0).u16(y0).u16(x1).u16(y1);
}

RecordWriter& RecordWriter::blockOffset(BlockId block, uint32_t delta) {
    // The position is taken before the placeholder is appended, so it names the first byte of the
    // zero word that build() overwrites.
    references_.push_back({bytes_.size(), block, delta});
    return u32(0);
}

// Adds a reference without writing bytes. The position counts from the start of the record, and
// the four bytes there must exist by the time build() patches them.
RecordWriter& RecordWriter::blockOffsetAt(size_t position, BlockId block, uint32_t delta) {
    references_.push_back({position, block, delta});
    return *this;
}

EngineBinaryBuilder::EngineBinaryBuilder(uint32_t engineId)
    : engineId_(engineId), targetWord_(makeTargetWord(true, kTargetAbi_SystemV)) {}

// Nodes are written in call order and are not sorted, so the returned index stays the node's place
// in the table.
uint32_t EngineBinaryBuilder::addNode(const RecordWriter& record, std::vector<uint32_t> inputs, uint32_t countFlags) {
    nodes_.push_back({record, std::move(inputs), countFlags});
    return static_cast<uint32_t>(nodes_.size() - 1);
}

void EngineBinaryBuilder::addImageOutput(uint32_t uid, uint32_t node, uint32_t pixelFormat, uint32_t mipCount,
                                         bool dynamicSize) {
    addOutput({uid, makeOutputFormatWord(pixelFormat, mipCount), dynamicSize ? kOutputFlag_DynamicSize : uint8_t(0),
               static_cast<uint8_t>(KorvalithIOType_Image), node});
}

void EngineBinaryBuilder::addValueOutput(uint32_t uid, uint32_t node, uint32_t valueType) {
    addOutput({uid, kOutputFormatWordNotImage, 0, static_cast<uint8_t>(valueType), node});
}

// The alignment applies to the index in initialWords_; the header slots are added afterwards.
// Skipped words get the free marker, allocated ones start at zero. After a single word, a request
// for four words aligned to four skips indices 1 to 3 and returns kValueHeaderSlots + 4.
uint32_t EngineBinaryBuilder::allocateWords(uint32_t count, uint32_t alignment) {
    while (initialWords_.size() % alignment != 0) initialWords_.push_back(kInitialValueFreeWord);
    const auto word = static_cast<uint32_t>(initialWords_.size());
    initialWords_.resize(initialWords_.size() + count, 0);
    return kValueHeaderSlots + word;
}

uint16_t EngineBinaryBuilder::addInput(uint32_t uid, uint32_t valueType, std::vector<uint32_t> defaultWords,
                                       std::vector<uint32_t> users, bool unlisted) {
    uint16_t slot = 0;
    // The reserved UID takes no storage: its default words are dropped and its slot stays 0.
    if (uid != kReservedInputUid) {
        const uint32_t words = valueWordsOfType(valueType);
        // The max keeps a type of zero words from passing alignment 0, which would divide by zero
        // in allocateWords().
        slot = static_cast<uint16_t>(allocateWords(words, words == 3 ? 4 : std::max(words, 1u)));
        // Surplus default words are ignored, and missing ones stay zero from the allocation.
        for (uint32_t i = 0; i < words && i < defaultWords.size(); ++i) {
            initialWords_[slot - kValueHeaderSlots + i] = defaultWords[i];
        }
    }
    inputs_.push_back({uid, valueType, slot, std::move(users), unlisted});
    return slot;
}

uint16_t EngineBinaryBuilder::reserveValueSlots(uint32_t count) {
    return static_cast<uint16_t>(allocateWords(count, 1));
}

BlockId EngineBinaryBuilder::addBlock(std::vector<uint8_t> bytes, uint32_t alignment) {
    blocks_.push_back({std::move(bytes), alignment, {}});
    return static_cast<BlockId>(blocks_.size() - 1);
}

BlockId EngineBinaryBuilder::addBlock(const RecordWriter& bytes, uint32_t alignment) {
    blocks_.push_back({bytes.data(), alignment, bytes.references()});
    return static_cast<BlockId>(blocks_.size() - 1);
}

// The tail padding lets the next function start on a 16-byte boundary: 20 bytes of code grow to
// 32, so the next call returns 32.
uint32_t EngineBinaryBuilder::addNativeFunction(std::span<const uint8_t> code) {
    const auto offset = static_cast<uint32_t>(nativeCode_.size());
    nativeCode_.insert(nativeCode_.end(), code.begin(), code.end());
    while (nativeCode_.size() % 16 != 0) nativeCode_.push_back(0);
    return offset;
}

// The result counts four-byte words, not bytes. From an empty pool, five words fill 20 bytes and
// are padded to 64, so this call returns 0 and the next one 16.
uint32_t EngineBinaryBuilder::appendConstants(std::span<const uint32_t> words) {
    const auto base = static_cast<uint32_t>(constantPool_.size() / 4);
    const auto* bytes = reinterpret_cast<const uint8_t*>(words.data());
    constantPool_.insert(constantPool_.end(), bytes, bytes + 4 * words.size());
    while (constantPool_.size() % 64 != 0) constantPool_.push_back(0);
    return base;
}

uint32_t EngineBinaryBuilder::addPiece(std::vector<uint8_t> bytes) {
    pieces_.push_back(std::move(bytes));
    return static_cast<uint32_t>(pieces_.size() - 1);
}

BuiltBinary EngineBinaryBuilder::build() const {
    BinaryLayout layout;
    ByteWriter out;

    // The stable sort keeps call order among equal UIDs, so duplicates reach the binary as given.
    auto outputs = outputs_;
    std::stable_sort(outputs.begin(), outputs.end(),
                     [](const BinaryOutputRecord& a, const BinaryOutputRecord& b) { return a.uid < b.uid; });
    auto inputs = inputs_;
    std::stable_sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.uid < b.uid; });

    out.put(BinaryPrologue{makeHeaderWord(engineId_), static_cast<uint16_t>(outputs.size())});
    for (const BinaryOutputRecord& output : outputs) out.put(output);

    layout.nodeTableOffset = out.put(static_cast<uint32_t>(nodes_.size()));
    // Record offsets are not known yet, so one zero word per node is reserved here and patched as
    // each record is placed.
    const uint64_t nodeOffsets = out.size();
    out.zeros(4 * nodes_.size());
    // The directory is reserved in the same way and patched last, when the offsets and sizes of
    // all sections are known.
    layout.directoryOffset = out.size();
    out.zeros(sizeof(BinaryDirectory));

    layout.nodeInputsOffset = out.size();
    uint32_t nodeInputCount = 0;
    // The lists are joined without separators and can be split only by the counts that follow, so
    // both loops must walk nodes_ in the same order.
    for (const Node& node : nodes_) {
        for (uint32_t input : node.inputs) out.put(input);
        nodeInputCount += static_cast<uint32_t>(node.inputs.size());
    }
    layout.nodeInputCountsOffset = out.size();
    for (const Node& node : nodes_) out.put(static_cast<uint32_t>(node.inputs.size()) | node.countFlags);

    // Only words beyond the header slots count here. A negative override means that none was set.
    const uint32_t valueLog2 =
        valueLog2Override_ >= 0 ? static_cast<uint32_t>(valueLog2Override_) : chooseValueLog2(initialWords_.size());
    layout.valueCountWordOffset =
        out.put(ValueCountWord{static_cast<uint8_t>(valueLog2), 0, static_cast<uint16_t>(inputs.size())});

    layout.inputRecordsOffset = out.size();
    for (const Input& input : inputs) {
        // An unlisted input stores the marker in place of a user count and writes no user words,
        // so the next record follows at once.
        const uint64_t users = input.unlisted ? kInputUsersUnlisted : input.users.size();
        layout.inputRecordOffsets.push_back(
            out.put(BinaryInputRecord{makeInputRecordHead(input.valueType, users), input.slot, input.uid}));
        if (!input.unlisted) {
            for (uint32_t user : input.users) out.put(user);
        }
    }

    // Node records, each followed by the blocks it refers to first.
    layout.blockOffsets.assign(blocks_.size(), 0);
    // Marks blocks already written, so a block shared by several records is stored once and later
    // references reuse its offset.
    std::vector<bool> placed(blocks_.size(), false);
    const auto placeBlock = [&](BlockId block) {
        out.align(blocks_[block].alignment);
        layout.blockOffsets[block] = out.putBytes(blocks_[block].bytes);
        placed[block] = true;
    };
    for (size_t i = 0; i < nodes_.size(); ++i) {
        out.align(4);
        const uint64_t recordOffset = out.putBytes(nodes_[i].record.data());
        layout.nodeRecordOffsets.push_back(recordOffset);
        out.patch(nodeOffsets + 4 * i, static_cast<uint32_t>(recordOffset));
        for (const auto& reference : nodes_[i].record.references()) {
            if (!placed[reference.block]) placeBlock(reference.block);
            out.patch(recordOffset + reference.position,
                      static_cast<uint32_t>(layout.blockOffsets[reference.block] + reference.delta));
        }
    }
    for (BlockId block = 0; block < blocks_.size(); ++block) {
        if (!placed[block]) placeBlock(block);
    }
    // Blocks may name each other in either direction, so their references are patched only after
    // every block has an offset.
    for (BlockId block = 0; block < blocks_.size(); ++block)
        for (const auto& reference : blocks_[block].references)
            out.patch(layout.blockOffsets[block] + reference.position,
                      static_cast<uint32_t>(layout.blockOffsets[reference.block] + reference.delta));

    BinaryDirectory& directory = layout.directory;
    directory.targetWord = targetWord_;
    directory.nodeInputCount = nodeInputCount;
    // An empty section keeps offset and size at zero, as the checker demands. Padding goes into a
    // copy: five words become eight, or 32 bytes.
    if (!initialWords_.empty()) {
        std::vector<uint32_t> words = initialWords_;
        while (words.size() % 4 != 0) words.push_back(kInitialValuePadWord);
        out.align(16);
        directory.initialValuesOffset =
            static_cast<uint32_t>(out.putBytes({reinterpret_cast<const uint8_t*>(words.data()), 4 * words.size()}));
        directory.initialValuesSize = static_cast<uint32_t>(4 * words.size());
    }
    if (!nativeCode_.empty()) {
        out.align(16);
        directory.nativeCodeOffset = static_cast<uint32_t>(out.putBytes(nativeCode_));
        directory.nativeCodeSize = static_cast<uint32_t>(nativeCode_.size());
    }
    if (!constantPool_.empty()) {
        out.align(16);
        directory.constantPoolOffset = static_cast<uint32_t>(out.putBytes(constantPool_));
        directory.constantPoolSize = static_cast<uint32_t>(constantPool_.size());
    }
    if (!pieces_.empty()) {
        // Offsets are relative to the piece area and rounded up to 64: sizes 100, 10 and 5 give 0,
        // 128 and 192.
        std::vector<uint64_t> offsets(pieces_.size());
        for (size_t j = 1; j < pieces_.size(); ++j) {
            offsets[j] = (offsets[j - 1] + pieces_[j - 1].size() + 63) / 64 * 64;
        }
        out.align(8);
        directory.pieceCount = static_cast<uint32_t>(pieces_.size());
        directory.pieceOffsetTableOffset = static_cast<uint32_t>(out.size());
        for (uint64_t offset : offsets) out.put(offset);
        out.align(kPieceAlignment);
        directory.pieceAreaOffset = static_cast<uint32_t>(out.size());
        for (size_t j = 0; j < pieces_.size(); ++j) {
            // Fills the gap up to the piece's start, which for those sizes is 0, 28 and 54 bytes.
            // Nothing is padded after the last piece.
            out.zeros(directory.pieceAreaOffset + offsets[j] - out.size());
            out.putBytes(pieces_[j]);
        }
    }
    // The directory variable refers into layout, so the returned layout holds the same values as
    // the bytes.
    out.patch(layout.directoryOffset, directory);
    return BuiltBinary{AlignedBytes(std::span<const uint8_t>(out.bytes())), layout};
}

} // namespace korvalith::testing
