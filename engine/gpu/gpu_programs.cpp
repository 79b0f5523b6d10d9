// Program bookkeeping: built-in programs by number, built on first use and
// kept; dynamic programs in a most-recently-used list of at most 256,
// keyed by the 16-byte digest of their shader.
#include "engine/gpu/gpu_programs.h"

#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_memory.h"

#include <algorithm>
#include <cstring>

namespace korvalith::engine::gpu {

namespace {

// For the first entry `link` is the address of `cache.head`, so the head moves on without a
// special case. The entry's own `next` and `link` are left stale, so the caller has to relink or
// free it straight away.
void unlinkEntry(DynamicProgramEntry& entry) {
    *entry.link = entry.next;
    if (entry.next != nullptr) entry.next->link = entry.link;
}

void linkAtHead(DynamicProgramCache& cache, DynamicProgramEntry& entry) {
    entry.next = cache.head;
    entry.link = &cache.head;
    // The old head must learn its new predecessor before `cache.head` is overwritten.
    if (cache.head != nullptr) cache.head->link = &entry.next;
    cache.head = &entry;
}

// Only the head is stored, so this walks the whole list; it is needed just when a full cache
// evicts. Null for an empty cache.
DynamicProgramEntry* tailOf(DynamicProgramCache& cache) {
    DynamicProgramEntry* entry = cache.head;
    while (entry != nullptr && entry->next != nullptr) entry = entry->next;
    return entry;
}

bool wasRejected(const RejectedShaders& rejected, const uint8_t* digest) {
    // Slots fill from 0 upwards, so the first `count` are valid before and after the ring wraps.
    for (uint32_t i = 0; i < rejected.count; ++i)
        if (std::memcmp(rejected.digests[i], digest, kShaderDigestBytes) == 0) return true;
    return false;
}

void rememberRejected(RejectedShaders& rejected, const uint8_t* digest) {
    std::memcpy(rejected.digests[rejected.next], digest, kShaderDigestBytes);
    // After 64 refusals `next` is back at 0; the 65th overwrites slot 0 while `count` stays at 64.
    rejected.next = (rejected.next + 1) % kRejectedShaderMemo;
    rejected.count = std::min(rejected.count + 1, kRejectedShaderMemo);
}

// The entry must already be unlinked, and `cache.count` is left to the caller. The program goes
// first because the record holds the pointer to it.
void destroyEntry(ProgramTable& table, DynamicProgramEntry& entry) {
    if (entry.program != nullptr) destroyDynamicProgram(table, *entry.program);
    freeGpuRecord(*table.backend, &entry);
}

} // namespace

void initProgramTable(ProgramTable& table, GpuBackendRecord& backend) {
    table.backend = &backend;
    std::fill(std::begin(table.programs), std::end(table.programs), nullptr);
    std::fill(std::begin(table.vertexShaders), std::end(table.vertexShaders), nullptr);
    std::fill(std::begin(table.shapePrograms), std::end(table.shapePrograms), nullptr);
}

GpuVertexShader* getVertexShader(ProgramTable& table, uint32_t index) {
    if (index >= kBuiltinVertexShaders) return nullptr;
    GpuVertexShader*& slot = table.vertexShaders[index];
    // A failed build leaves the slot null, so the next request tries again.
    if (slot == nullptr) slot = buildVertexShader(table, index);
    return slot;
}

GpuProgram* getProgram(ProgramTable& table, uint32_t vertexIndex, uint32_t fragmentIndex) {
    if (fragmentIndex >= kBuiltinFragmentPrograms || vertexIndex >= kBuiltinVertexShaders) return nullptr;
    GpuProgram*& slot = table.programs[fragmentIndex];
    // `vertexIndex` matters only while the slot is empty; later calls get the stored program
    // whatever they pass.
    if (slot == nullptr && getVertexShader(table, vertexIndex) != nullptr)
        slot = buildProgram(table, vertexIndex, fragmentIndex);
    return slot;
}

GpuProgram* getShapeProgram(ProgramTable& table, uint32_t fragmentIndex) {
    constexpr uint32_t kShapeVertexShader = 1;
    if (fragmentIndex >= kShapeDrawnPrograms) return nullptr;
    GpuProgram*& slot = table.shapePrograms[fragmentIndex];
    if (slot == nullptr && getVertexShader(table, kShapeVertexShader) != nullptr)
        slot = buildProgram(table, kShapeVertexShader, fragmentIndex);
    return slot;
}

// Programs are destroyed before the vertex shaders they were built with. Nulling each slot lets
// the getters build again afterwards.
void destroyPrograms(ProgramTable& table) {
    for (GpuProgram*& program : table.programs) {
        if (program != nullptr) destroyProgram(table, *program);
        program = nullptr;
    }
    for (GpuProgram*& program : table.shapePrograms) {
        if (program != nullptr) destroyProgram(table, *program);
        program = nullptr;
    }
    for (GpuVertexShader*& shader : table.vertexShaders) {
        if (shader != nullptr) destroyVertexShader(table, *shader);
        shader = nullptr;
    }
}

GpuProgram* getDynamicProgram(DynamicProgramCache& cache, ProgramTable& table, uint32_t vertexIndex,
                              const DynamicShaderSource& source) {
    // A hit moves to the front, which keeps the least recently used entry at the tail for
    // eviction.
    for (DynamicProgramEntry* entry = cache.head; entry != nullptr; entry = entry->next) {
        if (std::memcmp(entry->digest, source.digest, kShaderDigestBytes) != 0) continue;
        unlinkEntry(*entry);
        linkAtHead(cache, *entry);
        return entry->program;
    }
    // Tested before eviction, so a shader known to be refused does not cost a cached program.
    if (wasRejected(cache.rejected, source.digest)) return nullptr;
    if (cache.count >= kDynamicProgramCacheSize) {
        DynamicProgramEntry* last = tailOf(cache);
        unlinkEntry(*last);
        destroyEntry(table, *last);
        --cache.count;
    }
    auto* entry = static_cast<DynamicProgramEntry*>(allocGpuRecord(*table.backend));
    // Running out of records is not remembered as a refusal, so the same digest is tried again
    // later.
    if (entry == nullptr) return nullptr;
    std::memcpy(entry->digest, source.digest, kShaderDigestBytes);
    entry->program = createDynamicProgram(table, vertexIndex, source);
    // The entry is not linked yet, so freeing its record is enough and the list holds only entries
    // with a program.
    if (entry->program == nullptr) {
        freeGpuRecord(*table.backend, entry);
        rememberRejected(cache.rejected, source.digest);
        return nullptr;
    }
    linkAtHead(cache, *entry);
    ++cache.count;
    return entry->program;
}

void destroyDynamicPrograms(DynamicProgramCache& cache, ProgramTable& table) {
    while (DynamicProgramEntry* entry = cache.head) {
        unlinkEntry(*entry);
        destroyEntry(table, *entry);
    }
    cache.count = 0;
    // Forgetting the refusals lets those shaders be offered to the driver again.
    cache.rejected = RejectedShaders{};
}

} // namespace korvalith::engine::gpu
