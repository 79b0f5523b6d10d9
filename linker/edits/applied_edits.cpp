// The host's edits as the link applies them to the translated units: the
// output selection, connections through adapter records, and fusions.
#include "korvalith/engine_binary.h"
#include "linker/link_error.h"
#include "linker/link_state.h"

namespace korvalith::linker {

using namespace korvalith::binary;

void LinkState::selectOutputs(SelectionMode mode, const std::set<uint32_t>& selection) {
    if (mode == SelectionMode_AllExceptListed && selection.empty()) return;
    for (auto& [uid, output] : outputs) {
        const bool listed = selection.count(uid) != 0;
        if (listed == (mode == SelectionMode_AllExceptListed)) output.flags &= ~OutputFlag_Selected;
    }
    prune = true;
}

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
    input->second.flags |= InputFlag_Removed;
    output->second.flags &= ~OutputFlag_Selected;
    prune = true;
}

// The user's new record reads the producer's node: an identity transform
// when both have the same channel count, a two-key black-to-white gradient
// from grey to colour, a greyscale conversion from colour to grey.
void LinkState::writeConnectionAdapter(NodeEntry& user, uint32_t producer) {
    const uint32_t word = user.nodeWord;
    const uint8_t sizes = makeSizeLog2((word >> 8) & 15, (word >> 12) & 15);
    const uint32_t depth = (word >> 20) & 3;
    const uint32_t dynamicSize = (word >> 16) & 1;
    const uint32_t userColour = word & 1;
    const uint32_t producerColour = nodes[producer].nodeWord & 1;
    BinaryWriter writer(*user.record, recordBuffer);
    writer.reserve(20);
    BinaryBlock* keys = nullptr;
    if (userColour == producerColour) {
        const uint8_t head[8] = {uint8_t(FilterKind_Transform2D + userColour), sizes, uint8_t(depth << 3),
                                 uint8_t(dynamicSize | 2), Transform2DRecord::kNoFilterLevel, 0, 0, 0};
        writer.bytes(head);
        writer.fixup(FixupKind_NodeIndex, producer);
    } else if (userColour != 0) {
        const uint8_t head[4] = {uint8_t(FilterKind_GradientMap + 1), sizes, uint8_t(depth << 2 | dynamicSize << 4),
                                 0x20};
        writer.bytes(head);
        writer.fixup(FixupKind_NodeIndex, producer);
        writer.u16(2);
        writer.u16(0);
        keys = &pool.newBlock(4);
        writer.blockOffset(*keys);
    } else {
        const uint8_t head[4] = {FilterKind_Grayscale, sizes, uint8_t(depth << 2 | dynamicSize << 4), 0};
        writer.bytes(head);
        writer.fixup(FixupKind_NodeIndex, producer);
    }
    if (dynamicSize != 0) {
        if (!user.sizeFunction) throw LinkError(MessageCode_InternalLimit, "a node of dynamic size has no size function");
        writeCodeReference(writer, *user.sizeFunction);
    }
    writer.finish();
    if (keys != nullptr) {
        // Position, R, G, B, A, midpoint: black at 0, white at 0xFFFF.
        static constexpr uint8_t kBlackToWhite[16] = {0x00, 0x00, 0, 0, 0, 255, 0x00, 0x80,
                                                      0xFF, 0xFF, 255, 255, 255, 255, 0x00, 0x80};
        BinaryWriter keyWriter(*keys, recordBuffer);
        keyWriter.bytes(kBlackToWhite);
        keyWriter.finish();
    }
}

void LinkState::fuse(uint32_t keptUid, uint32_t removedUid) {
    auto kept = inputs.find(keptUid);
    auto removed = inputs.find(removedUid);
    if (kept == inputs.end() || removed == inputs.end()) return;
    std::vector<uint32_t>& users = kept->second.users;
    users.insert(users.end(), removed->second.users.begin(), removed->second.users.end());
    removed->second.flags |= InputFlag_Removed | InputFlag_Fused;
    removed->second.targetUid = keptUid;
}

void LinkState::writeCodeReference(BinaryWriter& writer, const CodeReference& code) {
    if (code.value == kCodeInBlock) {
        writer.blockOffset(*code.block);
    } else {
        writer.u32(code.value);
    }
}

} // namespace korvalith::linker
