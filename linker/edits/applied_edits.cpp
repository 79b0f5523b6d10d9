// The host's edits as the link applies them to the translated units: the
// output selection, connections through adapter records, and fusions.
#include "korvalith/engine_binary.h"
#include "linker/assembly/assembly_format.h"
#include "linker/link_error.h"
#include "linker/link_state.h"

#include <climits>
#include <cstddef>

namespace korvalith::linker {

using namespace korvalith::binary;

// Clears the selected flag and never sets it, so an output that arrives unselected stays
// unselected whichever list is given. An empty exception list returns before `prune` is touched,
// because nothing was dropped.
void LinkState::selectOutputs(SelectionMode mode, const std::set<uint32_t>& selection) {
    if (mode == SelectionMode_AllExceptListed && selection.empty()) return;
    for (auto& [uid, output] : outputs) {
        const bool listed = selection.count(uid) != 0;
        // The same list means opposite things in the two modes. With {7}, AllExceptListed clears
        // output 7 alone, while OnlyListed clears every output but 7.
        if (listed == (mode == SelectionMode_AllExceptListed)) output.flags &= ~OutputFlag_Selected;
    }
    prune = true;
}

// Turns the input's first user node into an adapter that reads the producer's node. The node keeps
// its index, so nodes that read it need no change. An unknown UID or an input without users leaves
// the link state as it was.
void LinkState::connect(uint32_t inputUid, uint32_t outputUid) {
    auto input = inputs.find(inputUid);
    auto output = outputs.find(outputUid);
    if (input == inputs.end() || output == outputs.end() || input->second.users.empty()) return;
    const uint32_t user = input->second.users.front();
    const uint32_t producer = output->second.nodeIndex;
    // Producing units are translated before their consumers.
    if (producer >= user) throw LinkError(MessageCode_InternalLimit, "a connection reads a node translated after it");
    NodeEntry& entry = nodes[user];
    entry.inputs.push_back(producer);
    entry.record = &pool.newBlock(4);
    writeConnectionAdapter(entry, producer);
    // The value now comes from inside the graph, so the input is dropped and the output is no
    // longer selected as a result of its own.
    input->second.flags |= InputFlag_Removed;
    output->second.flags &= ~OutputFlag_Selected;
    prune = true;
}

// The user's new record reads the producer's node: an identity transform
// when both have the same channel count, a two-key black-to-white gradient
// from grey to colour, a greyscale conversion from colour to grey. It keeps
// the user's size, dynamic size and bit depth.
void LinkState::writeConnectionAdapter(NodeEntry& user, uint32_t producer) {
    const uint32_t word = user.nodeWord;
    NodeRecordHeader header{};
    header.sizeLog2 = makeSizeLog2(NodeWord::log2Width.get(word), NodeWord::log2Height.get(word));
    const uint32_t depth = NodeWord::bitDepth.get(word);
    const uint32_t dynamicSize = NodeWord::sizeComputed.get(word);
    const bool userColour = isColorKind(NodeWord::kind.get(word));
    const bool producerColour = isColorKind(NodeWord::kind.get(nodes[producer].nodeWord));
    BinaryWriter writer(*user.record, recordBuffer);
    writer.reserve(20);
    BinaryBlock* keys = nullptr;
    if (userColour == producerColour) {
        using R = Transform2DRecord;
        R record{};
        record.header = header;
        // Adding 1 picks the colour variant of the kind, so a colour user gets
        // FilterKind_Transform2D + 1 and a grey one the plain kind.
        record.header.kindByte = uint8_t(FilterKind_Transform2D + (userColour ? 1 : 0));
        R::bitDepth.set(record, depth);
        R::sizeComputed.set(record, dynamicSize);
        R::transformFlag.set(record, 1);
        R::filterLevel.set(record, R::kNoFilterLevel);
        writer.record(record);
        // The producer's index is recorded as a fix-up on the `inputNode` field instead of being
        // stored in the record here.
        user.record->addFixup(offsetof(R, inputNode), FixupKind_NodeIndex, producer);
    } else if (userColour) {
        using R = GradientMapRecord;
        R record{};
        record.header = header;
        record.header.kindByte = uint8_t(FilterKind_GradientMap + 1);
        R::bitDepth.set(record, depth);
        R::sizeComputed.set(record, dynamicSize);
        R::gradientMode.set(record, 1);
        // Must match the number of keys written to the key block at the end of this function.
        record.keyCount = 2;
        writer.record(record);
        user.record->addFixup(offsetof(R, inputNode), FixupKind_NodeIndex, producer);
        // The keys live in a block of their own. The record stores that block's offset directly
        // after its fixed part, ahead of any size function reference.
        keys = &pool.newBlock(4);
        writer.blockOffset(*keys);
    } else {
        using R = GrayscaleRecord;
        R record{};
        record.header = header;
        record.header.kindByte = FilterKind_Grayscale;
        R::bitDepth.set(record, depth);
        R::sizeComputed.set(record, dynamicSize);
        writer.record(record);
        user.record->addFixup(offsetof(R, inputNode), FixupKind_NodeIndex, producer);
    }
    // A record marked as size-computed must be followed by the reference to its size function, so
    // a missing function stops the link.
    if (dynamicSize != 0) {
        if (!user.sizeFunction) throw LinkError(MessageCode_InternalLimit, "a node of dynamic size has no size function");
        writeCodeReference(writer, *user.sizeFunction);
    }
    writer.finish();
    // Only the gradient branch sets `keys`. Both writers work through `recordBuffer`, so this one
    // starts after the record's writer has finished.
    if (keys != nullptr) {
        // Black at 0, white at 0xFFFF, both with the midpoint code 0x8000.
        constexpr PackedColorKey kBlack{0x0000, {0, 0, 0, 255}, INT16_MIN};
        constexpr PackedColorKey kWhite{0xFFFF, {255, 255, 255, 255}, INT16_MIN};
        BinaryWriter keyWriter(*keys, recordBuffer);
        keyWriter.record(kBlack);
        keyWriter.record(kWhite);
        keyWriter.finish();
    }
}

// Hands the removed input's users to the kept input and leaves `targetUid` pointing at the kept
// one. The Fused flag tells this case from an input that `connect` removed. If either UID is
// unknown, nothing changes.
void LinkState::fuse(uint32_t keptUid, uint32_t removedUid) {
    auto kept = inputs.find(keptUid);
    auto removed = inputs.find(removedUid);
    if (kept == inputs.end() || removed == inputs.end()) return;
    std::vector<uint32_t>& users = kept->second.users;
    users.insert(users.end(), removed->second.users.begin(), removed->second.users.end());
    removed->second.flags |= InputFlag_Removed | InputFlag_Fused;
    removed->second.targetUid = keptUid;
}

// `kCodeInBlock` marks code held in a block, and only then is `code.block` dereferenced. Any other
// value is written as it stands, as 32 bits.
void LinkState::writeCodeReference(BinaryWriter& writer, const CodeReference& code) {
    if (code.value == kCodeInBlock) {
        writer.blockOffset(*code.block);
    } else {
        writer.u32(code.value);
    }
}

} // namespace korvalith::linker
