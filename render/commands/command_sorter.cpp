// A stable least-significant-digit radix sort of the commands of a
// submission's lists, one key byte per pass. The histograms of all eight
// bytes are counted while the entries are gathered; a byte that every entry
// shares needs no pass, so keys that are all equal (the GPU engine layer
// records key 0 throughout) cost only the gather.
#include "render/commands/command_list.h"
#include "render/renderer/renderer_services.h"

#include <cstring>
#include <utility>

namespace korvalith::render {
namespace {

constexpr uint32_t scratchPerEntry = 2 * sizeof(QVRCommandEntry);

uint64_t countEntries(uint32_t listCount, QVRCommandList* const* lists) {
    uint64_t count = 0;
    for (uint32_t l = 0; l < listCount; ++l) {
        const QVRCommandChunks& chunks = *lists[l]->getCommandChunks(lists[l]->userData);
        for (uint32_t c = 0; c < chunks.chunkCount && c < QVRCommandChunkCount; ++c)
            count += chunks.chunks[c].count;
    }
    return count;
}

using Histograms = uint32_t[8][256];

void gather(uint32_t listCount, QVRCommandList* const* lists, QVRCommandEntry* into, Histograms& counts) {
    for (uint32_t l = 0; l < listCount; ++l) {
        const QVRCommandChunks& chunks = *lists[l]->getCommandChunks(lists[l]->userData);
        for (uint32_t c = 0; c < chunks.chunkCount && c < QVRCommandChunkCount; ++c) {
            const QVRCommandChunk& chunk = chunks.chunks[c];
            std::memcpy(into, chunk.entries, uint64_t{chunk.count} * sizeof(QVRCommandEntry));
            for (uint32_t i = 0; i < chunk.count; ++i)
                for (int b = 0; b < 8; ++b)
                    ++counts[b][into[i].sortKey >> (8 * b) & 0xFF];
            into += chunk.count;
        }
    }
}

void getSortScratchSize(uint32_t listCount, QVRCommandList* const* lists, uint32_t* out) {
    const uint64_t count = countEntries(listCount, lists);
    out[0] = static_cast<uint32_t>(count);
    out[1] = count * scratchPerEntry > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(count * scratchPerEntry);
}

const QVRCommandEntry* sortCommands(uint32_t listCount, QVRCommandList* const* lists, uint32_t scratchBytes,
                                    void* scratch) {
    const uint64_t count = countEntries(listCount, lists);
    if (count == 0)
        return nullptr;
    if (scratchBytes < count * scratchPerEntry) {
        logError(rendererCategory, "Sort failed, not enough scratch memory");
        return nullptr;
    }
    auto* current = static_cast<QVRCommandEntry*>(scratch);
    QVRCommandEntry* other = current + count;
    static thread_local Histograms counts;
    std::memset(counts, 0, sizeof counts);
    gather(listCount, lists, current, counts);
    for (int b = 0; b < 8; ++b) {
        const uint32_t shift = 8 * b;
        if (counts[b][current[0].sortKey >> shift & 0xFF] == count)
            continue;
        uint32_t offsets[256];
        uint32_t sum = 0;
        for (int v = 0; v < 256; ++v) {
            offsets[v] = sum;
            sum += counts[b][v];
        }
        for (uint64_t i = 0; i < count; ++i)
            other[offsets[current[i].sortKey >> shift & 0xFF]++] = current[i];
        std::swap(current, other);
    }
    return current;
}

} // namespace

const IQVRCommandSorter commandSorter = {getSortScratchSize, sortCommands};

} // namespace korvalith::render
