/*
 * Checks a binary in one run and collects a message for each broken rule it meets instead of
 * stopping at the first. The fixed part comes first, because it works out the counts and table
 * offsets that the later checks take from members; if a word it needs cannot be read, the run ends
 * with the messages so far. Outputs, nodes, inputs and the directory's sections follow. Several of
 * these checks dereference reads without testing them, relying on bounds proved by an earlier
 * step, so the order matters.
 */
#include "tests/support/engine_binary_checker.h"

#include "korvalith/byte_reader.h"
#include "korvalith/engine_binary.h"

#include <optional>
#include <sstream>

namespace korvalith::testing {

using namespace korvalith::binary;

namespace {

class Checker {
public:
    explicit Checker(std::span<const uint8_t> binary) : bytes_(binary) {}

    // Both exits move the message list out of the object, so a Checker serves for one run.
    std::vector<std::string> run() {
        if (!checkFixedPart()) return std::move(problems_);
        checkOutputs();
        checkNodes();
        checkInputs();
        checkDirectory();
        return std::move(problems_);
    }

private:
    // Each message has its own stream, so std::hex in one does not change how numbers print in the
    // next.
    template <typename... Parts>
    void report(const Parts&... parts) {
        std::ostringstream text;
        (text << ... << parts);
        problems_.push_back(text.str());
    }

    bool fits(uint64_t offset, uint64_t length) const { return bytes_.contains(offset, length); }

    bool checkFixedPart() {
        const auto header = bytes_.u16(0);
        if (!header) {
            report("binary shorter than its header word");
            return false;
        }
        // A bad header bit or version is reported without ending the run, since the offsets below
        // do not depend on them.
        if (!headerWordWellFormed(*header)) report("header word 0x", std::hex, *header, " lacks bit 7 or has bit 15");
        if (headerFormatVersion(*header) != kFormatVersion) report("format version ", headerFormatVersion(*header));
        // A missing count is taken as zero. The node table is then expected at byte 4, where the
        // read fails and gets reported.
        outputCount_ = bytes_.u16(2).value_or(0);
        nodeTable_ = 4 + 12 * uint64_t(outputCount_);
        const auto nodeCount = bytes_.u32(nodeTable_);
        if (!nodeCount) {
            report("node count word outside the binary");
            return false;
        }
        nodeCount_ = *nodeCount;
        // Two outputs and three nodes put the node table at 4 + 24 = 28 and the directory at 28 +
        // 4 + 12 = 44.
        directoryOffset_ = nodeTable_ + 4 + 4 * nodeCount_;
        const auto directory = bytes_.read<BinaryDirectory>(directoryOffset_);
        if (!directory) {
            report("directory outside the binary");
            return false;
        }
        directory_ = *directory;
        nodeInputs_ = directoryOffset_ + sizeof(BinaryDirectory);
        counts_ = nodeInputs_ + 4 * uint64_t(directory_.nodeInputCount);
        // This word lies behind the node inputs and their counts, so reading it proves that both
        // tables are inside the binary. checkNodes() relies on that.
        const uint64_t valueWordOffset = counts_ + 4 * nodeCount_;
        const auto valueWord = bytes_.read<ValueCountWord>(valueWordOffset);
        if (!valueWord) {
            report("node input table outside the binary");
            return false;
        }
        // Without the cast to int the byte would print as a character.
        if (valueWord->reserved != 0) report("value count word byte 1 is ", int(valueWord->reserved));
        valueLog2_ = valueWord->log2SlotCount;
        // The run goes on with a bad exponent, so later code masks it before shifting.
        if (valueLog2_ < 2 || valueLog2_ > kMaxValueSlotLog2) report("log2 value slot count ", valueLog2_);
        inputCount_ = valueWord->inputCount;
        inputRecords_ = valueWordOffset + 4;
        return true;
    }

    void checkOutputs() {
        std::optional<uint32_t> previous;
        for (uint32_t i = 0; i < outputCount_; ++i) {
            // The dereference holds because the node count word, which lies behind all output
            // records, has already been read.
            const BinaryOutputRecord output = *bytes_.read<BinaryOutputRecord>(4 + 12 * uint64_t(i));
            if (previous && output.uid <= *previous) report("output ", i, " UID not ascending");
            previous = output.uid;
            if (output.nodeIndex >= nodeCount_) report("output ", i, " names node ", output.nodeIndex);
            if ((output.flags & ~kOutputFlag_DynamicSize) != 0) report("output ", i, " flags bits 0-6 set");
            if (output.valueType > 10) report("output ", i, " value type ", int(output.valueType));
            const bool image = output.valueType == 5;
            // Equality of the two booleans is the error: an image with the not-image word, or
            // another type with a different word.
            if (image == (output.formatWord == kOutputFormatWordNotImage)) {
                report("output ", i, " format word does not match its value type");
            }
        }
    }

