// The layered resource table: handles index one reservation of entries, so
// lookups are lock-free indexing; everything that changes entries or layers
// runs under the table's spin lock.
#include "render/resources/layered_resource_table.h"

#include "korvalith/render/qvr_memory.h"
#include "korvalith/render/qvr_services.h"
#include "render/registry/module_lifecycle.h"
#include "render/services/spin_lock.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace korvalith::render {
namespace {

constexpr uint32_t layerCount = 8;
constexpr uint32_t typeCount = 256;
// The low 24 bits of a handle are the entry index and the high 8 its generation: index 5 in
// generation 2 gives 0x02000005.
constexpr uint32_t indexMask = 0xFFFFFF;
constexpr uint32_t backtraceFrames = 32;

// One slot of the table. With 8-byte pointers it takes 88 bytes, so the default 2^24 entries span
// 1408 MiB of address space, of which only the committed steps are usable.
struct QVRResourceEntry {
    // Must match the top byte of a handle; it moves on at each release, which makes older handles
    // to the slot stale.
    uint8_t generation;
    uint32_t type;
    // Bit n is set only while payload[n] holds a block. It is 0 in a released entry, so the
    // free-list link in payload[0] is not taken for a payload.
    uint32_t layerMask;
    // While the entry is free, payload[0] links to the next free entry.
    void* payload[layerCount];
    uint32_t backtraceId; // 0: none recorded
};

// The lock guards the entries, the free list, the active layers and the payload sizes. The service
// pointers, tracking and capacity are set at load.
struct TableState {
    QVRResourceEntry* entries = nullptr;
    // Read without the lock by lookups; written under it.
    std::atomic<uint32_t> committed{0};
    // Null when no committed entry is free; createResource then commits another step.
    QVRResourceEntry* freeHead = nullptr;
    uint32_t activeLayers = 0;
    uint32_t payloadUnits[layerCount][typeCount] = {}; // 16-byte units, 0 = none
    uint8_t lock = 0;
    bool tracking = false;
    uint32_t capacity = defaultResourceCapacity;
    IQVRMemory* memory = nullptr;
    IQVRLogger* logger = nullptr;
    IQVRBacktrace* backtrace = nullptr;
};

// Allocated once and not destroyed, so the state stays usable while other statics are torn down at
// exit.
TableState& table() {
    static auto* state = new TableState();
    return *state;
}

// Kept apart from TableState::capacity so that a change waits for the next load and leaves a
// reservation in use alone.
std::atomic<uint32_t> nextCapacity{defaultResourceCapacity};

// Indexed by the numeric type, so the order decides which name a leak report prints; typeName
// gives an empty text for types beyond the list.
constexpr const char* typeNames[] = {
    "QVRLayeredResourceType_Buffer",        "QVRLayeredResourceType_Texture",
    "QVRLayeredResourceType_Sampler",       "QVRLayeredResourceType_Pipeline",
    "QVRLayeredResourceType_ResourceListLayout", "QVRLayeredResourceType_ResourceList",
    "QVRLayeredResourceType_InputAssembly", "QVRLayeredResourceType_Semaphore",
    "QVRLayeredResourceType_AccelerationStructure", "QVRLayeredResourceType_ShaderBindingTable",
};

const char* typeName(uint32_t type) { return type < std::size(typeNames) ? typeNames[type] : ""; }

const QVRAllocator& heap(const TableState& t) { return *t.memory->allocator; }

// The entry a handle names while its resource is live; null otherwise.
QVRResourceEntry* liveEntry(TableState& t, QVRResourceHandle handle) {
    const uint32_t index = handle & indexMask;
    if (!t.entries || index == 0 || index >= t.committed.load(std::memory_order_acquire))
        return nullptr;
    QVRResourceEntry& entry = t.entries[index];
    return entry.generation == handle >> 24 ? &entry : nullptr;
}

// The type must match as well as the layer bit, so asking for a live resource under the wrong type
// finds nothing.
bool hasBlock(const QVRResourceEntry& entry, uint32_t type, uint32_t layer) {
    return layer < layerCount && entry.type == type && (entry.layerMask >> layer & 1) != 0;
}

// Commits the next step of entries and links them, ascending, into the free
// list (entry 0 is never used).
bool commitEntries(TableState& t) {
    const uint32_t first = t.committed.load(std::memory_order_relaxed);
    if (!t.entries || first >= t.capacity)
        return false;
    const uint32_t end = first + resourceCommitStep;
    t.memory->virtualMemory->commitMemory(t.entries + first, uint64_t{resourceCommitStep} * sizeof(QVRResourceEntry));
    const uint32_t start = std::max<uint32_t>(first, 1);
    for (uint32_t i = start; i + 1 < end; ++i)
        t.entries[i].payload[0] = &t.entries[i + 1];
    // The last new entry links to the previous head, so entries that were already free stay
    // reachable.
    t.entries[end - 1].payload[0] = t.freeHead;
    t.freeHead = &t.entries[start];
    // Published last: a lookup that sees the new count must also see the commit and the links.
    t.committed.store(end, std::memory_order_release);
    return true;
}

void freePayloads(TableState& t, QVRResourceEntry& entry) {
    // Clearing the lowest set bit each round visits just the layers that have a block: mask 0b101
    // frees payload 0, then payload 2.
    for (uint32_t mask = entry.layerMask; mask; mask &= mask - 1)
        heap(t).free(heap(t).userData, entry.payload[std::countr_zero(mask)]);
}

// Returns the entry to the head of the free list with the next generation.
void release(TableState& t, QVRResourceEntry& entry) {
    const auto generation = static_cast<uint8_t>(entry.generation + 1);
    std::memset(&entry, 0, sizeof entry);
    entry.generation = generation;
    entry.payload[0] = t.freeHead;
    t.freeHead = &entry;
}

// One zeroed block per active layer whose size for the type is not 0; a
// layer without a size gets no block and no bit.
bool attachPayloads(TableState& t, QVRResourceEntry& entry, uint32_t layerMask) {
    for (uint32_t mask = layerMask & t.activeLayers; mask; mask &= mask - 1) {
        const int layer = std::countr_zero(mask);
        const uint32_t units = entry.type < typeCount ? t.payloadUnits[layer][entry.type] : 0;
        if (units == 0)
            continue;
        void* block = heap(t).alloc(heap(t).userData, uint64_t{units} * 16, 16);
        if (!block)
            return false;
        std::memset(block, 0, uint64_t{units} * 16);
        entry.payload[layer] = block;
        // Set only once the block is stored, so the mask names no payload that was not allocated.
        entry.layerMask |= 1u << layer;
    }
    return true;
}

// Replaces the layer's sizes as a whole: types not listed go back to 0, a type listed twice keeps
// its last size, and types of 256 or more are ignored. The sizes apply to resources created
// afterwards; existing ones gain no block.
void attachLayer(uint32_t layer, uint32_t count, const QVRLayerPayloadSize* sizes) {
    TableState& t = table();
    if (layer >= layerCount || (count && !sizes))
        return;
    SpinLockGuard guard(&t.lock);
    std::fill(std::begin(t.payloadUnits[layer]), std::end(t.payloadUnits[layer]), 0u);
    t.activeLayers |= 1u << layer;
    // Sizes round up to 16-byte units, so 20 bytes become 2 units, a 32-byte block. The sum is
    // made in 64 bits so that adding 15 cannot wrap.
    for (uint32_t i = 0; i < count; ++i)
        if (sizes[i].type < typeCount)
            t.payloadUnits[layer][sizes[i].type] = static_cast<uint32_t>((uint64_t{sizes[i].byteSize} + 15) / 16);
}

// Affects new resources only. Existing ones keep their blocks in this layer, which lookups still
// return and destroyResource still frees.
void detachLayer(uint32_t layer) {
    TableState& t = table();
    if (layer >= layerCount)
        return;
    SpinLockGuard guard(&t.lock);
    std::fill(std::begin(t.payloadUnits[layer]), std::end(t.payloadUnits[layer]), 0u);
    t.activeLayers &= ~(1u << layer);
}

// 0 when the entries are exhausted or a payload block cannot be allocated.
QVRResourceHandle createResource(uint32_t type, uint32_t layerMask) {
    TableState& t = table();
    SpinLockGuard guard(&t.lock);
    if (!t.freeHead && !commitEntries(t))
        return 0;
    QVRResourceEntry& entry = *t.freeHead;
    // The link is read before attachPayloads runs, because a block for layer 0 is stored in the
    // same field.
    t.freeHead = static_cast<QVRResourceEntry*>(entry.payload[0]);
    entry.payload[0] = nullptr;
    // Without a backtrace provider the placeholder holds no function.
    if (t.tracking && t.backtrace && t.backtrace->captureBacktrace)
        entry.backtraceId = t.backtrace->captureBacktrace();
    entry.type = type;
    if (!attachPayloads(t, entry, layerMask)) {
        // Undoes a partial attach: the blocks obtained so far are freed and the entry returns to
        // the free list with a new generation.
        freePayloads(t, entry);
        release(t, entry);
        return 0;
    }
    // The index is at least 1, because entry 0 is not put on the free list, so a successful handle
    // differs from the 0 that reports failure.
    const auto index = static_cast<uint32_t>(&entry - t.entries);
    return index | uint32_t{entry.generation} << 24;
}

uint8_t resourceHasLayer(QVRResourceHandle handle, uint32_t type, uint32_t layer) {
    const QVRResourceEntry* entry = liveEntry(table(), handle);
    return entry && hasBlock(*entry, type, layer) ? 1 : 0;
}

// Lock-free. The pointer stays valid only until the resource is destroyed, so callers must keep
// the two from overlapping.
void* getResourcePayload(QVRResourceHandle handle, uint32_t type, uint32_t layer) {
    const QVRResourceEntry* entry = liveEntry(table(), handle);
    return entry && hasBlock(*entry, type, layer) ? entry->payload[layer] : nullptr;
}

void forEachResource(uint32_t type, uint32_t layer, QVRResourceVisitor callback, void* userData) {
    TableState& t = table();
    if (!callback || layer >= layerCount)
        return;
    // Held during the callbacks too: a visitor must not create or destroy resources or attach
    // layers, which take the same lock. Lookups by handle do not take it.
    SpinLockGuard guard(&t.lock);
    for (uint32_t index = 0; index < t.committed.load(std::memory_order_relaxed); ++index)
        if (hasBlock(t.entries[index], type, layer))
            callback(t.entries[index].payload[layer], userData);
}

// Stale handles and 0 are ignored: the first destroy moves the generation on, so a second one with
// the same handle finds no live entry.
void destroyResource(QVRResourceHandle handle) {
    TableState& t = table();
    SpinLockGuard guard(&t.lock);
    QVRResourceEntry* entry = liveEntry(t, handle);
    if (!entry)
        return;
    freePayloads(t, *entry);
    release(t, *entry);
}

// Frame texts come from an outside provider: each is cut at its last byte
// before it is printed.
void logBacktrace(const TableState& t, uint32_t id) {
    if (!t.backtrace || !t.backtrace->resolveBacktrace)
        return;
    auto* frames = static_cast<QVRBacktraceFrame*>(
        heap(t).alloc(heap(t).userData, sizeof(QVRBacktraceFrame) * backtraceFrames, 16));
    if (!frames)
        return;
    // Fields the provider leaves unset then read as empty texts and zeros.
    std::memset(frames, 0, sizeof(QVRBacktraceFrame) * backtraceFrames);
    uint32_t count = backtraceFrames;
    t.backtrace->resolveBacktrace(id, &count, frames);
    const char* category = "IQVRLayeredResourceTable";
    t.logger->log(QVRLogLevel_Warning, category, "Allocation backtrace:");
    // The count goes in as the room available and comes back from the provider, so it is capped
    // again before it bounds the loop.
    for (uint32_t i = 0; i < std::min(count, backtraceFrames); ++i) {
        QVRBacktraceFrame& frame = frames[i];
        frame.file[sizeof frame.file - 1] = frame.function[sizeof frame.function - 1] = 0;
        frame.module[sizeof frame.module - 1] = 0;
        // Frames with a source file print as file(line): function; the others print module,
        // function and offset.
        if (frame.file[0])
            t.logger->log(QVRLogLevel_Warning, category, "\t%s(%d): %s", frame.file, static_cast<int>(frame.line),
                          frame.function);
        else
            t.logger->log(QVRLogLevel_Warning, category, "\t%s: %s+%u", frame.module, frame.function,
                          static_cast<unsigned>(frame.offset));
    }
    heap(t).free(heap(t).userData, frames);
}

// Logs each entry that still has a block in this layer and frees nothing. A resource with blocks
// in two layers appears in the report of both. The result is 1 whether or not leaks were found.
uint32_t reportLeaks(uint32_t layer) {
    TableState& t = table();
    if (layer >= layerCount || !t.logger || !t.logger->log)
        return 1;
    SpinLockGuard guard(&t.lock);
    for (uint32_t index = 1; index < t.committed.load(std::memory_order_relaxed); ++index) {
        const QVRResourceEntry& entry = t.entries[index];
        if ((entry.layerMask >> layer & 1) == 0)
            continue;
        t.logger->log(QVRLogLevel_Warning, "IQVRLayeredResourceTable", "Unreleased resource %s", typeName(entry.type));
        if (entry.backtraceId)
            logBacktrace(t, entry.backtraceId);
    }
    return 1;
}

constexpr IQVRLayeredResourceTable tableInterface = {
    attachLayer, detachLayer, createResource, resourceHasLayer,
    getResourcePayload, forEachResource, destroyResource, reportLeaks,
};

template <typename Table>
Table* acquire(const IQVRInterfaceRegistry* registry, const char* name) {
    void* block = nullptr;
    registry->acquireInterface(name, sizeof(Table), &block);
    return static_cast<Table*>(block);
}

// When the reservation fails or there is no virtual memory service, entries stays null:
// commitEntries does nothing and createResource returns 0, yet the interface is still registered.
void load(const IQVRInterfaceRegistry* registry) {
    TableState& t = table();
    t.memory = acquire<IQVRMemory>(registry, "IQVRMemory");
    t.logger = acquire<IQVRLogger>(registry, "IQVRLogger");
    t.backtrace = acquire<IQVRBacktrace>(registry, "IQVRBacktrace");
    // Only the variable's presence counts; even an empty value turns tracking on.
    t.tracking = std::getenv(QVR_TRACK_RESOURCES_VARIABLE) != nullptr;
    t.capacity = nextCapacity.load();
    initSpinLock(&t.lock);
    if (t.memory->virtualMemory)
        t.entries = static_cast<QVRResourceEntry*>(
            t.memory->virtualMemory->reserveMemory(uint64_t{t.capacity} * sizeof(QVRResourceEntry)));
    // Lookups land anywhere in the entries: huge pages keep them from
    // missing the TLB as well as the cache.
    if (t.entries)
        madvise(t.entries, uint64_t{t.capacity} * sizeof(QVRResourceEntry), MADV_HUGEPAGE);
    commitEntries(t);
    registry->registerInterface("IQVRLayeredResourceTable", sizeof tableInterface, &tableInterface);
}

// Payload blocks still allocated are not freed: their owners are gone.
void unload(const IQVRInterfaceRegistry* registry) {
    TableState& t = table();
    // Unregistered before the entries are released. With the count back at 0 and entries null,
    // liveEntry then rejects every handle.
    registry->unregisterInterface("IQVRLayeredResourceTable", sizeof tableInterface);
    SpinLockGuard guard(&t.lock);
    if (t.entries)
        t.memory->virtualMemory->releaseMemory(t.entries);
    t.entries = nullptr;
    t.freeHead = nullptr;
    t.committed.store(0);
    t.activeLayers = 0;
    for (auto& sizes : t.payloadUnits)
        std::fill(std::begin(sizes), std::end(sizes), 0u);
}

} // namespace

// Multiples of the step let commitEntries commit whole steps without passing the reservation, and
// the 2^24 limit keeps each index within the handle's 24 bits.
bool setResourceTableCapacity(uint32_t entries) {
    if (entries == 0 || entries % resourceCommitStep != 0 || entries > defaultResourceCapacity)
        return false;
    nextCapacity.store(entries);
    return true;
}

void qvrLayeredResourceTableModuleEntry(const IQVRInterfaceRegistry* registry, QVRModuleReason reason) {
    if (reason == QVRModuleReason_Load)
        load(registry);
    else if (reason == QVRModuleReason_Unload)
        unload(registry);
}

} // namespace korvalith::render
