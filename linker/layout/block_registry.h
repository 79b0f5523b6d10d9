// Finds equal blocks so that each distinct record is written once, and
// merges nodes whose records are equal. Blocks that refer to other blocks
// are compared on the canonical (first registered) targets, so a record
// equals another when its bytes and everything it references are equal.
#pragma once

#include "linker/kept_allocator.h"
#include "linker/layout/binary_writer.h"

#include <array>
#include <span>
#include <cstdint>
#include <vector>

namespace korvalith::linker {

struct NodeEntry;

// One registry serves one link.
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
    // Nodes registered before (registerNodes) are not registered again.
    void deduplicateNodes(std::span<NodeEntry> nodes);
    const std::vector<uint32_t>& nodeMap() const { return nodeMap_; }

    // Registers the nodes from the first one not registered yet up to
    // `end`, as deduplicateNodes() would, and may hash records ahead up to
    // `ready`. A node is ready once its record, the blocks the record
    // reaches, its inputs and its size function are final: the translation
    // hashes each node's record as soon as it is translated and registers
    // it kRegistrationLag nodes later, while its record is still in the
    // cache and its table slot has had the time to arrive.
    void registerNodes(std::span<NodeEntry> nodes, size_t end, size_t ready);
    static constexpr size_t kRegistrationLag = 3;
    size_t registeredNodes() const { return registered_; }
    // Sizes the table and the node map for `count` nodes in all, before
    // they are registered one by one.
    void expectNodes(size_t count);

private:
    struct Frame {
        BinaryBlock* block;
        size_t next; // the first fix-up not yet canonicalised
    };
    struct Held {
        uint64_t hash;
        BinaryBlock* block;
    };

    void registerNode(NodeEntry& entry, uint32_t index);
    void insert(BinaryBlock& block);
    // Hashes an unregistered block before its turn and prefetches its home
    // slot; insert() takes that hash (hashOf) unless retarget() changed one
    // of the block's fix-ups in between. The hashes of the last
    // kAheadBlocks blocks taken ahead are kept.
    void hashAhead(BinaryBlock& block);
    void retarget(const BinaryBlock& block, BinaryFixup& fixup, uint64_t target);
    uint64_t hashOf(const BinaryBlock& block);
    // Makes room for `count` blocks at most half full, keeping those held.
    void reserve(size_t count);

    bool dedupBlocks_;
    bool mergeNodes_;
    // Open addressing with linear probing over a power-of-two count of
    // slots, never more than half full. A probe is one random access per
    // block, so a slot's state is one control byte (0: empty, else a
    // fingerprint of the hash) in a dense array that stays in the second-
    // level cache at 100,000 blocks; the place in held_ of the slot's block
    // lies in a separate array, read only when a fingerprint matches.
    KeptVector<uint8_t> controls_;
    KeptScratchVector<uint32_t> entries_; // by slot: the block's place in held_; read only where controls_ is set
    KeptVector<Held> held_; // in registration order
    // A node's record is hashed ahead kRegistrationLag nodes before it is
    // registered, and the records of the two nodes being registered when a
    // slot is taken may still wait for theirs.
    static constexpr size_t kAheadBlocks = kRegistrationLag + 2;
    std::array<Held, kAheadBlocks> ahead_{}; // block null: no hash taken ahead
    uint32_t nextAhead_ = 0;
    size_t hashedNodes_ = 0; // the nodes below it had their records hashed ahead
    std::vector<uint32_t> nodeMap_;
    size_t registered_ = 0; // nodes registered, a prefix of the link's nodes
    bool merged_ = false; // some node was mapped to another
    // The walk of canonical(), kept between calls for its capacity.
    std::vector<Frame> stack_;
};

} // namespace korvalith::linker
