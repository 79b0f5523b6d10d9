// The last step of a link: the engine binary written through the record
// types of engine_binary.h, in named steps.
#include "korvalith/engine_binary.h"
#include "linker/layout/block_registry.h"
#include "linker/link_error.h"
#include "linker/link_state.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>

namespace korvalith::linker {

using namespace korvalith::binary;

namespace {

// The fixed part without its tables: the prologue, the node count, the
// directory and the value count word.
constexpr uint64_t kFixedPartBytes =
    sizeof(BinaryPrologue) + sizeof(uint32_t) + sizeof(BinaryDirectory) + sizeof(ValueCountWord);
// Per output its record, per node its offset and input count word.
constexpr uint64_t kBytesPerOutput = sizeof(BinaryOutputRecord);
constexpr uint64_t kBytesPerNode = 2 * sizeof(uint32_t);
constexpr uint32_t kMaxInputUsersListed = kInputUsersUnlisted - 1;
constexpr uint32_t kScaledFieldShift = 10;
constexpr uint32_t kScaledFieldMask = 0xFFF;
constexpr uint64_t kMaxValueSlot = 0xFFFF;
constexpr const char* kNodeTableMismatch = "the node table and the kept nodes disagree";

// Kinds whose node reads each input once, while it runs: the inputs need
// not be kept for it.
bool readsInputsOnce(uint32_t kind) {
    if (kind == FilterKind_Grayscale || kind == FilterKind_Hsl) return true;
    switch (kindPair(kind)) {
    case FilterKind_GradientMap:
    case FilterKind_Transform2D:
    case FilterKind_UniformColor:
    case FilterKind_Levels:
    case FilterKind_Bitmap:
    case FilterKind_Text:
    case FilterKind_Curve:
        return true;
    default:
        return false;
    }
}

// Kinds whose node keeps reading its inputs after its first pass (and
// whose own result need not be kept for that reason).
bool keepsInputs(uint32_t kind) {
    if (kind == FilterKind_ChannelShuffle || kind == FilterKind_NormalMap) return true;
    switch (kindPair(kind)) {
    case FilterKind_Blend:
    case FilterKind_Warp:
    case FilterKind_Emboss:
    case FilterKind_DirectionalWarp:
    case FilterKind_Sharpen:
    case FilterKind_AxisLookup:
        return true;
    default:
        return false;
    }
}

void sortUnique(std::vector<uint32_t>& values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

// A scaled slot field: bits 30-31 of the operand choose the unit (16, 1, 4
// or 8 bytes) and bits 10-21 hold a word offset that becomes a count of
// units from `slot` on.
uint32_t scaleSlotField(uint32_t operand, uint32_t slot) {
    static constexpr uint32_t kUnitBytes[4] = {16, 1, 4, 8};
    const uint64_t field = (operand >> kScaledFieldShift) & kScaledFieldMask;
    const uint64_t quotient = (uint64_t(slot) + field) * 4 / kUnitBytes[operand >> 30];
    if (quotient > kScaledFieldMask)
        throw LinkError(MessageCode_InternalLimit, "a value slot lies beyond the reach of generated code");
    return (operand & ~(kScaledFieldMask << kScaledFieldShift)) | uint32_t(quotient) << kScaledFieldShift;
}

} // namespace

void writeFixupTable(BinaryWriter& writer, std::span<const SlotUsage> table, uint32_t kind) {
    constexpr uint32_t kPlaceholder = 0xBADF00D7;
    uint32_t count = 0;
    for (const SlotUsage& usage : table) count += usage.useFlags != 0 ? 1 : 0;
    if (count == 0) return;
    const uint64_t start = writer.position();
    writer.reserve(4 * uint64_t(count));
    for (uint32_t i = 0; i < count; ++i) writer.u32(kPlaceholder);
    for (uint32_t slot = 0; slot < table.size(); ++slot) {
        const SlotUsage& usage = table[slot];
        if (usage.useFlags == 0) continue;
        if (usage.position >= count)
            throw LinkError(MessageCode_InternalLimit, "a slot usage table places a slot outside the table");
        const uint64_t at = start + 4 * uint64_t(usage.position);
        writer.putU16(at, 0);
        writer.putU16(at + 2, usage.payload);
        writer.block().addFixup(at, kind, slot);
    }
}

uint32_t NodeEntry::consumerKeepFlag() {
    const uint32_t k = kind();
    if (readsInputsOnce(k)) return 0;
    if (!keepsInputs(k)) flags |= NodeFlag_KeepResult;
    return NodeFlag_KeepResult;
}

// Converted bitmaps can be far larger than the assembly: the piece area is
// refused as soon as it would not fit a binary, before the layout.
uint32_t LinkState::appendPiece(BinaryBlock& piece) {
    const uint64_t grown = alignUp(pieceBytes + piece.length, kPieceAlignment);
    if (grown > kMaxBinaryBytes) throw LinkError(MessageCode_InternalLimit, kBinaryTooLarge);
    pieceBytes = grown;
    pieces.push_back(&piece);
    return uint32_t(pieces.size() - 1);
}

namespace {

// The layout of one link's binary, step by step: it decides which nodes,
// outputs and inputs reach the binary, numbers them, gives the inputs their
// value slots, writes the fixed part, places every block behind it,
// appends the piece area and patches every reference.
class BinaryLayout {
public:
    explicit BinaryLayout(LinkState& link) : link_(link), nodes_(link.nodes) {}

