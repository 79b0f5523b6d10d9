// Recording commands: 24-byte entries in chunks that double in size (chunk
// n holds 128 << n entries), so entries never move while a list records;
// payloads come from the list's linear allocator.
#include "render/commands/command_list.h"

#include "render/renderer/device_registry.h"
#include "render/renderer/object_pool.h"
#include "render/renderer/readback_manager.h"
#include "render/renderer/renderer_services.h"

#include <cstddef>
#include <cstring>

namespace korvalith::render {
namespace {

// The state behind one list, reached through the userData of its QVRCommandList. `current` points
// into `chunks` of the same record, and callers hold addresses of `chunks` and `allocator`, so a
// record must stay where it was made.
struct ListRecord {
    QVRCommandChunk* current;
    QVRCommandChunks chunks;
    QVRLinearAllocator allocator;
    uint32_t target;
};

// One place of the pool: the function table the caller sees and the record behind it.
// createCommandLists links them through api.userData; recycleCommandList finds the way back from
// the record by its offset.
struct alignas(16) ListElement {
    QVRCommandList api;
    ListRecord record;
};

ObjectPool& listPool() {
    static ObjectPool pool;
    return pool;
}

ListRecord& recordOf(void* self) { return *static_cast<ListRecord*>(self); }

QVRAllocator allocatorOf(const ListRecord& list) {
    const QVRLinearAllocator& linear = list.allocator;
    return {linear.alloc, linear.realloc, linear.free, linear.userData};
}

// The chunk count rises only after the allocation succeeded, so a failed call leaves the list as
// it was, with its earlier entries still readable.
bool openChunk(ListRecord& list) {
    const uint32_t n = list.chunks.chunkCount;
    if (n == QVRCommandChunkCount) {
        logError(rendererCategory, "Command list is full");
        return false;
    }
    QVRCommandChunk& chunk = list.chunks.chunks[n];
    const uint64_t capacity = uint64_t{QVRFirstChunkCapacity} << n;
    // Counts and capacities are 32-bit. Starting from 128, chunk 3 holds 1024 entries, and a chunk
    // 25 would need 2^32, the first capacity that no longer fits.
    if (capacity > 0xFFFFFFFFu)
        return false;
    const QVRAllocator allocator = allocatorOf(list);
    chunk.entries =
        static_cast<QVRCommandEntry*>(allocator.alloc(allocator.userData, capacity * sizeof(QVRCommandEntry), 16));
    if (!chunk.entries) {
        logError(rendererCategory, "Out of memory recording a command");
        return false;
    }
    chunk.capacity = static_cast<uint32_t>(capacity);
    chunk.count = 0;
    list.current = &chunk;
    ++list.chunks.chunkCount;
    return true;
}

// The payload of a new entry, or null (logged) when memory runs out.
void* recordCommand(ListRecord& list, uint64_t sortKey, QVRCommandKind kind, uint64_t payloadSize) {
    // A new list has no current chunk, so its first command opens chunk 0; after that a chunk is
    // opened only when the last one is full.
    if ((!list.current || list.current->count == list.current->capacity) && !openChunk(list))
        return nullptr;
    const QVRAllocator allocator = allocatorOf(list);
    void* payload = allocator.alloc(allocator.userData, payloadSize, 8);
    if (!payload) {
        logError(rendererCategory, "Out of memory recording a command");
        return nullptr;
    }
    // The entry is counted only once its payload exists, so a reader of the chunks never meets an
    // entry with a null payload. The target is copied in, so a later setCommandTarget leaves this
    // entry alone.
    list.current->entries[list.current->count++] = {sortKey, kind, list.target, payload};
    return payload;
}

// For kinds whose payload size is known at compile time. Nothing is written to the payload here:
// the caller fills it through the returned pointer.
template <QVRCommandKind kind, uint32_t payloadSize>
void* record(void* self, uint64_t sortKey) {
    return recordCommand(recordOf(self), sortKey, kind, payloadSize);
}

// Fixed part, u32 binding count, u32 byte count, the bindings, then the
// raw bytes: a backend reads no further than the counts say.
template <QVRCommandKind kind, uint32_t fixedSize>
void* recordVariable(void* self, uint64_t sortKey, uint32_t bindingCount, uint32_t byteCount, void** bindings,
                     void** bytes) {
    // Offsets are computed in 64 bits, so a large binding count cannot wrap the size. The raw
    // bytes follow the last binding without padding.
    const uint64_t bindingsAt = fixedSize + QVRBindingsHeaderSize;
    const uint64_t bytesAt = bindingsAt + uint64_t{QVRBindingSize} * bindingCount;
    auto* payload = static_cast<char*>(recordCommand(recordOf(self), sortKey, kind, bytesAt + byteCount));
    if (!payload)
        return nullptr;
    std::memcpy(payload + fixedSize, &bindingCount, 4);
    std::memcpy(payload + fixedSize + 4, &byteCount, 4);
    // An out pointer is left untouched when its count is 0 or the caller passed null for it, so
    // the caller may use it only for a nonzero count.
    if (bindingCount && bindings)
        *bindings = payload + bindingsAt;
    if (byteCount && bytes)
        *bytes = payload + bytesAt;
    return payload;
}

// A readback recorded for no registered device has no device to answer it:
// it completes as failed at once and records nothing. (The target's mask
// is checked again here: the mask of a new list is not.)
uint32_t recordReadback(ListRecord& list, uint64_t sortKey, const void* desc, uint32_t descSize, uint32_t isTexture,
                        const QVRReadbackNotification& notification) {
    // Only registered devices are asked: a target mask of 0b11 with 0b01 registered gives a
    // request for 0b01.
    const uint32_t deviceMask = qvrTargetDeviceMask(list.target) & registeredDeviceMask();
    if (deviceMask == 0) {
        logError(rendererCategory, "Readback recorded for no device");
        failReadback(notification);
        return 0;
    }
    // The request comes before the command because the payload carries its handle. 0 is no valid
    // handle; it tells the caller that the readback failed.
    const uint32_t handle = createReadbackRequest(notification, deviceMask);
    if (handle == 0) {
        failReadback(notification);
        return 0;
    }
    auto* payload =
        static_cast<QVRReadbackPayload*>(recordCommand(list, sortKey, QVRCommandKind_Readback, sizeof(QVRReadbackPayload)));
    if (!payload) {
        // The request already exists, but no entry will carry its handle, so it has to be given up
        // here as well as the notification failed.
        abandonReadbackRequest(handle);
        failReadback(notification);
        return 0;
    }
    // The two descriptor types share the payload's `desc`, so clearing first leaves no stale bytes
    // behind the shorter one. descSize must fit in what the payload has from `desc` on.
    std::memset(payload, 0, sizeof *payload);
    payload->handle = handle;
    payload->isTexture = isTexture;
    std::memcpy(&payload->desc, desc, descSize);
    return handle;
}

uint32_t readbackBuffer(void* self, uint64_t sortKey, const QVRBufferReadbackDesc* desc) {
    return recordReadback(recordOf(self), sortKey, desc, sizeof *desc, 0, desc->notification);
}

uint32_t readbackTexture(void* self, uint64_t sortKey, const QVRTextureReadbackDesc* desc) {
    return recordReadback(recordOf(self), sortKey, desc, sizeof *desc, 1, desc->notification);
}

void* allocate(void* self, uint64_t size, uint64_t alignment) {
    // The allocator takes a 32-bit alignment; without this check 0x100000000 would be cut to 0.
    if (alignment > 0xFFFFFFFFu)
        return nullptr;
    const QVRAllocator allocator = allocatorOf(recordOf(self));
    return allocator.alloc(allocator.userData, size, static_cast<uint32_t>(alignment));
}

// The linear allocator's leading words are a QVRAllocator (see its header).
const QVRAllocator* getAllocator(void* self) {
    return static_cast<const QVRAllocator*>(static_cast<const void*>(&recordOf(self).allocator));
}

void setCommandTarget(void* self, uint8_t deviceMask, uint8_t queueKind, uint16_t queueIndex) {
    // Unregistered devices drop out: asking for 0b110 with 0b011 registered stores 0b010. The mask
    // may end up 0, and a readback recorded then fails.
    recordOf(self).target = qvrTargetWord(deviceMask & registeredDeviceMask(), queueKind, queueIndex);
}

// The live chunks, not a copy. Entries that the sorter copies out still point to payloads in this
// list's allocator, so the list must not be recycled while they are in use.
const QVRCommandChunks* getCommandChunks(void* self) { return &recordOf(self).chunks; }

// The u64 is aligned to 8, so four bytes of padding follow the handle: 4 + 4 + 8 = 16.
constexpr uint32_t semaphorePayload = 16;     // u32 handle, u64 value
// Five u32 take 20 bytes, padded to 24 for the masks: 24 + 16 = 40.
constexpr uint32_t transitionPayload = 40;    // five u32, two u64 state masks
constexpr uint32_t debugLabelPayload = 24;    // label pointer, four floats
// Room for eight items of 24 bytes behind an 8-byte head, 200 bytes, however many the caller fills
// in.
constexpr uint32_t viewportsPayload = 8 + 8 * 24;
constexpr uint32_t scissorsPayload = 8 + 8 * 16;

// Filled by position, so the order must match the members of QVRCommandList. The `record`
// instantiations share one signature, so the compiler would not notice two of them swapped.
const QVRCommandList listOperations = {
    allocate,
    getAllocator,
    setCommandTarget,
    record<QVRCommandKind_WaitSemaphore, semaphorePayload>,
    record<QVRCommandKind_SignalSemaphore, semaphorePayload>,
    recordVariable<QVRCommandKind_Draw, QVRDrawFixedSize>,
    recordVariable<QVRCommandKind_DrawIndexed, QVRDrawIndexedFixedSize>,
    recordVariable<QVRCommandKind_Dispatch, QVRDispatchFixedSize>,
    nullptr,
    nullptr,
    recordVariable<QVRCommandKind_TraceRays, QVRTraceRaysFixedSize>,
    nullptr,
    record<QVRCommandKind_UploadBuffer, sizeof(QVRBufferUpdate)>,
    record<QVRCommandKind_UploadTexture, sizeof(QVRTextureUpdate)>,
    nullptr,
    record<QVRCommandKind_CopyTexture, 96>,
    record<QVRCommandKind_CopyBufferToTexture, 96>,
    record<QVRCommandKind_CopyTextureToBuffer, 96>,
    record<QVRCommandKind_GenerateMips, 120>,
    record<QVRCommandKind_ResolveTexture, 64>,
    record<QVRCommandKind_ClearTexture, 56>,
    record<QVRCommandKind_Barrier, 40>,
    record<QVRCommandKind_TransitionTexture, transitionPayload>,
    record<QVRCommandKind_BeginRenderPass, 1232>,
    record<QVRCommandKind_EndRenderPass, 4>,
    record<QVRCommandKind_BeginTransformFeedback, 96>,
    record<QVRCommandKind_EndTransformFeedback, 4>,
    record<QVRCommandKind_InsertDebugLabel, debugLabelPayload>,
    record<QVRCommandKind_BeginDebugLabel, debugLabelPayload>,
    record<QVRCommandKind_EndDebugLabel, 4>,
    record<QVRCommandKind_SetViewports, viewportsPayload>,
    record<QVRCommandKind_SetScissors, scissorsPayload>,
    record<QVRCommandKind_Present, 16>,
    record<QVRCommandKind_BeginQuery, 16>,
    record<QVRCommandKind_EndQuery, 8>,
    record<QVRCommandKind_WriteTimestamp, 8>,
    readbackBuffer,
    readbackTexture,
    getCommandChunks,
    nullptr,
};

} // namespace

// Room for 128 lists per commit.
bool loadCommandListPool() {
    static_assert(sizeof(ListElement) % 16 == 0);
    return listPool().reserve(sizeof(ListElement), 128);
}

void unloadCommandListPool() { listPool().release(); }

// Every place of `out` is written, and a failure does not end the loop, so the caller has to check
// each pointer for null.
void createCommandLists(uint32_t count, QVRCommandList** out) {
    const IQVRMemory& memory = *rendererServices().memory;
    for (uint32_t i = 0; i < count; ++i) {
        auto* element = static_cast<ListElement*>(listPool().take());
        out[i] = element ? &element->api : nullptr;
        if (!element) {
            logError(rendererCategory, "Unable to create a command list, all %u are in use", ObjectPool::places - 1);
            continue;
        }
        // Each list gets its own copy of the table because userData differs per list. A place may
        // have served an earlier list, so all fields of the record are set anew.
        element->api = listOperations;
        element->api.userData = &element->record;
        element->record.current = nullptr;
        std::memset(&element->record.chunks, 0, sizeof element->record.chunks);
        memory.linearAllocatorFactory->initLinearAllocator(&element->record.allocator);
        // Device mask 1, queue kind 0, index 0, not checked against the registered devices. With
        // only 0b10 registered, a readback recorded before setCommandTarget fails, as 0b01 & 0b10
        // is 0.
        element->record.target = qvrTargetWord(1, 0, 0);
    }
}

// The list must not be null, though createCommandLists can hand out null. Chunk entries and
// payloads all come from the allocator, so resetting it ends them together.
void recycleCommandList(QVRCommandList* list) {
    ListRecord& record = recordOf(list->userData);
    record.allocator.resetLinearAllocator(&record.allocator);
    // Given back last: once the pool has the place, another createCommandLists may take it and set
    // up the same record.
    listPool().give(reinterpret_cast<char*>(&record) - offsetof(ListElement, record));
}

} // namespace korvalith::render
