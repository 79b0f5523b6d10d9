/*
 * Backs sparse textures with memory page by page. createSparseRecord builds a table of page ids
 * for each mip outside the tail and a list of tail allocations, where 0 means unbound.
 * bindSparseTexturePagesHandler takes one request, changes those tables and gathers Vulkan binds
 * in a per-thread scratch, which submitBinds sends in one call. Binds are ordered against ordinary
 * submissions through the graphics queue's timeline. Released pages go through the frame's release
 * list, and destroySparseRecord returns whatever is still bound.
 */
#include "render/vulkan/resources/sparse_textures.h"

#include "render/vulkan/backend_services.h"
#include "render/vulkan/resources/resource_payloads.h"
#include "render/vulkan/resources/semaphores.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace korvalith::render::vulkan {
namespace {

// A page table larger than this (per mip, all layers) is refused: a
// texture of that many 64 KiB pages exceeds any device's memory.
constexpr uint64_t maxPageTableEntries = uint64_t{1} << 28;

// Null stands for a zero count, a byte size that would overflow, or a failed allocation. The zero
// fill is relied on: it makes page table entries unbound and unset pointers null. No constructor
// runs, so T must be valid as all zero bytes.
template <typename T>
T* allocateZeroed(uint64_t count) {
    const QVRAllocator& allocator = backendAllocator();
    if (count == 0 || count > UINT64_MAX / sizeof(T))
        return nullptr;
    auto* memory = static_cast<T*>(allocator.alloc(allocator.userData, count * sizeof(T), 16));
    if (memory)
        std::memset(memory, 0, count * sizeof(T));
    return memory;
}

void freeBlock(void* memory) {
    if (memory)
        backendAllocator().free(backendAllocator().userData, memory);
}

// Rounds up, so a partly covered page counts: 300 texels at a granularity of 128 take 3 pages. The
// granularity must not be 0, which createSparseRecord checks before its first use.
uint32_t pagesOver(uint32_t texels, uint32_t granularity) { return (texels + granularity - 1) / granularity; }

// Colour, else depth, else stencil: the aspect sparse binds are made for.
uint32_t firstAspect(uint32_t aspect) {
    for (uint32_t bit : {VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_ASPECT_STENCIL_BIT})
        if (aspect & bit)
            return bit;
    return 0;
}

// Pages that a submission in flight may still read through their binding
// go back when the slot is finished; without a slot (device teardown) at
// once.
void releasePages(QVRVulkanPageAllocator& pages, QVRVulkanFrameContext* frame, QVRVulkanPageHandle handle,
                  uint32_t count) {
    if (frame)
        addPageRelease(frame, &pages, handle, count);
    else
        pages.freePages(handle, count, nullptr);
}

// Releases the runs of consecutive page handles in `ids` (0 entries
// skipped) and clears them.
void freePageRuns(QVRVulkanPageAllocator& pages, QVRVulkanFrameContext* frame, uint32_t* ids, uint64_t count) {
    // Works on the flat table, so a run may cross rows, depth slices and layers. Ids 7, 8, 9, 0,
    // 12 are released as three pages from 7 and one page from 12.
    for (uint64_t i = 0; i < count;) {
        if (!ids[i]) {
            ++i;
            continue;
        }
        uint64_t run = 1;
        while (i + run < count && ids[i + run] == ids[i] + run)
            ++run;
        // The narrowing loses nothing: createSparseRecord refuses tables above 2^28 entries, so no
        // run is longer than that.
        releasePages(pages, frame, ids[i], static_cast<uint32_t>(run));
        std::memset(ids + i, 0, run * sizeof *ids);
        i += run;
    }
}

// Widened before multiplying so that large mips do not wrap at 32 bits. Layers lie one after
// another in a mip's table, so this is also the distance between them.
uint64_t layerPages(const QVRVulkanSparseMip& mip) { return uint64_t{mip.pages[0]} * mip.pages[1] * mip.pages[2]; }

// What one operation binds, gathered before the one vkQueueBindSparse. Only
// the completion thread binds; the storage is kept between operations.
struct SparseBinds {
    std::vector<VkSparseImageMemoryBind> image;
    std::vector<VkSparseMemoryBind> opaque;
};
SparseBinds& bindScratch() {
    // One instance per thread keeps its capacity between operations. Its contents stay too, so the
    // handler must clear it before gathering.
    thread_local SparseBinds binds;
    return binds;
}

VkSparseImageMemoryBind imageBind(const QVRVulkanSparseTexture& sparse, const QVRVulkanTexture& texture,
                                  uint32_t aspect, uint32_t mip, uint32_t layer, const QVRVulkanPageBox& box,
                                  VkDeviceMemory memory, VkDeviceSize offset) {
    // Mip sizes halve and stop at 1, so a small mip of a long chain does not shift down to 0.
    const uint32_t extent[3] = {std::max(texture.width >> mip, 1u), std::max(texture.height >> mip, 1u),
                                std::max(texture.depth >> mip, 1u)};
    VkSparseImageMemoryBind bind{};
    bind.subresource = {aspect, mip, layer};
    uint32_t start[3];
    uint32_t size[3];
    // Turns pages into texels. Vulkan accepts an extent that is not a multiple of the granularity
    // only where it ends at the mip's edge: for width 300 and granularity 128, page 2 starts at
    // 256 and is 44 texels wide.
    for (int axis = 0; axis < 3; ++axis) {
        start[axis] = box.first[axis] * sparse.granularity[axis];
        // A box reaching the mip's edge ends there.
        size[axis] = std::min((box.first[axis] + box.count[axis]) * sparse.granularity[axis], extent[axis]) -
                     start[axis];
    }
    bind.offset = {static_cast<int32_t>(start[0]), static_cast<int32_t>(start[1]), static_cast<int32_t>(start[2])};
    bind.extent = {size[0], size[1], size[2]};
    bind.memory = memory;
    bind.memoryOffset = offset;
    return bind;
}

// The region's pages, clipped to the mip; false when nothing is left.
bool regionPages(const QVRVulkanSparseTexture& sparse, const QVRVulkanSparseMip& mip,
                 const QVRSparseBindingRecord& record, QVRVulkanPageBox& region) {
    for (int axis = 0; axis < 3; ++axis) {
        // Checking first against the page count keeps the subtraction below from wrapping. At
        // granularity 128 in a mip 5 pages wide, offset 256 and extent 640 give first page 2 and 5
        // pages wanted, clipped to 3.
        const uint32_t first = record.offset[axis] / sparse.granularity[axis];
        if (first >= mip.pages[axis] || record.extent[axis] == 0)
            return false;
        region.first[axis] = first;
        region.count[axis] = std::min(pagesOver(record.extent[axis], sparse.granularity[axis]),
                                      mip.pages[axis] - first);
    }
    return true;
}

void bindPages(QVRVulkanDeviceState& state, const QVRVulkanTexture& texture, QVRVulkanSparseTexture& sparse,
               const QVRSparseBindingRecord& record, const QVRVulkanPageBox& region, uint32_t* table) {
    QVRVulkanPageAllocator& pages = *state.pageAllocator;
    const QVRVulkanSparseMip& mip = sparse.mips[record.mip];
    const uint32_t aspect = firstAspect(texture.aspect);
    // Only unbound entries are visited, so pages already bound keep their memory and contents, and
    // repeating a request binds nothing new.
    forEachUnboundBox(table, mip.pages, region, [&](const QVRVulkanPageBox& box) {
        // The whole box gets one allocation, so a single image bind with one memory offset can
        // cover it.
        const uint32_t count = box.count[0] * box.count[1] * box.count[2];
        const auto handle = pages.allocatePages(static_cast<uint32_t>(sparse.requirements.alignment),
                                                sparse.requirements.memoryTypeBits, count);
        if (!handle) {
            // Boxes gathered before the failure stay in the scratch list and in the table, and the
            // handler still submits them.
            logVulkan(QVRLogLevel_Error, "Sparse pages could not be allocated");
            return false;
        }
        uint32_t id = *handle;
        // Ids are handed out along x, then y, then z, the order in which Vulkan lays a bind's
        // memory over its blocks. A 2x2x1 box with handle 40 gets 40, 41 in its first row and 42,
        // 43 in its second. Consecutive ids are also what the release loops look for.
        for (uint32_t z = 0; z < box.count[2]; ++z)
            for (uint32_t y = 0; y < box.count[1]; ++y)
                for (uint32_t x = 0; x < box.count[0]; ++x)
                    table[(uint64_t{box.first[2] + z} * mip.pages[1] + box.first[1] + y) * mip.pages[0] +
                          box.first[0] + x] = id++;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkDeviceSize offset = 0;
        pages.pageMemory(*handle, &memory, &offset);
        bindScratch().image.push_back(imageBind(sparse, texture, aspect, record.mip, record.layer, box, memory, offset));
        return true;
    });
}

// Bound pages of the region go back to the sub-allocator in runs of
// consecutive ids along x; each run is unbound by one bind without memory.
void unbindPages(QVRVulkanExecutionContext& context, const QVRVulkanTexture& texture, QVRVulkanSparseTexture& sparse,
                 const QVRSparseBindingRecord& record, const QVRVulkanPageBox& region, uint32_t* table) {
    const QVRVulkanSparseMip& mip = sparse.mips[record.mip];
    const uint32_t aspect = firstAspect(texture.aspect);
    for (uint32_t z = region.first[2]; z < region.first[2] + region.count[2]; ++z)
        for (uint32_t y = region.first[1]; y < region.first[1] + region.count[1]; ++y) {
            // The table passed in already starts at the record's layer, so only z and y are needed
            // to find the row.
            uint32_t* row = table + (uint64_t{z} * mip.pages[1] + y) * mip.pages[0];
            const uint32_t end = region.first[0] + region.count[0];
            for (uint32_t x = region.first[0]; x < end;) {
                if (!row[x]) {
                    ++x;
                    continue;
                }
                // A run stays within one row, so it is also a box one page high and deep. A row of
                // 5, 6, 7, 0, 9 gives two releases and two binds: three pages at x 0 and one at x
                // 4.
                uint32_t run = 1;
                while (x + run < end && row[x + run] == row[x] + run)
                    ++run;
                // With the context's frame given, the pages become reusable only when the slot
                // finishes, while the table entries are cleared at once and can be bound anew.
                releasePages(*context.state->pageAllocator, context.frame, row[x], run);
                std::memset(row + x, 0, run * sizeof *row);
                bindScratch().image.push_back(imageBind(sparse, texture, aspect, record.mip, record.layer,
                                                        QVRVulkanPageBox{{x, y, z}, {run, 1, 1}}, VK_NULL_HANDLE, 0));
                x += run;
            }
        }
}

// Mips at or beyond the tail: the layer's tail (or the one tail) is bound
// as opaque memory, all of it at once.
void bindTail(QVRVulkanExecutionContext& context, QVRVulkanSparseTexture& sparse,
              const QVRSparseBindingRecord& record) {
    QVRVulkanDeviceState& state = *context.state;
    // A texture without a mip tail has no tail list, so there is nothing to bind.
    if (!sparse.tailPages || sparse.mipTailSize == 0)
        return;
    // With a single tail, all layers share entry 0, and the stride below then adds nothing to the
    // offset. Otherwise layer 3's tail starts three strides after the first.
    const uint32_t tail = sparse.singleMipTail ? 0 : record.layer;
    QVRVulkanPageHandle& bound = sparse.tailPages[tail];
    // Rounded up: a tail one byte longer than a page takes two. destroySparseRecord repeats this
    // sum, and the two must agree for the same number of pages to be returned.
    const uint64_t pageCount = (sparse.mipTailSize + pageAllocatorPageSize - 1) / pageAllocatorPageSize;
    VkSparseMemoryBind bind{sparse.mipTailOffset + tail * sparse.mipTailStride, sparse.mipTailSize, VK_NULL_HANDLE,
                            0, 0};
    if (record.bind) {
        // Any mip of the tail binds all of it, whatever region the record names, so a request for
        // a second tail mip finds it bound and adds nothing.
        if (bound)
            return;
        const auto handle = state.pageAllocator->allocatePages(static_cast<uint32_t>(sparse.requirements.alignment),
                                                               sparse.requirements.memoryTypeBits,
                                                               static_cast<uint32_t>(std::min<uint64_t>(pageCount, UINT32_MAX)));
        if (!handle) {
            logVulkan(QVRLogLevel_Error, "Sparse pages could not be allocated");
            return;
        }
        bound = *handle;
        state.pageAllocator->pageMemory(bound, &bind.memory, &bind.memoryOffset);
    } else {
        // When a bound tail is released, the bind built above still has null memory, which is how
        // Vulkan unbinds the range.
        if (!bound)
            return;
        releasePages(*state.pageAllocator, context.frame, bound, static_cast<uint32_t>(pageCount));
        bound = 0;
    }
    bindScratch().opaque.push_back(bind);
}

// The pending wait on the queue's own timeline, or null.
uint64_t* timelineWait(QVRVulkanQueue& queue) {
    // Returns a pointer into the queue's list, so that waitForTimeline can raise the value in
    // place; submitBinds only tests it for null.
    for (uint32_t i = 0; i < queue.pendingWaitCount; ++i)
        if (queue.pendingWaitSemaphores[i] == queue.timeline)
            return &queue.pendingWaitValues[i];
    return nullptr;
}

// The queue's next submission, which holds this execution's commands,
// waits for the bind: binds are ordered with nothing else on a queue.
void waitForTimeline(QVRVulkanQueue& queue, uint64_t value) {
    // A timeline that reached the larger value has passed the smaller, so one entry per queue is
    // enough. A full list would drop the wait, which is why submitBinds makes room beforehand.
    if (uint64_t* pending = timelineWait(queue)) {
        *pending = std::max(*pending, value);
    } else if (queue.pendingWaitCount < maxQueueWaits) {
        queue.pendingWaitSemaphores[queue.pendingWaitCount] = queue.timeline;
        queue.pendingWaitValues[queue.pendingWaitCount] = value;
        ++queue.pendingWaitCount;
    }
}

// The bind waits for the queue's work submitted before it (the timeline's
// values only grow) and signals the timeline with its next value, which
// the slot's completion then covers, and the queue's next submission waits
// for it.
void submitBinds(QVRVulkanExecutionContext& context, const QVRVulkanTexture& texture) {
    SparseBinds& binds = bindScratch();
    if (binds.image.empty() && binds.opaque.empty())
        return;
    QVRVulkanDeviceState& state = *context.state;
    // Binds always go to the first graphics queue, so it is that queue's timeline and pending
    // waits that order them.
    QVRVulkanQueue& queue = state.queueKinds[QueueKind_Graphics].queues[0];
    // No room for the wait: the queue's eight waits go in a submission of
    // their own first, before the bind signals its value.
    if (!timelineWait(queue) && queue.pendingWaitCount >= maxQueueWaits &&
        submitQueue(context, queue) == VK_ERROR_DEVICE_LOST) {
        state.deviceLost = 1;
        return;
    }
    const VkSparseImageMemoryBindInfo image{texture.image, static_cast<uint32_t>(binds.image.size()),
                                            binds.image.data()};
    const VkSparseImageOpaqueMemoryBindInfo opaque{texture.image, static_cast<uint32_t>(binds.opaque.size()),
                                                   binds.opaque.data()};
    VkBindSparseInfo info{VK_STRUCTURE_TYPE_BIND_SPARSE_INFO};
    info.imageOpaqueBindCount = binds.opaque.empty() ? 0 : 1;
    info.pImageOpaqueBinds = binds.opaque.empty() ? nullptr : &opaque;
    info.imageBindCount = binds.image.empty() ? 0 : 1;
    info.pImageBinds = binds.image.empty() ? nullptr : &image;
    // A timeline still at 0 has no earlier submission to wait for. If the last value was 17, the
    // bind waits for 17 and signals 18, and the queue's next submission waits for 18 and signals
    // 19.
    const uint64_t previous = queue.lastSignalledValue;
    const uint64_t value = previous + 1;
    const uint32_t waits = previous ? 1 : 0;
    const VkTimelineSemaphoreSubmitInfo values{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, waits,
                                               waits ? &previous : nullptr, 1, &value};
    info.pNext = &values;
    info.waitSemaphoreCount = waits;
    info.pWaitSemaphores = waits ? &queue.timeline : nullptr;
    info.signalSemaphoreCount = 1;
    info.pSignalSemaphores = &queue.timeline;
    const VkResult result = vkQueueBindSparse(queue.queue, 1, &info, VK_NULL_HANDLE);
    // The counter is left alone on failure, so no later work waits for a value that is never
    // signalled; the next submission takes that value instead.
    if (result != VK_SUCCESS) {
        if (result == VK_ERROR_DEVICE_LOST)
            state.deviceLost = 1;
        else
            logVulkan(QVRLogLevel_Error, "Sparse binding failed (%d)", result);
        return;
    }
    queue.lastSignalledValue = value;
    // Marks the queue as used in this execution, so submitQueue does not skip it even if no
    // commands were recorded.
    queue.submitted = 1;
    waitForTimeline(queue, value);
}

} // namespace