    void write(AlignedBlock& binary);

private:
    // The steps, in order.
    void mergeEqualNodes();
    void keepSelectedOutputs();
    void numberNodes();
    void writeInitialValues();
    void writeFixedPart(BinaryWriter& root);
    void placeBlocks(BinaryWriter& root);
    void appendPieceArea(BinaryWriter& root);
    void resolveFixups(BinaryWriter& root);

    // The tables of the fixed part, in file order.
    void writeOutputTable(BinaryWriter& root);
    void writeNodeTable(BinaryWriter& root);
    void writeDirectory(BinaryWriter& root);
    void writeNodeInputs(BinaryWriter& root);
    void writeValueCount(BinaryWriter& root);
    void writeInputRecords(BinaryWriter& root);
    // What the fixed part leaves to the node loop of placeBlocks().
    uint32_t inputCountWord(const NodeEntry& entry) const;
    void markPlacementSource(NodeEntry& entry);

    uint32_t through(uint32_t node) const { return renumbering_.empty() ? node : renumbering_[node]; }
    // Once the nodes are numbered.
    NodeNumbering nodeNumbering() const { return {renumbering_, !renumbering_.empty()}; }
    // Sets NodeFlag_Kept on the node and every node it reads, transitively.
    void markUsed(uint32_t node);
    uint32_t resolvedSlot(uint32_t inputUid) const;
    // Gives every input entry its value slot and returns the InitialValues
    // words, before their tail padding is counted: (words, value words M).
    std::pair<std::vector<uint32_t>, uint32_t> allocateSlots();
    void resolveFixup(const BinaryFixup& fixup, BinaryWriter& root) const;

