// The machinery every writer of the engine binary appends with. Records are
// written separately, each into its own block, while their final places are
// still unknown; references between them are fix-ups. At the end of a link
// the blocks reachable from the binary's first block (the root block) are
// placed behind it, equal blocks once, and the references patched.
//
// Ownership: a BinaryBuffer owns its bytes; a BlockPool owns its blocks
// (which never move, so pointers to them stay valid for the whole link); a
// block owns its piece and fix-up list. Everything lives for one link on
// the linking thread.
#pragma once

#include "linker/aligned_block.h"
#include "linker/inline_vector.h"
#include "linker/kept_allocator.h"
#include "linker/layout/fixup_kind.h"
#include "linker/layout/piece_fill.h"

#include <cstdint>
#include <cstddef>
#include <cstring>
#include <new>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace korvalith::linker {

// Offsets inside an engine binary are u32, so neither the binary nor any
// buffer its blocks are written into may grow beyond this.
inline constexpr uint64_t kMaxBinaryBytes = 0xFFFFFFFF;

// value rounded up to a power-of-two alignment.
constexpr uint64_t alignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }
inline constexpr const char* kBinaryTooLarge = "the engine binary would be larger than 4 GiB";

// The combine step of every hash of the linker, on 64 bits, wrapping.
constexpr uint64_t combineHash(uint64_t seed, uint64_t value) {
    return seed ^ (value + 0x9E3779B9u + (seed << 6) + (seed >> 2));
}

class BinaryBlock;

// 16 bytes: a position fits 32 bits because no block, and no binary, may
// outgrow kMaxBinaryBytes.
struct BinaryFixup {
    uint32_t position; // byte offset of the patched word in its block; after placement, in the root block
    uint32_t kind; // FixupKind
    uint64_t target; // kind 1: a BinaryBlock*; kind 2: a link-wide node index; others: per kind

    BinaryBlock* targetBlock() const { return reinterpret_cast<BinaryBlock*>(target); }
    bool operator==(const BinaryFixup&) const = default;
};
static_assert(sizeof(BinaryFixup) == 16);

uint64_t hashFixup(const BinaryFixup& fixup);

// Most records carry two fix-ups or fewer: those stay inside the block.
using FixupList = InlineVector<BinaryFixup, 2>;

// The combined hash of `bytes` from `seed`, eight bytes a step.
uint64_t hashWords(uint64_t seed, std::span<const uint8_t> bytes);

// A growable 64-byte aligned byte buffer holding many blocks one after
// another. Only the block opened last may grow: any other would run into
// the bytes of the block behind it.
class BinaryBuffer {
public:
    static constexpr uint64_t kMinimumCapacity = 0x8000;

    BinaryBuffer() : storage_(kMinimumCapacity) {}
    BinaryBuffer(const BinaryBuffer&) = delete;
    BinaryBuffer& operator=(const BinaryBuffer&) = delete;

    uint8_t* data() { return storage_.data(); }
    const uint8_t* data() const { return storage_.data(); }
    uint64_t capacity() const { return storage_.size(); }
    // Bytes handed out to blocks so far: the end of the last block.
    uint64_t reserved() const { return reserved_; }

    // Extends the reservation to `end` bytes from the buffer's start. The
    // capacity doubles until it holds them (never beyond kMaxBinaryBytes),
    // or becomes exactly `end`. An end beyond kMaxBinaryBytes throws a
    // LinkError before anything is allocated.
    void reserveTo(uint64_t end, bool exact);
    // Grows the capacity to `bytes` (at most kMaxBinaryBytes) without
    // handing any of it out: room for blocks about to be written, so that
    // their writes do not copy the buffer as it doubles.
    void expect(uint64_t bytes);
    // Binds the block to the next 4-aligned offset; it becomes the last
    // block, the only one that may grow.
    void openBlock(BinaryBlock& block);
    bool isLast(const BinaryBlock& block) const { return last_ == &block; }
    // The first `length` bytes, handed over as the finished binary.
    AlignedBlock release(uint64_t length);

private:
    AlignedBlock storage_; // its size is the capacity
    uint64_t reserved_ = 0;
    const BinaryBlock* last_ = nullptr;
};

class BinaryWriter;

// The final numbers of the link's nodes, which the node-index fix-ups
// read: numbers[i] for node i when the nodes were renumbered, else i.
struct NodeNumbering {
    std::span<const uint32_t> numbers;
    bool renumbered = false;

    // A LinkError for a node outside the renumbered nodes.
    uint32_t of(uint64_t node) const;
};

