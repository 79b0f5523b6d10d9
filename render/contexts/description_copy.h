// Deep copies of everything a recorded description points to, into the
// recording context's allocator (alignment 16), so that an entry stays
// valid after the caller frees its description. Each call rewrites the
// pointers of a description already copied by value; false when an
// allocation fails or an extension chain is refused (logged).
#pragma once

#include "korvalith/render/qvr_renderer.h"

namespace korvalith::render {

class DescriptionCopier {
public:
    explicit DescriptionCopier(QVRAllocator allocator) : allocator_(allocator) {}

    bool buffer(QVRBufferDesc& desc) { return extensionChain(desc.extensions); }
    bool texture(QVRTextureDesc& desc) { return extensionChain(desc.extensions); }
    bool semaphore(QVRSemaphoreDesc& desc) { return extensionChain(desc.extensions); }
    bool layout(QVRResourceListLayoutDesc& desc);
    bool pipeline(QVRPipelineDesc& desc);
    bool acceleration(QVRAccelerationStructureDesc& desc);
    bool bindingTable(QVRShaderBindingTableDesc& desc);
    // Replaces a record description (null stays null) with a copy.
    bool shaderRecord(const QVRShaderRecordDesc*& record);
    bool listUpdate(QVRResourceListUpdate& update);
    bool topLevel(QVRTopLevelUpdate& update);

    // Record by record in the same order; refuses a type above 8 (its size
    // is unknown) and chains longer than maxExtensionChain.
    bool extensionChain(const QVRCreateExtension*& chain);
    // Puts a record in front of a copied chain.
    bool prependExtension(const QVRCreateExtension*& chain, const QVRInitialData& record);

    static constexpr uint32_t maxExtensionChain = 64;

private:
    void* allocate(uint64_t bytes);
    // Replaces source with a copy of count × elementSize bytes (untouched
    // when count is 0).
    template <typename T>
    bool array(T*& source, uint64_t count, uint64_t elementSize);

    QVRAllocator allocator_;
};

// Byte size of an extension record of the type, 0 for an unknown type.
uint32_t extensionRecordSize(uint32_t type);

} // namespace korvalith::render