    LinkState& link_;
    NodeList& nodes_;
    std::vector<uint32_t> renumbering_; // link-wide index to final index; empty: unchanged
    uint64_t outputCount_ = 0;
    uint32_t nodeCount_ = 0;
    uint64_t nodeInputCount_ = 0;
    uint64_t nodeInputCountAt_ = 0; // where the directory's node input count is patched
    BinaryBlock* initialValues_ = nullptr;
    uint32_t valueWords_ = 0;
    uint32_t inputRecords_ = 0;
    uint64_t slotCount_ = 0;
    uint64_t pieceAreaBytes_ = 0;
    uint64_t pieceAreaWord_ = 0; // where the directory's piece-area offset is patched
    uint64_t nodeTableAt_ = 0; // the first record offset of the node table
    uint64_t inputCountsAt_ = 0; // the first node's input count word
    std::array<uint32_t, 4> classBases_{};
};

void BinaryLayout::write(AlignedBlock& binary) {
    mergeEqualNodes();
    keepSelectedOutputs();
    numberNodes();
    writeInitialValues();
    BinaryBuffer output;
    BinaryBlock& root = link_.pool.newBlock(4);
    BinaryWriter writer(root, output);
    writeFixedPart(writer);
    placeBlocks(writer);
    appendPieceArea(writer);
    writer.finish();
    if (root.length > kMaxBinaryBytes) throw LinkError(MessageCode_InternalLimit, kBinaryTooLarge);
    resolveFixups(writer);
    binary = output.release(root.length);
    link_.finalNumbers = std::move(renumbering_);
}

// Equal records are written once and, when the option says so, nodes with
// equal records become one node.
void BinaryLayout::mergeEqualNodes() {
    BlockRegistry& registry = link_.registry;
    if (!registry.dedupBlocks() && !registry.mergeNodes()) return;
    registry.deduplicateNodes(nodes_);
    renumbering_ = registry.nodeMap();
}

// The outputs written, and with pruning the nodes they need.
void BinaryLayout::keepSelectedOutputs() {
    outputCount_ = link_.prune ? 0 : link_.outputs.size();
    for (auto& [uid, output] : link_.outputs) {
        if (!(output.flags & OutputFlag_Selected)) continue;
        const uint32_t node = through(output.nodeIndex);
        if (link_.prune) {
            markUsed(node);
            ++outputCount_;
        }
        nodes_[node].flags |= NodeFlag_KeepResult;
    }
    if (outputCount_ > 0xFFFF)
        throw LinkError(MessageCode_InternalLimit, "the graph has more outputs than an engine binary can hold");
}

// Kept canonical nodes are numbered in order; merged nodes take the number
// of the node they were merged into.
void BinaryLayout::numberNodes() {
    nodeCount_ = uint32_t(nodes_.size());
    if (renumbering_.empty() && !link_.prune) return;
    const bool merged = !renumbering_.empty();
    renumbering_.resize(nodes_.size(), 0);
    uint32_t next = 0;
    for (uint32_t i = 0; i < nodes_.size(); ++i) {
        const uint32_t into = renumbering_[i];
        const bool canonicalNode = !merged || into == i;
        if (!link_.prune || (nodes_[i].flags & NodeFlag_Kept)) {
            if (canonicalNode) {
                nodes_[i].flags |= NodeFlag_Kept;
                renumbering_[i] = next++;
            } else {
                renumbering_[i] = renumbering_[into];
            }
        } else {
            renumbering_[i] = canonicalNode ? kDroppedNode : renumbering_[into];
        }
    }
    nodeCount_ = next;
}

void BinaryLayout::writeInitialValues() {
    if (!link_.inputs.empty()) {
        auto [words, used] = allocateSlots();
        valueWords_ = used;
        for (const auto& [uid, input] : link_.inputs) inputRecords_ += (input.flags & InputFlag_Removed) ? 0 : 1;
        if (!words.empty()) {
            initialValues_ = &link_.pool.newBlock(16);
            BinaryWriter writer(*initialValues_, link_.recordBuffer);
            writer.bytes({reinterpret_cast<const uint8_t*>(words.data()), 4 * words.size()});
            writer.finish();
        }
    }
    const std::array<uint16_t, 4>& marks = link_.classMarks;
    slotCount_ = uint64_t(valueWords_) + marks[1] + marks[2] + marks[3];
    if (marks[0] + slotCount_ > kMaxValueSlot + 1 || inputRecords_ > 0xFFFF)
        throw LinkError(MessageCode_InternalLimit, "the graph has more input values than an engine binary can hold");
    classBases_[1] = marks[0] + valueWords_;
    classBases_[2] = classBases_[1] + marks[1];
    classBases_[3] = classBases_[2] + marks[2];
}

// The node input list is counted while it is written, so the room for the
// fixed part is reserved for four inputs per node, which most nodes do not
// exceed; the list grows the room when they do.
void BinaryLayout::writeFixedPart(BinaryWriter& root) {
    // Four block-offset fix-ups at most, for the directory.
    root.block().fixups.reserve(4);
    const uint64_t expected = kFixedPartBytes + kBytesPerOutput * outputCount_ +
                              (kBytesPerNode + 4 * sizeof(uint32_t)) * uint64_t(nodeCount_);
    root.reserve(std::min(expected, kMaxBinaryBytes));
    writeOutputTable(root);
    writeNodeTable(root);
    writeDirectory(root);
    writeNodeInputs(root);
    writeValueCount(root);
    writeInputRecords(root);
}

// The prologue and the selected outputs, in ascending UID.
void BinaryLayout::writeOutputTable(BinaryWriter& root) {
    root.record(BinaryPrologue{makeHeaderWord(link_.target.engineId), uint16_t(outputCount_)});
    for (const auto& [uid, output] : link_.outputs) {
        if (!(output.flags & OutputFlag_Selected)) continue;
        const uint8_t flags = (output.flags & OutputFlag_DynamicSize) ? kOutputFlag_DynamicSize : 0;
        root.record(BinaryOutputRecord{uid, uint16_t(output.format), flags, uint8_t(output.valueType),
                                       through(output.nodeIndex)});
    }
}

// The records' offsets are written as they are planned (placeBlocks).
void BinaryLayout::writeNodeTable(BinaryWriter& root) {
    root.u32(nodeCount_);
    nodeTableAt_ = root.position();
    root.claim(4 * uint64_t(nodeCount_));
}

// The directory; its block offsets are fix-ups in field order, which is the
// order the blocks are placed in.
void BinaryLayout::writeDirectory(BinaryWriter& root) {
    BinaryDirectory directory{};
    std::vector<std::pair<uint32_t, BinaryBlock*>> blocks; // field offset, block
    directory.targetWord = link_.target.targetWord();
    if (initialValues_ != nullptr) {
        directory.initialValuesSize = uint32_t(initialValues_->length);
        blocks.emplace_back(offsetof(BinaryDirectory, initialValuesOffset), initialValues_);
    }
    link_.nativeCodeWriter.finish();
    directory.nativeCodeSize = uint32_t(link_.nativeCode->length);
    if (link_.nativeCode->length != 0)
        blocks.emplace_back(offsetof(BinaryDirectory, nativeCodeOffset), link_.nativeCode);
    ConstantPool& constants = link_.constantPool;
    if (!constants.entries.empty()) constants.finalize();
    // A pool without words is written like no pool at all: size and offset 0.
    if (!constants.words.empty()) {
        BinaryBlock& poolBlock = link_.pool.newBlock(16);
        poolBlock.setExternal(reinterpret_cast<const uint8_t*>(constants.words.data()), 4 * constants.words.size());
        directory.constantPoolSize = uint32_t(poolBlock.length);
        blocks.emplace_back(offsetof(BinaryDirectory, constantPoolOffset), &poolBlock);
    }
    directory.pieceCount = uint32_t(link_.pieces.size());
    if (!link_.pieces.empty()) {
        BinaryBlock& table = link_.pool.newBlock(8);
        BinaryWriter tableWriter(table, link_.recordBuffer);
        for (const BinaryBlock* piece : link_.pieces) {
            tableWriter.u64(pieceAreaBytes_);
            pieceAreaBytes_ = alignUp(pieceAreaBytes_ + piece->length, kPieceAlignment);
        }
        tableWriter.finish();
        blocks.emplace_back(offsetof(BinaryDirectory, pieceOffsetTableOffset), &table);
        pieceAreaWord_ = root.position() + offsetof(BinaryDirectory, pieceAreaOffset);
    }
    const uint64_t start = root.position();
    nodeInputCountAt_ = start + offsetof(BinaryDirectory, nodeInputCount);
    root.record(directory);
    for (const auto& [field, block] : blocks)
        root.block().addFixup(start + field, FixupKind_BlockOffset, reinterpret_cast<uint64_t>(block));
}

// The node input list, then room for each node's input count word, which
// is final once every reader has been seen (placeBlocks). Each entry tells
// the node it names how its result is consumed. Nodes that were not
// renumbered are all kept.
void BinaryLayout::writeNodeInputs(BinaryWriter& root) {
    const bool allKept = renumbering_.empty();
    for (NodeEntry& reader : nodes_) {
        if (allKept) reader.flags |= NodeFlag_Kept;
        if (!(reader.flags & NodeFlag_Kept)) continue;
        if (reader.inputs.size() > kNodeInputCountMask)
            throw LinkError(MessageCode_InternalLimit, "a node reads more inputs than an engine binary can hold");
        const uint32_t keep = reader.consumerKeepFlag();
        nodeInputCount_ += reader.inputs.size();
        for (uint32_t input : reader.inputs) {
            root.u32(through(input));
            uint32_t& flags = nodes_[input].flags;
            const uint32_t consumed = (flags & NodeFlag_HasConsumer) ? uint32_t(NodeFlag_KeepResult) : 0u;
            flags |= keep | ((reader.flags << 1) & NodeFlag_PlacementSource) | NodeFlag_HasConsumer | consumed;
        }
    }
    root.putU32(nodeInputCountAt_, uint32_t(nodeInputCount_));
    inputCountsAt_ = root.position();
    root.claim(4 * uint64_t(nodeCount_));
}

uint32_t BinaryLayout::inputCountWord(const NodeEntry& entry) const {
    return uint32_t(entry.inputs.size()) | ((entry.flags & NodeFlag_ComputedParams) ? kNodeInputFlag_ComputedParams : 0) |
           ((entry.flags & NodeFlag_KeepResult) ? 0 : kNodeInputFlag_Transient);
}

void BinaryLayout::writeValueCount(BinaryWriter& root) {
    const uint32_t log2Slots = slotCount_ <= 4 ? 2 : uint32_t(std::bit_width(slotCount_ - 1));
    root.record(ValueCountWord{uint8_t(log2Slots), 0, uint16_t(inputRecords_)});
}

// Live inputs in ascending UID, each with its users in final numbering.
void BinaryLayout::writeInputRecords(BinaryWriter& root) {
    for (auto& [uid, input] : link_.inputs) {
        if (input.flags & InputFlag_Fused) input.slot = resolvedSlot(input.targetUid);
        std::vector<uint32_t>& users = input.users;
        const bool removed = (input.flags & InputFlag_Removed) != 0;
        if (removed && (renumbering_.empty() || (input.flags & InputFlag_Fused) || input.unitRecord < 0)) continue;
        if (renumbering_.empty()) {
            sortUnique(users);
        } else {
            std::vector<uint32_t> kept;
            for (uint32_t user : users)
                if (nodes_[user].flags & NodeFlag_Kept) kept.push_back(renumbering_[user]);
            sortUnique(kept);
            users = std::move(kept);
        }
        if (removed) continue;
        const uint64_t userCount = users.size();
        const bool listed = userCount <= kMaxInputUsersListed;
        root.reserve(sizeof(BinaryInputRecord) + (listed ? 4 * userCount : 0));
        root.record(BinaryInputRecord{makeInputRecordHead(input.valueType, userCount), uint16_t(input.slot), uid});
        if (listed)
            for (uint32_t user : users) root.u32(user);
    }
}

// A node read by a kept node that places input images says so in its own
// record's kind byte.
void BinaryLayout::markPlacementSource(NodeEntry& entry) {
    BinaryWriter patch(*entry.record);
    NodeRecordHeader header = patch.readRecord<NodeRecordHeader>(0);
    header.kindByte |= kNodePlacementSourceBit;
    patch.putRecord(0, header);
}

// One walk over the kept nodes once their flags are final: each node's
// input count word, its placement-source mark, and the place of its record
// and every block the record reaches, in node order; then the blocks of the
// directory. A large graph's node entries are read once here, not once per
// step, and this is their last reading: it also notes whether any entry
// owns memory that ~LinkState must free.
void BinaryLayout::placeBlocks(BinaryWriter& root) {
    BlockPlacement placement(link_.pool, root);
    uint64_t tableAt = nodeTableAt_, countAt = inputCountsAt_;
    const uint64_t tableEnd = nodeTableAt_ + 4 * uint64_t(nodeCount_);
    bool entriesOwnMemory = false;
    for (NodeEntry& entry : nodes_) {
        entriesOwnMemory |= !entry.inputs.isInline();
        if (!(entry.flags & NodeFlag_Kept)) continue;
        if (tableAt == tableEnd) throw LinkError(MessageCode_InternalLimit, kNodeTableMismatch);
        root.putU32(countAt, inputCountWord(entry));
        if (entry.flags & NodeFlag_PlacementSource) markPlacementSource(entry);
        root.putU32(tableAt, placement.plan(*entry.record));
        tableAt += 4;
        countAt += 4;
    }
    if (tableAt != tableEnd) throw LinkError(MessageCode_InternalLimit, kNodeTableMismatch);
    link_.entriesOwnNoMemory = !entriesOwnMemory;
    const NodeNumbering numbering = nodeNumbering();
    placement.place(&numbering);
}

// The pieces behind every placed block, from a multiple of 64 on. Their
// total was refused piece by piece as it grew (appendPiece); what is
// refused here is the whole binary, and before any room is reserved for
// the pieces.
void BinaryLayout::appendPieceArea(BinaryWriter& root) {
    if (link_.pieces.empty()) return;
    const uint64_t padding = alignUp(root.position(), kPieceAlignment) - root.position();
    if (root.position() + padding + pieceAreaBytes_ > kMaxBinaryBytes)
        throw LinkError(MessageCode_InternalLimit, kBinaryTooLarge);
    root.reserveExact(pieceAreaBytes_ + padding);
    root.zeros(padding);
    root.putU32(pieceAreaWord_, uint32_t(root.position()));
    for (BinaryBlock* piece : link_.pieces) piece->place(root);
}

void BinaryLayout::resolveFixups(BinaryWriter& root) {
    for (const BinaryFixup& fixup : root.block().fixups) resolveFixup(fixup, root);
    root.block().fixups.clear();
}

void BinaryLayout::markUsed(uint32_t node) {
    std::vector<uint32_t> pending{node};
    while (!pending.empty()) {
        NodeEntry& entry = nodes_[pending.back()];
        pending.pop_back();
        if (entry.flags & NodeFlag_Kept) continue;
        entry.flags |= NodeFlag_Kept;
        for (uint32_t input : entry.inputs)
            if (!(nodes_[input].flags & NodeFlag_Kept)) pending.push_back(input);
    }
}

uint32_t BinaryLayout::resolvedSlot(uint32_t inputUid) const {
    auto it = link_.inputs.find(inputUid);
    return it == link_.inputs.end() || it->second.slot == kNoSlot ? 0 : it->second.slot;
}

// Values are placed in ascending UID order at the first place aligned to
// their size (4 words for three), reusing the words that alignment left
// free for later one- and two-word values.
std::pair<std::vector<uint32_t>, uint32_t> BinaryLayout::allocateSlots() {
    std::vector<uint32_t> words;
    std::vector<uint32_t> free; // ascending
    const uint32_t base = link_.classMarks[0];
    for (auto& [uid, input] : link_.inputs) {
        if (input.flags & InputFlag_Removed) continue;
        if (uid == kReservedInputUid) {
            input.slot = 0;
            continue;
        }
        const uint32_t count = valueWordsOfType(input.valueType);
        uint32_t place = kNoSlot;
        if ((count == 1 || count == 2) && !free.empty()) {
            for (size_t i = 0; i < free.size(); ++i) {
                if (count == 1 || (free[i] % 2 == 0 && i + 1 < free.size() && free[i + 1] == free[i] + 1)) {
                    place = free[i];
                    free.erase(free.begin() + ptrdiff_t(i), free.begin() + ptrdiff_t(i + count));
                    break;
                }
            }
        }
        if (place == kNoSlot) {
            const uint32_t alignment = count == 3 ? 4 : std::max(count, 1u);
            const uint32_t aligned = uint32_t(alignUp(words.size(), alignment));
            for (uint32_t w = uint32_t(words.size()); w < aligned; ++w) free.push_back(w);
            place = aligned;
            words.resize(aligned + count, 0);
        }
        input.slot = base + place;
        for (uint32_t w = 0; w < count; ++w)
            words[place + w] = input.valueType == KorvalithIOType_Image ? 0 : input.defaults[w];
    }
    for (uint32_t w : free) words[w] = kInitialValueFreeWord;
    const uint32_t valueWords = uint32_t(words.size());
    words.resize(alignUp(words.size(), 4), kInitialValuePadWord);
    return {std::move(words), valueWords};
}

void BinaryLayout::resolveFixup(const BinaryFixup& fixup, BinaryWriter& root) const {
    const uint64_t at = fixup.position;
    const uint32_t target = uint32_t(fixup.target);
    const ConstantPool& constants = link_.constantPool;
    switch (fixup.kind) {
    case FixupKind_NodeIndex:
        root.putU32(at, nodeNumbering().of(fixup.target));
        break;
    case FixupKind_InputSlot:
        root.putU16(at, uint16_t(root.readU16(at) + resolvedSlot(target)));
        break;
    case FixupKind_Class1Slot:
    case FixupKind_Class2Slot:
    case FixupKind_Class3Slot:
        root.putU16(at, uint16_t(target + classBases_[fixup.kind - FixupKind_Class1Slot + 1]));
        break;
    case FixupKind_InputSlotBytes:
        root.putU32(at, ((root.readU16(at) & 3) + resolvedSlot(target)) * 4);
        break;
    case FixupKind_Class1Bytes:
    case FixupKind_Class2Bytes:
    case FixupKind_Class3Bytes:
        root.putU32(at, (target + classBases_[fixup.kind - FixupKind_Class1Bytes + 1]) * 4);
        break;
    case FixupKind_ConstantBytes:
        root.putU32(at, constants.entries.at(target).poolOffset * 4);
        break;
    case FixupKind_InputSlotScaled:
        root.putU32(at, scaleSlotField(root.readU32(at), resolvedSlot(target)));
        break;
    case FixupKind_Class1Scaled:
    case FixupKind_Class2Scaled:
    case FixupKind_Class3Scaled:
        root.putU32(at, scaleSlotField(root.readU32(at), target + classBases_[fixup.kind - FixupKind_Class1Scaled + 1]));
        break;
    case FixupKind_ConstantScaled:
        root.putU32(at, scaleSlotField(root.readU32(at), constants.entries.at(target).poolOffset));
        break;
    default: // kinds resolved elsewhere keep their bytes
        break;
    }
}

} // namespace

void LinkState::layout(AlignedBlock& binary) { BinaryLayout(*this).write(binary); }

} // namespace korvalith::linker
