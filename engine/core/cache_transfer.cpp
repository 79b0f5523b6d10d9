// Moving cached results and input values from a handle to the handle of a
// re-linked binary, by the cache mapping the linker wrote with the new
// binary. The mapping arrives from the host without a length, so every
// count, index and record inside it is checked against the lengths its
// header gives and against both handles before anything changes.
#include "engine/core/cache_transfer.h"

#include "engine/core/backend_hooks.h"
#include "engine/core/handle.h"

#include "korvalith/byte_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>

using namespace korvalith;
using namespace korvalith::engine;

namespace {

// Value words at each input's first slot of a handle (0 elsewhere), the
// only slots whose copy width is known. Written into scratch words that
// cover the handle's value block.
void recordInputWidths(const KorvalithHandle_& handle, uint32_t* widths, uint64_t words) {
    std::memset(widths, 0, 4 * words);
    const EngineBinaryView& view = handle.graph.mainState.view;
    for (uint64_t input = 0; input < view.inputCount; ++input) {
        const binary::BinaryInputRecord record = view.inputRecord(input);
        if (record.uid == binary::kReservedInputUid) continue; // its slot 0 is the block's header
        if (record.valueSlot < words)
            widths[record.valueSlot] = binary::valueWordsOfType(binary::inputRecordType(record.head));
    }
}

struct HostFree {
    KorvalithContext_* context;
    void operator()(void* pointer) const { hostFree(*context, pointer); }
};

uint64_t valueWords(const KorvalithHandle_& handle) { return valueBlockWords(handle.graph.mainState); }

// The parts of a mapping section, located and checked.
struct MappingSection {
    binary::CacheMappingCounts counts;
    ByteReader nodePairs, valuePairs, drops, compares, sets;
};

// A value record of the mapping read from its head: compare records list
// their users after the value words (none when every node uses the value),
// set records list none. Validation and application both step by bytes().
struct ValueRecord {
    uint32_t slot, words;
    uint64_t listed;
    bool everyUser;

