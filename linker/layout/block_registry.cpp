#include "linker/layout/block_registry.h"

#include "linker/link_error.h"
#include "linker/link_state.h"

#include <algorithm>

namespace korvalith::linker {

namespace {

// Records refer to sub-blocks a few levels deep; a chain longer than this
// can only come from a reference cycle.
constexpr size_t kMaxReferenceDepth = 4096;

// The low bits of the combined hash mix poorly: the high half is folded in.
size_t homeSlot(uint64_t hash, size_t mask) { return size_t(hash ^ hash >> 32) & mask; }
// The top byte, which the home slot of any table below 2^24 slots does not
// use; 0 marks an empty slot, so a top byte of 0 stands as 1.
uint8_t fingerprintOf(uint64_t hash) { return std::max<uint8_t>(uint8_t(hash >> 56), 1); }

} // namespace

void BlockRegistry::reserve(size_t count) {
    if (2 * count <= controls_.size()) return;
    if (count > UINT32_MAX / 2)
        throw LinkError(MessageCode_InternalLimit, "the engine binary would hold too many blocks to compare");
    size_t capacity = 64;
    while (capacity < 2 * count) capacity *= 2;
    held_.reserve(count);
    controls_.assign(capacity, 0);
    entries_.resize(capacity);
    const size_t mask = capacity - 1;
    for (size_t i = 0; i < held_.size(); ++i) {
        size_t at = homeSlot(held_[i].hash, mask);
        while (controls_[at] != 0) at = (at + 1) & mask;
        controls_[at] = fingerprintOf(held_[i].hash);
        entries_[at] = uint32_t(i);
    }
}

void BlockRegistry::hashAhead(BinaryBlock& block) {
    if (block.representative != nullptr) return;
    Held& ahead = ahead_[nextAhead_];
    nextAhead_ = nextAhead_ + 1 == kAheadBlocks ? 0 : nextAhead_ + 1;
    ahead = {block.hash(), &block};
    const size_t home = homeSlot(ahead.hash, controls_.size() - 1);
    __builtin_prefetch(&controls_[home]);
    __builtin_prefetch(&entries_[home], 1);
}

void BlockRegistry::retarget(const BinaryBlock& block, BinaryFixup& fixup, uint64_t target) {
    if (fixup.target == target) return;
    fixup.target = target;
    for (Held& ahead : ahead_)
        if (ahead.block == &block) ahead.block = nullptr;
}

uint64_t BlockRegistry::hashOf(const BinaryBlock& block) {
    for (Held& ahead : ahead_) {
        if (ahead.block != &block) continue;
        ahead.block = nullptr;
        return ahead.hash;
    }
    return block.hash();
}

void BlockRegistry::insert(BinaryBlock& block) {
    reserve(held_.size() + 1);
    const uint64_t hash = hashOf(block);
    const uint8_t fingerprint = fingerprintOf(hash);
    const size_t mask = controls_.size() - 1;
    size_t at = homeSlot(hash, mask);
    for (; controls_[at] != 0; at = (at + 1) & mask) {
        if (controls_[at] != fingerprint) continue;
        const Held& held = held_[entries_[at]];
        if (held.hash == hash && held.block->equals(block)) {
            block.representative = held.block;
            return;
        }
    }
    controls_[at] = fingerprint;
    entries_[at] = uint32_t(held_.size());
    held_.push_back({hash, &block});
    block.representative = &block;
}

// Depth first without recursion: a block is registered once every block it
// references has its representative.
BinaryBlock* BlockRegistry::canonical(BinaryBlock& block) {
    std::vector<Frame>& stack = stack_;
    stack.clear();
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
                retarget(*current, fixup, reinterpret_cast<uint64_t>(target->representative));
            } else if (fixup.kind == FixupKind_NodeIndex && mergeNodes_ && fixup.target < nodeMap_.size()) {
                retarget(*current, fixup, nodeMap_[fixup.target]);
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

void BlockRegistry::registerNode(NodeEntry& entry, uint32_t index) {
    BinaryBlock* representative = canonical(*entry.record);
    if (dedupBlocks_ && entry.sizeFunction && entry.sizeFunction->value == kCodeInBlock &&
        entry.sizeFunction->block->representative != nullptr)
        entry.sizeFunction->block = entry.sizeFunction->block->representative;
    if (mergeNodes_) {
        nodeMap_[index] = index;
        if (representative != entry.record && representative->index >= 0 &&
            uint32_t(representative->index) < nodeMap_.size()) {
            nodeMap_[index] = uint32_t(representative->index);
            merged_ = true;
        }
        for (uint32_t& input : entry.inputs)
            if (input < nodeMap_.size()) input = nodeMap_[input];
        entry.record->index = int32_t(index);
    }
    entry.record = representative;
}

void BlockRegistry::expectNodes(size_t count) {
    reserve(count);
    // A node not registered yet maps to 0 until its turn, as every node
    // did when the whole map was made at once.
    if (mergeNodes_ && nodeMap_.size() < count) nodeMap_.resize(count, 0);
}

void BlockRegistry::registerNodes(std::span<NodeEntry> nodes, size_t end, size_t ready) {
    end = std::min(end, nodes.size());
    ready = std::clamp(ready, end, nodes.size());
    if (registered_ >= end) return;
    expectNodes(nodes.size());
    for (size_t i = registered_; i < end; ++i) {
        // The table is far larger than the first-level cache for a large
        // graph: the slots of the next records are fetched while this one is
        // registered (or, during the translation, while the next nodes are
        // translated).
        const size_t horizon = std::min(ready, i + 1 + kRegistrationLag);
        for (hashedNodes_ = std::max(hashedNodes_, i + 1); hashedNodes_ < horizon; ++hashedNodes_)
            hashAhead(*nodes[hashedNodes_].record);
        registerNode(nodes[i], uint32_t(i));
    }
    registered_ = end;
}

void BlockRegistry::deduplicateNodes(std::span<NodeEntry> nodes) {
    registerNodes(nodes, nodes.size(), nodes.size());
    if (!merged_) nodeMap_.clear();
    ahead_ = {};
}

} // namespace korvalith::linker