// One record of the binary. Its bytes come from exactly one of: a writer
// into its buffer, outside bytes that stay valid until the layout
// (setExternal), or a piece that writes them at placement (setPiece).
class BinaryBlock {
public:
    explicit BinaryBlock(uint64_t alignment) : alignment(alignment) {}
    BinaryBlock(const BinaryBlock&) = delete;
    BinaryBlock& operator=(const BinaryBlock&) = delete;

    void setExternal(const uint8_t* bytes, uint64_t byteCount);
    void setPiece(std::unique_ptr<PieceFillBase> fill);
    // `position` lies inside the block, so below kMaxBinaryBytes.
    void addFixup(uint64_t position, uint32_t kind, uint64_t target) {
        fixups.push_back({uint32_t(position), kind, target});
    }

    // The block's bytes from its buffer or outside; empty for a piece.
    std::span<const uint8_t> bytes() const;
    uint64_t hash() const;
    bool equals(const BinaryBlock& other) const;

    // Writes the block at the root writer's position, padded to its
    // alignment. Its block-offset fix-ups are patched there, from their
    // targets' final offsets, which must be known, and with a numbering so
    // are its node-index fix-ups; the other fix-ups move into the root
    // block's list.
    void place(BinaryWriter& root, const NodeNumbering* numbering = nullptr);

    uint64_t alignment; // a power of two
    BinaryBuffer* buffer = nullptr;
    uint64_t start = 0; // offset in the buffer
    const uint8_t* external = nullptr;
    uint64_t length = 0;
    BinaryBlock* representative = nullptr; // the first registered equal block
    int64_t finalOffset = -1; // offset in the binary once placed (or planned by a layout)
    int32_t index = -1; // node index of a node-record block, set by the registry
    bool inPlacementOrder = false; // listed by a layout, which places it right after
    // The two members a destructor reads, side by side.
    std::unique_ptr<PieceFillBase> piece;
    FixupList fixups;
};

// Appends little-endian values to one block. Writes that go past what is
// reserved reserve more, which only the last block of a buffer may do; a
// writer that reopens a finished block can only patch inside it.
class BinaryWriter {
public:
    // Opens `block` at the end of `buffer`.
    BinaryWriter(BinaryBlock& block, BinaryBuffer& buffer);
    // Reopens a written block at its start to patch bytes inside it.
    explicit BinaryWriter(BinaryBlock& block);

    BinaryBlock& block() { return *block_; }
    uint64_t position() const { return position_; }
    void seek(uint64_t position) { position_ = position; }

    // Ensures position + n bytes are reserved: doubling growth, or exact.
    void reserve(uint64_t n) { reserveBytes(n, false); }
    void reserveExact(uint64_t n) { reserveBytes(n, true); }

    void u8(uint8_t value) { put(&value, 1); }
    void u16(uint16_t value) { put(&value, 2); }
    void u32(uint32_t value) { put(&value, 4); }
    void u64(uint64_t value) { put(&value, 8); }
    void f32(float value) { put(&value, 4); }
    // A record of engine_binary.h, its bytes as they are.
    template <typename Record>
    void record(const Record& value) {
        static_assert(std::is_trivially_copyable_v<Record>);
        put(&value, sizeof(Record));
    }
    void bytes(std::span<const uint8_t> source) { put(source.data(), source.size()); }
    void zeros(uint64_t count);
    // Reserves `count` bytes at the position, moves past them and returns
    // them for the caller to fill in place (valid until the next write).
    std::span<uint8_t> claim(uint64_t count);
    // A placeholder 0 word at the position with a fix-up of `kind`.
    void fixup(uint32_t kind, uint64_t target);
    void blockOffset(BinaryBlock& target) { fixup(FixupKind_BlockOffset, reinterpret_cast<uint64_t>(&target)); }

    // Reads and patches inside what is already written.
    uint16_t readU16(uint64_t at) const;
    uint32_t readU32(uint64_t at) const;
    // `count` written bytes from `at` (empty when they are not all the
    // block's), valid until the next write.
    std::span<const uint8_t> view(uint64_t at, uint64_t count) const;
    void putU8(uint64_t at, uint8_t value) { patch(at, &value, 1); }
    void putU16(uint64_t at, uint16_t value) { patch(at, &value, 2); }
    void putU32(uint64_t at, uint32_t value) { patch(at, &value, 4); }
    void putBytes(uint64_t at, std::span<const uint8_t> bytes) { patch(at, bytes.data(), bytes.size()); }
    template <typename Record>
    Record readRecord(uint64_t at) const {
        static_assert(std::is_trivially_copyable_v<Record>);
        Record value{};
        if (at + sizeof(Record) <= reserved_) std::memcpy(&value, base() + at, sizeof(Record));
        return value;
    }
    template <typename Record>
    void putRecord(uint64_t at, const Record& value) {
        static_assert(std::is_trivially_copyable_v<Record>);
        patch(at, &value, sizeof(Record));
    }