QVRVulkanSparseTexture* createSparseRecord(const QVRVulkanDeviceState& state, VkImage image, uint32_t aspect,
                                           const VkImageCreateInfo& info) {
    VkSparseImageMemoryRequirements requirements[8];
    uint32_t count = 0;
    // The first call only asks for the number of entries. It is capped to the local array before
    // the second call fills it.
    vkGetImageSparseMemoryRequirements(state.device, image, &count, nullptr);
    count = std::min<uint32_t>(count, 8);
    if (count)
        vkGetImageSparseMemoryRequirements(state.device, image, &count, requirements);
    const uint32_t wanted = firstAspect(aspect);
    const VkSparseImageMemoryRequirements* match = nullptr;
    for (uint32_t i = 0; i < count && !match; ++i)
        if (requirements[i].formatProperties.aspectMask & wanted)
            match = &requirements[i];
    // An image whose aspect has no sparse requirements is refused, as its page size would be
    // unknown.
    if (!match || !wanted) {
        logVulkan(QVRLogLevel_Error, "sparse image aspect is not supported");
        return nullptr;
    }
    const VkExtent3D granularity = match->formatProperties.imageGranularity;
    // pagesOver and regionPages divide by these values, so a zero on any axis ends the creation
    // here.
    if (!granularity.width || !granularity.height || !granularity.depth)
        return nullptr;
    auto* sparse = allocateZeroed<QVRVulkanSparseTexture>(1);
    if (!sparse)
        return nullptr;
    vkGetImageMemoryRequirements(state.device, image, &sparse->requirements);
    sparse->granularity[0] = granularity.width;
    sparse->granularity[1] = granularity.height;
    sparse->granularity[2] = granularity.depth;
    sparse->mipTailFirst = match->imageMipTailFirstLod;
    sparse->mipTailSize = match->imageMipTailSize;
    sparse->mipTailOffset = match->imageMipTailOffset;
    sparse->mipTailStride = match->imageMipTailStride;
    sparse->singleMipTail = (match->formatProperties.flags & VK_SPARSE_IMAGE_FORMAT_SINGLE_MIPTAIL_BIT) != 0;
    sparse->layers = info.arrayLayers;
    // Counts only the mips bound page by page. With 10 levels and a tail starting at level 6 it is
    // 6, and the handler sends requests for levels 6 to 9 to bindTail.
    sparse->mipCount = std::min({info.mipLevels, sparse->mipTailFirst, maxSparseMips});
    bool made = true;
    for (uint32_t m = 0; m < sparse->mipCount && made; ++m) {
        QVRVulkanSparseMip& mip = sparse->mips[m];
        mip.pages[0] = pagesOver(std::max(info.extent.width >> m, 1u), granularity.width);
        mip.pages[1] = pagesOver(std::max(info.extent.height >> m, 1u), granularity.height);
        mip.pages[2] = pagesOver(std::max(info.extent.depth >> m, 1u), granularity.depth);
        // One entry per page for all layers together. A mip of 1024x1024 at granularity 128x128
        // has 64 pages a layer, so 6 layers need 384 entries.
        const uint64_t entries = layerPages(mip) * sparse->layers;
        mip.pageTable = entries <= maxPageTableEntries ? allocateZeroed<uint32_t>(entries) : nullptr;
        made = mip.pageTable != nullptr;
    }
    // One handle per separate tail, zeroed and therefore unbound. Without a tail the pointer stays
    // null, which bindTail tests.
    if (made && sparse->mipTailSize)
        made = (sparse->tailPages = allocateZeroed<QVRVulkanPageHandle>(sparse->singleMipTail ? 1 : sparse->layers));
    // Tables that were not reached are null from the zeroed record and are skipped by freeBlock.
    // Nothing has been bound yet, so no pages need to go back.
    if (!made) {
        for (QVRVulkanSparseMip& mip : sparse->mips)
            freeBlock(mip.pageTable);
        freeBlock(sparse->tailPages);
        freeBlock(sparse);
        logVulkan(QVRLogLevel_Error, "Error while creating sparse image");
        return nullptr;
    }
    return sparse;
}

