/*
 * Copies a binary's bytes, takes the fixed part apart front to back, then checks the resulting
 * tables against each other and against the blocks they point to, adding one line of text per
 * broken rule. Reading comes first because each table starts where the counts before it say; a
 * table that does not fit stops the run, so the later checks are skipped and the tables stay
 * partly filled. A broken rule, in contrast, lets the checks go on. The accessors at the end work
 * on the same copied bytes and tables, and those that index by node rely on a complete read.
 */
#include "tests/support/linked_binary_reader.h"

#include "korvalith/byte_reader.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace korvalith::testing {

using namespace korvalith::binary;

namespace {

class Reader {
public:
    explicit Reader(LinkedBinary& out) : out_(out), bytes_(out.bytes.data(), out.bytes.size()) {}

    void run() {
        if (!readFixedPart()) return;
        checkOutputs();
        checkNodes();
        checkInputs();
        checkDirectory();
    }

private:
    template <typename... Parts>
    void report(const Parts&... parts) {
        // The fold streams the parts one after another without separators, so the spaces must be
        // in the arguments: ("node ", 3, " kind ", 40) gives "node 3 kind 40".
        std::ostringstream text;
        (text << ... << parts);
        out_.problems.push_back(text.str());
    }

    bool readFixedPart() {
        const auto prologue = bytes_.read<BinaryPrologue>(0);
        if (!prologue) {
            report("binary shorter than its prologue");
            return false;
        }
        out_.headerWord = prologue->headerWord;
        // A bad header word or version is reported without stopping: the tables behind it are
        // still read with the same layout.
        if (!headerWordWellFormed(prologue->headerWord)) report("header word lacks bit 7 or has bit 15");
        if (headerFormatVersion(prologue->headerWord) != kFormatVersion) report("format version is not 14");
        // The output records start at byte 4 and take 12 bytes each, so with 2 outputs the node
        // count is at byte 28 and the node offsets begin at 32.
        uint64_t at = 4;
        for (uint32_t i = 0; i < prologue->outputCount; ++i, at += 12) {
            const auto output = bytes_.read<BinaryOutputRecord>(at);
            if (!output) return fail("output table");
            out_.outputs.push_back(*output);
        }
        const auto nodeCount = bytes_.u32(at);
        // The count is widened to 64 bits before it is multiplied, so a huge value cannot wrap to
        // a small size and pass the test. Once it holds, the loop below may dereference its reads
        // unchecked.
        if (!nodeCount || !bytes_.contains(at + 4, 4 * uint64_t(*nodeCount))) return fail("node offset table");
        at += 4;
        for (uint32_t i = 0; i < *nodeCount; ++i, at += 4) out_.nodeOffsets.push_back(*bytes_.u32(at));
        const auto directory = bytes_.read<BinaryDirectory>(at);
        if (!directory) return fail("directory");
        out_.directory = *directory;
        at += sizeof(BinaryDirectory);
        const uint64_t listWords = directory->nodeInputCount, countWords = *nodeCount;
        // One test covers both tables and the value count word after them, which the unchecked
        // reads below depend on. With 5 list entries and 3 nodes it asks for 4 * 8 + 4 = 36 bytes.
        if (!bytes_.contains(at, 4 * (listWords + countWords) + 4)) return fail("node input table");
        for (uint64_t i = 0; i < listWords; ++i, at += 4) out_.nodeInputList.push_back(*bytes_.u32(at));
        for (uint64_t i = 0; i < countWords; ++i, at += 4) out_.countWords.push_back(*bytes_.u32(at));
        out_.valueCount = *bytes_.read<ValueCountWord>(at);
        at += 4;
        for (uint32_t i = 0; i < out_.valueCount.inputCount; ++i) {
            const auto head = bytes_.read<BinaryInputRecord>(at);
            // The head is read first because it encodes the length of its own record; then the
            // whole record is tested before the user words, which start at its byte 8, are read.
            if (!head || !bytes_.contains(at, inputRecordSize(head->head))) return fail("input records");
            LinkedInputRecord record{*head, {}};
            for (uint32_t k = 0; k < inputRecordListedUsers(head->head); ++k)
                record.users.push_back(*bytes_.u32(at + 8 + 4 * uint64_t(k)));
            out_.inputs.push_back(std::move(record));
            at += inputRecordSize(head->head);
        }
        out_.fixedPartEnd = at;
        return true;
    }

    bool fail(const char* table) {
        report(table, " reaches outside the binary");
        return false;
    }

    void checkOutputs() {
        for (size_t i = 0; i < out_.outputs.size(); ++i) {
            const BinaryOutputRecord& output = out_.outputs[i];
            if (i > 0 && output.uid <= out_.outputs[i - 1].uid) report("output ", i, " UID not ascending");
            if (output.nodeIndex >= out_.nodeCount()) report("output ", i, " names node ", output.nodeIndex);
            if (output.flags & ~kOutputFlag_DynamicSize) report("output ", i, " has flag bits 0-6");
            if (output.valueType > 10) report("output ", i, " value type ", int(output.valueType));
            // The two sides must differ: type 5 needs a real format word and every other type
            // needs kOutputFormatWordNotImage. Type 5 with that word gives true == true and is
            // reported.
            if ((output.valueType == 5) == (output.formatWord == kOutputFormatWordNotImage))
                report("output ", i, " format word does not match its value type");
        }
    }

