/*
 * Appends records to growing byte buffers, then copies the blocks a root refers to behind the
 * root's own bytes and turns the references into u32 offsets. A BinaryWriter opens a block in a
 * BinaryBuffer, appends values and notes fix-ups, and finish() records the length the layout
 * depends on. BlockPlacement first walks the fix-ups to give blocks their offsets, then copies the
 * blocks in that same order, so forward and cyclic references can be patched during the copy.
 * Growth may move a buffer's bytes, so a block keeps its start as an offset.
 */
#include "linker/layout/binary_writer.h"

#include "linker/block_cache.h"
#include "linker/link_error.h"

#include <algorithm>
#include <cstring>

namespace korvalith::linker {

namespace {

[[noreturn]] void refuseGrowth() {
    throw LinkError(MessageCode_InternalLimit, "a record of the engine binary grew after a later block was opened");
}

} // namespace

// The target of a block-offset fix-up is a pointer, so this hash depends on addresses and differs
// from run to run.
uint64_t hashFixup(const BinaryFixup& fixup) {
    return combineHash(combineHash(combineHash(0, fixup.position), fixup.target), fixup.kind);
}

void BinaryBuffer::reserveTo(uint64_t end, bool exact) {
    if (end > capacity()) {
        if (end > kMaxBinaryBytes) throw LinkError(MessageCode_InternalLimit, kBinaryTooLarge);
        uint64_t grown = capacity();
        if (exact) {
            grown = end;
        } else {
            while (grown < end) grown *= 2;
            // Doubling can overshoot the limit: from 0x80000000 with an end of 0x90000000 it gives
            // 0x100000000, cut here to 0xFFFFFFFF. That still holds the end, which was checked
            // above.
            grown = std::min(grown, kMaxBinaryBytes);
        }
        storage_.grow(grown);
    }
    if (end > reserved_) reserved_ = end;
}

void BinaryBuffer::expect(uint64_t bytes) {
    if (bytes > capacity()) storage_.grow(std::min(bytes, kMaxBinaryBytes));
}

void BinaryBuffer::openBlock(BinaryBlock& block) {
    // With 10 bytes reserved the block starts at 12. The block's own alignment plays no part here;
    // it is applied in the final binary by assignOffset() and place().
    const uint64_t start = alignUp(reserved_, 4);
    reserveTo(start, false);
    block.buffer = this;
    block.start = start;
    last_ = &block;
}

AlignedBlock BinaryBuffer::release(uint64_t length) {
    reserveTo(length, true);
    AlignedBlock finished = std::move(storage_);
    finished.shrink(length);
    reserved_ = 0;
    last_ = nullptr;
    return finished;
}

void BinaryBlock::setExternal(const uint8_t* bytes, uint64_t byteCount) {
    buffer = nullptr;
    external = bytes;
    length = byteCount;
}

void BinaryBlock::setPiece(std::unique_ptr<PieceFillBase> fill) {
    buffer = nullptr;
    // The size must be read before the move, which leaves `fill` null.
    length = fill->size();
    piece = std::move(fill);
}

std::span<const uint8_t> BinaryBlock::bytes() const {
    if (buffer != nullptr) return {buffer->data() + start, size_t(length)};
    if (external != nullptr) return {external, size_t(length)};
    return {};
}

// Eight bytes a step (little-endian words), the last 1 to 7 bytes as one
// word holding them and their count; a block's length is hashed apart.
uint64_t hashWords(uint64_t h, std::span<const uint8_t> bytes) {
    const uint8_t* at = bytes.data();
    size_t left = bytes.size();
    for (; left >= 8; left -= 8, at += 8) {
        uint64_t word;
        std::memcpy(&word, at, 8);
        h = combineHash(h, word);
    }
    if (left == 0) return h;
    uint64_t tail = 0;
    // For 11 bytes, one word is hashed and 3 remain: the load covers bytes 3 to 10, and the shift
    // by 40 bits leaves bytes 8 to 10. Shorter inputs have no earlier bytes to load.
    if (bytes.size() >= 8) {
        // The last eight bytes in one load, shifted down to the `left` that
        // remain: a copy byte by byte would make the load wait until the
        // copies (and everything before them) have retired.
        std::memcpy(&tail, at + left - 8, 8);
        tail >>= 8 * (8 - left);
    } else {
        std::memcpy(&tail, at, left);
    }
    // At most 7 bytes remain, so the top byte is free for the count; trailing zero bytes thus
    // still change the word.
    return combineHash(h, tail ^ uint64_t(left) << 56);
}

uint64_t BinaryBlock::hash() const {
    uint64_t h = 0;
    if (piece) return piece->hash();
    if (buffer != nullptr) {
        h = hashWords(h, bytes());
    } else {
        // External bytes are identified by their address, as in equals(): the same content at two
        // addresses counts as two different blocks.
        h = reinterpret_cast<uint64_t>(external) + 0x9E3779B9u;
    }
    for (const BinaryFixup& fixup : fixups) h = combineHash(h, hashFixup(fixup));
    return h;
}

bool BinaryBlock::equals(const BinaryBlock& other) const {
    if (fixups != other.fixups || length != other.length) return false;
    // Both blocks must have the same kind of source, so the comparisons below can use the other's
    // piece or buffer without a further check.
    if ((piece != nullptr) != (other.piece != nullptr) || (buffer != nullptr) != (other.buffer != nullptr))
        return false;
    if (piece) return piece->equals(*other.piece);
    if (buffer == nullptr) return external == other.external;
    return length == 0 || std::memcmp(bytes().data(), other.bytes().data(), size_t(length)) == 0;
}

uint32_t NodeNumbering::of(uint64_t node) const {
    if (!renumbered) return uint32_t(node);
    if (node >= numbers.size())
        throw LinkError(MessageCode_InternalLimit, "a node reference lies outside the link's nodes");
    return numbers[size_t(node)];
}

void BinaryBlock::place(BinaryWriter& root, const NodeNumbering* numbering) {
    root.zeros(alignUp(root.position(), alignment) - root.position());
    // During a layout this repeats the planned offset, because assignOffset() rounds up and adds
    // lengths in the same way and order.
    finalOffset = int64_t(root.position());
    if (piece) {
        const uint64_t end = root.position() + piece->size();
        piece->write(root);
        // The offsets of later blocks are already fixed and may already be patched into others, so
        // a piece of another size would shift everything behind it.
        if (root.position() != end)
            throw LinkError(MessageCode_InternalLimit, "a piece wrote another size than it announced");
        return;
    }
    root.bytes(bytes());
    FixupList& rootFixups = root.block().fixups;
    const uint32_t offset = uint32_t(finalOffset);
    for (const BinaryFixup& fixup : fixups) {
        if (fixup.kind == FixupKind_BlockOffset)
            root.putU32(offset + fixup.position, uint32_t(fixup.targetBlock()->finalOffset));
        else if (fixup.kind == FixupKind_NodeIndex && numbering != nullptr)
            root.putU32(offset + fixup.position, numbering->of(fixup.target));
        else
            rootFixups.push_back({offset + fixup.position, fixup.kind, fixup.target});
    }
}

BinaryWriter::BinaryWriter(BinaryBlock& block, BinaryBuffer& buffer)
    : block_(&block), buffer_(&buffer), growable_(true) {
    buffer.openBlock(block);
}

// Needs a block written through a buffer and already finished: its length becomes the limit for
// patches.
BinaryWriter::BinaryWriter(BinaryBlock& block)
    : block_(&block), buffer_(block.buffer), reserved_(block.length), growable_(false) {}

// Computed anew on each use, since a growing buffer may move its bytes.
uint8_t* BinaryWriter::base() const { return buffer_->data() + block_->start; }

void BinaryWriter::reserveBytes(uint64_t n, bool exact) {
    const uint64_t end = position_ + n;
    // Rewriting bytes already reserved passes here even when a later block has been opened.
    if (end <= reserved_) return;
    if (!growable_ || !buffer_->isLast(*block_)) refuseGrowth();
    buffer_->reserveTo(block_->start + end, exact);
    reserved_ = end;
}

void BinaryWriter::put(const void* source, uint64_t count) {
    reserveBytes(count, false);
    if (count != 0) std::memcpy(base() + position_, source, size_t(count));
    position_ += count;
}

void BinaryWriter::zeros(uint64_t count) {
    reserveBytes(count, false);
    if (count != 0) std::memset(base() + position_, 0, size_t(count));
    position_ += count;
}

std::span<uint8_t> BinaryWriter::claim(uint64_t count) {
    reserveBytes(count, false);
    const std::span<uint8_t> claimed(base() + position_, size_t(count));
    position_ += count;
    return claimed;
}

void BinaryWriter::fixup(uint32_t kind, uint64_t target) {
    // The position must be noted before the placeholder moves it on. As the placeholder is 0 for
    // every target, blocks with different targets differ in their fix-ups, not in their bytes.
    block_->addFixup(position_, kind, target);
    u32(0);
}

void BinaryWriter::patch(uint64_t at, const void* source, uint64_t count) {
    if (at + count > reserved_) refuseGrowth();
    std::memcpy(base() + at, source, size_t(count));
}

uint16_t BinaryWriter::readU16(uint64_t at) const {
    uint16_t value = 0;
    if (at + 2 <= reserved_) std::memcpy(&value, base() + at, 2);
    return value;
}

uint32_t BinaryWriter::readU32(uint64_t at) const {
    uint32_t value = 0;
    if (at + 4 <= reserved_) std::memcpy(&value, base() + at, 4);
    return value;
}

std::span<const uint8_t> BinaryWriter::view(uint64_t at, uint64_t count) const {
    // Subtracting after the first test keeps a huge `count` from wrapping around, as `at + count`
    // could.
    if (at > reserved_ || count > reserved_ - at) return {};
    return {base() + at, count};
}

void BinaryWriter::finish() {
    // Call this with the position at the end of the record. A writer that seeks back to 8 before
    // its first finish() records 8 bytes; after a finish at 40, a later one at 8 keeps 40.
    if (position_ > block_->length) block_->length = position_;
}

BlockPool::~BlockPool() {
    for (const Chunk& chunk : chunks_) {
        for (size_t i = 0; i < chunk.used; ++i) {
            const size_t slot = chunk.firstSlot + i;
            // Blocks are built in raw memory, so their destructors are called by hand. Slot 130 is
            // bit 2 of word 2.
            if (!(settled_[slot / 64] >> (slot % 64) & 1)) chunk.blocks[i].~BinaryBlock();
        }
        block_cache::release(chunk.blocks, chunk.bytes);
    }
}

BinaryBlock& BlockPool::newBlock(uint64_t alignment) {
    if (chunks_.empty() || chunks_.back().used == chunks_.back().capacity) {
        // Chunks hold 64, 4096, 16384 and then 32768 blocks each.
        const size_t capacity = chunks_.empty()       ? kFirstChunkBlocks
                                : chunks_.size() == 1 ? kSecondChunkBlocks
                                                      : std::min(4 * chunks_.back().capacity, kMaxChunkBlocks);
        // Room for the entry is made first, so that push_back() cannot throw and lose the memory
        // just allocated.
        chunks_.reserve(chunks_.size() + 1);
        uint64_t bytes = 0;
        void* memory = block_cache::allocate(capacity * sizeof(BinaryBlock), bytes);
        if (memory == nullptr) throw std::bad_alloc();
        chunks_.push_back({static_cast<BinaryBlock*>(memory), capacity, 0, size_, bytes});
    }
    if (size_ % 64 == 0) settled_.push_back(0);
    Chunk& chunk = chunks_.back();
    BinaryBlock* block = new (chunk.blocks + chunk.used) BinaryBlock(alignment);
    ++chunk.used;
    ++size_;
    return *block;
}

void BlockPool::noteSettled(const BinaryBlock& block) {
    // A block with a piece or a fix-up list outside itself still needs its destructor, so it stays
    // unmarked.
    if (block.piece || !block.fixups.isInline()) return;
    const auto at = reinterpret_cast<uintptr_t>(&block);
    auto holds = [at](const Chunk& chunk) {
        const auto first = reinterpret_cast<uintptr_t>(chunk.blocks);
        return at >= first && at < first + chunk.used * sizeof(BinaryBlock);
    };
    // The chunk found last is tried first, as blocks placed in succession often share one;
    // otherwise the chunks are searched from the front.
    if (lastChunk_ >= chunks_.size() || !holds(chunks_[lastChunk_])) {
        lastChunk_ = 0;
        while (lastChunk_ < chunks_.size() && !holds(chunks_[lastChunk_])) ++lastChunk_;
        if (lastChunk_ == chunks_.size()) return;
    }
    const Chunk& chunk = chunks_[lastChunk_];
    const size_t slot = chunk.firstSlot + size_t(&block - chunk.blocks);
    settled_[slot / 64] |= uint64_t(1) << (slot % 64);
}

// The root writer must stay at this position until place(), because offsets are counted from it.
BlockPlacement::BlockPlacement(BlockPool& pool, BinaryWriter& root)
    : pool_(pool), root_(root), end_(root.position()) {
    order_.reserve(pool.size());
}

void BlockPlacement::assignOffset(BinaryBlock& block) {
    block.inPlacementOrder = true;
    // With the end at 100, a 20-byte block aligned to 16 gets offset 112 and moves the end to 132.
    end_ = alignUp(end_, block.alignment);
    block.finalOffset = int64_t(end_);
    end_ += block.length;
    if (end_ > kMaxBinaryBytes) throw LinkError(MessageCode_InternalLimit, kBinaryTooLarge);
    order_.push_back(&block);
}

uint32_t BlockPlacement::plan(BinaryBlock& block) {
    if (!planned(block)) planReachable(block);
    return uint32_t(block.finalOffset);
}

void BlockPlacement::planReachable(BinaryBlock& block) {
    // A block gets its offset before its references are followed, so a cycle back to it finds it
    // planned and stops.
    assignOffset(block);
    stack_.push_back({&block, 0});
    while (!stack_.empty()) {
        Frame& frame = stack_.back();
        if (frame.next == frame.block->fixups.size()) {
            stack_.pop_back();
            continue;
        }
        // The index advances before a push, which may move the stack's frames and leave `frame`
        // dangling. If A refers to B and C, and B to D, the order is A, B, D, C.
        const BinaryFixup& fixup = frame.block->fixups[frame.next++];
        if (fixup.kind != FixupKind_BlockOffset) continue;
        BinaryBlock* target = fixup.targetBlock();
        if (planned(*target)) continue;
        assignOffset(*target);
        stack_.push_back({target, 0});
    }
}

// The room the placed blocks take is reserved exactly once; a binary that
// would outgrow its u32 offsets was refused while it was planned.
void BlockPlacement::place(const NodeNumbering* numbering) {
    FixupList& rootFixups = root_.block().fixups;
    // This must finish before any block is placed: placing appends to the same list and reads
    // final offsets that planning sets.
    for (const BinaryFixup& fixup : rootFixups)
        if (fixup.kind == FixupKind_BlockOffset) root_.putU32(fixup.position, plan(*fixup.targetBlock()));
    root_.reserveExact(end_ - root_.position());
    for (BinaryBlock* block : order_) {
        block->place(root_, numbering);
        pool_.noteSettled(*block);
    }
    rootFixups.eraseIf([](const BinaryFixup& fixup) { return fixup.kind == FixupKind_BlockOffset; });
    root_.seek(end_);
}

void BlockPool::layout(BinaryWriter& root, const NodeNumbering* numbering) {
    BlockPlacement placement(*this, root);
    placement.place(numbering);
}

} // namespace korvalith::linker
