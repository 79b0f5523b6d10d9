// The last step of a link: decide which nodes, outputs and inputs reach the
// engine binary, number them, give the inputs their value slots, write the
// fixed part, place every block behind it, append the piece area and patch
// every reference.
#include "korvalith/engine_binary.h"
#include "linker/layout/block_registry.h"
#include "linker/link_error.h"
#include "linker/link_state.h"

#include <algorithm>
#include <bit>

namespace korvalith::linker {

using namespace korvalith::binary;

namespace {

constexpr uint64_t kFixedPartBytes = 56; // header, counts, directory and value count word
constexpr uint32_t kMaxInputUsersListed = 4094;
constexpr uint32_t kScaledFieldShift = 10;
constexpr uint32_t kScaledFieldMask = 0xFFF;
constexpr uint64_t kMaxValueSlot = 0xFFFF;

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
    const bool singleUse = k <= 1 || k == 4 || k == 5 || k == 6 || k == 12 || k == 13 || (k >= 29 && k <= 35) ||
                           k == 44 || k == 45;
    if (singleUse) return 0;
    const bool keepsInputs = k == 2 || k == 3 || k == 7 || (k >= 14 && k <= 17) || (k >= 24 && k <= 27) ||
                             (k >= 37 && k <= 39);
    if (!keepsInputs) flags |= NodeFlag_KeepResult;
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

void LinkState::markUsed(uint32_t node) {
    std::vector<uint32_t> pending{node};
    while (!pending.empty()) {
        NodeEntry& entry = nodes[pending.back()];
        pending.pop_back();
        if (entry.flags & NodeFlag_Kept) continue;
        entry.flags |= NodeFlag_Kept;
        for (uint32_t input : entry.inputs)
            if (!(nodes[input].flags & NodeFlag_Kept)) pending.push_back(input);
    }
}

uint32_t LinkState::resolvedSlot(uint32_t inputUid) const {
    auto it = inputs.find(inputUid);
    return it == inputs.end() || it->second.slot == kNoSlot ? 0 : it->second.slot;
}

// Values are placed in ascending UID order at the first place aligned to
// their size (4 words for three), reusing the words that alignment left
// free for later one- and two-word values.
std::pair<std::vector<uint32_t>, uint32_t> LinkState::allocateSlots() {
    std::vector<uint32_t> words;
    std::vector<uint32_t> free; // ascending
    const uint32_t base = classMarks[0];
    for (auto& [uid, input] : inputs) {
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

void LinkState::resolveFixup(const BinaryFixup& fixup, BinaryWriter& root, const std::vector<uint32_t>& renumbering,
                             const std::array<uint32_t, 4>& classBases) {
    const uint64_t at = fixup.position;
    const uint32_t target = uint32_t(fixup.target);
    switch (fixup.kind) {
    case FixupKind_NodeIndex:
        if (renumbering.empty()) {
            root.putU32(at, target);
        } else {
            if (fixup.target >= renumbering.size())
                throw LinkError(MessageCode_InternalLimit, "a node reference lies outside the link's nodes");
            root.putU32(at, renumbering[target]);
        }
        break;
    case FixupKind_InputSlot:
        root.putU16(at, uint16_t(root.readU16(at) + resolvedSlot(target)));
        break;
    case FixupKind_Class1Slot:
    case FixupKind_Class2Slot:
    case FixupKind_Class3Slot:
        root.putU16(at, uint16_t(target + classBases[fixup.kind - FixupKind_Class1Slot + 1]));
        break;
    case FixupKind_InputSlotBytes:
        root.putU32(at, ((root.readU16(at) & 3) + resolvedSlot(target)) * 4);
        break;
    case FixupKind_Class1Bytes:
    case FixupKind_Class2Bytes:
    case FixupKind_Class3Bytes:
        root.putU32(at, (target + classBases[fixup.kind - FixupKind_Class1Bytes + 1]) * 4);
        break;
    case FixupKind_ConstantBytes:
        root.putU32(at, constantPool.entries.at(target).poolOffset * 4);
        break;
    case FixupKind_InputSlotScaled:
        root.putU32(at, scaleSlotField(root.readU32(at), resolvedSlot(target)));
        break;
    case FixupKind_Class1Scaled:
    case FixupKind_Class2Scaled:
    case FixupKind_Class3Scaled:
        root.putU32(at, scaleSlotField(root.readU32(at), target + classBases[fixup.kind - FixupKind_Class1Scaled + 1]));
        break;
    case FixupKind_ConstantScaled:
        root.putU32(at, scaleSlotField(root.readU32(at), constantPool.entries.at(target).poolOffset));
        break;
    default: // kinds resolved elsewhere keep their bytes
        break;
    }
}

void LinkState::layout(AlignedBlock& binary) {
    // 1. Equal records and nodes.
    std::vector<uint32_t> renumbering;
    BlockRegistry registry(target.option(KorvalithLinkerContextOption_Deduplicate));
    if (registry.dedupBlocks() || registry.mergeNodes()) {
        registry.deduplicateNodes(nodes);
        renumbering = registry.nodeMap();
    }
    auto through = [&](uint32_t node) { return renumbering.empty() ? node : renumbering[node]; };

    // 2. Outputs, and with pruning the nodes they need.
    uint64_t outputCount = prune ? 0 : outputs.size();
    for (auto& [uid, output] : outputs) {
        if (!(output.flags & OutputFlag_Selected)) continue;
        const uint32_t node = through(output.nodeIndex);
        if (prune) {
            markUsed(node);
            ++outputCount;
        }
        nodes[node].flags |= NodeFlag_KeepResult;
    }
    if (outputCount > 0xFFFF)
        throw LinkError(MessageCode_InternalLimit, "the graph has more outputs than an engine binary can hold");

    // 3. Numbering: kept canonical nodes in order; merged nodes take the
    // number of the node they were merged into.
    uint32_t nodeCount = uint32_t(nodes.size());
    if (!renumbering.empty() || prune) {
        const bool merged = !renumbering.empty();
        renumbering.resize(nodes.size(), 0);
        uint32_t next = 0;
        for (uint32_t i = 0; i < nodes.size(); ++i) {
            const uint32_t into = renumbering[i];
            const bool canonicalNode = !merged || into == i;
            if (!prune || (nodes[i].flags & NodeFlag_Kept)) {
                if (canonicalNode) {
                    nodes[i].flags |= NodeFlag_Kept;
                    renumbering[i] = next++;
                } else {
                    renumbering[i] = renumbering[into];
                }
            } else {
                renumbering[i] = canonicalNode ? kDroppedNode : renumbering[into];
            }
            nodes[i].finalIndex = renumbering[i];
        }
        nodeCount = next;
    }

    // 4. Input values.
    BinaryBlock* initialValues = nullptr;
    uint32_t valueWords = 0, inputRecords = 0;
    if (!inputs.empty()) {
        auto [words, used] = allocateSlots();
        valueWords = used;
        for (const auto& [uid, input] : inputs) inputRecords += (input.flags & InputFlag_Removed) ? 0 : 1;
        if (!words.empty()) {
            initialValues = &pool.newBlock(16);
            BinaryWriter writer(*initialValues, recordBuffer);
            writer.bytes({reinterpret_cast<const uint8_t*>(words.data()), 4 * words.size()});
            writer.finish();
        }
    }
    const uint64_t slotCount = uint64_t(valueWords) + classMarks[1] + classMarks[2] + classMarks[3];
    if (classMarks[0] + slotCount > kMaxValueSlot + 1 || inputRecords > 0xFFFF)
        throw LinkError(MessageCode_InternalLimit, "the graph has more input values than an engine binary can hold");

    // 5. Entries of the node input list.
    uint64_t nodeInputCount = 0;
    for (NodeEntry& entry : nodes) {
        if (renumbering.empty()) entry.flags |= NodeFlag_Kept;
        if (entry.flags & NodeFlag_Kept) nodeInputCount += entry.inputs.size();
    }

    // 6. The fixed part.
    BinaryBuffer output;
    BinaryBlock& root = pool.newBlock(4);
    BinaryWriter writer(root, output);
    writer.reserve(kFixedPartBytes + 12 * outputCount + 8 * uint64_t(nodeCount) + 4 * nodeInputCount);
    writer.u16(makeHeaderWord(target.engineId));
    writer.u16(uint16_t(outputCount));
    for (const auto& [uid, out] : outputs) {
        if (!(out.flags & OutputFlag_Selected)) continue;
        writer.u32(uid);
        writer.u16(uint16_t(out.format));
        writer.u8(uint8_t((out.flags << 6) & kOutputFlag_DynamicSize));
        writer.u8(uint8_t(out.valueType));
        writer.u32(through(out.nodeIndex));
    }
    writer.u32(nodeCount);
    for (NodeEntry& entry : nodes)
        if (entry.flags & NodeFlag_Kept) writer.blockOffset(*entry.record);

    writer.u32(target.targetWord());
    writer.u32(initialValues != nullptr ? uint32_t(initialValues->length) : 0);
    if (initialValues != nullptr) {
        writer.blockOffset(*initialValues);
    } else {
        writer.u32(0);
    }
    nativeCodeWriter.finish();
    writer.u32(uint32_t(nativeCode->length));
    if (nativeCode->length != 0) {
        writer.blockOffset(*nativeCode);
    } else {
        writer.u32(0);
    }
    if (!constantPool.entries.empty()) constantPool.finalize();
    // A pool without words is written like no pool at all: size and offset 0.
    if (!constantPool.words.empty()) {
        BinaryBlock& poolBlock = pool.newBlock(16);
        poolBlock.setExternal(reinterpret_cast<const uint8_t*>(constantPool.words.data()),
                              4 * constantPool.words.size());
        writer.u32(uint32_t(poolBlock.length));
        writer.blockOffset(poolBlock);
    } else {
        writer.u32(0);
        writer.u32(0);
    }
    writer.u32(uint32_t(pieces.size()));
    uint64_t pieceAreaBytes = 0, pieceAreaWord = 0;
    if (!pieces.empty()) {
        BinaryBlock& table = pool.newBlock(8);
        BinaryWriter tableWriter(table, recordBuffer);
        for (const BinaryBlock* piece : pieces) {
            tableWriter.u64(pieceAreaBytes);
            pieceAreaBytes = alignUp(pieceAreaBytes + piece->length, kPieceAlignment);
        }
        // Converted bitmaps can be far larger than the assembly: refuse
        // before any room is reserved for them.
        if (pieceAreaBytes > kMaxBinaryBytes) throw LinkError(MessageCode_InternalLimit, kBinaryTooLarge);
        tableWriter.finish();
        writer.blockOffset(table);
        pieceAreaWord = writer.position();
        writer.u32(0);
    } else {
        writer.u32(0);
        writer.u32(0);
    }
    writer.u32(uint32_t(nodeInputCount));

    // The node input list; each entry tells the node it names how its
    // result is consumed.
    for (NodeEntry& reader : nodes) {
        if (!(reader.flags & NodeFlag_Kept)) continue;
        const uint32_t keep = reader.consumerKeepFlag();
        for (uint32_t input : reader.inputs) {
            writer.u32(through(input));
            uint32_t& flags = nodes[input].flags;
            const uint32_t consumed = (flags & NodeFlag_HasConsumer) ? uint32_t(NodeFlag_KeepResult) : 0u;
            flags |= keep | ((reader.flags << 1) & NodeFlag_PlacementSource) | NodeFlag_HasConsumer | consumed;
        }
    }
    for (const NodeEntry& entry : nodes) {
        if (!(entry.flags & NodeFlag_Kept)) continue;
        if (entry.inputs.size() > kNodeInputCountMask)
            throw LinkError(MessageCode_InternalLimit, "a node reads more inputs than an engine binary can hold");
        writer.u32(uint32_t(entry.inputs.size()) |
                   ((entry.flags & NodeFlag_ComputedParams) ? kNodeInputFlag_ComputedParams : 0) |
                   ((entry.flags & NodeFlag_KeepResult) ? 0 : kNodeInputFlag_Transient));
    }
    const uint32_t log2Slots = slotCount <= 4 ? 2 : uint32_t(std::bit_width(slotCount - 1));
    writer.u8(uint8_t(log2Slots));
    writer.u8(0);
    writer.u16(uint16_t(inputRecords));

    for (auto& [uid, input] : inputs) {
        if (input.flags & InputFlag_Fused) input.slot = resolvedSlot(input.targetUid);
        std::vector<uint32_t>& users = input.users;
        const bool removed = (input.flags & InputFlag_Removed) != 0;
        if (removed && (renumbering.empty() || (input.flags & InputFlag_Fused) || input.unitRecord < 0)) continue;
        if (renumbering.empty()) {
            sortUnique(users);
        } else {
            std::vector<uint32_t> kept;
            for (uint32_t user : users)
                if (nodes[user].flags & NodeFlag_Kept) kept.push_back(renumbering[user]);
            sortUnique(kept);
            users = std::move(kept);
        }
        if (removed) continue;
        const uint64_t userCount = users.size();
        const bool listed = userCount <= kMaxInputUsersListed;
        writer.reserve(8 + (listed ? 4 * userCount : 0));
        writer.u16(makeInputRecordHead(input.valueType, userCount));
        writer.u16(uint16_t(input.slot));
        writer.u32(uid);
        if (listed)
            for (uint32_t user : users) writer.u32(user);
    }

    for (NodeEntry& entry : nodes) {
        if (!(entry.flags & NodeFlag_Kept) || !(entry.flags & NodeFlag_PlacementSource)) continue;
        BinaryWriter patch(*entry.record);
        patch.putU8(0, uint8_t(patch.readU16(0) | kNodePlacementSourceBit));
    }

    // 7. Every block reachable from the fixed part, then 8. the pieces.
    pool.layout(writer);
    if (!pieces.empty()) {
        const uint64_t padding = alignUp(writer.position(), kPieceAlignment) - writer.position();
        if (writer.position() + padding + pieceAreaBytes > kMaxBinaryBytes)
            throw LinkError(MessageCode_InternalLimit, kBinaryTooLarge);
        writer.reserveExact(pieceAreaBytes + padding);
        writer.zeros(padding);
        writer.putU32(pieceAreaWord, uint32_t(writer.position()));
        for (BinaryBlock* piece : pieces) piece->place(writer);
    }

    // 9. and 10. The binary's size, and every reference left.
    writer.finish();
    if (root.length > kMaxBinaryBytes) throw LinkError(MessageCode_InternalLimit, kBinaryTooLarge);
    std::array<uint32_t, 4> classBases{};
    classBases[1] = classMarks[0] + valueWords;
    classBases[2] = classBases[1] + classMarks[1];
    classBases[3] = classBases[2] + classMarks[2];
    for (const BinaryFixup& fixup : root.fixups) resolveFixup(fixup, writer, renumbering, classBases);
    root.fixups.clear();
    binary = output.release(root.length);
}

} // namespace korvalith::linker
