/*
 * Moves pattern instances through pairs of mapped buffers and into draws. A batcher starts with
 * two buffers, the first one mapped; writes advance through that mapping, and the write that fills
 * it triggers a draw in emitInstance. Flushing walks the keys in a fixed order, draws what is left
 * and, at the end of a walk, unmaps and gives back the buffers. A null start pointer is the shared
 * sign that nothing is mapped: writes then drop, and the batcher counts as empty.
 */
#include "engine/gpu/gpu_instance_batcher.h"

#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_texture_pool.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace korvalith::engine::gpu {

namespace {

void startMapping(GpuBackendRecord& backend, InstanceBatcher& batcher) {
    // A missing buffer and a failed mapping both leave all three pointers null. The write position
    // then equals start, so a flush skips the batcher instead of drawing an unmapped buffer.
    uint8_t* mapping = batcher.current != nullptr ? mapInstanceBuffer(backend, *batcher.current) : nullptr;
    batcher.start = batcher.writePosition = mapping;
    batcher.limit = mapping != nullptr ? mapping + kInstanceBatchBytes : nullptr;
}

// The batchers of every key of the walk that may hold buffers, in drawing
// order: the key, whether its batches are image batches, and its slots'
// batchers in slot order.
template <typename Visit>
void forEachUsedKey(InstanceBatchWalk& walk, Visit&& visit) {
    // A slot count of 0 still visits one slot, and a count above the array size is cut: 40 gives
    // 32.
    const uint32_t slots = walk.threadSlots == 0 ? 1 : std::min(walk.threadSlots, kBatcherThreadSlots);
    for (uint32_t variant = 0; variant < kShapeVariants; ++variant) {
        ShapeVariantBlock& block = walk.shapes[variant];
        if (block.program != nullptr) visit(block.batchers, slots, variant, false);
    }
    if (walk.images == nullptr) return;
    for (uint32_t image = 0; image < walk.imageCount; ++image) {
        ImageBatchBlock& block = walk.images[image];
        // Each step clears the lowest set bit, so a mask of binary 101 visits variants 0 and 2;
        // for image 3 their keys are 48 and 50. Masking first keeps the variant within the
        // batchers array.
        for (uint32_t mask = block.variantMask & kImageVariantMask; mask != 0; mask &= mask - 1) {
            const auto variant = uint32_t(std::countr_zero(mask));
            visit(block.batchers[variant], slots, image * 16 + variant, true);
        }
    }
}

void drawBatch(InstanceBatchWalk& walk, InstanceBatcher& batcher, uint32_t key, bool image) {
    if (image)
        drawTexturedInstanceBatch(walk, batcher, key);
    else
        drawInstanceBatch(walk, batcher, key);
}

} // namespace

bool initInstanceBatcher(GpuBackendRecord& backend, InstanceBatcher& batcher) {
    // The reset overwrites the buffer pointers without releasing them, so the batcher must hold no
    // buffers when this is called.
    batcher = InstanceBatcher{};
    batcher.current = acquireGpuBuffer(*backend.buffers, kInstanceBytes, kInstancesPerBatch, kInstanceBufferKind);
    batcher.spare = acquireGpuBuffer(*backend.buffers, kInstanceBytes, kInstancesPerBatch, kInstanceBufferKind);
    // Mapping waits until both buffers are there. Otherwise start keeps its null from the reset,
    // and the one test below covers every failure.
    if (batcher.current != nullptr && batcher.spare != nullptr) startMapping(backend, batcher);
    if (batcher.start != nullptr) return true;
    // Gives back the single buffer that may have been acquired before the other failed.
    releaseInstanceBuffers(backend, batcher);
    return false;
}

void flipInstanceBuffers(GpuBackendRecord& backend, InstanceBatcher& batcher) {
    // The mapping has to end before the swap, because unmapping acts on whichever buffer is
    // current.
    endInstanceMapping(backend, batcher);
    std::swap(batcher.current, batcher.spare);
    startMapping(backend, batcher);
}