    void checkNodes() {
        // Runs on across nodes, because their input lists are stored back to back.
        uint64_t entry = 0;
        uint64_t previousRecord = 0;
        for (uint64_t node = 0; node < nodeCount_; ++node) {
            const uint32_t record = *bytes_.u32(nodeTable_ + 4 + 4 * node);
            if (record % 4 != 0) report("node ", node, " record not 4-aligned");
            // Offsets must rise strictly and start no earlier than the end of the input records,
            // so two nodes cannot share a record.
            if (record <= previousRecord || record < inputRecordsEnd()) report("node ", node, " record out of order");
            previousRecord = record;
            const auto header = bytes_.read<NodeRecordHeader>(record);
            if (!header) {
                report("node ", node, " record outside the binary");
            } else {
                const uint32_t kind = header->kindByte & kNodeKindMask;
                if (kind >= FilterKind_Count || kind == 28 || kind == 36) report("node ", node, " kind ", kind);
            }
            const auto word = bytes_.u32(counts_ + 4 * node);
            const uint32_t countWord = word.value_or(0);
            if ((countWord & ~(kNodeInputCountMask | kNodeInputFlagMask)) != 0) {
                report("node ", node, " input count word has bits 13-28 set");
            }
            const uint32_t inputs = countWord & kNodeInputCountMask;
            for (uint32_t k = 0; k < inputs; ++k, ++entry) {
                // Skips the read but keeps counting, so the final message shows the full sum.
                // Counts of 2 and 3 against a directory count of 4 read four entries and report 5.
                if (entry >= directory_.nodeInputCount) continue;
                const uint32_t input = *bytes_.u32(nodeInputs_ + 4 * entry);
                // Node 2 may read nodes 0 and 1, but not itself or a later one, which rules out
                // cycles.
                if (input >= node) report("node ", node, " reads node ", input, ", not listed before it");
            }
        }
        if (entry != directory_.nodeInputCount) {
            report("node input counts sum to ", entry, ", N2 is ", directory_.nodeInputCount);
        }
    }

    // Record sizes vary with the number of listed users, so the end is found by walking them. The
    // result is cached because checkNodes() asks once per node. An unreadable record stops the
    // walk quietly; checkInputs() reports it.
    uint64_t inputRecordsEnd() {
        if (inputRecordsEnd_) return *inputRecordsEnd_;
        uint64_t offset = inputRecords_;
        for (uint32_t i = 0; i < inputCount_; ++i) {
            const auto record = bytes_.read<BinaryInputRecord>(offset);
            if (!record) break;
            offset += inputRecordSize(record->head);
        }
        inputRecordsEnd_ = offset;
        return offset;
    }

    void checkInputs() {
        const uint64_t slots = uint64_t(1) << (valueLog2_ & kValueSlotLog2Mask);
        std::optional<uint32_t> previous;
        uint64_t offset = inputRecords_;
        for (uint32_t i = 0; i < inputCount_; ++i) {
            const auto record = bytes_.read<BinaryInputRecord>(offset);
            // Covers the record and its user list, so the user words below can be read without a
            // test. A failure ends the loop, since the next record's offset depends on this one's
            // size.
            if (!record || !fits(offset, inputRecordSize(record->head))) {
                report("input record ", i, " outside the binary");
                return;
            }
            if (previous && record->uid <= *previous) report("input ", i, " UID not ascending");
            previous = record->uid;
            const uint32_t type = inputRecordType(record->head);
            if (type > 10) report("input ", i, " value type ", type);
            // Other inputs must lie wholly in the slots after the header. With kValueHeaderSlots
            // of 16 and an exponent of 2, these are 16 to 19: three words fit at slot 17 but not
            // at 18.
            if (record->uid == kReservedInputUid) {
                if (record->valueSlot != 0) report("reserved input has slot ", record->valueSlot);
            } else if (record->valueSlot < kValueHeaderSlots ||
                       record->valueSlot + valueWordsOfType(type) > kValueHeaderSlots + slots) {
                report("input ", i, " slot ", record->valueSlot, " outside the value slots");
            }
            std::optional<uint32_t> previousUser;
            for (uint32_t k = 0; k < inputRecordListedUsers(record->head); ++k) {
                const uint32_t user = *bytes_.u32(offset + 8 + 4 * uint64_t(k));
                if (user >= nodeCount_) report("input ", i, " user ", user, " is not a node");
                if (previousUser && user <= *previousUser) report("input ", i, " users not ascending");
                previousUser = user;
            }
            offset += inputRecordSize(record->head);
        }
    }