    void checkNodes() {
        // Runs across the nodes, not per node: the input list has no offsets, so a node's entries
        // start where the counts of the nodes before it end.
        uint64_t entry = 0;
        for (size_t node = 0; node < out_.nodeCount(); ++node) {
            const uint32_t offset = out_.nodeOffsets[node];
            if (offset % 4 != 0) report("node ", node, " record not 4-aligned");
            // Offsets must strictly rise, so two nodes sharing one record are reported too, and
            // the first record must not overlap the fixed part.
            if (offset < out_.fixedPartEnd || (node > 0 && offset <= out_.nodeOffsets[node - 1]))
                report("node ", node, " record out of order");
            const auto header = bytes_.read<NodeRecordHeader>(offset);
            if (!header) {
                report("node ", node, " record outside the binary");
            } else {
                const uint32_t kind = header->kindByte & kNodeKindMask;
                if (kind >= FilterKind_Count || kind == 28 || kind == 36) report("node ", node, " kind ", kind);
                if ((header->byte2 >> kChannelModeShift) != 0) report("node ", node, " channel mode set");
            }
            const uint32_t count = out_.countWords[node];
            if (count & ~(kNodeInputCountMask | kNodeInputFlagMask)) report("node ", node, " count word bits 13-28");
            for (uint32_t k = 0; k < (count & kNodeInputCountMask); ++k, ++entry) {
                // Keeps counting past the list's end instead of leaving the loop, so that the sum
                // reported below is the full one: counts 2 and 1 over a list of 2 entries give 3.
                if (entry >= out_.nodeInputList.size()) continue;
                // Inputs must come earlier in node order: node 3 may read nodes 0 to 2, and a node
                // that reads itself is reported as well.
                if (out_.nodeInputList[entry] >= node)
                    report("node ", node, " reads node ", out_.nodeInputList[entry], ", not listed before it");
            }
        }
        if (entry != out_.nodeInputList.size()) report("node input counts sum to ", entry);
    }

    void checkInputs() {
        const uint32_t log2 = out_.valueCount.log2SlotCount;
        if (log2 < 2 || log2 > kMaxValueSlotLog2) report("log2 value slot count ", log2);
        if (out_.valueCount.reserved != 0) report("value count word byte 1 set");
        // A log2 out of range was reported above but not refused, so it is masked before the
        // shift; shifting a 64-bit value by 64 or more is undefined.
        const uint64_t slots = uint64_t(1) << (log2 & kValueSlotLog2Mask);
        for (size_t i = 0; i < out_.inputs.size(); ++i) {
            const LinkedInputRecord& input = out_.inputs[i];
            if (i > 0 && input.head.uid <= out_.inputs[i - 1].head.uid) report("input ", i, " UID not ascending");
            if (input.type() > 10) report("input ", i, " value type ", input.type());
            const uint32_t slot = input.head.valueSlot;
            // The reserved input must have slot 0; the others start behind the header slots and
            // must end within the value slots. With log2 2 there are 4 slots, so a four-word value
            // fits at kValueHeaderSlots and nowhere else.
            if (input.head.uid == kReservedInputUid) {
                if (slot != 0) report("reserved input slot ", slot);
            } else if (slot < kValueHeaderSlots || slot + valueWordsOfType(input.type()) > kValueHeaderSlots + slots) {
                report("input ", i, " slot ", slot, " outside the value slots");
            }
            for (size_t k = 0; k < input.users.size(); ++k) {
                if (input.users[k] >= out_.nodeCount()) report("input ", i, " user ", input.users[k]);
                if (k > 0 && input.users[k] <= input.users[k - 1]) report("input ", i, " users not ascending");
            }
        }
    }

    void checkBlock(const char* name, uint32_t offset, uint32_t size, uint32_t alignment, uint32_t multiple) {
        // An absent block has both words zero, and the remaining rules do not apply to it.
        if (size == 0) {
            if (offset != 0) report(name, " empty with offset ", offset);
            return;
        }
        if (offset % alignment != 0) report(name, " not ", alignment, "-aligned");
        if (size % multiple != 0) report(name, " size not a multiple of ", multiple);
        if (offset < out_.fixedPartEnd || !bytes_.contains(offset, size)) report(name, " outside the binary");
    }

