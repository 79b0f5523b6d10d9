/*
 * Builds, describes, invalidates and releases a handle. handleInit opens a binary, lays out the
 * handle and its fixed tables in one allocation, links the nodes to their inputs and dependents,
 * and puts the finished handle on the context's list. Values start in the main block;
 * syncPushValues copies them to the pre-pass block, and acquireNativeStates makes per-worker
 * states on demand. Node results are dropped singly, downstream of a node or all at once, each
 * time through releaseNodeResult. handleRelease refuses a running handle, then tears it down under
 * the render lock before freeing the allocation.
 */
#include "engine/core/handle.h"

#include "engine/core/backend_hooks.h"
#include "engine/core/binary_view.h"
#include "engine/core/compute_job.h"
#include "engine/core/cpu_features.h"

#include <cstring>
#include <new>

using namespace korvalith;
using namespace korvalith::engine;

namespace korvalith::engine {

namespace {

constexpr uint64_t roundUp16(uint64_t bytes) { return (bytes + 15) & ~uint64_t(15); }
constexpr uint64_t roundUp64(uint64_t bytes) { return (bytes + 63) & ~uint64_t(63); }

// Byte offsets from the start of the handle's allocation, not pointers. A constantPool of 0 means
// the pool was not copied; it cannot be a real offset, because the handle object itself sits
// there.
struct HandleLayout {
    uint64_t inputIndex, mainValues, slotKinds, nodes, dependents, scratch, traversal, outputs, prePassValues,
        userValues, constantPool;
    uint64_t total;
};

HandleLayout layoutHandle(const EngineBinaryView& view, bool copyConstantPool) {
    HandleLayout layout{};
    uint64_t at = roundUp64(sizeof(KorvalithHandle_));
    // Aligns the start, then advances by the size rounded up to 16. With at = 208, a 20-byte table
    // aligned to 64 starts at 256 and leaves at = 288. The offsets give real alignment only
    // because handleInit requests the allocation itself on a 64-byte boundary.
    auto place = [&at](uint64_t bytes, uint64_t alignment = 16) {
        at = (at + alignment - 1) & ~(alignment - 1);
        const uint64_t start = at;
        at += roundUp16(bytes);
        return start;
    };
    layout.inputIndex = place(inputIndexSize(view));
    layout.mainValues = place(dynamicStateSize(view), 64);
    // A quarter of the value block's size is one byte for each of its 32-bit words.
    layout.slotKinds = place(dynamicStateSize(view) / 4);
    layout.nodes = place(sizeof(NodeState) * view.nodeCount);
    layout.dependents = place(4 * view.nodeInputCount);
    layout.scratch = place(sizeof(NodeState*) * view.nodeCount);
    layout.traversal = place(4 * (view.nodeInputCount + view.nodeCount + 1));
    layout.outputs = place(sizeof(OutputSlot) * view.outputCount);
    layout.prePassValues = place(dynamicStateSize(view), 64);
    layout.userValues = place(8 * view.inputCount);
    layout.constantPool = copyConstantPool ? place(view.directory.constantPoolSize) : 0;
    layout.total = at;
    return layout;
}

// Gives every node its static inputs and its region of the dependents
// table, filled from the region's end so that consumers come in descending
// node order. fillCounts is zeroed scratch of one word per node.
void buildGraphLinks(KorvalithHandle_& handle, const EngineBinaryView& view, uint32_t* dependents,
                     uint32_t* fillCounts) {
    // Three passes: count the dependents of each node, turn the counts into regions of the table,
    // then fill the regions. The counts must be complete before the second pass, since each region
    // starts where the previous one ends.
    const auto* nodeInputs = reinterpret_cast<const uint32_t*>(view.base + view.nodeInputsOffset);
    uint64_t entry = 0;
    uint32_t dynamicSlot = 0;
    for (uint64_t node = 0; node < view.nodeCount; ++node) {
        NodeState& state = handle.graph.nodes[node];
        const uint32_t word = view.nodeInputCountWord(node);
        // Points into the binary's own input table instead of copying it, so the memory behind the
        // view has to stay valid as long as the handle.
        state.inputs = nodeInputs + entry;
        state.inputCount = static_cast<uint16_t>(word & binary::kNodeInputCountMask);
        state.inline_ = (word & binary::kNodeInputFlag_Inline) != 0;
        // Flagged nodes are numbered densely in node order: if just nodes 0 and 3 carry the flag,
        // they get slots 0 and 1, and dynamicNodeCount becomes 2.
        state.dynamicSlot = (word & binary::kNodeInputFlag_ComputedParams) ? dynamicSlot++ : kNoDynamicSlot;
        state.evictionWord = kNoEvictionGroup;
        // Counts links, not distinct consumers: a node that uses the same input twice adds two
        // here and is listed twice in that input's region.
        for (uint32_t i = 0; i < state.inputCount; ++i) ++handle.graph.nodes[state.inputs[i]].dependentCount;
        entry += state.inputCount;
    }
    handle.graph.dynamicNodeCount = dynamicSlot;
    uint64_t offset = 0;
    for (uint64_t node = 0; node < view.nodeCount; ++node) {
        handle.graph.nodes[node].dependents = dependents + offset;
        offset += handle.graph.nodes[node].dependentCount;
    }
    for (uint64_t node = 0; node < view.nodeCount; ++node) {
        const NodeState& state = handle.graph.nodes[node];
        for (uint32_t i = 0; i < state.inputCount; ++i) {
            const uint32_t input = state.inputs[i];
            NodeState& producer = handle.graph.nodes[input];
            // With consumers 1 and 2 the count is 2, so node 1 lands in slot 2 - 1 - 0 = 1 and
            // node 2 in slot 0: the region reads 2, 1.
            const uint32_t slot = producer.dependentCount - 1 - fillCounts[input]++;
            const_cast<uint32_t*>(producer.dependents)[slot] = static_cast<uint32_t>(node);
        }
    }
    std::memset(fillCounts, 0, 4 * view.nodeCount);
}

// Handles of a context are made and released from any thread.
void linkHandle(KorvalithContext_& context, KorvalithHandle_& handle) {
    std::lock_guard lock(context.handleListMutex);
    handle.nextHandle = context.handles;
    // prevLink holds the address of whichever pointer refers to a handle: the context's list head
    // or the preceding handle's nextHandle. unlinkHandle can therefore write through it without a
    // search and without treating the first handle as a special case.
    if (handle.nextHandle != nullptr) handle.nextHandle->prevLink = &handle.nextHandle;
    handle.prevLink = &context.handles;
    context.handles = &handle;
}

void unlinkHandle(KorvalithHandle_& handle) {
    std::lock_guard lock(handle.context->handleListMutex);
    *handle.prevLink = handle.nextHandle;
    if (handle.nextHandle != nullptr) handle.nextHandle->prevLink = handle.prevLink;
}

// Everything of a stopped handle's release but freeing its allocation,
// under the context's render lock. The last own-thread loop cleared the
// running bit only once it no longer needed that lock, so joining its
// thread here cannot wait for it.
void tearDownHandle(KorvalithHandle_& handle) {
    KorvalithContext_& context = *handle.context;
    beginHandleRelease(handle);
    // One free covers the worker states and their value blocks, because acquireNativeStates carves
    // both out of a single allocation.
    if (handle.graph.workerStatesAllocation != nullptr) hostFree(context, handle.graph.workerStatesAllocation);
    handle.graph.workerStates = nullptr;
    releaseAllNodeResults(handle);
    releaseAllJobs(handle);
    // Images computed for the host and never taken are still the engine's.
    for (uint64_t output = 0; output < handle.outputs.count; ++output) {
        OutputSlot& slot = handle.outputs.slots[output];
        if (slot.state == OutputState_Computed && slot.texture.buffer != nullptr) hostFree(context, slot.texture.buffer);
    }
    releaseFontCache(handle.caches.fontCache, context);
    destroyCommandQueue(handle);
    if (handle.loop.threadStarted) {
        pthread_join(handle.loop.renderThread, nullptr);
        handle.loop.threadStarted = false;
    }
    destroyBlockCache(handle.caches.blockCache);
    endHandleRelease(handle);
    // Unlinking comes last, so the handle stays on the context's list, with its memory intact,
    // until the rest of its teardown is done.
    unlinkHandle(handle);
}

} // namespace

binary::BinaryInputRecord inputRecordOf(const KorvalithHandle_& handle, uint64_t input) {
    return handle.graph.mainState.view.inputRecord(input);
}

// Scans the inputs for an image whose value lives in this slot; an input of another type does not
// match even if its slot does. Without a match the result is the input count, one past the last
// valid index, so callers must compare before using it.
uint32_t imageInputOf(const KorvalithHandle_& handle, uint64_t slot) {
    const uint64_t count = handle.graph.mainState.view.inputCount;
    for (uint64_t input = 0; input < count; ++input) {
        const binary::BinaryInputRecord record = inputRecordOf(handle, input);
        if (binary::inputRecordType(record.head) == KorvalithIOType_Image && record.valueSlot == slot)
            return uint32_t(input);
    }
    return uint32_t(count);
}

// Drops whatever result the node has. A result held by the host is first removed from the host's
// cache and then released as an evicted one; otherwise the image is released directly. The flag
// and the pointer are both cleared, so a second call does nothing.
void releaseNodeResult(KorvalithHandle_& handle, NodeState& state) {
    if (state.flags & NodeFlag_HostHeld) {
        cacheEvict(*handle.context, &handle, KorvalithCacheOp_Remove, nodeIndexOf(handle, state), nullptr, 0);
        state.flags &= ~NodeFlag_HostHeld;
        releaseEvictedResult(state.result, handle);
    } else if (state.result != nullptr) {
        releaseResultImage(state.result, handle);
    }
    state.result = nullptr;
}

// The flag is tested before the pointer because a host-held node still has a result: the
// descriptor that restoreNodeResult needs to bring the image back.
ResultLocation nodeResultLocation(const KorvalithHandle_& handle, uint32_t node) {
    const NodeState& state = handle.graph.nodes[node];
    if (state.flags & NodeFlag_HostHeld) return ResultLocation_HostHeld;
    return state.result != nullptr ? backendResultLocation() : ResultLocation_None;
}

void restoreNodeResult(KorvalithHandle_& handle, uint32_t node) {
    NodeState& state = handle.graph.nodes[node];
    if ((state.flags & NodeFlag_HostHeld) == 0) return;
    // Detached while it comes back: making room for it may evict, and the
    // eviction must not find (and free) the descriptor being restored.
    NodeResult* descriptor = state.result;
    state.result = nullptr;
    state.flags &= ~NodeFlag_HostHeld;
    // Whatever restoreImage returns becomes the node's result. If that is null, the flag is
    // already clear, so nodeResultLocation reports the node as having none.
    state.result = restoreImage(descriptor, node, handle);
}

// Releases the result of the node and of everything that depends on it, directly or through other
// nodes. In a diamond where 1 and 2 read 0, and 3 reads both, starting at 0 releases four results;
// 3 is reached by two paths but pushed once.
void invalidateFrom(KorvalithHandle_& handle, uint32_t node) {
    // Each node once: reconverging paths must not multiply the work.
    if (++handle.graph.traversalEpoch == 0) {
        // After the counter wraps, a stamp left by a much earlier walk could equal a new epoch and
        // hide a node from invalidation. Clearing the stamps and restarting at 1 rules that out,
        // and keeps 0 free to mean never visited.
        for (uint64_t i = 0; i < handle.graph.nodeCount; ++i) handle.graph.nodes[i].visitEpoch = 0;
        handle.graph.traversalEpoch = 1;
    }
    const uint32_t epoch = handle.graph.traversalEpoch;
    handle.graph.nodes[node].visitEpoch = epoch;
    walkNodes(handle, node, [&](uint32_t current, auto push) {
        NodeState& state = handle.graph.nodes[current];
        releaseNodeResult(handle, state);
        for (uint32_t i = 0; i < state.dependentCount; ++i) {
            NodeState& dependent = handle.graph.nodes[state.dependents[i]];
            if (dependent.visitEpoch == epoch) continue;
            // Stamped when pushed, not when visited, so a node still waiting its turn is not
            // pushed again by another producer or by a duplicate link.
            dependent.visitEpoch = epoch;
            push(state.dependents[i]);
        }
    });
}

void releaseAllNodeResults(KorvalithHandle_& handle) {
    for (uint64_t node = 0; node < handle.graph.nodeCount; ++node) releaseNodeResult(handle, handle.graph.nodes[node]);
}

// Overwrites the whole pre-pass block with the main values. Both blocks were laid out with
// dynamicStateSize bytes, so the one size fits source and destination.
void syncPushValues(KorvalithHandle_& handle) {
    const HandleGraph& graph = handle.graph;
    std::memcpy(graph.prePassValueBlock, graph.mainValueBlock, dynamicStateSize(graph.mainState.view));
}

// Creates the workers' native states on first use and returns the same ones afterwards, without
// copying mainState again. If the allocation fails, the handle is left unchanged, so a later call
// tries again.
NativeStateBlock* acquireNativeStates(KorvalithHandle_& handle) {
    HandleGraph& graph = handle.graph;
    if (graph.workerStates != nullptr) return graph.workerStates;
    const uint64_t workers = handle.context->workerCount;
    const uint64_t stateBytes = roundUp64(sizeof(NativeStateBlock) * workers);
    // Rounding to 64 starts each worker's values on a 64-byte boundary of their own. For 200 bytes
    // of dynamic state a block takes 256, so worker 2's values begin 512 bytes after the state
    // array.
    const uint64_t blockBytes = roundUp64(dynamicStateSize(graph.mainState.view));
    void* memory = hostMalloc(*handle.context, stateBytes + blockBytes * workers, 64);
    if (memory == nullptr) return nullptr;
    auto* states = static_cast<NativeStateBlock*>(memory);
    auto* blocks = static_cast<uint8_t*>(memory) + stateBytes;
    for (uint64_t w = 0; w < workers; ++w) {
        new (&states[w]) NativeStateBlock;
        copyNativeState(states[w], graph.mainState, reinterpret_cast<uint32_t*>(blocks + w * blockBytes));
    }
    graph.workerStates = states;
    graph.workerStatesAllocation = memory;
    return states;
}

// Just the value 1 disables a worker; other values count as enabled, so the entries 1, 0, 1, 2 for
// four workers give 2. With all of them disabled the answer is still 1, so callers can divide by
// it or rely on one worker.
uint32_t enabledWorkerCount(const KorvalithHandle_& handle) {
    uint32_t enabled = 0;
    const uint32_t workers = handle.context->workerCount;
    for (uint32_t w = 0; w < workers && w < KorvalithMaxWorkers; ++w)
        enabled += handle.resources.currentResources.workerDisabled[w] != 1 ? 1 : 0;
    return enabled > 0 ? enabled : 1;
}

// Takes no lock itself. lookupFont guards the same font cache with the command mutex, so the
// caller must already hold that mutex here.
const FontCacheEntry* pushFontLocked(KorvalithHandle_& handle, const uint8_t* bytes, uint32_t length, uint32_t hash,
                                     uint32_t face) {
    return addPushedFont(handle.caches.fontCache, *handle.context, bytes, length, hash, face);
}

// Null bytes select the fonts pushed at run time, found by key and face; otherwise the font is
// looked up among those of the binary, with its bytes passed along. The mutex is taken here, so a
// caller must not already hold it.
const FontCacheEntry* lookupFont(KorvalithHandle_& handle, const uint8_t* bytes, uint32_t length, uint32_t key,
                                 uint32_t face) {
    std::lock_guard lock(handle.loop.commands.mutex);
    if (bytes == nullptr) return findPushedFont(handle.caches.fontCache, key, face);
    return findBinaryFont(handle.caches.fontCache, *handle.context, bytes, length, key, face);
}

// The 32-bit MurmurHash3: whole 4-byte blocks first, then up to three tail bytes, then the length
// and a final mix. Seven bytes make one block and a tail of three.
uint32_t murmurHash3(const void* bytes, uint64_t length, uint32_t seed) {
    const auto* data = static_cast<const uint8_t*>(bytes);
    constexpr uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
    auto rotl = [](uint32_t x, int r) { return (x << r) | (x >> (32 - r)); };
    uint32_t h = seed;
    const uint64_t blocks = length / 4;
    for (uint64_t i = 0; i < blocks; ++i) {
        uint32_t k;
        // Copied with memcpy because the input may start at any address. The word is read in the
        // machine's byte order, so the hash depends on it.
        std::memcpy(&k, data + 4 * i, 4);
        k *= c1;
        k = rotl(k, 15);
        k *= c2;
        h ^= k;
        h = rotl(h, 13);
        h = h * 5 + 0xe6546b64;
    }
    const uint8_t* tail = data + 4 * blocks;
    uint32_t k = 0;
    // The cases fall through on purpose: a tail of three gathers bytes 2, 1 and 0 into k, and the
    // multiply-and-rotate step then runs once, in the last case.
    switch (length & 3) {
    case 3:
        k ^= uint32_t(tail[2]) << 16;
        [[fallthrough]];
    case 2:
        k ^= uint32_t(tail[1]) << 8;
        [[fallthrough]];
    case 1:
        k ^= tail[0];
        k *= c1;
        k = rotl(k, 15);
        k *= c2;
        h ^= k;
    }
    // Mixing in the length separates inputs that differ just in trailing zero bytes, which would
    // otherwise leave the same tail word.
    h ^= static_cast<uint32_t>(length);
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

} // namespace korvalith::engine

namespace korvalith::engine {

// Checks its arguments and the binary, maps the code, then fills one zeroed allocation. The out
// pointer is written at the very end, so after an error it still holds what the caller put there.
KorvalithErrorCode handleInit(KorvalithHandle_** out, KorvalithContext_* context,
                                                        const void* binary, uint64_t size,
                                                        const KorvalithHardResources_* resources) {
    if (out == nullptr) return KorvalithErrorCode_InvalidHandle;
    if (context == nullptr || !isEngineContext(context)) return KorvalithErrorCode_InvalidContext;

    // Without a render device a context only describes binaries: no
    // platform or target checks then.
    const BinaryAcceptance acceptance{enginePlatformId(), cpuFeatureWord()};
    OpenedBinary opened = openEngineBinary(binary, size, context->noDevice ? nullptr : &acceptance);
    if (opened.code != KorvalithErrorCode_None) return opened.code;
    EngineBinaryView& view = opened.view;

    const std::span<const uint8_t> pool = view.constantPool();
    // The pool is used in place when it lies on a 16-byte boundary and copied into the handle
    // otherwise: an address ending in 8 forces the copy, one ending in 0 does not.
    const bool copyPool = !pool.empty() && reinterpret_cast<uintptr_t>(pool.data()) % 16 != 0;
    const HandleLayout layout = layoutHandle(view, copyPool);

    std::optional<ExecutableCodePages> code = ExecutableCodePages::map(view.nativeCode());
    if (!code) return KorvalithErrorCode_PlatformInitFailed;
    void* memory = hostMalloc(*context, layout.total, 64);
    if (memory == nullptr) return KorvalithErrorCode_PlatformInitFailed;
    // Later steps count on the zeros: buildGraphLinks increments dependentCount and the fill
    // counters from 0, and a visitEpoch of 0 means no walk has seen the node.
    std::memset(memory, 0, layout.total);
    auto* base = static_cast<uint8_t*>(memory);
    auto* handle = new (memory) KorvalithHandle_;
    handle->allocation = memory;
    handle->context = context;

    auto* inputIndex = reinterpret_cast<uint64_t*>(base + layout.inputIndex);
    handle->graph.mainValueBlock = reinterpret_cast<uint32_t*>(base + layout.mainValues);
    handle->graph.prePassValueBlock = reinterpret_cast<uint32_t*>(base + layout.prePassValues);
    handle->graph.nodes = reinterpret_cast<NodeState*>(base + layout.nodes);
    handle->graph.nodeCount = view.nodeCount;
    handle->caches.evictionScratch = reinterpret_cast<NodeState**>(base + layout.scratch);
    handle->graph.traversalStack = reinterpret_cast<uint32_t*>(base + layout.traversal);
    handle->outputs.slots = reinterpret_cast<OutputSlot*>(base + layout.outputs);
    handle->outputs.count = view.outputCount;
    handle->graph.inputUserValues = reinterpret_cast<uint64_t*>(base + layout.userValues);

    buildInputIndex(view, inputIndex);
    initNativeStateView(view, handle->graph.mainState, handle->graph.mainValueBlock);
    initValueBlock(handle->graph.mainState);
    if (!markPointerSlots(handle->graph.mainState, base + layout.slotKinds)) {
        // The handle was built by placement new, so its destructor is called by hand before the
        // memory goes back. It is not on the context's list yet and needs no unlinking.
        handle->~KorvalithHandle_();
        hostFree(*context, memory);
        return KorvalithErrorCode_MalformedBinary;
    }
    // The eviction scratch array is unused until the first render and serves
    // as the fill counters here.
    buildGraphLinks(*handle, view, reinterpret_cast<uint32_t*>(base + layout.dependents),
                    reinterpret_cast<uint32_t*>(base + layout.scratch));

    const void* constantPool = pool.empty() ? nullptr : pool.data();
    if (copyPool) {
        std::memcpy(base + layout.constantPool, pool.data(), pool.size());
        constantPool = base + layout.constantPool;
    }
    // The code address is taken after the move, from the pages the handle now owns. The pre-pass
    // state is copied last so that mainState already has its code and constant pool.
    handle->graph.code = std::move(*code);
    handle->graph.mainState.nativeCode = handle->graph.code.data();
    handle->graph.mainState.call.constantPool = constantPool;
    copyNativeState(handle->graph.prePassState, handle->graph.mainState, handle->graph.prePassValueBlock);

    // Without resources from the caller, the handle keeps its default initial ones. The current
    // set starts as a copy, and the budget limits are taken from that copy.
    if (resources != nullptr) handle->resources.initialResources = *resources;
    handle->resources.currentResources = handle->resources.initialResources;
    handle->caches.budget.handle = handle;
    initBlockCache(handle->caches.blockCache, handle, 16);
    setBudgetLimits(handle->caches.budget, handle->resources.currentResources);
    initCommandQueue(handle->loop.commands, context);
    initFontCache(handle->caches.fontCache);
    syncPushValues(*handle);
    // Linked once everything is set up, since from here on other threads can reach the handle
    // through the context's list.
    linkHandle(*context, *handle);
    *out = handle;
    return KorvalithErrorCode_None;
}

KorvalithErrorCode handleRelease(KorvalithHandle_* handle) {
    if (handle == nullptr) return KorvalithErrorCode_InvalidHandle;
    {
        // The guard's scope ends before teardown because the mutex is part of the handle and must
        // not be held when the handle is destroyed.
        std::lock_guard lock(handle->loop.commands.mutex);
        if (handle->loop.stateWord & HandleState_Running) return KorvalithErrorCode_HandleRunning;
    }
    KorvalithContext_& context = *handle->context;
    {
        const RenderLock shared(context);
        tearDownHandle(*handle);
    }
    // The allocation and the context are read out of the handle first, as neither can be fetched
    // from it once its destructor has run.
    void* memory = handle->allocation;
    handle->~KorvalithHandle_();
    hostFree(context, memory);
    return KorvalithErrorCode_None;
}

KorvalithErrorCode handleGetDesc(KorvalithHandle_* handle, KorvalithHandleDesc* out) {
    if (handle == nullptr) return KorvalithErrorCode_InvalidHandle;
    if (out == nullptr) return KorvalithErrorCode_InvalidArgument;
    const EngineBinaryView& view = handle->graph.mainState.view;
    out->outputCount = static_cast<uint32_t>(view.outputCount);
    out->inputCount = static_cast<uint32_t>(view.inputCount);
    out->formatVersion = view.formatVersion;
    out->platformId = view.platformId;
    return KorvalithErrorCode_None;
}

KorvalithErrorCode handleGetOutputDesc(KorvalithHandle_* handle, uint32_t output,
                                                                 KorvalithOutputDesc* out) {
    if (handle == nullptr) return KorvalithErrorCode_InvalidHandle;
    const EngineBinaryView& view = handle->graph.mainState.view;
    if (output >= view.outputCount) return KorvalithErrorCode_IndexOutOfRange;
    if (out == nullptr) return KorvalithErrorCode_InvalidArgument;
    const binary::BinaryOutputRecord record = view.outputRecord(output);
    out->uid = record.uid;
    if (record.valueType == KorvalithIOType_Image) {
        const binary::NodeRecordHeader header = view.nodeRecordHeader(record.nodeIndex);
        const bool dynamicSize = (record.flags & binary::kOutputFlag_DynamicSize) != 0;
        // The high four bits of sizeLog2 give the width and the low four the height: 0xA9 means
        // 1024 by 512. A dynamic size is reported as 0 by 0.
        out->width = dynamicSize ? 0 : 1u << (header.sizeLog2 >> 4);
        out->height = dynamicSize ? 0 : 1u << (header.sizeLog2 & 15);
        // The low four bits are the mip count and the rest is the format: 0x1A splits into format
        // 1 and 10 mips.
        out->pixelFormat = static_cast<uint8_t>(record.formatWord >> 4);
        out->mipCount = record.formatWord & 15;
    } else {
        out->width = 0;
        out->height = 0;
        // For outputs that are not images, 255 stands for no pixel format, since 0 could be taken
        // for a real one.
        out->pixelFormat = 255;
        out->mipCount = 0;
    }
    {
        // The loop writes the state under the output mutex as it stores an output.
        std::lock_guard lock(handle->outputs.mutex);
        out->state = handle->outputs.slots[output].state;
    }
    // Contexts at or below this API version do not get the type field written, so it keeps
    // whatever the caller had in it.
    if (handle->context->apiVersion > KorvalithApiVersion_FormatVersion) out->type = record.valueType;
    return KorvalithErrorCode_None;
}

KorvalithErrorCode handleGetInputDesc(KorvalithHandle_* handle, uint32_t input,
                                                                KorvalithInputDesc* out) {
    if (handle == nullptr) return KorvalithErrorCode_InvalidHandle;
    if (input >= handle->graph.mainState.view.inputCount) return KorvalithErrorCode_IndexOutOfRange;
    if (out == nullptr) return KorvalithErrorCode_InvalidArgument;
    const binary::BinaryInputRecord record = inputRecordOf(*handle, input);
    out->uid = record.uid;
    out->type = binary::inputRecordType(record.head);
    // Points into the live main value block, not at a copy, so it is valid only while the handle
    // exists. valueSlot counts 32-bit words: slot 6 is 24 bytes in.
    out->value = handle->graph.mainValueBlock + record.valueSlot;
    return KorvalithErrorCode_None;
}

// An input record carries no image size or format here, so both are derived from the first listed
// node that consumes the input. Other consumers are not consulted.
KorvalithErrorCode handleGetInputImageDesc(KorvalithHandle_* handle, uint32_t input,
                                                                     KorvalithInputImageDesc* out) {
    if (handle == nullptr) return KorvalithErrorCode_InvalidHandle;
    const EngineBinaryView& view = handle->graph.mainState.view;
    if (input >= view.inputCount) return KorvalithErrorCode_IndexOutOfRange;
    if (out == nullptr) return KorvalithErrorCode_InvalidArgument;
    const binary::BinaryInputRecord record = inputRecordOf(*handle, input);
    if (binary::inputRecordType(record.head) != KorvalithIOType_Image) return KorvalithErrorCode_NotImageInput;
    // No listed user (count 0, or the unlisted 0xFFF form) leaves nothing
    // that describes the image.
    if (binary::inputRecordListedUsers(record.head) == 0) return KorvalithErrorCode_ImageInputUnused;
    const uint32_t consumer = view.inputRecordUser(input, 0);
    const binary::NodeRecordHeader header = view.nodeRecordHeader(consumer);
    NodeParams params{};
    decodeNodeHeader(header, params);
    // Cleared first so that a consumer without a fixed size leaves width and height at 0.
    std::memset(out, 0, sizeof(*out));
    // Byte 2 bit 2 of the consuming node's record says its size is not fixed.
    if ((header.byte2 & 0x04) == 0) {
        out->width = 1u << log2WidthOf(params);
        out->height = 1u << log2HeightOf(params);
    }
    out->mipCount = 1;
    uint8_t format = binary::isColorKind(params.kind) ? KorvalithPixelFormat_RGBA8 : KorvalithPixelFormat_L8;
    // The top two bits of byte 3 shift the base format: 0xC0 gives 3 and adds 0x40, while 0 keeps
    // the 8-bit format chosen above.
    switch (header.byte3 >> 6) {
    case 1: format += 0x10; break;
    case 3: format += 0x40; break;
    case 2: format += 0x50; break;
    default: break;
    }
    out->pixelFormat = format;
    return KorvalithErrorCode_None;
}

KorvalithErrorCode handleSetUserData(KorvalithHandle_* handle, void* userData) {
    if (handle == nullptr) return KorvalithErrorCode_InvalidHandle;
    handle->userData = userData;
    return KorvalithErrorCode_None;
}

KorvalithErrorCode handleGetUserData(KorvalithHandle_* handle, void** out) {
    if (handle == nullptr) return KorvalithErrorCode_InvalidHandle;
    if (out == nullptr) return KorvalithErrorCode_InvalidArgument;
    *out = handle->userData;
    return KorvalithErrorCode_None;
}

// There is no error code to return, so a null handle simply yields a null context.
KorvalithContext_* handleGetParentContext(KorvalithHandle_* handle) {
    return handle == nullptr ? nullptr : handle->context;
}

KorvalithErrorCode handleSetMaxNodeSize(KorvalithHandle_* handle, uint32_t log2Width,
                                                                  uint32_t log2Height) {
    if (handle == nullptr) return KorvalithErrorCode_InvalidHandle;
    // The arguments are base-2 logarithms, and the limit itself is allowed. Both are checked
    // before either is stored, so a rejected call changes nothing.
    if (log2Width > binary::kMaxNodeSizeLog2 || log2Height > binary::kMaxNodeSizeLog2)
        return KorvalithErrorCode_InvalidArgument;
    // The render loop may be decoding with these states: the sizes reach
    // them at the start of its next pass.
    std::lock_guard lock(handle->loop.commands.mutex);
    // Both sizes change under one hold of the mutex, so a reader that takes it cannot pair one
    // call's width with another's height.
    handle->graph.maxWidthLog2 = static_cast<uint8_t>(log2Width);
    handle->graph.maxHeightLog2 = static_cast<uint8_t>(log2Height);
    return KorvalithErrorCode_None;
}

} // namespace korvalith::engine