// Accepts null for textures that are not sparse. A null frame returns pages at once instead of
// with the slot, so it fits only when no submission can still use them. The image itself is left
// to the caller.
void destroySparseRecord(QVRVulkanDeviceState& state, QVRVulkanSparseTexture* sparse, QVRVulkanFrameContext* frame) {
    if (!sparse)
        return;
    for (uint32_t m = 0; m < sparse->mipCount; ++m) {
        QVRVulkanSparseMip& mip = sparse->mips[m];
        // Pages must go back before the table is freed, since the table is the only record of
        // which ids this mip holds.
        if (state.pageAllocator && mip.pageTable)
            freePageRuns(*state.pageAllocator, frame, mip.pageTable, layerPages(mip) * sparse->layers);
        freeBlock(mip.pageTable);
    }
    if (sparse->tailPages && state.pageAllocator) {
        const uint64_t pageCount = (sparse->mipTailSize + pageAllocatorPageSize - 1) / pageAllocatorPageSize;
        for (uint32_t i = 0; i < (sparse->singleMipTail ? 1 : sparse->layers); ++i)
            if (sparse->tailPages[i])
                releasePages(*state.pageAllocator, frame, sparse->tailPages[i], static_cast<uint32_t>(pageCount));
    }
    freeBlock(sparse->tailPages);
    freeBlock(sparse);
}

