// Finds equal blocks so that each distinct record is written once, and
// merges nodes whose records are equal. Blocks that refer to other blocks
// are compared on the canonical (first registered) targets, so a record
// equals another when its bytes and everything it references are equal.
#pragma once

#include "linker/layout/binary_writer.h"
#include "linker/link_state.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace korvalith::linker {

class BlockRegistry {
public:
    // The switches of KorvalithLinkerContextOption_Deduplicate: bit 0
    // writes equal referenced blocks once, bit 1 merges nodes with equal
    // records.
    explicit BlockRegistry(uint32_t deduplicateOption)
        : dedupBlocks_((deduplicateOption & 1) != 0), mergeNodes_((deduplicateOption & 2) != 0) {}

    bool dedupBlocks() const { return dedupBlocks_; }
    bool mergeNodes() const { return mergeNodes_; }

    // The block's representative: the first registered block equal to it.
    // Canonicalises the block's fix-ups in place first (block targets to
    // their representatives, node targets through the node map).
    BinaryBlock* canonical(BinaryBlock& block);

    // Registers every node's record block in node order and replaces it by
    // its representative. With node merging a node whose record equals an
    // earlier node's is mapped to that node, and every input list is
    // rewritten through the map; nodeMap() is empty when nothing merged.
    void deduplicateNodes(std::vector<NodeEntry>& nodes);
    const std::vector<uint32_t>& nodeMap() const { return nodeMap_; }

private:
    void insert(BinaryBlock& block);

    bool dedupBlocks_;
    bool mergeNodes_;
    std::unordered_multimap<uint64_t, BinaryBlock*> blocks_;
    std::vector<uint32_t> nodeMap_;
};

} // namespace korvalith::linker
