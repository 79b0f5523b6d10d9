// Data a context hands out: staging memory through device slot 0's staging
// allocator, the initial-data size of textures, and append streams.
#include "korvalith/render/qvr_pixel_format.h"
#include "render/contexts/resource_context.h"
#include "render/memory/qvr_array.h"
#include "render/renderer/device_registry.h"
#include "render/renderer/renderer_services.h"

#include <algorithm>
#include <cstring>

namespace korvalith::render {
namespace {

constexpr uint64_t maxInitialData = uint64_t{1} << 48;

using Wide = unsigned __int128;

// Works for multiples that are not powers of two: 13 by 8 gives 16, and 16 by 8 stays 16. A
// multiple of 0 would divide by zero, which is why appendAlignedBytes raises its alignment to at
// least 1.
uint64_t roundUp(uint64_t value, uint64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// Halves the extent once per level and stops at 1: 5 at level 1 is 2, at level 3 it is 0 and so
// becomes 1. The test for 32 is needed because shifting a 32-bit value by 32 or more is undefined.
uint64_t levelExtent(uint32_t extent, uint32_t level) { return std::max<uint64_t>(level < 32 ? extent >> level : 0, 1); }

// Returns the caller's stream or creates an empty one in its place. After a failed allocation the
// place holds null, so the next append tries again.
QVRAppendStream* ensureStream(QVRResourceOperationLists& lists, QVRAppendStream** stream) {
    if (*stream)
        return *stream;
    const QVRAllocator allocator = contextAllocator(lists);
    auto* created = static_cast<QVRAppendStream*>(allocator.alloc(allocator.userData, sizeof(QVRAppendStream), 16));
    if (created)
        *created = {};
    *stream = created;
    return created;
}

// Makes room for `end` elements: at capacity or beyond, the array grows to
// max(2 × capacity, end).
template <typename T>
bool reserveUpTo(const QVRAllocator& allocator, T*& array, uint64_t end, bool strictlyBelow) {
    const uint32_t capacity = array ? arrayHeader(array).capacity : 0;
    // Byte arrays pass strictlyBelow and grow on reaching capacity, entry arrays on passing it:
    // with capacity 16, an end of 16 grows the bytes to 32 but leaves the entries alone.
    const bool fits = array && (strictlyBelow ? end < capacity : end <= capacity);
    if (fits)
        return true;
    const uint64_t grown = std::max<uint64_t>(uint64_t{capacity} * 2, end);
    if (grown > 0xFFFFFFFFu || !resizeArray(allocator, array, static_cast<uint32_t>(grown))) {
        logError(rendererCategory, "Unable to grow an append stream to %llu", static_cast<unsigned long long>(grown));
        return false;
    }
    return true;
}

} // namespace

bool textureInitialDataSize(const QVRTextureDesc& desc, uint64_t& bytes) {
    const QVRFormatBlockInfo block = rendererServices().formats->formatBlockInfo(desc.format);
    if (block.blockWidth == 0 || block.blockHeight == 0 || block.bytesPerBlock == 0) {
        logError(rendererCategory, "No initial data size for pixel format %u", desc.format);
        return false;
    }
    const uint32_t levels = desc.singleLevel ? 1 : desc.mipCount;
    const uint32_t faces = desc.dimension == QVRTextureDimension_Cube ? 6 : 1;
    Wide total = 0;
    // From level 32 on every level is one block of one texel.
    for (uint32_t level = 0; level < std::min(levels, 32u); ++level) {
        // Extents are rounded up to whole blocks. An 8 × 8 texture in 4 × 4 blocks of 16 bytes,
        // depth 1, takes 64 bytes at level 0 and 16 at levels 1, 2 and 3: 112 for four levels, 672
        // for a one-layer cube.
        const uint64_t columns = (levelExtent(desc.width, level) + block.blockWidth - 1) / block.blockWidth;
        const uint64_t rows = (levelExtent(desc.height, level) + block.blockHeight - 1) / block.blockHeight;
        total += Wide{columns} * block.bytesPerBlock * rows * levelExtent(desc.depth, level);
    }
    if (levels > 32)
        total += Wide{levels - 32} * block.bytesPerBlock;
    total *= Wide{desc.layers} * faces;
    if (total > maxInitialData) {
        logError(rendererCategory, "Initial data of a texture beyond %llu bytes", static_cast<unsigned long long>(maxInitialData));
        return false;
    }
    bytes = static_cast<uint64_t>(total);
    return true;
}

// Made on first need through device slot 0; without a device there, no
// staging memory can be handed out.
QVRStagingAllocator* contextStagingAllocator(QVRResourceOperationLists& lists) {
    if (lists.stagingAllocators[0])
        return lists.stagingAllocators[0];
    IQVRDeviceRenderer* device = deviceRendererAt(0);
    if (!device) {
        logError(rendererCategory, "No device at slot 0 to allocate staging memory from");
        return nullptr;
    }
    lists.stagingAllocators[0] = device->createStagingAllocator(device->userData, contextAllocatorRecord(lists));
    if (!lists.stagingAllocators[0])
        logError(rendererCategory, "The device at slot 0 gave no staging allocator");
    return lists.stagingAllocators[0];
}

// Gives two views of one allocation: the return value is the pointer to write through, *out the
// allocation that records refer to. *out is cleared first, so it is null when there is no
// allocator or no memory.
void* allocateContextStaging(QVRResourceOperationLists& lists, uint64_t size, uint32_t persistent,
                             QVRStagingAllocation** out) {
    *out = nullptr;
    QVRStagingAllocator* staging = contextStagingAllocator(lists);
    if (!staging)
        return nullptr;
    *out = staging->allocateStaging(staging->userData, size, persistent);
    if (!*out) {
        logError(rendererCategory, "Unable to allocate %llu bytes of staging memory", static_cast<unsigned long long>(size));
        return nullptr;
    }
    return staging->stagingPointer(*out);
}

// With 5 bytes stored, 6 bytes at alignment 4 land at offset 8; bytes 5 to 7 are zeroed and the
// count becomes 14.
void* appendAlignedBytes(void* self, QVRAppendStream** streamOut, const void* source, uint32_t length,
                         uint32_t alignment) {
    auto& lists = *static_cast<QVRResourceOperationLists*>(self);
    QVRAppendStream* stream = ensureStream(lists, streamOut);
    if (!stream)
        return nullptr;
    const uint32_t size = stream->bytes ? arrayHeader(stream->bytes).count : 0;
    const uint64_t offset = roundUp(size, std::max(alignment, 1u));
    // Growing may replace stream->bytes, so positions are kept as offsets and the pointer is
    // formed afterwards. A pointer returned earlier may be stale after a later append.
    if (!reserveUpTo(contextAllocator(lists), stream->bytes, offset + length, true))
        return nullptr;
    std::memset(stream->bytes + size, 0, offset - size);
    if (length)
        std::memcpy(stream->bytes + offset, source, length);
    arrayHeader(stream->bytes).count = static_cast<uint32_t>(offset + length);
    return stream->bytes + offset;
}

// The 8 reserved bytes (and any alignment gap) are zeroed: the buffer never
// carries stale memory to the device.
uint32_t appendBindingEntry(void* self, QVRAppendStream** streamOut, uint32_t value, uint64_t value64) {
    auto& lists = *static_cast<QVRResourceOperationLists*>(self);
    QVRAppendStream* stream = ensureStream(lists, streamOut);
    if (!stream)
        return 0;
    const uint32_t size = stream->bytes ? arrayHeader(stream->bytes).count : 0;
    const uint64_t offset = roundUp(size, 8);
    auto*& entries = reinterpret_cast<QVRBindingEntry*&>(stream->entries);
    const uint32_t count = entries ? arrayHeader(entries).count : 0;
    // Both arrays are grown before either is written, so a failure leaves both counts as they
    // were. With 13 bytes and no entries stored, the 8 bytes go to offset 16, the byte count
    // becomes 24 and the entry records offset 16.
    if (!reserveUpTo(contextAllocator(lists), stream->bytes, offset + 8, true) ||
        !reserveUpTo(contextAllocator(lists), entries, uint64_t{count} + 1, false))
        return 0;
    std::memset(stream->bytes + size, 0, offset + 8 - size);
    arrayHeader(stream->bytes).count = static_cast<uint32_t>(offset + 8);
    entries[count] = {static_cast<uint32_t>(offset), value, value64};
    arrayHeader(entries).count = count + 1;
    // One-based on success, since 0 reports failure.
    return count + 1;
}

} // namespace korvalith::render
