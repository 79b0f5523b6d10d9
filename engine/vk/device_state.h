// The Vulkan engine's device layer: the GPU engine layer's backend
// operations over the rendering framework. All GPU work of the render loop
// is recorded into one resource context and one command list per frame,
// submitted with the renderer's submit-and-wait whenever results are
// needed and after every 32 closed render passes. Everything here runs on
// the render-loop thread of the current handle; the framework's completion
// thread executes what was recorded.
#pragma once

#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "korvalith/render/qvr_command_payloads.h"
#include "korvalith/render/qvr_renderer.h"
#include "korvalith/render/qvr_services.h"
#include "render/registry/module_lifecycle.h"

#include <cstdint>

namespace korvalith::engine::gpu {

// Framework resource states the layer moves textures and buffers through.
enum DeviceResourceState : uint64_t {
    DeviceState_Initial = 0x1,             // content undefined
    DeviceState_RenderTarget = 0x1000000,  // colour attachment
    DeviceState_Sampled = 0x4100,          // fragment shader, shader read
    DeviceState_CopyDest = 0x40000,        // a buffer after creation
    DeviceState_UniformRead = 0x2110,      // vertex and fragment shader, uniform read
    DeviceState_VertexBuffer = 0x100000,   // instance buffers
};

// Pass flags of the recorded pass description.
enum DevicePassFlag : uint32_t {
    DevicePass_Clear = 0x1,
    DevicePass_Keep = 0x2,
    DevicePass_Store = 0x4,
};

// Framework render-state ids of the draw state pairs, in pair order.
enum DeviceRenderState : uint32_t {
    DeviceRenderState_Topology = 0,
    DeviceRenderState_WriteMask = 45,
    DeviceRenderState_BlendEnable = 38,
    DeviceRenderState_SourceColour = 39,
    DeviceRenderState_DestinationColour = 40,
    DeviceRenderState_ColourOperation = 41,
    DeviceRenderState_SourceAlpha = 42,
    DeviceRenderState_DestinationAlpha = 43,
    DeviceRenderState_AlphaOperation = 44,
};
constexpr uint32_t kDrawStatePairs = 9;

// Primitive kinds of flushPassState (Vulkan topologies).
enum DevicePrimitive : uint32_t {
    DevicePrimitive_LineStrip = 2,
    DevicePrimitive_TriangleList = 3,
    DevicePrimitive_TriangleStrip = 4,
};

constexpr uint32_t kBindingSlots = 256;
constexpr uint32_t kUniformBufferBytes = 4096;
// The 32nd closed pass since the last submit submits the frame.
constexpr uint32_t kPassesPerFrame = 32;
// Instance passes submit at the fourth instance draw since the last submit.
constexpr uint32_t kInstanceDrawsPerFrame = 4;
constexpr uint32_t kTextureLevels = 16;

// A texture or sampler bound for the next draw.
struct DeviceBinding {
    uint32_t texture;    // framework texture handle
    uint32_t baseLevel;
    uint32_t levelCount; // UINT32_MAX: every level from the base
    uint32_t sampler;    // framework sampler handle
    uint32_t viewType;   // VkImageViewType: 0 one-dimensional, 1 two-dimensional
};

// A packed instance blend state and the framework blend values it stands
// for (factors and operations in the render-state numbering).
struct InstanceBlendState {
    GpuBackendRecord* backend;
    uint32_t code;
    uint32_t enable;
    uint32_t sourceColour, destinationColour, colourOperation;
    uint32_t sourceAlpha, destinationAlpha, alphaOperation;
};
constexpr uint32_t kInstanceBlendStates = 4;

// An attribute of an input layout as the framework's input assemblies
// carry it: location, vertex buffer binding, QVRPixelFormat, byte offset
// and whether it steps per instance.
struct DeviceVertexAttribute {
    uint32_t location;
    uint32_t binding;
    uint32_t format;
    uint32_t offset;
    uint32_t perInstance;
};

// An input layout of the instanced passes: one vertex buffer (binding 0)
// of `stride` bytes and the attributes read from it.
struct DeviceInputLayout {
    uint32_t stride;
    uint32_t attributeCount; // 0: a free slot
    DeviceVertexAttribute attributes[3];
};
constexpr uint32_t kInputLayoutSlots = 2;

struct GpuDeviceState {
    GpuBackendRecord* backend = nullptr;
    const IQVRInterfaceRegistry* registry = nullptr;
    IQVRRenderer* renderer = nullptr; // also the context's opaque device
    IQVRLogger* logger = nullptr;
    uint32_t uniformBuffer = 0;       // framework buffer handle
    uint32_t uniformBufferSize = 0;
    QVRResourceContext* resources = nullptr; // the recording frame
    QVRCommandList* commands = nullptr;
    uint64_t nextSortKey = 1;                // commands execute in recording order
    QVRBeginRenderPassPayload pass{};        // copied into every BeginRenderPass
    uint32_t passFlags = 0;                  // DevicePassFlag of pass.colour[0]
    QVRScissor scissor{-1, -1, 0, 0};        // height 0: none
    uint32_t passOpen = 0;
    uint32_t instanceDraws = 0;  // since the last submit
    uint32_t closedPasses = 0;   // since the last submit
    uint32_t pipeline = 0;       // of the next draw
    uint32_t uniformSizeBound = 0;
    uint32_t lastPrimitive = UINT32_MAX;
    DeviceBinding textures[kBindingSlots]{};
    DeviceBinding samplers[kBindingSlots]{};
    uint32_t textureCount = 0;
    uint32_t samplerCount = 0;
    uint32_t resourceListLayout = 0;
    uint32_t resourceList = 0;
    bool bindingsChanged = true;
    uint32_t statePairs[kDrawStatePairs][2]{};
    uint32_t stateBlock = 0;
    bool statesChanged = true;
    // The program of the next draw, for its vertex topology and layout.
    GpuProgram* program = nullptr;
    // The uniform block of the next draw, written by the passes.
    alignas(16) uint8_t uniformBytes[kUniformBufferBytes]{};
    // Input layouts of the instanced passes, registered once per context,
    // and the input assembly of the instance buffer bound for the next
    // instanced draw (0: none).
    DeviceInputLayout inputLayouts[kInputLayoutSlots]{};
    int32_t patternInputLayout = -1;
    int32_t vectorInputLayout = -1;
    uint32_t instanceAssembly = 0;
    InstanceBlendState blendStates[kInstanceBlendStates]{};
    uint32_t frameCount = 0; // frames submitted since set-up (tests)
};

// The Vulkan texture record (the pool's record size is 200 bytes).
struct DeviceTexture : GpuTexture {
    uint32_t handle;     // framework texture; 0 for CPU textures
    uint32_t mapMode;    // TextureAccess of the open mapping; 0: none
    uint8_t* storage;    // CPU texture storage or an open read mapping
    QVRStagingAllocation* staging; // upload allocation (CPU staging textures, write mappings)
    uint64_t levelStates[kTextureLevels];
};
static_assert(sizeof(DeviceTexture) <= 200);

// The Vulkan buffer record.
struct DeviceBuffer : GpuBuffer {
    uint32_t handle;
    uint32_t state;
    QVRStagingAllocation* staging; // the open mapping
    uint8_t* mapped;
    // The framework carries vertex buffers in input assemblies: the buffer
    // under each input layout of the device, made when first bound and
    // destroyed with the buffer (0: not made).
    uint32_t inputAssemblies[kInputLayoutSlots];
};
static_assert(sizeof(DeviceBuffer) <= 200);

struct GpuVertexShader {
    uint32_t index;
    uint32_t topology; // VkPrimitiveTopology the shader draws
    uint64_t blobSize;
    void* blob;        // shader blob of the framework's compiler
    // The same shader without the one output some fragment programs never
    // read (kReducedVertexForms), for those programs.
    uint64_t reducedSize;
    void* reduced;
};

struct GpuProgram {
    uint32_t pipeline;       // framework pipeline handle
    uint32_t layout;         // resource-list layout; 0 without samplers
    uint32_t samplerCount;
    uint32_t blockSize;      // bytes of the uniform block; 0 without one
    GpuVertexShader* vertex;
    bool reducedVertex;      // drawn with its vertex shader's reduced form
    const BuiltinProgramLayout* builtin; // null for dynamic programs
    uint32_t dynamicTextureCount;
};

inline DeviceTexture& deviceTexture(GpuTexture& texture) { return static_cast<DeviceTexture&>(texture); }
inline DeviceBuffer& deviceBuffer(GpuBuffer& buffer) { return static_cast<DeviceBuffer&>(buffer); }

// --- Test seams ------------------------------------------------------------

// What tests ask of the next openGraphicsDevice: the Khronos validation
// layer, a listener that hears every log line from the framework's load to
// its unload, and changes to the framework modules it loads (a module left
// out registers nothing). Set on the thread that opens the device, before
// it.
struct DeviceTestHooks {
    bool validation = false;
    const QVRLogListener* listener = nullptr;
    void (*editModules)(render::FrameworkModules& modules) = nullptr;
};
void setDeviceTestHooks(const DeviceTestHooks& hooks);

// --- Frames ------------------------------------------------------------------

// A new resource context and command list, targeting device 0, queue 0.
void beginFrame(GpuDeviceState& device);
// Submits the frame and waits for it; forgets cached pipeline bindings and
// resets the instance-draw and closed-pass counters.
void flushFrame(GpuDeviceState& device);
// flushFrame, beginFrame and the framework's wait for idle.
void waitDeviceIdle(GpuDeviceState& device);
// The next command's sort key.
inline uint64_t nextKey(GpuDeviceState& device) { return device.nextSortKey++; }

// --- Render passes ---------------------------------------------------------

void beginRenderPass(GpuDeviceState& device);
// Closes an open pass; the 32nd close since the last submit submits.
void endRenderPass(GpuDeviceState& device);
// Resource list, state block, open pass and scissor of the next draw.
void flushPassState(GpuDeviceState& device, uint32_t primitiveKind);

// --- Pass drawing ------------------------------------------------------------

// Step one of every pass: the target's level becomes the pass description
// (keep content unless the level is undefined), the write mask the target's
// channels, the level moves to the render-target state.
void prepareTarget(PassTarget& target);
// The program's pipeline, layout and uniform sizes become the next draw's.
void useProgram(GpuDeviceState& device, GpuProgram& program);
// The level range of a texture into the next binding slot with a sampler;
// moved to the sampled state first when needed.
void bindTexture(GpuDeviceState& device, DeviceTexture& texture, uint32_t level, uint32_t sampler);
// The next draw's uniform block (blockSize bytes of uniformBytes) into the
// uniform buffer; ends the open pass first.
void uploadUniforms(GpuDeviceState& device, uint32_t blockSize);
// flushPassState and a Draw of the current program: vertexCount vertices,
// instanceCount instances, with an input assembly (0: none).
void recordDraw(GpuDeviceState& device, uint32_t primitiveKind, uint32_t vertexCount, uint32_t instanceCount,
                uint32_t inputAssembly);
// The end of a pass: unless PassFlag_KeepOpen (then cleared) the pass ends,
// the level becomes sampled, mips are regenerated, the pass flag clears.
void finishTarget(PassTarget& target);
// Forget the next draw's texture and sampler bindings.
void clearBindings(GpuDeviceState& device);
// Sampler objects of the framework.
uint32_t createSampler(GpuDeviceState& device, const SamplerState& state);
void destroySampler(GpuDeviceState& device, uint32_t sampler);

// Levels 1 .. n - 1 drawn from the level above, for the channels of the
// mask.
void generateMipsGpu(GpuBackendRecord& backend, GpuTexture& texture, uint8_t channelMask = 0xF);

// --- Instanced passes ------------------------------------------------------

// The input layouts of the pattern and vector passes, once per context.
bool setupPatternInstancing(GpuContext& gpu);
bool setupVectorInstancing(GpuContext& gpu);
// Registers an input layout in the first free of the device's two slots;
// its slot, or -1 when both are taken.
int32_t registerInputLayout(GpuDeviceState& device, const DeviceInputLayout& layout);
// The buffer becomes the instance data of the next instanced draws, read
// through the input layout of `slot` (an unregistered slot binds nothing).
void bindInstanceBuffer(GpuDeviceState& device, DeviceBuffer& buffer, int32_t slot);
// The buffer's input assemblies go with it.
void releaseInputAssemblies(GpuDeviceState& device, DeviceBuffer& buffer);

} // namespace korvalith::engine::gpu
