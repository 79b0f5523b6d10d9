// Recording into resource contexts: one list of fixed-capacity blocks per
// operation kind, newest block at the head; every description is copied
// with what it points to, so entries outlive the caller's descriptions.
#include "render/contexts/resource_context.h"

#include "render/contexts/description_copy.h"
#include "render/renderer/device_registry.h"
#include "render/renderer/object_pool.h"
#include "render/renderer/renderer_services.h"

#include <cstddef>
#include <cstring>

namespace korvalith::render {
namespace {

constexpr uint32_t noResourceType = 0xFFFFFFFF;

// recordSize sets both the layout in newBlock and the number of bytes appendEntry copies, so it
// must equal the size of what the recording function passes.
struct KindInfo {
    uint32_t recordSize; // 0: destroy kinds keep handles only
    uint32_t capacity;   // entries per block
    uint32_t resourceType;
};

// Indexed by QVRResourceOpKind, so the rows have to follow the enumeration's order. A row out of
// place would copy the wrong number of bytes or ask for the wrong resource type.
constexpr KindInfo kinds[QVRResourceOpKindCount] = {
    {sizeof(QVRBufferDesc), 64, QVRLayeredResourceType_Buffer},
    {sizeof(QVRTextureDesc), 64, QVRLayeredResourceType_Texture},
    {sizeof(QVRSamplerDesc), 32, QVRLayeredResourceType_Sampler},
    {sizeof(QVRResourceListLayoutDesc), 64, QVRLayeredResourceType_ResourceListLayout},
    {sizeof(uint32_t), 128, QVRLayeredResourceType_ResourceList},
    {sizeof(QVRPipelineDesc), 32, QVRLayeredResourceType_Pipeline},
    {sizeof(QVRSemaphoreDesc), 16, QVRLayeredResourceType_Semaphore},
    {QVRInputAssemblyDescSize, 64, QVRLayeredResourceType_InputAssembly},
    {sizeof(QVRAccelerationStructureDesc), 16, QVRLayeredResourceType_AccelerationStructure},
    {sizeof(QVRShaderBindingTableDesc), 16, QVRLayeredResourceType_ShaderBindingTable},
    {QVRSparseBindingSize, 64, noResourceType},
    {sizeof(QVRResourceListUpdate), 64, noResourceType},
    {QVRResourceListBindingsSize, 64, noResourceType},
    {sizeof(QVRBufferUpdate), 64, noResourceType},
    {sizeof(QVRTextureUpdate), 64, noResourceType},
    {sizeof(uint32_t), 64, noResourceType},
    {sizeof(QVRTopLevelUpdate), 64, noResourceType},
    {0, 64, noResourceType}, {0, 64, noResourceType}, {0, 64, noResourceType}, {0, 64, noResourceType},
    {0, 64, noResourceType}, {0, 64, noResourceType}, {0, 64, noResourceType}, {0, 64, noResourceType},
    {0, 64, noResourceType}, {0, 64, noResourceType},
    {sizeof(QVRStagingAllocation*), 64, noResourceType},
};

// Handles of destroy operations are released kind by kind in this order.
constexpr QVRResourceOpKind destroyOrder[] = {
    QVRResourceOpKind_DestroyBuffer,          QVRResourceOpKind_DestroyTexture,
    QVRResourceOpKind_DestroyResourceListLayout, QVRResourceOpKind_DestroyResourceList,
    QVRResourceOpKind_DestroySampler,         QVRResourceOpKind_DestroyPipeline,
    QVRResourceOpKind_DestroySemaphore,       QVRResourceOpKind_DestroyInputAssembly,
    QVRResourceOpKind_DestroyAccelerationStructure, QVRResourceOpKind_DestroyShaderBindingTable,
};

// One pool element: the function table handed to callers next to the state it works on.
// api.userData points at lists, and elementOf goes back from lists to the element by offset.
struct alignas(16) ContextElement {
    QVRResourceContext api;
    QVRResourceOperationLists lists;
};

ObjectPool& contextPool() {
    static ObjectPool pool;
    return pool;
}

QVRResourceOperationLists& listsOf(void* self) { return *static_cast<QVRResourceOperationLists*>(self); }

ContextElement& elementOf(QVRResourceOperationLists& lists) {
    return *reinterpret_cast<ContextElement*>(reinterpret_cast<char*>(&lists) - offsetof(ContextElement, lists));
}

uint64_t roundUp(uint64_t value, uint64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// One allocation holds the block header, the device masks, the handles and the records, with each
// part starting at a multiple of 16. With 64 entries the masks and the handles take 256 bytes
// each. For destroy kinds the mask and record parts are empty, and deviceMasks and records stay
// null, which walkKind tests for.
QVRResourceOpBlock* newBlock(QVRResourceOperationLists& lists, const KindInfo& kind) {
    const uint64_t masksAt = roundUp(sizeof(QVRResourceOpBlock), 16);
    const uint64_t handlesAt = masksAt + (kind.recordSize ? roundUp(uint64_t{kind.capacity} * 4, 16) : 0);
    const uint64_t recordsAt = handlesAt + roundUp(uint64_t{kind.capacity} * 4, 16);
    const uint64_t bytes = recordsAt + uint64_t{kind.capacity} * kind.recordSize;
    const QVRAllocator allocator = contextAllocator(lists);
    auto* raw = static_cast<char*>(allocator.alloc(allocator.userData, bytes, 16));
    if (!raw) {
        logError(rendererCategory, "Out of memory recording a resource operation");
        return nullptr;
    }
    auto* block = reinterpret_cast<QVRResourceOpBlock*>(raw);
    *block = {};
    block->recordSize = kind.recordSize;
    block->handles = reinterpret_cast<QVRResourceHandle*>(raw + handlesAt);
    if (kind.recordSize) {
        block->deviceMasks = reinterpret_cast<uint32_t*>(raw + masksAt);
        block->records = raw + recordsAt;
    }
    return block;
}

// Stores one entry; the stored record (the handle's place for destroy
// kinds), or null when no block could be allocated.
void* appendEntry(QVRResourceOperationLists& lists, QVRResourceOpKind kindIndex, QVRResourceHandle handle,
                  const void* record) {
    const KindInfo& kind = kinds[kindIndex];
    QVRResourceOpBlock*& head = lists.heads[kindIndex];
    // Full blocks are left where they are and a new one becomes the head, so pointers to stored
    // records stay valid while more entries are recorded. With a capacity of 64, the 65th buffer
    // creation starts the second block.
    if (!head || head->count == kind.capacity) {
        QVRResourceOpBlock* block = newBlock(lists, kind);
        if (!block)
            return nullptr;
        block->prev = head;
        if (head)
            head->next = block;
        head = block;
    }
    const uint32_t index = head->count++;
    head->handles[index] = handle;
    if (!kind.recordSize)
        return &head->handles[index];
    // The entry takes the mask in force now; a later setDeviceMask leaves it unchanged. Destroy
    // kinds return before this and carry no mask.
    head->deviceMasks[index] = lists.deviceMask;
    void* stored = static_cast<char*>(head->records) + uint64_t{index} * kind.recordSize;
    std::memcpy(stored, record, kind.recordSize);
    return stored;
}

// The copied description gets a handle and an entry; handle 0 (and no
// entry) when either fails.
void* recordCreation(QVRResourceOperationLists& lists, QVRResourceOpKind kind, const void* copied,
                     QVRResourceHandle* out) {
    IQVRLayeredResourceTable& table = *rendererServices().resources;
    // The handle comes first because the entry stores it. If no block can be allocated, the handle
    // is destroyed again, so that no resource remains without an entry to describe it. The caller
    // may pass a null out.
    const QVRResourceHandle handle = table.createResource(kinds[kind].resourceType, lists.deviceMask);
    void* stored = handle ? appendEntry(lists, kind, handle, copied) : nullptr;
    if (!stored && handle)
        table.destroyResource(handle);
    if (!handle)
        logError(rendererCategory, "Unable to create a resource of operation kind %u", kind);
    if (out)
        *out = stored ? handle : 0;
    return stored;
}

// Copies the description to the stack, lets copyPointers redirect its pointers, then stores it.
// The copy precedes the handle, so a failed copy has no handle to give back. The result is the
// stored record inside the block, which createBufferWithData and createTextureWithData go on to
// edit.
template <typename Desc, bool (DescriptionCopier::*copyPointers)(Desc&)>
void* createCopied(void* self, QVRResourceOpKind kind, const Desc* desc, QVRResourceHandle* out) {
    QVRResourceOperationLists& lists = listsOf(self);
    Desc copy = *desc;
    DescriptionCopier copier(contextAllocator(lists));
    if (!(copier.*copyPointers)(copy)) {
        if (out)
            *out = 0;
        return nullptr;
    }
    return recordCreation(lists, kind, &copy, out);
}

// Records the request; the handle itself is released by recycleResourceContext. Handle 0, which
// failed creations give, is ignored, so callers may pass it on unchecked.
template <QVRResourceOpKind kind>
void destroy(void* self, QVRResourceHandle handle) {
    if (handle != 0)
        appendEntry(listsOf(self), kind, handle, nullptr);
}

template <QVRResourceOpKind kind, typename Desc, bool (DescriptionCopier::*copyPointers)(Desc&)>
void create(void* self, const Desc* desc, QVRResourceHandle* out) {
    createCopied<Desc, copyPointers>(self, kind, desc, out);
}

// For descriptions stored without following pointers. With Desc left as void the compiler cannot
// check the argument, so the caller's memory must hold the kind's full recordSize bytes.
template <QVRResourceOpKind kind, typename Desc = void>
void createPlain(void* self, const Desc* desc, QVRResourceHandle* out) {
    recordCreation(listsOf(self), kind, desc, out);
}

// Records stored exactly as given; the stored record is returned.
template <QVRResourceOpKind kind, typename Record = void>
void* recordPlain(void* self, const Record* record) {
    return appendEntry(listsOf(self), kind, 0, record);
}

template <QVRResourceOpKind kind, typename Record>
void recordPlainNoResult(void* self, const Record* record) {
    appendEntry(listsOf(self), kind, 0, record);
}

const QVRAllocator* getAllocator(void* self) { return contextAllocatorRecord(listsOf(self)); }

// Bits of unregistered devices are dropped: 0xF with registered devices 0x3 becomes 0x3. The mask
// applies to later handles and entries; under a mask of 0, entries that keep a mask match no walk.
void setDeviceMask(void* self, uint32_t mask) { listsOf(self).deviceMask = mask & registeredDeviceMask(); }

void* allocate(void* self, uint64_t size, uint64_t alignment) {
    // The allocator takes a 32-bit alignment. Without this test 0x100000010 would be cut to 16 and
    // yield memory aligned less strictly than asked.
    if (alignment > 0xFFFFFFFFu)
        return nullptr;
    const QVRAllocator allocator = contextAllocator(listsOf(self));
    return allocator.alloc(allocator.userData, size, static_cast<uint32_t>(alignment));
}

void* allocateStaging(void* self, uint64_t size, uint32_t persistent, QVRStagingAllocation** out) {
    return allocateContextStaging(listsOf(self), size, persistent, out);
}

void releaseStagingAllocation(void* self, QVRStagingAllocation* allocation) {
    // The record is the pointer itself, hence the address of the parameter: recordSize bytes are
    // read from it, and a walk's callback receives a pointer to the stored pointer.
    appendEntry(listsOf(self), QVRResourceOpKind_ReleaseStagingAllocation, 0, &allocation);
}

// The initial data goes in front of the entry's copied chain.
void* attachInitialData(QVRResourceOperationLists& lists, const QVRCreateExtension*& chain, uint64_t size,
                        uint64_t value) {
    QVRStagingAllocation* staging = nullptr;
    void* host = allocateContextStaging(lists, size, 0, &staging);
    if (!host)
        return nullptr;
    // The chain reference lies inside the stored entry, so prepending here reaches the operation
    // already recorded. next is null for now and is set by prependExtension.
    const QVRInitialData record{QVRCreateExtensionType_InitialData, nullptr, staging, 0, size, value};
    DescriptionCopier copier(contextAllocator(lists));
    return copier.prependExtension(chain, record) ? host : nullptr;
}

void createBuffer(void* self, const QVRBufferDesc* desc, QVRResourceHandle* out) {
    createCopied<QVRBufferDesc, &DescriptionCopier::buffer>(self, QVRResourceOpKind_CreateBuffer, desc, out);
}

// Without staging memory there is nothing to fill: the creation is refused.
bool refuseWithoutStaging(QVRResourceOperationLists& lists, QVRResourceHandle* out) {
    // Runs before a handle or an entry exists, so a refusal has nothing to undo. It also creates
    // the staging allocator if needed, which attachInitialData then finds in place.
    if (contextStagingAllocator(lists))
        return false;
    if (out)
        *out = 0;
    return true;
}

// Returns the host pointer through which the caller fills in stored->size bytes. The creation is
// recorded first because the initial data is chained onto the stored copy, not onto the caller's
// description.
void* createBufferWithData(void* self, const QVRBufferDesc* desc, uint64_t value, QVRResourceHandle* out) {
    if (refuseWithoutStaging(listsOf(self), out))
        return nullptr;
    auto* stored = static_cast<QVRBufferDesc*>(
        createCopied<QVRBufferDesc, &DescriptionCopier::buffer>(self, QVRResourceOpKind_CreateBuffer, desc, out));
    return stored ? attachInitialData(listsOf(self), stored->extensions, stored->size, value) : nullptr;
}

void createTexture(void* self, const QVRTextureDesc* desc, QVRResourceHandle* out) {
    createCopied<QVRTextureDesc, &DescriptionCopier::texture>(self, QVRResourceOpKind_CreateTexture, desc, out);
}

void* createTextureWithData(void* self, const QVRTextureDesc* desc, uint64_t value, QVRResourceHandle* out) {
    uint64_t size = 0;
    if (refuseWithoutStaging(listsOf(self), out))
        return nullptr;
    // Both refusals come before createCopied, so a format without block information or an
    // oversized texture leaves neither a handle nor an entry.
    if (!textureInitialDataSize(*desc, size)) {
        if (out)
            *out = 0;
        return nullptr;
    }
    auto* stored = static_cast<QVRTextureDesc*>(
        createCopied<QVRTextureDesc, &DescriptionCopier::texture>(self, QVRResourceOpKind_CreateTexture, desc, out));
    return stored ? attachInitialData(listsOf(self), stored->extensions, size, value) : nullptr;
}

// The four arrays are copied before the entry is stored. If that fails, no entry is recorded, and
// the caller gets no result, just the log line.
void updateResourceList(void* self, QVRResourceHandle handle, const QVRResourceListUpdate* update) {
    QVRResourceOperationLists& lists = listsOf(self);
    QVRResourceListUpdate copy = *update;
    DescriptionCopier copier(contextAllocator(lists));
    if (copier.listUpdate(copy))
        appendEntry(lists, QVRResourceOpKind_UpdateResourceList, handle, &copy);
}

void* setResourceListBindings(void* self, QVRResourceHandle handle, const void* record) {
    return appendEntry(listsOf(self), QVRResourceOpKind_SetResourceListBindings, handle, record);
}

// Staged updates keep the caller's leading fields and point at fresh
// staging memory, offset 0.
void* updateBufferStaged(void* self, const QVRBufferUpdate* update) {
    QVRResourceOperationLists& lists = listsOf(self);
    QVRBufferUpdate record = *update;
    // The allocation is written straight into the local record, replacing the caller's staging
    // pointer, so the entry and the returned host pointer refer to the same memory. Nothing is
    // recorded unless staging succeeds.
    void* host = allocateContextStaging(lists, update->size, 0, &record.staging);
    if (!host)
        return nullptr;
    record.stagingOffset = 0;
    return appendEntry(lists, QVRResourceOpKind_UpdateBuffer, 0, &record) ? host : nullptr;
}

void* updateTextureStaged(void* self, const QVRTextureUpdate* update) {
    QVRResourceOperationLists& lists = listsOf(self);
    QVRTextureUpdate record = *update;
    void* host = allocateContextStaging(lists, update->size, 0, &record.staging);
    if (!host)
        return nullptr;
    record.stagingOffset = 0;
    record.rowLength = 0;
    record.imageHeight = 0;
    return appendEntry(lists, QVRResourceOpKind_UpdateTexture, 0, &record) ? host : nullptr;
}

// The instances are read at recording time, so changes the caller makes to them afterwards do not
// reach the entry.
void updateTopLevel(void* self, const QVRTopLevelUpdate* update) {
    QVRResourceOperationLists& lists = listsOf(self);
    QVRTopLevelUpdate copy = *update;
    DescriptionCopier copier(contextAllocator(lists));
    if (copier.topLevel(copy))
        appendEntry(lists, QVRResourceOpKind_UpdateTopLevelAccelerationStructure, 0, &copy);
}

QVRResourceOperationLists* getOperationLists(void* self) { return &listsOf(self); }

// Blocks of one kind, oldest first, entries in recording order.
void walkKind(const QVRResourceOperationLists& lists, QVRResourceOpKind kind, uint32_t deviceMask, void* userData,
              QVRResourceOpCallback callback) {
    // The head is the newest block, so the walk first goes back to the oldest. 150 buffer
    // creations lie in blocks of 64, 64 and 22, with the head holding the 22. A kind with no
    // entries has a null head and causes no callback.
    const QVRResourceOpBlock* block = lists.heads[kind];
    while (block && block->prev)
        block = block->prev;
    for (; block; block = block->next)
        for (uint32_t i = 0; i < block->count; ++i) {
            // Entries match when the masks share at least one bit: 0x2 passes a filter of 0x3 but
            // not one of 0x4. Destroy kinds have no masks, so they pass any filter, and their
            // callback gets a null record and the handle.
            if (block->deviceMasks && (block->deviceMasks[i] & deviceMask) == 0)
                continue;
            const void* record =
                block->records ? static_cast<const char*>(block->records) + uint64_t{i} * block->recordSize : nullptr;
            callback(userData, record, block->handles[i]);
        }
}

void forEachOperation(void* self, QVRResourceOpKind kind, uint32_t deviceMask, void* userData,
                      QVRResourceOpCallback callback) {
    if (kind < QVRResourceOpKindCount)
        walkKind(listsOf(self), kind, deviceMask, userData, callback);
}

// Counts entries whatever their device mask, so the result can exceed the number of callbacks that
// forEachResourceOperation makes with a narrower mask.
uint32_t countResourceOperations(uint32_t contextCount, QVRResourceContext* const* contexts, QVRResourceOpKind kind) {
    if (kind >= QVRResourceOpKindCount)
        return 0;
    uint32_t count = 0;
    for (uint32_t c = 0; c < contextCount; ++c)
        for (const QVRResourceOpBlock* block = listsOf(contexts[c]->userData).heads[kind]; block; block = block->prev)
            count += block->count;
    return count;
}

// Contexts are visited in the order given, and within one the entries run from oldest to newest,
// so the order of the caller's array decides the overall order.
void forEachResourceOperation(uint32_t contextCount, QVRResourceContext* const* contexts, QVRResourceOpKind kind,
                              uint32_t deviceMask, void* userData, QVRResourceOpCallback callback) {
    if (kind >= QVRResourceOpKindCount)
        return;
    for (uint32_t c = 0; c < contextCount; ++c)
        walkKind(listsOf(contexts[c]->userData), kind, deviceMask, userData, callback);
}

void releaseHandle(void*, const void*, QVRResourceHandle handle) { rendererServices().resources->destroyResource(handle); }

// Filled by position, so the order has to match that of QVRResourceContext. The destroy functions
// share one signature, and swapping two of them would still compile. The table is copied into each
// context, which then gets its own userData.
const QVRResourceContext contextOperations = {
    getAllocator,
    setDeviceMask,
    allocate,
    allocateStaging,
    releaseStagingAllocation,
    createBuffer,
    createBufferWithData,
    destroy<QVRResourceOpKind_DestroyBuffer>,
    createTexture,
    createTextureWithData,
    destroy<QVRResourceOpKind_DestroyTexture>,
    createPlain<QVRResourceOpKind_CreateSampler, QVRSamplerDesc>,
    destroy<QVRResourceOpKind_DestroySampler>,
    createPlain<QVRResourceOpKind_CreateResourceList, uint32_t>,
    destroy<QVRResourceOpKind_DestroyResourceList>,
    create<QVRResourceOpKind_CreateResourceListLayout, QVRResourceListLayoutDesc, &DescriptionCopier::layout>,
    destroy<QVRResourceOpKind_DestroyResourceListLayout>,
    createPlain<QVRResourceOpKind_CreateInputAssembly>,
    destroy<QVRResourceOpKind_DestroyInputAssembly>,
    create<QVRResourceOpKind_CreatePipeline, QVRPipelineDesc, &DescriptionCopier::pipeline>,
    destroy<QVRResourceOpKind_DestroyPipeline>,
    create<QVRResourceOpKind_CreateSemaphore, QVRSemaphoreDesc, &DescriptionCopier::semaphore>,
    destroy<QVRResourceOpKind_DestroySemaphore>,
    create<QVRResourceOpKind_CreateAccelerationStructure, QVRAccelerationStructureDesc,
           &DescriptionCopier::acceleration>,
    destroy<QVRResourceOpKind_DestroyAccelerationStructure>,
    create<QVRResourceOpKind_CreateShaderBindingTable, QVRShaderBindingTableDesc, &DescriptionCopier::bindingTable>,
    destroy<QVRResourceOpKind_DestroyShaderBindingTable>,
    recordPlain<QVRResourceOpKind_BindSparseTexturePages>,
    updateResourceList,
    setResourceListBindings,
    updateBufferStaged,
    recordPlain<QVRResourceOpKind_UpdateBuffer, QVRBufferUpdate>,
    updateTextureStaged,
    recordPlain<QVRResourceOpKind_UpdateTexture, QVRTextureUpdate>,
    recordPlainNoResult<QVRResourceOpKind_UpdateBottomLevelAccelerationStructure, uint32_t>,
    updateTopLevel,
    appendAlignedBytes,
    appendBindingEntry,
    getOperationLists,
    forEachOperation,
    nullptr,
};

} // namespace

const IQVRResourceContextHelper resourceContextHelper = {countResourceOperations, forEachResourceOperation};

// Room for 32 contexts per commit.
bool loadResourceContextPool() {
    static_assert(sizeof(ContextElement) % 16 == 0);
    return contextPool().reserve(sizeof(ContextElement), 32);
}

void unloadResourceContextPool() { contextPool().release(); }

// Fills out[i] for every index: a context, or null when the pool has none to give, after which the
// remaining indices are still tried. Callers have to test each slot.
void createResourceContexts(uint32_t count, QVRResourceContext** out) {
    const IQVRMemory& memory = *rendererServices().memory;
    for (uint32_t i = 0; i < count; ++i) {
        auto* element = static_cast<ContextElement*>(contextPool().take());
        out[i] = element ? &element->api : nullptr;
        if (!element) {
            logError(rendererCategory, "Unable to create a resource context, all %u are in use",
                     ObjectPool::places - 1);
            continue;
        }
        element->api = contextOperations;
        element->api.userData = &element->lists;
        // The element may have served an earlier context, so its state is set afresh. Null heads
        // matter most: appendEntry and walkKind take anything else for a block.
        std::memset(element->lists.heads, 0, sizeof element->lists.heads);
        std::memset(element->lists.stagingAllocators, 0, sizeof element->lists.stagingAllocators);
        memory.linearAllocatorFactory->initLinearAllocator(&element->lists.allocator);
        element->lists.deviceMask = 0xF;
    }
}

// Handles are released first, while the blocks that list them are still readable. The heads and
// staging allocators are cleared before the allocator is reset, and the element goes back to the
// pool last, since another creation may take it from then on. Handles from creations are not
// released here unless a destroy was recorded for them.
void recycleResourceContext(QVRResourceContext* context) {
    QVRResourceOperationLists& lists = listsOf(context->userData);
    for (QVRResourceOpKind kind : destroyOrder)
        walkKind(lists, kind, 0xFF, nullptr, releaseHandle);
    std::memset(lists.heads, 0, sizeof lists.heads);
    std::memset(lists.stagingAllocators, 0, sizeof lists.stagingAllocators);
    lists.allocator.resetLinearAllocator(&lists.allocator);
    contextPool().give(&elementOf(lists));
}

} // namespace korvalith::render