void endInstanceMapping(GpuBackendRecord& backend, InstanceBatcher& batcher) {
    // Clearing start afterwards makes a second call do nothing, so a release may follow an earlier
    // end of mapping.
    if (batcher.start != nullptr && batcher.current != nullptr) unmapInstanceBuffer(backend, *batcher.current);
    batcher.start = batcher.writePosition = batcher.limit = nullptr;
}

void releaseInstanceBuffers(GpuBackendRecord& backend, InstanceBatcher& batcher) {
    endInstanceMapping(backend, batcher);
    for (GpuBuffer* buffer : {batcher.current, batcher.spare})
        if (buffer != nullptr) releaseGpuBuffer(*backend.buffers, *buffer);
    batcher.current = batcher.spare = nullptr;
}

InstanceWrite writeInstance(InstanceBatcher& batcher, const PatternInstance& instance) {
    // A full batcher is drawn before the next write; one still full here
    // lost its mapping on the way.
    if (batcher.start == nullptr || batcher.writePosition >= batcher.limit) return InstanceWrite::Dropped;
    std::memcpy(batcher.writePosition, &instance, kInstanceBytes);
    batcher.writePosition += kInstanceBytes;
    // Buffers hold a whole number of records, so equality is enough: the 5460th write lands
    // exactly on limit, 262,080 bytes after start.
    return batcher.writePosition == batcher.limit ? InstanceWrite::Full : InstanceWrite::Written;
}

void emitInstance(InstanceBatchWalk& walk, InstanceBatcher& batcher, uint32_t key, bool image,
                  const PatternInstance& instance) {
    // Dropped and Written both end here; a partly filled buffer waits for later writes or a flush.
    if (writeInstance(batcher, instance) != InstanceWrite::Full) return;
    if (image)
        drawTexturedInstanceBatch(walk, batcher, key);
    else
        drawInstanceBatch(walk, batcher, key);
}

void flushInstanceBatches(InstanceBatchWalk& walk, bool final) {
    GpuBackendRecord& backend = *walk.backend;
    // Cleared before the first draw, since a batch drawn while it is set would map its spare for
    // writes that no longer come.
    if (final) walk.walking = false;
    forEachUsedKey(walk, [&](InstanceBatcher* batchers, uint32_t slots, uint32_t key, bool image) {
        if (!final) {
            // Empty batchers are left mapped here, so their slots can go on writing.
            for (uint32_t slot = 0; slot < slots; ++slot)
                if (!instanceBatchEmpty(batchers[slot])) drawBatch(walk, batchers[slot], key, image);
            return;
        }
        // The last batches of the slots are partial: drawn as one run in
        // slot order, they cost what one batch costs.
        InstanceBatcher* run[kBatcherThreadSlots];
        // Packs the non-empty slots together: with slots 0, 3 and 7 holding instances, run has
        // three entries in that order.
        uint32_t count = 0;
        for (uint32_t slot = 0; slot < slots; ++slot) {
            if (!instanceBatchEmpty(batchers[slot]))
                run[count++] = &batchers[slot];
            else
                endInstanceMapping(backend, batchers[slot]);
        }
        if (count == 1)
            drawBatch(walk, *run[0], key, image);
        else if (count > 1)
            drawInstanceBatchRun(walk, run, count, key, image);
    });
    endInstanceBatchState(walk);
    if (!final) return;
    // Every slot, not only the used ones: a batcher that holds buffers gives
    // them back whatever the slot count says.
    for (ShapeVariantBlock& block : walk.shapes)
        for (InstanceBatcher& batcher : block.batchers) releaseInstanceBuffers(backend, batcher);
    if (walk.images == nullptr) return;
    // Goes through all variants of an image, including those absent from its variantMask.
    for (uint32_t image = 0; image < walk.imageCount; ++image)
        for (auto& variant : walk.images[image].batchers)
            for (InstanceBatcher& batcher : variant) releaseInstanceBuffers(backend, batcher);
}

} // namespace korvalith::engine::gpu
