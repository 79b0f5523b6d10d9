/*
 * Opens an engine binary held in memory as a view of counts and offsets, and reads its records
 * through bounds-checked accessors. openEngineBinary tests the pointer, readFixedPart then derives
 * each table's position from the counts before it, and the validators walk the tables using those
 * positions, so that order must stay. The accessors answer a bad index with an empty or zero
 * value. Input records vary in length, so buildInputIndex has to run before they can be read by
 * index. The view points into the caller's bytes, which must outlive it.
 */
#include "engine/core/binary_view.h"

#include "engine/core/cpu_features.h"

namespace korvalith::engine {

using namespace korvalith::binary;

namespace {

// True when [offset, offset + length) lies inside a binary of the given size.
bool fits(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

// A block of the directory: empty blocks may carry any offset (the writer
// leaves 0); others must lie inside the binary.
bool blockFits(uint32_t offset, uint32_t length, uint64_t size) { return length == 0 || fits(offset, length, size); }

// Reads the fixed part: header, counts, table positions, directory and value
// count word. Every later table is then known to start inside the binary.
KorvalithErrorCode readFixedPart(const ByteReader& bytes, EngineBinaryView& view) {
    const auto header = bytes.u16(0);
    if (!header || !headerWordWellFormed(*header)) return KorvalithErrorCode_BadBinaryHeader;
    // The platform id is the top six bits of the 16-bit header word: 0x0C00 >> 10 gives 3.
    view.platformId = static_cast<uint8_t>(*header >> 10);
    view.formatVersion = static_cast<uint16_t>(headerFormatVersion(*header));
    // Checked before anything else is read, because the positions computed below hold only for
    // this format version.
    if (view.formatVersion != kFormatVersion) return KorvalithErrorCode_WrongFormatVersion;

    const auto outputCount = bytes.u16(2);
    if (!outputCount) return KorvalithErrorCode_MalformedBinary;
    view.outputCount = *outputCount;
    view.outputsOffset = sizeof(BinaryPrologue);

    const uint64_t nodeTable = view.outputsOffset + sizeof(BinaryOutputRecord) * view.outputCount;
    const auto nodeCount = bytes.u32(nodeTable);
    if (!nodeCount) return KorvalithErrorCode_MalformedBinary;
    view.nodeCount = *nodeCount;
    view.nodeOffsetsOffset = nodeTable + 4;

    // The node count word is followed by one 4-byte offset per node, then the directory. With the
    // node table at 100 and 3 nodes, the offsets start at 104 and the directory at 116.
    const uint64_t directoryOffset = view.nodeOffsetsOffset + 4 * view.nodeCount;
    const auto directory = bytes.read<BinaryDirectory>(directoryOffset);
    if (!directory) return KorvalithErrorCode_MalformedBinary;
    view.directory = *directory;
    view.pieceCount = directory->pieceCount;
    view.nodeInputCount = directory->nodeInputCount;
    view.nodeInputsOffset = directoryOffset + sizeof(BinaryDirectory);
    view.nodeInputCountsOffset = view.nodeInputsOffset + 4 * view.nodeInputCount;

    // This word lies behind the output, node and node input tables, so reading it successfully
    // also proves that those tables fit in the binary.
    const uint64_t valueWordOffset = view.nodeInputCountsOffset + 4 * view.nodeCount;
    const auto valueWord = bytes.read<ValueCountWord>(valueWordOffset);
    if (!valueWord) return KorvalithErrorCode_MalformedBinary;
    const uint32_t log2Slots = valueWord->log2SlotCount & kValueSlotLog2Mask;
    // Must precede the shift below, which is undefined for a count of 64 or more. A stored 5 gives
    // 32 slots.
    if (log2Slots > kMaxValueSlotLog2) return KorvalithErrorCode_MalformedBinary;
    view.valueSlotCount = uint64_t(1) << log2Slots;
    view.inputCount = valueWord->inputCount;
    view.inputRecordsOffset = valueWordOffset + sizeof(ValueCountWord);
    return KorvalithErrorCode_None;
}

bool outputsValid(const EngineBinaryView& view) {
    for (uint64_t i = 0; i < view.outputCount; ++i) {
        // In a binary without nodes any output fails here, since even index 0 is out of range.
        if (view.outputRecord(i).nodeIndex >= view.nodeCount) return false;
    }
    return true;
}

// Node records must have their header inside the binary; the per-node
// input runs must tile the node input list exactly, and every node reads
// only nodes listed before it.
bool nodesValid(const EngineBinaryView& view) {
    const ByteReader bytes = view.bytes();
    uint64_t entry = 0;
    for (uint64_t node = 0; node < view.nodeCount; ++node) {
        if (!fits(view.nodeRecordOffset(node), sizeof(NodeRecordHeader), view.size())) return false;
        const uint32_t inputs = view.nodeInputCountWord(node) & kNodeInputCountMask;
        // entry never passes nodeInputCount, so the subtraction cannot wrap. With 5 entries and a
        // first node taking 2, the second may take at most 3.
        if (inputs > view.nodeInputCount - entry) return false;
        for (uint32_t k = 0; k < inputs; ++k, ++entry) {
            // A failed read becomes UINT32_MAX and is refused like any forward reference. The rule
            // keeps the graph free of cycles and means node 0 can have no inputs.
            if (bytes.u32(view.nodeInputsOffset + 4 * entry).value_or(UINT32_MAX) >= node) return false;
        }
    }
    // Entries left over belong to no node, so they make the binary malformed too.
    return entry == view.nodeInputCount;
}

// Walks the input records: each lies inside the binary, its value fits the
// dynamic value block and its users are nodes of the binary.
bool inputsValid(const EngineBinaryView& view) {
    const ByteReader bytes = view.bytes();
    const uint64_t valueWords = dynamicStateSize(view) / 4;
    uint64_t offset = view.inputRecordsOffset;
    for (uint64_t i = 0; i < view.inputCount; ++i) {
        const auto record = bytes.read<BinaryInputRecord>(offset);
        if (!record) return false;
        // The length comes from the record's own head, so a record can be located only by walking
        // all those before it.
        const uint64_t length = inputRecordSize(record->head);
        if (!fits(offset, length, view.size())) return false;
        const uint32_t type = inputRecordType(record->head);
        // Has to come before valueWordsOfType, which is then asked only about types in range.
        if (type > KorvalithIOType_Last) return false;
        // The sum is made in 64 bits so that a huge slot cannot wrap. In a block of 64 words, a
        // 4-word value fits at slot 60 but not at 61.
        if (uint64_t(record->valueSlot) + valueWordsOfType(type) > valueWords) return false;
        // Slots 0-15 are the block's header, which the engine writes while
        // decoding; only the reserved input sits there, at slot 0.
        if (record->valueSlot < kValueHeaderSlots && !(record->uid == kReservedInputUid && record->valueSlot == 0))
            return false;
        const uint32_t users = inputRecordListedUsers(record->head);
        for (uint32_t k = 0; k < users; ++k) {
            // The read is dereferenced without a test because the record's whole length was
            // checked above. The user list starts 8 bytes into the record, which must agree with
            // the sizeof used in inputRecordUser.
            if (*bytes.u32(offset + 8 + 4 * uint64_t(k)) >= view.nodeCount) return false;
        }
        offset += length;
    }
    return true;
}

bool blocksValid(const EngineBinaryView& view) {
    const BinaryDirectory& directory = view.directory;
    const uint64_t size = view.size();
    if (!blockFits(directory.initialValuesOffset, directory.initialValuesSize, size)) return false;
    // InitialValues are copied to word 16 of the value block.
    if (directory.initialValuesSize > dynamicStateSize(view) - 4 * kValueHeaderSlots) return false;
    if (!blockFits(directory.nativeCodeOffset, directory.nativeCodeSize, size)) return false;
    if (!blockFits(directory.constantPoolOffset, directory.constantPoolSize, size)) return false;
    // Without pieces the table and area offsets are never used, so they are not judged.
    if (view.pieceCount == 0) return true;
    // Covers the entire table of 8-byte offsets, which is what permits the unchecked dereference
    // in the loop.
    if (!fits(directory.pieceOffsetTableOffset, 8 * view.pieceCount, size)) return false;
    if (directory.pieceAreaOffset > size) return false;
    const ByteReader bytes = view.bytes();
    for (uint64_t j = 0; j < view.pieceCount; ++j) {
        const uint64_t pieceOffset = *bytes.u64(directory.pieceOffsetTableOffset + 8 * j);
        // Offsets count from the piece area, not from the start of the binary. With size 1000 and
        // the area at 600, up to 400 is accepted, 400 being an empty piece at the end. Ascending
        // order is not required here; piece() copes with that.
        if (pieceOffset > size - directory.pieceAreaOffset) return false;
    }
    return true;
}

} // namespace

BinaryOutputRecord EngineBinaryView::outputRecord(uint64_t index) const {
    if (index >= outputCount) return {};
    return bytes()
        .read<BinaryOutputRecord>(outputsOffset + sizeof(BinaryOutputRecord) * index)
        .value_or(BinaryOutputRecord{});
}

uint32_t EngineBinaryView::nodeRecordOffset(uint64_t node) const {
    if (node >= nodeCount) return 0;
    return bytes().u32(nodeOffsetsOffset + 4 * node).value_or(0);
}

NodeRecordHeader EngineBinaryView::nodeRecordHeader(uint64_t node) const {
    // The index is tested here as well because nodeRecordOffset answers a bad one with 0, which is
    // a readable position: the binary's own header.
    if (node >= nodeCount) return {};
    return bytes().read<NodeRecordHeader>(nodeRecordOffset(node)).value_or(NodeRecordHeader{});
}

uint32_t EngineBinaryView::nodeInputCountWord(uint64_t node) const {
    if (node >= nodeCount) return 0;
    return bytes().u32(nodeInputCountsOffset + 4 * node).value_or(0);
}

uint32_t EngineBinaryView::nodeInput(uint64_t entry) const {
    if (entry >= nodeInputCount) return 0;
    return bytes().u32(nodeInputsOffset + 4 * entry).value_or(0);
}

BinaryInputRecord EngineBinaryView::inputRecord(uint64_t index) const {
    // Until buildInputIndex has set inputIndex, every index yields an empty record.
    if (inputIndex == nullptr || index >= inputCount) return {};
    return bytes().read<BinaryInputRecord>(inputIndex[index]).value_or(BinaryInputRecord{});
}

uint32_t EngineBinaryView::inputRecordUser(uint64_t index, uint32_t user) const {
    if (user >= inputRecordListedUsers(inputRecord(index).head)) return 0;
    return bytes().u32(inputIndex[index] + sizeof(BinaryInputRecord) + 4 * uint64_t(user)).value_or(0);
}

// Only starts are stored, so a piece ends where the next one begins, or at the end of the binary
// if it is the last or the next start is lower. With the area at 600, size 1000 and offsets 0, 150
// and 100, piece 0 is 600 to 750, piece 1 runs from 750 to 1000 and piece 2 from 700 to 1000. An
// unreadable offset becomes size(), which leads to an empty span.
std::span<const uint8_t> EngineBinaryView::piece(uint64_t index) const {
    if (index >= pieceCount) return {};
    const ByteReader reader = bytes();
    const uint64_t start =
        directory.pieceAreaOffset + reader.u64(directory.pieceOffsetTableOffset + 8 * index).value_or(size());
    uint64_t stop = size();
    if (index + 1 < pieceCount) {
        const uint64_t next =
            directory.pieceAreaOffset + reader.u64(directory.pieceOffsetTableOffset + 8 * (index + 1)).value_or(size());
        if (next >= start && next <= size()) stop = next;
    }
    if (start > stop) return {};
    return reader.bytes(start, stop - start).value_or(std::span<const uint8_t>{});
}

std::span<const uint8_t> EngineBinaryView::initialValues() const {
    if (directory.initialValuesSize == 0) return {};
    return bytes()
        .bytes(directory.initialValuesOffset, directory.initialValuesSize)
        .value_or(std::span<const uint8_t>{});
}

std::span<const uint8_t> EngineBinaryView::nativeCode() const {
    if (directory.nativeCodeSize == 0) return {};
    return bytes().bytes(directory.nativeCodeOffset, directory.nativeCodeSize).value_or(std::span<const uint8_t>{});
}

std::span<const uint8_t> EngineBinaryView::constantPool() const {
    if (directory.constantPoolSize == 0) return {};
    return bytes().bytes(directory.constantPoolOffset, directory.constantPoolSize).value_or(std::span<const uint8_t>{});
}

// The view is reset first, but a failure can leave it partly filled, so callers must look at the
// code before using it.
KorvalithErrorCode openEngineBinaryView(const void* data, uint64_t size, EngineBinaryView& view) {
    view = EngineBinaryView{};
    view.base = static_cast<const uint8_t*>(data);
    view.end = view.base + size;
    const KorvalithErrorCode fixed = readFixedPart(view.bytes(), view);
    if (fixed != KorvalithErrorCode_None) return fixed;
    if (!outputsValid(view) || !nodesValid(view) || !inputsValid(view) || !blocksValid(view)) {
        return KorvalithErrorCode_MalformedBinary;
    }
    return KorvalithErrorCode_None;
}

KorvalithErrorCode checkBinaryTarget(const EngineBinaryView& view, uint32_t enginePlatformId, uint32_t cpuFeatures) {
    if (view.platformId != enginePlatformId) return KorvalithErrorCode_WrongPlatform;
    const uint32_t target = view.directory.targetWord;
    if (targetNativeCode(target) != 1) return KorvalithErrorCode_UnsupportedNativeCode;
    // The upper half of the target word names the ABI. A mismatch shares its error code with a
    // missing instruction set.
    if ((target >> 16) != kTargetAbi_SystemV) return KorvalithErrorCode_CpuFeaturesMissing;
    // Any level other than kTargetCpu_Sse41 is treated as needing SSE2 only.
    const uint32_t needed = targetCpuLevel(target) == kTargetCpu_Sse41 ? CpuFeature_SSE41 : CpuFeature_SSE2;
    if ((cpuFeatures & needed) == 0) return KorvalithErrorCode_CpuFeaturesMissing;
    return KorvalithErrorCode_None;
}

// A null acceptance skips the target check, so a binary for another platform can still be opened
// and inspected. With one given, a malformed binary is reported as such before any platform
// mismatch.
OpenedBinary openEngineBinary(const void* data, uint64_t size, const BinaryAcceptance* acceptance) {
    OpenedBinary opened{KorvalithErrorCode_None, EngineBinaryView{}};
    if (data == nullptr) {
        opened.code = KorvalithErrorCode_InvalidArgument;
    } else if (reinterpret_cast<uintptr_t>(data) % 16 != 0) {
        opened.code = KorvalithErrorCode_UnalignedBinary;
    } else {
        opened.code = openEngineBinaryView(data, size, opened.view);
        if (opened.code == KorvalithErrorCode_None && acceptance != nullptr) {
            opened.code = checkBinaryTarget(opened.view, acceptance->platformId, acceptance->cpuFeatures);
        }
    }
    return opened;
}

// Expects a view that passed openEngineBinaryView, and room for inputCount entries in index.
// Records of 12 and 20 bytes starting at 300 give the entries 300 and 312. The view keeps the
// caller's pointer, so the array must live as long as the view is used.
void buildInputIndex(EngineBinaryView& view, uint64_t* index) {
    const ByteReader bytes = view.bytes();
    uint64_t offset = view.inputRecordsOffset;
    for (uint64_t i = 0; i < view.inputCount; ++i) {
        index[i] = offset;
        offset += inputRecordSize(bytes.read<BinaryInputRecord>(offset).value_or(BinaryInputRecord{}).head);
    }
    view.inputIndex = index;
}

// A binary search, which needs the output records in ascending uid order. Looking for 7 among 3,
// 7, 9, 12 probes index 2 (9, too high), then index 1. If a uid occurs twice, whichever record is
// probed first is returned.
std::optional<uint64_t> findOutputRecord(const EngineBinaryView& view, uint32_t uid) {
    uint64_t first = 0;
    uint64_t last = view.outputCount;
    while (first < last) {
        const uint64_t middle = first + (last - first) / 2;
        const uint32_t middleUid = view.outputRecord(middle).uid;
        if (middleUid == uid) return middle;
        if (middleUid > uid) {
            last = middle;
        } else {
            first = middle + 1;
        }
    }
    return std::nullopt;
}

} // namespace korvalith::engine
