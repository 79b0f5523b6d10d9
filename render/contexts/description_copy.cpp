/*
 * Copies what a description points to into the allocator given to the copier, and redirects the
 * description's pointers to those copies. The caller passes a description it has already copied by
 * value; where arrays nest, the outer array is replaced first and the pointers inside the new
 * array are edited after that, so the source memory is not written to. Nothing is released when a
 * later step fails: the method returns false, and the description, which may then mix copied and
 * source pointers, has to be dropped.
 */
#include "render/contexts/description_copy.h"

#include "render/memory/qvr_array.h"
#include "render/renderer/renderer_services.h"

#include <cstring>

namespace korvalith::render {
namespace {

// Indexed by extension type and used as the number of bytes to copy. A type added to the
// enumeration without a size here gets 0, and extensionChain then refuses it as unknown.
constexpr uint32_t extensionSizes[QVRCreateExtensionTypeCount] = {40, 48, 48, 40, 88, 80, 32, 32, 56};

} // namespace

uint32_t extensionRecordSize(uint32_t type) { return type < QVRCreateExtensionTypeCount ? extensionSizes[type] : 0; }

void* DescriptionCopier::allocate(uint64_t bytes) {
    void* copy = allocator_.alloc(allocator_.userData, bytes, 16);
    if (!copy)
        logError(rendererCategory, "Out of memory copying a description (%llu bytes)",
                 static_cast<unsigned long long>(bytes));
    return copy;
}

// With a count of 0 the source pointer stays as it was, so readers have to go by the count, not by
// the pointer. The copy is flat: pointers inside the elements still lead to the source.
template <typename T>
bool DescriptionCopier::array(T*& source, uint64_t count, uint64_t elementSize) {
    if (count == 0 || !source)
        return true;
    const uint64_t bytes = count * elementSize;
    void* copy = allocate(bytes);
    if (!copy)
        return false;
    std::memcpy(copy, source, bytes);
    source = static_cast<T*>(copy);
    return true;
}

bool DescriptionCopier::extensionChain(const QVRCreateExtension*& chain) {
    // The place where the next copy's address goes: first the caller's chain pointer, then the
    // next field of the copy just made. The memcpy brings in the source's next, which the
    // following round overwrites; in the last record it is null already.
    const QVRCreateExtension** link = &chain;
    uint32_t length = 0;
    for (const QVRCreateExtension* record = chain; record; record = record->next, ++length) {
        const uint32_t size = extensionRecordSize(record->type);
        if (size == 0) {
            logError(rendererCategory, "Unknown extension type %u", record->type);
            return false;
        }
        // 64 records pass and a 65th is refused, which also ends a chain that loops back on
        // itself.
        if (length == maxExtensionChain) {
            logError(rendererCategory, "Extension chain longer than %u records", maxExtensionChain);
            return false;
        }
        auto* copy = static_cast<QVRCreateExtension*>(allocate(size));
        if (!copy)
            return false;
        std::memcpy(copy, record, size);
        *link = copy;
        link = &copy->next;
    }
    return true;
}

bool DescriptionCopier::prependExtension(const QVRCreateExtension*& chain, const QVRInitialData& record) {
    auto* copy = static_cast<QVRInitialData*>(allocate(sizeof record));
    if (!copy)
        return false;
    *copy = record;
    copy->next = chain;
    chain = reinterpret_cast<const QVRCreateExtension*>(copy);
    return true;
}

bool DescriptionCopier::layout(QVRResourceListLayoutDesc& desc) {
    return array(desc.entries, desc.entryCount, QVRResourceListLayoutEntrySize);
}

// Only stages with code keep a code pointer worth copying; the A records'
// value lists are copied where they hold values.
bool DescriptionCopier::pipeline(QVRPipelineDesc& desc) {
    if (!array(desc.stages, desc.stageCount, sizeof(QVRPipelineStage)))
        return false;
    // The const_cast writes to the copy made just above; before that step it would alter the
    // caller's stages.
    auto* stages = const_cast<QVRPipelineStage*>(desc.stages);
    for (uint32_t i = 0; i < desc.stageCount; ++i)
        if (stages[i].codeSize != 0 && !array(stages[i].code, stages[i].codeSize, 1))
            return false;
    if (!array(desc.recordsA, desc.countA, sizeof(QVRPipelineValueList)))
        return false;
    auto* lists = const_cast<QVRPipelineValueList*>(desc.recordsA);
    for (uint32_t i = 0; i < desc.countA; ++i)
        if (!array(lists[i].values, lists[i].count, sizeof(uint64_t)))
            return false;
    return array(desc.recordsB, desc.countB, QVRPipelineRecordBSize) &&
           array(desc.recordsC, desc.countC, QVRPipelineRecordCSize);
}

bool DescriptionCopier::acceleration(QVRAccelerationStructureDesc& desc) {
    return array(desc.recordsA, desc.countA, QVRAccelerationRecordSize) &&
           array(desc.recordsB, desc.countB, QVRAccelerationRecordSize);
}

// A record description and its two growable arrays in one block: the
// description, then each array's {capacity, count} header and elements,
// with capacity = count.
bool DescriptionCopier::shaderRecord(const QVRShaderRecordDesc*& record) {
    if (!record)
        return true;
    const uint32_t patchCount = record->patches ? arrayHeader(record->patches).count : 0;
    const uint32_t byteCount = record->bytes ? arrayHeader(record->bytes).count : 0;
    const uint64_t patchBytes = uint64_t{patchCount} * sizeof(QVRShaderRecordPatch);
    // Space for the patch header is kept even without patches, so the byte array's header has a
    // fixed place after the patches. An array with no elements is left null in the copy; 3 patches
    // and 20 bytes give the headers {3, 3} and {20, 20}.
    const uint64_t byteStart = sizeof(QVRShaderRecordDesc) + sizeof(QVRArrayHeader) + patchBytes;
    auto* block = static_cast<uint8_t*>(allocate(byteStart + sizeof(QVRArrayHeader) + byteCount));
    if (!block)
        return false;
    auto* copy = reinterpret_cast<QVRShaderRecordDesc*>(block);
    *copy = {};
    if (patchCount) {
        auto* header = reinterpret_cast<QVRArrayHeader*>(block + sizeof(QVRShaderRecordDesc));
        *header = {patchCount, patchCount};
        copy->patches = reinterpret_cast<QVRShaderRecordPatch*>(header + 1);
        std::memcpy(copy->patches, record->patches, patchBytes);
    }
    if (byteCount) {
        auto* header = reinterpret_cast<QVRArrayHeader*>(block + byteStart);
        *header = {byteCount, byteCount};
        copy->bytes = reinterpret_cast<uint8_t*>(header + 1);
        std::memcpy(copy->bytes, record->bytes, byteCount);
    }
    record = copy;
    return true;
}

// The pointer arrays, then every record description they point to: the
// caller may free its descriptions as soon as the call returns.
bool DescriptionCopier::bindingTable(QVRShaderBindingTableDesc& desc) {
    if (!array(desc.valuesA, desc.countA, sizeof(uint64_t)) || !array(desc.valuesB, desc.countB, sizeof(uint64_t)) ||
        !array(desc.recordsC, desc.countC, sizeof(QVRShaderHitRecord)))
        return false;
    const struct {
        const uint64_t* values;
        uint32_t count;
    } lists[2] = {{desc.valuesA, desc.countA}, {desc.valuesB, desc.countB}};
    for (const auto& list : lists) {
        auto* values = const_cast<uint64_t*>(list.values);
        // The 64-bit values are addresses of record descriptions. A 0 stays 0, and a description
        // listed twice is copied twice.
        for (uint32_t i = 0; values && i < list.count; ++i) {
            auto* record = reinterpret_cast<const QVRShaderRecordDesc*>(static_cast<uintptr_t>(values[i]));
            if (!shaderRecord(record))
                return false;
            values[i] = reinterpret_cast<uintptr_t>(record);
        }
    }
    // shaderRecord takes the pointer by reference, so it is replaced inside the copied hit array.
    auto* hits = static_cast<QVRShaderHitRecord*>(const_cast<void*>(desc.recordsC));
    for (uint32_t i = 0; hits && i < desc.countC; ++i)
        if (!shaderRecord(hits[i].record))
            return false;
    return true;
}

// The four arrays share one allocation, A to D.
bool DescriptionCopier::listUpdate(QVRResourceListUpdate& update) {
    const uint64_t sizes[4] = {uint64_t{update.countA} * QVRResourceListUpdateSizeA,
                               uint64_t{update.countB} * QVRResourceListUpdateSizeB,
                               uint64_t{update.countC} * QVRResourceListUpdateSizeC,
                               uint64_t{update.countD} * QVRResourceListUpdateSizeD};
    const void** arrays[4] = {&update.recordsA, &update.recordsB, &update.recordsC, &update.recordsD};
    // The arrays are packed in order: with 2 A records and 1 C record, C starts at 2 ×
    // QVRResourceListUpdateSizeA, and B and D become null. With a total of 0 the pointers stay
    // untouched. A non-zero count needs a non-null array, since the pointers are not tested here.
    const uint64_t total = sizes[0] + sizes[1] + sizes[2] + sizes[3];
    if (total == 0)
        return true;
    auto* copy = static_cast<char*>(allocate(total));
    if (!copy)
        return false;
    for (int i = 0; i < 4; ++i) {
        if (sizes[i] != 0)
            std::memcpy(copy, *arrays[i], sizes[i]);
        *arrays[i] = sizes[i] != 0 ? copy : nullptr;
        copy += sizes[i];
    }
    return true;
}

bool DescriptionCopier::topLevel(QVRTopLevelUpdate& update) {
    return array(update.instances, update.instanceCount, 64);
}

} // namespace korvalith::render
