#include "linker/layout/block_registry.h"

#include "linker/link_error.h"

namespace korvalith::linker {

namespace {

// Records refer to sub-blocks a few levels deep; a chain longer than this
// can only come from a reference cycle.
constexpr size_t kMaxReferenceDepth = 4096;

} // namespace

void BlockRegistry::insert(BinaryBlock& block) {
    const uint64_t hash = block.hash();
    auto [first, last] = blocks_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
        if (it->second->equals(block)) {
            block.representative = it->second;
            return;
        }
    }
    blocks_.emplace(hash, &block);
    block.representative = &block;
}

// Depth first without recursion: a block is registered once every block it
// references has its representative.
BinaryBlock* BlockRegistry::canonical(BinaryBlock& block) {
    struct Frame {
        BinaryBlock* block;
        size_t next;
    };
    std::vector<Frame> stack;
    if (block.representative == nullptr) stack.push_back({&block, 0});
    while (!stack.empty()) {
        BinaryBlock* current = stack.back().block;
        size_t& next = stack.back().next;
        BinaryBlock* pending = nullptr;
        for (; next < current->fixups.size(); ++next) {
            BinaryFixup& fixup = current->fixups[next];
            if (fixup.kind == FixupKind_BlockOffset && dedupBlocks_) {
                BinaryBlock* target = fixup.targetBlock();
                if (target->representative == nullptr) {
                    pending = target;
                    break;
                }
                fixup.target = reinterpret_cast<uint64_t>(target->representative);
            } else if (fixup.kind == FixupKind_NodeIndex && mergeNodes_ && fixup.target < nodeMap_.size()) {
                fixup.target = nodeMap_[fixup.target];
            }
        }
        if (pending != nullptr) {
            if (stack.size() >= kMaxReferenceDepth)
                throw LinkError(MessageCode_InternalLimit, "blocks of the engine binary refer to each other in a cycle");
            stack.push_back({pending, 0});
            continue;
        }
        insert(*current);
        stack.pop_back();
    }
    return block.representative;
}

void BlockRegistry::deduplicateNodes(std::vector<NodeEntry>& nodes) {
    blocks_.clear();
    blocks_.reserve(nodes.size());
    if (mergeNodes_) nodeMap_.assign(nodes.size(), 0);
    bool merged = false;
    for (uint32_t i = 0; i < nodes.size(); ++i) {
        NodeEntry& entry = nodes[i];
        BinaryBlock* representative = canonical(*entry.record);
        if (dedupBlocks_ && entry.sizeFunction && entry.sizeFunction->value == kCodeInBlock &&
            entry.sizeFunction->block->representative != nullptr)
            entry.sizeFunction->block = entry.sizeFunction->block->representative;
        if (mergeNodes_) {
            nodeMap_[i] = i;
            if (representative != entry.record && representative->index >= 0 &&
                uint32_t(representative->index) < nodeMap_.size()) {
                nodeMap_[i] = uint32_t(representative->index);
                merged = true;
            }
            for (uint32_t& input : entry.inputs)
                if (input < nodeMap_.size()) input = nodeMap_[input];
            entry.record->index = int32_t(i);
        }
        entry.record = representative;
    }
    if (!merged) nodeMap_.clear();
}

} // namespace korvalith::linker