    uint64_t bytes() const { return 4 + 4 * (uint64_t(words) + listed); }
};

ValueRecord compareRecord(uint32_t head) {
    const uint32_t users = binary::cacheRecordUsers(head);
    const bool every = users == binary::kCacheRecordEveryUser;
    return {binary::cacheRecordSlot(head), binary::cacheRecordValueWords(head), every ? 0u : users, every};
}

ValueRecord setRecord(uint32_t head) {
    return {binary::cacheRecordSlot(head), binary::cacheRecordValueWords(head), 0, false};
}

bool slotRangeFits(uint64_t slot, uint64_t count, uint64_t words) { return slot <= words && count <= words - slot; }

SlotKind slotKindOf(const KorvalithHandle_& handle, uint64_t slot) {
    return static_cast<SlotKind>(handle.graph.mainState.slotKinds[slot]);
}

// True when a word holds part of a host pointer (either word of a pair).
bool pointerWord(const KorvalithHandle_& handle, uint64_t word) {
    return slotKindOf(handle, word) != SlotKind_Plain || (word > 0 && slotKindOf(handle, word - 1) != SlotKind_Plain);
}

bool validateSection(const ByteReader& section, const KorvalithHandle_& destination, const KorvalithHandle_& source,
                     const uint32_t* destinationWidths, MappingSection& out) {
    auto counts = section.read<binary::CacheMappingCounts>(0);
    if (!counts) return false;
    out.counts = *counts;
    uint64_t at = sizeof(binary::CacheMappingCounts);
    auto take = [&](uint64_t bytes, ByteReader& part) {
        auto sub = section.sub(at, bytes);
        if (!sub) return false;
        part = *sub;
        at += bytes;
        return true;
    };
    if (!take(8ull * counts->nodePairs, out.nodePairs) || !take(8ull * counts->valuePairs, out.valuePairs) ||
        !take(4ull * counts->dropCount, out.drops) || !take(counts->constantToLiveBytes, out.compares) ||
        !take(counts->liveToConstantBytes, out.sets))
        return false;

    const uint64_t destinationNodes = destination.graph.nodeCount, sourceNodes = source.graph.nodeCount;
    const uint64_t destinationWords = valueWords(destination), sourceWords = valueWords(source);
    for (uint64_t i = 0; i < counts->nodePairs; ++i) {
        const auto pair = *out.nodePairs.read<binary::CacheMappingPair>(8 * i);
        if (pair.newIndex >= destinationNodes || pair.oldIndex >= sourceNodes) return false;
    }
    for (uint64_t i = 0; i < counts->valuePairs; ++i) {
        const auto pair = *out.valuePairs.read<binary::CacheMappingPair>(8 * i);
        if (pair.newIndex >= destinationWords) return false;
        const uint32_t width = destinationWidths[pair.newIndex];
        if (!slotRangeFits(pair.oldIndex, width, sourceWords)) return false;
        // A pointer slot takes only a pointer the host pushed for the same kind.
        if (width != 0 && slotKindOf(destination, pair.newIndex) != SlotKind_Plain &&
            slotKindOf(source, pair.oldIndex) != slotKindOf(destination, pair.newIndex))
            return false;
    }
    for (uint64_t i = 0; i < counts->dropCount; ++i)
        if (*out.drops.u32(4 * i) >= destinationNodes) return false;
    for (uint64_t at = 0; at < out.compares.size();) {
        const auto head = out.compares.u32(at);
        if (!head) return false;
        const ValueRecord record = compareRecord(*head);
        if (!slotRangeFits(record.slot, record.words, sourceWords)) return false;
        if (!out.compares.contains(at, record.bytes())) return false;
        for (uint64_t u = 0; u < record.listed; ++u)
            if (*out.compares.u32(at + 4 + 4 * (record.words + u)) >= destinationNodes) return false;
        at += record.bytes();
    }
    for (uint64_t at = 0; at < out.sets.size();) {
        const auto head = out.sets.u32(at);
        if (!head) return false;
        const ValueRecord record = setRecord(*head);
        if (!slotRangeFits(record.slot, record.words, destinationWords)) return false;
        if (!out.sets.contains(at, record.bytes())) return false;
        // Constants are plain words: never the header, never a pointer.
        if (record.words != 0 && record.slot < binary::kValueHeaderSlots) return false;
        for (uint32_t w = 0; w < record.words; ++w)
            if (pointerWord(destination, record.slot + w)) return false;
        at += record.bytes();
    }
    return true;
}

// A result the host cache holds is keyed by the handle and node it was
// handed over from; it is taken back into engine memory before it changes
// handle, or dropped when the host's cache can no longer be asked.
void takeBackHostHeld(KorvalithHandle_& source, uint32_t node) {
    NodeState& state = source.graph.nodes[node];
    if ((state.flags & NodeFlag_HostHeld) == 0) return;
    if (hasCacheEvict(*source.context)) restoreNodeResult(source, node);
    else releaseNodeResult(source, state);
}

// A node whose result feeds image placement keeps a mip chain.
bool asksForMipChain(const KorvalithHandle_& handle, uint32_t node) {
    const binary::NodeRecordHeader header = handle.graph.mainState.view.nodeRecordHeader(node);
    return (header.kindByte & binary::kNodePlacementSourceBit) != 0;
}

bool running(KorvalithHandle_& handle) {
    std::lock_guard lock(handle.loop.commands.mutex);
    return (handle.loop.stateWord & HandleState_Running) != 0;
}

} // namespace

