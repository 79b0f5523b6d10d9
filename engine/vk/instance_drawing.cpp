// Instanced passes of the Vulkan device layer: pattern instances and vector
// shapes.
//
// Per-instance data and shape points reach the vertex shaders through the
// two input layouts of the device, registered once per context: the
// pattern layout with three vec4 per instance at locations 1-3 (the 48-byte
// instance), the vector layout with one vec2 per vertex at location 0.
// The framework carries vertex buffers in input assemblies, so binding a
// buffer takes its assembly under the layout, made the first time and kept
// with the buffer: no draw makes one.
//
// An instance buffer is written through a persistent staging range of its
// own: workers may still fill a mapping while the render loop submits
// frames. The range becomes an upload in command order when the batch is
// drawn and is released in that frame, so a buffer drawn twice in one frame
// keeps both batches. The fourth instance draw since the last submit
// submits the frame.
#include "engine/gpu/gpu_context.h"
#include "engine/gpu/gpu_instance_batcher.h"
#include "engine/gpu/gpu_programs.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "korvalith/render/qvr_pixel_format.h"
#include "engine/vk/device_state.h"
#include "render/vulkan/resources/vertex_layouts.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <cstring>

namespace korvalith::engine::gpu {

namespace {

using render::vulkan::maxVertexAttributes;
using render::vulkan::maxVertexBindings;
using render::vulkan::QVRVertexAttributeDesc;

constexpr uint32_t kPatternVertexShader = 2;
constexpr uint32_t kVectorVertexShader = 1;
constexpr uint32_t kPointBytes = 2 * sizeof(float);
// Members of the instance programs' block: vertex shader 2's region and
// scale come first.
constexpr uint32_t kRoiOffset = 0;
constexpr uint32_t kScaleOffset = 16;
constexpr uint32_t kBatchUniformBytes = 32;
enum ImageMember : uint32_t {
    ImageMember_Selector = 0, // "s"
    ImageMember_Premultiply = 1,
};

// The input-assembly description the framework reads (928 bytes): no index
// buffer, vertex buffers with offsets and strides, then the attributes.
struct InputAssemblyDescription {
    uint32_t indexFormat;
    QVRResourceHandle indexBuffer;
    uint64_t indexOffset;
    uint32_t vertexBufferCount;
    QVRResourceHandle vertexBuffers[maxVertexBindings];
    uint64_t vertexOffsets[maxVertexBindings];
    uint32_t strides[maxVertexBindings];
    uint32_t attributeCount;
    QVRVertexAttributeDesc attributes[maxVertexAttributes];
};
static_assert(sizeof(InputAssemblyDescription) == QVRInputAssemblyDescSize);
static_assert(sizeof(DeviceVertexAttribute) == sizeof(QVRVertexAttributeDesc) &&
              offsetof(DeviceVertexAttribute, perInstance) == offsetof(QVRVertexAttributeDesc, perInstance));

// Framework formats of the attributes, looked up by name once.
std::atomic<uint32_t> vec4Format{0}, vec2Format{0};

uint32_t formatNamed(GpuDeviceState& device, const char* name) {
    void* table = nullptr;
    device.registry->acquireInterface("IQVRPixelFormatHelpers", QVRInterfaceSize_IQVRPixelFormatHelpers, &table);
    const auto* helpers = static_cast<const IQVRPixelFormatHelpers*>(table);
    return helpers && helpers->formatFromName ? helpers->formatFromName(name) : 0;
}

// An input assembly of one vertex buffer read through the layout; 0 when
// none was made.
uint32_t createInputAssembly(GpuDeviceState& device, uint32_t buffer, const DeviceInputLayout& layout) {
    InputAssemblyDescription desc{};
    desc.vertexBufferCount = 1;
    desc.vertexBuffers[0] = buffer;
    desc.strides[0] = layout.stride;
    desc.attributeCount = layout.attributeCount;
    for (uint32_t i = 0; i < layout.attributeCount && i < std::size(layout.attributes); ++i) {
        const DeviceVertexAttribute& attribute = layout.attributes[i];
        desc.attributes[i] = {attribute.location, attribute.binding, attribute.format, attribute.offset,
                              attribute.perInstance};
    }
    QVRResourceContext& resources = *device.resources;
    uint32_t handle = 0;
    resources.createInputAssembly(resources.userData, &desc, &handle);
    return handle;
}

// Records an upload of `size` bytes of the staging range into the buffer,
// which ends in the vertex-buffer state. Ends the open render pass first:
// uploads are recorded outside passes.
void uploadVertices(GpuDeviceState& device, DeviceBuffer& buffer, QVRStagingAllocation* staging, uint64_t size) {
    endRenderPass(device);
    if (auto* update = static_cast<QVRBufferUpdate*>(
            device.commands->uploadBuffer(device.commands->userData, nextKey(device))))
        *update = {buffer.handle, 0, size, buffer.state, DeviceState_VertexBuffer, staging, 0};
    buffer.state = uint32_t(DeviceState_VertexBuffer);
}

// The blend state of an instance draw: the record of the packed code, or
// blending off.
void applyBlendCode(GpuDeviceState& device, uint32_t code) {
    const InstanceBlendState* record = nullptr;
    for (const InstanceBlendState& state : device.blendStates)
        if (state.code == code && state.enable) record = &state;
    const uint32_t values[7] = {record ? 1u : 0u,
                                record ? record->sourceColour : 0,
                                record ? record->destinationColour : 0,
                                record ? record->colourOperation : 0,
                                record ? record->sourceAlpha : 0,
                                record ? record->destinationAlpha : 0,
                                record ? record->alphaOperation : 0};
    for (uint32_t i = 0; i < 7; ++i) {
        if (device.statePairs[2 + i][1] == values[i]) continue;
        device.statePairs[2 + i][1] = values[i];
        device.statesChanged = true;
    }
}

// Instance batches and shape strips count toward the frame: the fourth
// draw since the last submit submits it, so that the staging ranges of
// their uploads, released with the frame, never pile up over a long walk
// or vector list.
void countInstanceDraw(GpuDeviceState& device) {
    if (++device.instanceDraws < kInstanceDrawsPerFrame) return;
    endRenderPass(device);
    flushFrame(device);
    beginFrame(device);
}

// The batch's instances are dropped: its mapping ends and, while the walk
// runs, the buffers flip so that the slot can write on.
void dropBatch(InstanceBatchWalk& walk, InstanceBatcher& batcher) {
    endInstanceMapping(*walk.backend, batcher);
    if (walk.walking) flipInstanceBuffers(*walk.backend, batcher);
}

// The batcher's mapping becomes an upload of its written instances (the
// range is released once this frame has run) and ends. The instances the
// buffer then holds for a draw: 0 when nothing was written or the batcher
// had no mapping.
uint32_t uploadBatch(InstanceBatchWalk& walk, InstanceBatcher& batcher) {
    GpuBackendRecord& backend = *walk.backend;
    GpuDeviceState& device = *backend.device;
    const uint32_t instances = uint32_t((batcher.writePosition - batcher.start) / kInstanceBytes);
    DeviceBuffer* buffer = batcher.current != nullptr ? &deviceBuffer(*batcher.current) : nullptr;
    QVRStagingAllocation* staging = batcher.start != nullptr && buffer != nullptr ? buffer->staging : nullptr;
    if (staging != nullptr) {
        buffer->staging = nullptr;
        buffer->mapped = nullptr;
        if (instances > 0) uploadVertices(device, *buffer, staging, uint64_t(instances) * kInstanceBytes);
        device.resources->releaseStagingAllocation(device.resources->userData, staging);
    }
    endInstanceMapping(backend, batcher);
    return staging != nullptr ? instances : 0;
}

// Draws the uploaded buffers in the order given with the bound program, in
// one pass: the uniforms and bindings are set once, each buffer is one
// draw, and together they count as one instance draw of the frame.
void drawUploadedBatches(InstanceBatchWalk& walk, InstanceBatcher* const* batchers, const uint32_t* instances,
                         uint32_t count) {
    GpuDeviceState& device = *walk.backend->device;
    GpuProgram& program = *walk.bound.program;
    bool any = false;
    for (uint32_t i = 0; i < count; ++i) any |= instances[i] > 0;
    if (!any || !device.renderer) return;
    std::memcpy(device.uniformBytes + kRoiOffset, walk.roi0, 16);
    std::memcpy(device.uniformBytes + kScaleOffset, walk.sz, 16);
    uploadUniforms(device, program.blockSize);
    prepareTarget(*walk.target);
    useProgram(device, program);
    clearBindings(device);
    if (walk.bound.kind == InstanceBatchKind_Images) {
        const ImageBatchBlock& block = walk.images[uint32_t(walk.bound.key) >> 4];
        bindTexture(device, deviceTexture(*block.lease->texture), walk.bound.sampler.level, walk.bound.textureUnit);
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (instances[i] == 0) continue;
        bindInstanceBuffer(device, deviceBuffer(*batchers[i]->current), device.patternInputLayout);
        if (device.instanceAssembly != 0)
            recordDraw(device, DevicePrimitive_TriangleList, 3, instances[i], device.instanceAssembly);
    }
    countInstanceDraw(device);
}

void submitInstanceBatch(InstanceBatchWalk& walk, InstanceBatcher& batcher) {
    InstanceBatcher* const batchers[1] = {&batcher};
    const uint32_t instances[1] = {uploadBatch(walk, batcher)};
    drawUploadedBatches(walk, batchers, instances, 1);
    if (walk.walking) flipInstanceBuffers(*walk.backend, batcher);
}

// Image variant bits 2-3: 0 bilinear within the nearest level of all, 1
// bilinear on level 0, 2 (and 3) nearest on level 0; outside the image a
// transparent border.
SamplerState imageSampler(uint32_t variant) {
    SamplerState sampler{};
    sampler.addressFlags = SamplerAddress_Border;
    const uint32_t mode = (variant >> 2) & 3;
    sampler.filters = mode == 0 || mode == 1 ? 0x11 : 0x00;
    sampler.mipMode = mode == 0 ? 0 : 2;
    sampler.level = mode == 0 ? kAllSamplerLevels : 0;
    return sampler;
}

// The image batches keep their sampler in the binding's texture unit.
void releaseImageSampler(InstanceBatchWalk& walk) {
    InstanceBatchBinding& bound = walk.bound;
    if (bound.kind == InstanceBatchKind_Images && bound.textureUnit != 0 && walk.backend->device->renderer)
        destroySampler(*walk.backend->device, bound.textureUnit);
    bound.textureUnit = 0;
}

} // namespace

bool setupPatternInstancing(GpuContext& gpu) {
    GpuDeviceState& device = *gpu.backend.device;
    if (!device.renderer || getVertexShader(gpu.programs, kPatternVertexShader) == nullptr) return false;
    vec4Format.store(formatNamed(device, "R32G32B32A32_SFLOAT"), std::memory_order_relaxed);
    const uint32_t vec4 = vec4Format.load(std::memory_order_relaxed);
    if (vec4 == 0) return false;
    DeviceInputLayout layout{kInstanceBytes, 3, {}};
    for (uint32_t i = 0; i < 3; ++i)
        layout.attributes[i] = {i + 1, 0, vec4, 16 * i, 1};
    if (device.patternInputLayout < 0) device.patternInputLayout = registerInputLayout(device, layout);
    if (device.patternInputLayout < 0) return false;
    // The four blend states of the instance passes, in the framework's
    // numbering: factor 1 one, 5 one minus source alpha, 7 one minus
    // destination alpha; operation 0 add, 4 maximum.
    GpuBackendRecord* backend = &gpu.backend;
    device.blendStates[0] = {backend, InstanceBlend_GreyAdd, 1, 1, 1, 0, 1, 1, 0};
    device.blendStates[1] = {backend, InstanceBlend_GreyMax, 1, 1, 1, 4, 1, 1, 4};
    device.blendStates[2] = {backend, InstanceBlend_ColourAdd, 1, 1, 1, 0, 7, 1, 0};
    device.blendStates[3] = {backend, InstanceBlend_ColourOver, 1, 1, 5, 0, 1, 5, 0};
    gpu.instancingFlags |= InstancingFlag_Pattern;
    return true;
}

bool setupVectorInstancing(GpuContext& gpu) {
    GpuDeviceState& device = *gpu.backend.device;
    if (!device.renderer || getVertexShader(gpu.programs, kVectorVertexShader) == nullptr) return false;
    vec2Format.store(formatNamed(device, "R32G32_SFLOAT"), std::memory_order_relaxed);
    const uint32_t vec2 = vec2Format.load(std::memory_order_relaxed);
    if (vec2 == 0) return false;
    DeviceInputLayout layout{kPointBytes, 1, {}};
    layout.attributes[0] = {0, 0, vec2, 0, 0};
    if (device.vectorInputLayout < 0) device.vectorInputLayout = registerInputLayout(device, layout);
    if (device.vectorInputLayout < 0) return false;
    gpu.instancingFlags |= InstancingFlag_Vector;
    return true;
}

int32_t registerInputLayout(GpuDeviceState& device, const DeviceInputLayout& layout) {
    if (layout.attributeCount == 0) return -1;
    for (uint32_t slot = 0; slot < kInputLayoutSlots; ++slot) {
        if (device.inputLayouts[slot].attributeCount != 0) continue;
        device.inputLayouts[slot] = layout;
        return int32_t(slot);
    }
    return -1;
}

void bindInstanceBuffer(GpuDeviceState& device, DeviceBuffer& buffer, int32_t slot) {
    device.instanceAssembly = 0;
    if (slot < 0 || uint32_t(slot) >= kInputLayoutSlots || buffer.handle == 0) return;
    const DeviceInputLayout& layout = device.inputLayouts[slot];
    if (layout.attributeCount == 0) return;
    uint32_t& assembly = buffer.inputAssemblies[slot];
    if (assembly == 0) assembly = createInputAssembly(device, buffer.handle, layout);
    device.instanceAssembly = assembly;
}

void releaseInputAssemblies(GpuDeviceState& device, DeviceBuffer& buffer) {
    for (uint32_t& assembly : buffer.inputAssemblies) {
        if (assembly != 0 && device.resources != nullptr)
            device.resources->destroyInputAssembly(device.resources->userData, assembly);
        assembly = 0;
    }
}

bool preparePatternDrawing(GpuContext& gpu) {
    if ((gpu.instancingFlags & InstancingFlag_Pattern) != 0) return true;
    return setupPatternInstancing(gpu);
}

bool prepareVectorDrawing(GpuContext& gpu) {
    if ((gpu.instancingFlags & InstancingFlag_Vector) != 0) return true;
    return setupVectorInstancing(gpu);
}

uint8_t* mapInstanceBuffer(GpuBackendRecord& backend, GpuBuffer& record) {
    GpuDeviceState& device = *backend.device;
    DeviceBuffer& buffer = deviceBuffer(record);
    const uint64_t size = uint64_t(record.stride) * record.count;
    if (!device.renderer || buffer.handle == 0 || size == 0 || size > record.capacity) return nullptr;
    if (buffer.staging != nullptr) unmapInstanceBuffer(backend, record);
    QVRResourceContext& resources = *device.resources;
    QVRStagingAllocation* staging = nullptr;
    void* bytes = resources.allocateStaging(resources.userData, size, 1, &staging);
    if (bytes == nullptr) {
        if (staging != nullptr) resources.releaseStagingAllocation(resources.userData, staging);
        return nullptr;
    }
    buffer.staging = staging;
    buffer.mapped = static_cast<uint8_t*>(bytes);
    return buffer.mapped;
}

// A mapping that ends without a draw: its instances are dropped.
void unmapInstanceBuffer(GpuBackendRecord& backend, GpuBuffer& record) {
    GpuDeviceState& device = *backend.device;
    DeviceBuffer& buffer = deviceBuffer(record);
    if (buffer.staging != nullptr && device.resources != nullptr)
        device.resources->releaseStagingAllocation(device.resources->userData, buffer.staging);
    buffer.staging = nullptr;
    buffer.mapped = nullptr;
}

namespace {

// The key's shape program and blend state become the batch state; false
// when the key has no program to draw with (its batches are dropped).
bool bindShapeKey(InstanceBatchWalk& walk, uint32_t key) {
    InstanceBatchBinding& bound = walk.bound;
    if (bound.kind == InstanceBatchKind_Shapes && int32_t(key) == bound.key) return true;
    endInstanceBatchState(walk);
    GpuProgram* program = key < kShapeVariants ? walk.shapes[key].program : nullptr;
    if (program == nullptr || program->blockSize < kBatchUniformBytes) return false;
    bound.kind = InstanceBatchKind_Shapes;
    bound.key = int32_t(key);
    bound.program = program;
    applyBlendCode(*walk.backend->device, walk.blendCodes[key & 1]);
    return true;
}

// The image program, the image's sampler, selector, premultiplication and
// blend state become the batch state; false when the batch cannot be drawn
// (its instances are dropped).
bool bindImageKey(InstanceBatchWalk& walk, uint32_t key) {
    GpuBackendRecord& backend = *walk.backend;
    GpuDeviceState& device = *backend.device;
    InstanceBatchBinding& bound = walk.bound;
    const uint32_t variant = key & 15;
    const ImageBatchBlock* block = drawableImageBlock(walk, key);
    if (block == nullptr) return false;
    if (bound.kind == InstanceBatchKind_Shapes) endInstanceBatchState(walk);
    if (bound.kind != InstanceBatchKind_Images) {
        GpuProgram* program = walk.imageProgram;
        if (program == nullptr || programMemberOffset(*program, ImageMember_Selector) < 0 ||
            programMemberOffset(*program, ImageMember_Premultiply) < 0 || program->blockSize > kUniformBufferBytes)
            return false;
        bound.program = program;
        bound.kind = InstanceBatchKind_Images;
        bound.key = -1;
        bound.textureUnit = 0;
    }
    GpuProgram& program = *bound.program;
    if (int32_t(key) != bound.key) {
        // A new sampler only when the filtering bits change.
        if (bound.key < 0 || ((uint32_t(bound.key) ^ key) & 0xC) != 0 || bound.textureUnit == 0) {
            releaseImageSampler(walk);
            bound.kind = InstanceBatchKind_Images;
            bound.sampler = imageSampler(variant);
            bound.textureUnit = createSampler(device, bound.sampler);
        }
        const float premultiply = (variant & 2) != 0 ? 0.0f : 1.0f;
        const uint32_t selectorAt = uint32_t(programMemberOffset(program, ImageMember_Selector));
        const uint32_t premultiplyAt = uint32_t(programMemberOffset(program, ImageMember_Premultiply));
        if (selectorAt + 16 <= program.blockSize)
            std::memcpy(device.uniformBytes + selectorAt, block->channelSelector, 16);
        if (premultiplyAt + 4 <= program.blockSize)
            std::memcpy(device.uniformBytes + premultiplyAt, &premultiply, 4);
        applyBlendCode(device, walk.blendCodes[key & 1]);
        bound.key = int32_t(key);
    }
    return bound.textureUnit != 0;
}

} // namespace

void drawInstanceBatch(InstanceBatchWalk& walk, InstanceBatcher& batcher, uint32_t key) {
    if (bindShapeKey(walk, key))
        submitInstanceBatch(walk, batcher);
    else
        dropBatch(walk, batcher);
}

void drawTexturedInstanceBatch(InstanceBatchWalk& walk, InstanceBatcher& batcher, uint32_t key) {
    if (bindImageKey(walk, key))
        submitInstanceBatch(walk, batcher);
    else
        dropBatch(walk, batcher);
}

void drawInstanceBatchRun(InstanceBatchWalk& walk, InstanceBatcher* const* batchers, uint32_t count, uint32_t key,
                          bool image) {
    count = std::min(count, kBatcherThreadSlots);
    if (!(image ? bindImageKey(walk, key) : bindShapeKey(walk, key))) {
        for (uint32_t i = 0; i < count; ++i) dropBatch(walk, *batchers[i]);
        return;
    }
    // Every upload first, outside the pass; then the draws in one pass.
    uint32_t instances[kBatcherThreadSlots];
    for (uint32_t i = 0; i < count; ++i) instances[i] = uploadBatch(walk, *batchers[i]);
    drawUploadedBatches(walk, batchers, instances, count);
}

void endInstanceBatchState(InstanceBatchWalk& walk) {
    releaseImageSampler(walk);
    walk.bound.kind = InstanceBatchKind_None;
    walk.bound.key = -1;
}

void drawShapeStrip(PassTarget& target, GpuProgram& program, const PassInput* inputs, uint32_t inputCount,
                    const float* points, uint32_t count, bool lines) {
    GpuBackendRecord& backend = *target.backend;
    GpuDeviceState& device = *backend.device;
    if (!device.renderer || count == 0 || count > UINT32_MAX / kPointBytes || program.blockSize > kUniformBufferBytes)
        return;
    GpuBuffer* record = acquireGpuBuffer(*backend.buffers, kPointBytes, count, 0);
    if (record == nullptr) return;
    DeviceBuffer& buffer = deviceBuffer(*record);
    QVRResourceContext& resources = *device.resources;
    QVRStagingAllocation* staging = nullptr;
    void* bytes = resources.allocateStaging(resources.userData, uint64_t(count) * kPointBytes, 0, &staging);
    if (bytes == nullptr || buffer.handle == 0) {
        releaseGpuBuffer(*backend.buffers, *record);
        return;
    }
    std::memcpy(bytes, points, uint64_t(count) * kPointBytes);
    uploadVertices(device, buffer, staging, uint64_t(count) * kPointBytes);
    uploadUniforms(device, program.blockSize);
    prepareTarget(target);
    useProgram(device, program);
    clearBindings(device);
    uint32_t samplers[kMaxProgramSamplers] = {};
    for (uint32_t slot = 0; slot < program.samplerCount && slot < kMaxProgramSamplers; ++slot) {
        const PassInput* bound = nullptr;
        for (uint32_t i = 0; i < inputCount; ++i)
            if (inputs[i].slot == slot && inputs[i].lease != nullptr) bound = &inputs[i];
        if (bound == nullptr) break;
        samplers[slot] = createSampler(device, bound->sampler);
        bindTexture(device, deviceTexture(*bound->lease->texture), bound->sampler.level, samplers[slot]);
    }
    applyBlendCode(device, InstanceBlend_Off);
    bindInstanceBuffer(device, buffer, device.vectorInputLayout);
    const uint32_t assembly = device.instanceAssembly;
    if (assembly != 0)
        recordDraw(device, lines ? DevicePrimitive_LineStrip : DevicePrimitive_TriangleStrip, count, 1, assembly);
    for (uint32_t sampler : samplers)
        if (sampler != 0) destroySampler(device, sampler);
    // Later writes to the buffer are uploads recorded after this draw.
    releaseGpuBuffer(*backend.buffers, *record);
    if (assembly != 0) countInstanceDraw(device);
}

} // namespace korvalith::engine::gpu