    // An empty section must have offset 0 and skips the other tests. For the rest, each rule is
    // tested separately, so one section can yield several messages.
    void checkBlock(const char* name, uint32_t offset, uint32_t size, uint32_t alignment, uint32_t sizeMultiple) {
        if (size == 0) {
            if (offset != 0) report(name, " is empty but has offset ", offset);
            return;
        }
        if (offset % alignment != 0) report(name, " offset ", offset, " not ", alignment, "-aligned");
        if (size % sizeMultiple != 0) report(name, " size ", size, " not a multiple of ", sizeMultiple);
        if (!fits(offset, size)) report(name, " outside the binary");
    }

    void checkDirectory() {
        if ((directory_.targetWord >> 24) != 0) report("target word byte 3 is not 0");
        checkBlock("InitialValues", directory_.initialValuesOffset, directory_.initialValuesSize, 16, 16);
        // Each slot takes four bytes and the header slots are not counted, so an exponent of 2
        // allows at most 16 bytes. Fewer are accepted.
        if (directory_.initialValuesSize > 4 * (uint64_t(1) << (valueLog2_ & kValueSlotLog2Mask))) {
            report("InitialValues larger than the value slots");
        }
        checkBlock("NativeCodeBlock", directory_.nativeCodeOffset, directory_.nativeCodeSize, 16, 16);
        checkBlock("BinaryConstantPool", directory_.constantPoolOffset, directory_.constantPoolSize, 16, 64);
        const uint32_t pieces = directory_.pieceCount;
        if (pieces == 0) {
            if (directory_.pieceOffsetTableOffset != 0 || directory_.pieceAreaOffset != 0) {
                report("piece table words set without pieces");
            }
            return;
        }
        if (directory_.pieceOffsetTableOffset % 8 != 0) report("piece offset table not 8-aligned");
        if (directory_.pieceAreaOffset % kPieceAlignment != 0) report("piece area not 64-aligned");
        // The loop below dereferences its reads from this table, so a table outside the binary
        // must end the check here.
        if (!fits(directory_.pieceOffsetTableOffset, 8 * uint64_t(pieces))) {
            report("piece offset table outside the binary");
            return;
        }
        uint64_t previous = 0;
        for (uint32_t j = 0; j < pieces; ++j) {
            const uint64_t offset = *bytes_.u64(directory_.pieceOffsetTableOffset + 8 * uint64_t(j));
            if (offset % kPieceAlignment != 0) report("piece ", j, " offset not a multiple of 64");
            // Equal offsets pass, as an empty piece starts where the next one does.
            if (offset < previous) report("piece ", j, " offset below the previous piece's");
            // Only the start of the piece is tested, hence the length of 0.
            if (!fits(uint64_t(directory_.pieceAreaOffset) + offset, 0)) report("piece ", j, " outside the binary");
            previous = offset;
        }
    }

    ByteReader bytes_;
    std::vector<std::string> problems_;
    uint32_t outputCount_ = 0;
    uint64_t nodeTable_ = 0;
    // Read from 32 bits but kept in 64, so that offsets such as 4 * nodeCount_ cannot wrap.
    uint64_t nodeCount_ = 0;
    uint64_t directoryOffset_ = 0;
    BinaryDirectory directory_{};
    uint64_t nodeInputs_ = 0;
    uint64_t counts_ = 0;
    uint32_t valueLog2_ = 0;
    uint32_t inputCount_ = 0;
    uint64_t inputRecords_ = 0;
    // Empty until inputRecordsEnd() has walked the records once.
    std::optional<uint64_t> inputRecordsEnd_;
};

} // namespace

std::vector<std::string> checkEngineBinary(std::span<const uint8_t> binary) { return Checker(binary).run(); }

} // namespace korvalith::testing