namespace korvalith::engine {

KorvalithErrorCode handleTransferCache(KorvalithHandle_* destination,
                                                                            KorvalithHandle_* source,
                                                                            const KorvalithCacheMapping_* mapping) {
    if (destination == nullptr || source == nullptr || destination == source) return KorvalithErrorCode_InvalidHandle;
    // Results belong to the pools of one context; they cannot move across.
    if (destination->context != source->context) return KorvalithErrorCode_InvalidHandle;
    if (mapping == nullptr) return KorvalithErrorCode_InvalidArgument;
    if (running(*destination) || running(*source)) return KorvalithErrorCode_HandleRunning;

    binary::CacheMappingHeader header;
    std::memcpy(&header, mapping, sizeof(header));
    if (std::memcmp(header.magic, binary::kCacheMappingMagic, 4) != 0 ||
        header.version != binary::kCacheMappingVersion)
        return KorvalithErrorCode_BadCacheMapping;
    if (header.mappingBytes == 0) return KorvalithErrorCode_EmptyCacheMapping;

    const RenderLock shared(*destination->context);
    // The width of every value slot, in a table of its own so that a
    // mapping refused below leaves the destination as it was.
    KorvalithContext_& context = *destination->context;
    const uint64_t words = valueWords(*destination);
    const std::unique_ptr<uint32_t, HostFree> table(
        static_cast<uint32_t*>(hostMalloc(context, 4 * std::max<uint64_t>(words, 1), 16)), HostFree{&context});
    if (table == nullptr) return KorvalithErrorCode_OutOfMemory;
    uint32_t* widths = table.get();
    recordInputWidths(*destination, widths, words);
    const ByteReader section(reinterpret_cast<const uint8_t*>(mapping) + sizeof(header), header.mappingBytes);
    MappingSection parts;
    if (!validateSection(section, *destination, *source, widths, parts)) return KorvalithErrorCode_BadCacheMapping;

    prepareCacheTransfer(*source);
    releaseAllNodeResults(*destination);
    trimBlockCache(destination->caches.blockCache, false);
    // Taking a result back from the host must not evict the source's other
    // results, which are about to move, nor raise BudgetExceeded: the
    // source's use moves to the destination below in any case.
    const uint32_t sourceEvicting = source->loop.stateWord.fetch_or(HandleState_Evicting) & HandleState_Evicting;
    const bool sourceNoticeHeld = source->resources.budgetNoticeHeld;
    source->resources.budgetNoticeHeld = true;
    for (uint64_t i = 0; i < parts.counts.nodePairs; ++i) {
        const auto pair = *parts.nodePairs.read<binary::CacheMappingPair>(8 * i);
        takeBackHostHeld(*source, pair.oldIndex);
    }
    source->resources.budgetNoticeHeld = sourceNoticeHeld;
    if (sourceEvicting == 0) source->loop.stateWord &= ~HandleState_Evicting;
    for (uint64_t i = 0; i < parts.counts.nodePairs; ++i) {
        const auto pair = *parts.nodePairs.read<binary::CacheMappingPair>(8 * i);
        NodeState& to = destination->graph.nodes[pair.newIndex];
        NodeState& from = source->graph.nodes[pair.oldIndex];
        // A result without the levels the new record asks for stays behind
        // (and is released with the source's others); the node is computed
        // again. Results of its dependents still move: made in the old
        // graph, they read of it what their own records asked.
        if (!resultServesLevels(from.result, asksForMipChain(*destination, pair.newIndex))) continue;
        if (to.result != nullptr) releaseNodeResult(*destination, to); // a new index paired twice
        to.result = from.result;
        from.result = nullptr;
    }
    for (uint64_t i = 0; i < parts.counts.valuePairs; ++i) {
        const auto pair = *parts.valuePairs.read<binary::CacheMappingPair>(8 * i);
        std::memcpy(destination->graph.mainValueBlock + pair.newIndex, source->graph.mainValueBlock + pair.oldIndex,
                    4ull * widths[pair.newIndex]);
    }
    for (uint64_t i = 0; i < parts.counts.dropCount; ++i) invalidateFrom(*destination, *parts.drops.u32(4 * i));
    for (uint64_t at = 0; at < parts.compares.size();) {
        const ValueRecord record = compareRecord(*parts.compares.u32(at));
        const bool equal = std::memcmp(parts.compares.data() + at + 4, source->graph.mainValueBlock + record.slot,
                                       4ull * record.words) == 0;
        if (!equal) {
            if (record.everyUser) releaseAllNodeResults(*destination);
            else
                for (uint64_t u = 0; u < record.listed; ++u)
                    invalidateFrom(*destination, *parts.compares.u32(at + 4 + 4 * (record.words + u)));
        }
        at += record.bytes();
    }
    for (uint64_t at = 0; at < parts.sets.size();) {
        const ValueRecord record = setRecord(*parts.sets.u32(at));
        std::memcpy(destination->graph.mainValueBlock + record.slot, parts.sets.data() + at + 4, 4ull * record.words);
        at += record.bytes();
    }
    releaseAllNodeResults(*source);
    // Its blocks go to the context, where the destination's next images
    // find them.
    destroyBlockCache(source->caches.blockCache);
    // What the destination still holds stays charged to it; the moved
    // results bring the source's use along.
    for (uint32_t pool : {BudgetPool_Cpu, BudgetPool_Gpu}) {
        destination->caches.budget.use[pool] += source->caches.budget.use[pool];
        source->caches.budget.use[pool] = 0;
    }
    syncPushValues(*destination);
    {
        std::scoped_lock both(destination->loop.commands.mutex, source->loop.commands.mutex);
        transferFonts(destination->caches.fontCache, *destination->context, source->caches.fontCache, *source->context);
    }
    return KorvalithErrorCode_None;
}

} // namespace korvalith::engine