// The texture comes from the record; the handle argument is unused. Requests that resolve to no
// sparse texture, or that name a mip or layer out of range, are dropped without a message.
void bindSparseTexturePagesHandler(void* contextPointer, const void* recordPointer, QVRResourceHandle) {
    auto& context = *static_cast<QVRVulkanExecutionContext*>(contextPointer);
    const auto& record = *static_cast<const QVRSparseBindingRecord*>(recordPointer);
    QVRVulkanDeviceState& state = *context.state;
    auto* texture = findPayload<QVRVulkanTexture>(state, record.texture, QVRLayeredResourceType_Texture);
    if (!texture || !texture->sparse || !state.pageAllocator)
        return;
    auto& sparse = *static_cast<QVRVulkanSparseTexture*>(texture->sparse);
    if (record.mip >= texture->mipCount || record.layer >= sparse.layers)
        return;
    SparseBinds& binds = bindScratch();
    // submitBinds does not empty the lists, so without this the previous operation's binds would
    // be sent again, possibly for another texture.
    binds.image.clear();
    binds.opaque.clear();
    if (record.mip >= sparse.mipCount) {
        bindTail(context, sparse, record);
    } else {
        const QVRVulkanSparseMip& mip = sparse.mips[record.mip];
        QVRVulkanPageBox region{};
        if (!regionPages(sparse, mip, record, region))
            return;
        // Moves to the record's layer, so bindPages and unbindPages can index as if the table held
        // one layer.
        uint32_t* table = mip.pageTable + layerPages(mip) * record.layer;
        if (record.bind)
            bindPages(state, *texture, sparse, record, region, table);
        else
            unbindPages(context, *texture, sparse, record, region, table);
    }
    // Reached after partial or empty gathering too; submitBinds returns at once if both lists are
    // empty.
    submitBinds(context, *texture);
}

} // namespace korvalith::render::vulkan