    void checkDirectory() {
        const BinaryDirectory& d = out_.directory;
        if (d.targetWord >> 24) report("target word byte 3 set");
        checkBlock("InitialValues", d.initialValuesOffset, d.initialValuesSize, 16, 16);
        // Compares bytes with slots of 4 bytes each: log2 3 means 8 slots, so the block may take
        // up to 32 bytes.
        if (d.initialValuesSize > 4 * (uint64_t(1) << (out_.valueCount.log2SlotCount & kValueSlotLog2Mask)))
            report("InitialValues larger than the value slots");
        checkBlock("NativeCodeBlock", d.nativeCodeOffset, d.nativeCodeSize, 16, 16);
        checkBlock("BinaryConstantPool", d.constantPoolOffset, d.constantPoolSize, 16, 64);
        if (d.pieceCount == 0) {
            if (d.pieceOffsetTableOffset != 0 || d.pieceAreaOffset != 0) report("piece words set without pieces");
            return;
        }
        if (d.pieceOffsetTableOffset % 8 != 0) report("piece offset table not 8-aligned");
        if (d.pieceAreaOffset % kPieceAlignment != 0) report("piece area not 64-aligned");
        for (uint32_t j = 0; j < d.pieceCount; ++j) {
            // The table holds 64-bit offsets relative to the piece area, not to the binary. The
            // length 0 tests just the start of the piece.
            const auto offset = bytes_.u64(d.pieceOffsetTableOffset + 8 * uint64_t(j));
            if (!offset || *offset % kPieceAlignment != 0 || !bytes_.contains(d.pieceAreaOffset + *offset, 0))
                report("piece ", j, " offset");
        }
    }

    LinkedBinary& out_;
    ByteReader bytes_;
};

} // namespace

LinkedBinary readLinkedBinary(std::span<const uint8_t> bytes) {
    LinkedBinary binary;
    // The copy is made before the Reader is built, since its ByteReader takes the pointer and size
    // of these bytes at construction.
    binary.bytes.assign(bytes.begin(), bytes.end());
    Reader(binary).run();
    return binary;
}

// Sums the counts of the nodes before this one to find its first entry: with counts 2, 1, 3, node
// 2 gets entries 3 to 5. Needs a node below nodeCount() and counts that agree with the list, as
// checkNodes tests.
std::vector<uint32_t> LinkedBinary::inputsOf(size_t node) const {
    size_t first = 0;
    for (size_t i = 0; i < node; ++i) first += countWords[i] & kNodeInputCountMask;
    const size_t count = countWords[node] & kNodeInputCountMask;
    return {nodeInputList.begin() + ptrdiff_t(first), nodeInputList.begin() + ptrdiff_t(first + count)};
}

uint32_t LinkedBinary::u32(uint64_t offset) const {
    // A word not fully inside the binary reads as 0xDEADBEEF, which a caller cannot tell from the
    // same value stored there.
    return ByteReader(bytes.data(), bytes.size()).u32(offset).value_or(0xDEADBEEF);
}

std::vector<uint8_t> LinkedBinary::slice(uint64_t offset, uint64_t length) const {
    if (offset > bytes.size()) return {};
    // Clamps by subtraction, so offset + length is not formed and cannot wrap. In 100 bytes,
    // offset 90 with length 20 gives 10 bytes.
    const uint64_t available = std::min<uint64_t>(length, bytes.size() - offset);
    return {bytes.begin() + ptrdiff_t(offset), bytes.begin() + ptrdiff_t(offset + available)};
}

uint8_t LinkedBinary::recordByte(size_t node, uint32_t at) const {
    // A node index out of range throws from at(), while a byte beyond the binary reads as 0.
    const auto bytesAt = slice(uint64_t(nodeOffsets.at(node)) + at, 1);
    return bytesAt.empty() ? 0 : bytesAt[0];
}

uint32_t LinkedBinary::recordWord(size_t node, uint32_t at) const { return u32(uint64_t(nodeOffsets.at(node)) + at); }


std::vector<uint8_t> LinkedBinary::record(size_t node, uint32_t length) const {
    return slice(nodeOffsets.at(node), length);
}

std::vector<uint8_t> LinkedBinary::piece(uint32_t j, uint64_t length) const {
    if (j >= directory.pieceCount) return {};
    // Goes through the table first: piece 2 has its offset 16 bytes into it, and that offset
    // counts from the piece area. An unreadable entry gives an empty result.
    const auto offset = ByteReader(bytes.data(), bytes.size()).u64(directory.pieceOffsetTableOffset + 8 * uint64_t(j));
    return offset ? slice(directory.pieceAreaOffset + *offset, length) : std::vector<uint8_t>{};
}

std::vector<uint32_t> LinkedBinary::initialValues() const {
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < directory.initialValuesSize / 4; ++i)
        words.push_back(u32(uint64_t(directory.initialValuesOffset) + 4 * i));
    return words;
}

// A linear search that returns the first match, or null. The pointer refers into the inputs vector
// and is valid as long as that vector is unchanged.
const LinkedInputRecord* LinkedBinary::input(uint32_t uid) const {
    for (const LinkedInputRecord& record : inputs)
        if (record.head.uid == uid) return &record;
    return nullptr;
}

const BinaryOutputRecord* LinkedBinary::output(uint32_t uid) const {
    for (const BinaryOutputRecord& record : outputs)
        if (record.uid == uid) return &record;
    return nullptr;
}

} // namespace korvalith::testing