    // The block's length becomes the larger of its length and the position.
    void finish();

private:
    void reserveBytes(uint64_t n, bool exact);
    void put(const void* source, uint64_t count);
    void patch(uint64_t at, const void* source, uint64_t count);
    uint8_t* base() const;

    BinaryBlock* block_;
    BinaryBuffer* buffer_;
    uint64_t position_ = 0;
    uint64_t reserved_ = 0; // bytes from the block's start that belong to it
    bool growable_;
};

// Owns every block of a link; blocks never move. They are made in chunks,
// so blocks made one after another (a record and its sub-blocks, the
// records of successive nodes) lie next to each other for the walks of the
// layout. A small link takes one small chunk; the next chunks are large
// enough to be kept blocks (block_cache.h), which the next link of their
// size meets without page faults, and grow fourfold up to kMaxChunkBlocks.
class BlockPool {
public:
    BlockPool() = default;
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    ~BlockPool();

    BinaryBlock& newBlock(uint64_t alignment);
    size_t size() const { return size_; }

    // Places every block reachable from the root writer's block behind the
    // root's bytes, depth first in the order of their first reference, each
    // distinct block once, and patches the block-offset fix-ups (and with a
    // numbering the node-index ones, while the block's bytes are at hand).
    // Fix-ups of other kinds are left in the root block's list. The room is
    // reserved exactly; a LinkError when it would take the binary beyond
    // kMaxBinaryBytes.
    void layout(BinaryWriter& root, const NodeNumbering* numbering = nullptr);

    // Notes that `block`, if it is one of this pool's, holds no memory of
    // its own (no piece, its fix-ups inside it) and is not changed again,
    // so the pool frees its chunk without reading the block once more. The
    // placement calls it while the block is at hand; a block never noted
    // is destroyed one by one.
    void noteSettled(const BinaryBlock& block);

private:
    static constexpr size_t kFirstChunkBlocks = 64;
    static constexpr size_t kSecondChunkBlocks = 4096;
    static constexpr size_t kMaxChunkBlocks = 32768;
    struct Chunk {
        BinaryBlock* blocks;
        size_t capacity;
        size_t used;
        size_t firstSlot; // the pool's count of blocks before this chunk's
        uint64_t bytes; // usable bytes of the kept block
    };

    std::vector<Chunk> chunks_;
    size_t size_ = 0; // blocks made
    // One bit per block made, set for a settled block.
    std::vector<uint64_t> settled_;
    size_t lastChunk_ = 0; // where noteSettled() found its last block
};

// BlockPool::layout() in steps, for a root that also refers to blocks
// through a table of its own instead of fix-ups (the node table: one
// reference per node, which a fix-up list would hold twice over). Every
// block's final offset is known before the first is placed, so a block
// patches its references while its bytes are copied.
class BlockPlacement {
public:
    // Plans from the root writer's position on.
    BlockPlacement(BlockPool& pool, BinaryWriter& root);
    BlockPlacement(const BlockPlacement&) = delete;
    BlockPlacement& operator=(const BlockPlacement&) = delete;

    // Gives `block` and every block it reaches that has no place yet their
    // final offsets, depth first in the order of first reference, and
    // returns the block's offset: a reference met before the root's own
    // fix-ups. A LinkError when the binary would outgrow kMaxBinaryBytes.
    uint32_t plan(BinaryBlock& block);
    // Plans the root's own block-offset fix-ups in their order and patches
    // them, reserves the room exactly, places every planned block and drops
    // the root's block-offset fix-ups; the root writer stands behind the
    // last block. With a numbering the blocks' node-index fix-ups are
    // patched as they are placed.
    void place(const NodeNumbering* numbering);

private:
    struct Frame {
        BinaryBlock* block;
        size_t next; // the first fix-up not yet followed
    };

    // Without recursion: a block is given its offset when first met, and
    // the blocks it refers to before the next reference of its referrer.
    void planReachable(BinaryBlock& block);
    bool planned(const BinaryBlock& block) const { return block.finalOffset != -1 || block.inPlacementOrder; }
    void assignOffset(BinaryBlock& block);

    BlockPool& pool_;
    BinaryWriter& root_;
    KeptVector<BinaryBlock*> order_;
    std::vector<Frame> stack_;
    uint64_t end_; // of the last planned block
};

} // namespace korvalith::linker
