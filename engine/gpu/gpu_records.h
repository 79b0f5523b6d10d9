// The records the GPU engine layer shares with its backend: textures and
// their leases, pooled buffers, pass targets and inputs, the program table
// and the backend record. Textures, leases, buffers, dynamic-program
// entries and evicted-result descriptors are records of one slab pool whose
// record size is the backend's (GpuBackendTraits::recordSize); a backend
// that keeps more per texture or buffer derives its own record from
// GpuTexture or GpuBuffer and static_casts the references it is given.
#pragma once

#include "engine/gpu/gpu_format.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace korvalith::engine {
struct BackendContext;
} // namespace korvalith::engine

namespace korvalith::engine::gpu {

using GpuContext = BackendContext;

// Defined by each backend: its device state (the OpenGL state cache, the
// Vulkan device layer), its linked programs and its vertex shaders.
struct GpuDeviceState;
struct GpuProgram;
struct GpuVertexShader;

struct GpuTextureRef;
struct GpuBackendRecord;

// A pooled texture. `link` points at the pointer that points at this
// texture while it is in its bucket (null otherwise).
struct GpuTexture {
    GpuTexture* next;
    GpuTexture** link;
    GpuTextureRef* leases; // head of the lease list
    uint32_t key;          // pool key of the widened description
    uint8_t channelsInUse; // mask of the leased channels
    // The widened usage; mip count 0 with GpuUsage_Mipmapped, 1 for CPU
    // textures.
    GpuTextureDesc desc;
};
static_assert(sizeof(GpuTexture) == 40);

// A lease of one or more channels of a texture: channels 0..n-1 of a
// texture it does not share, or one channel (0, 1 or 2) of a shared one.
struct GpuTextureRef {
    GpuTexture* texture;
    GpuTextureRef* next;
    GpuTextureRef** link;
    uint8_t channelMask;
};

constexpr uint32_t kTextureBuckets = 256; // by log2 height x 16 + log2 width

struct TexturePool {
    GpuBackendRecord* backend;
    GpuTexture* buckets[kTextureBuckets]; // ascending key order; most recent first among equal keys
};

// A pooled vertex or instance buffer; backends derive their record.
struct GpuBuffer {
    GpuBuffer* next;
    GpuBuffer** link; // the class list it belongs to while pooled
    uint32_t capacity; // bytes
    uint32_t stride;
    uint32_t count;
    uint32_t kind; // 0 stream, 1 static, 2 dynamic (list of its size class)
};

constexpr uint32_t kBufferSizeClasses = 32;
constexpr uint32_t kBufferKinds = 3;

struct GpuBufferPool {
    GpuBackendRecord* backend;
    GpuBuffer* lists[kBufferSizeClasses][kBufferKinds];
};

// How a pass samples an input (20 bytes, built on the stack of a pass).
struct SamplerState {
    // bit 0 repeat along u, bit 1 along v, bit 2 clamp to the border colour
    // (else to the edge) on the axes that do not repeat
    uint8_t addressFlags;
    uint8_t filters;  // high nibble non-zero: linear minification; low: linear magnification
    uint8_t mipMode;  // 0 nearest level, 1 linear between levels, 2 level 0 only
    uint8_t level;    // k: level k only; 255: every level from 0
    float border[4];
};
static_assert(sizeof(SamplerState) == 20);

enum SamplerAddress : uint8_t {
    SamplerAddress_RepeatU = 0x1,
    SamplerAddress_RepeatV = 0x2,
    SamplerAddress_Border = 0x4,
};
constexpr uint8_t kAllSamplerLevels = 255;

// A transform of texture coordinates: 3x3, column-major, mapping the
// target's (u, v, 1) to the source's.
struct CopyTransform {
    float m[9];
};

enum PassFlag : uint16_t {
    PassFlag_Open = 0x01,     // begun and its state applied
    PassFlag_KeepOpen = 0x02, // the next draw leaves the pass open (consumed by it)
};

struct PassTarget {
    GpuBackendRecord* backend;
    GpuTexture* texture;
    GpuTextureRef* lease; // null for a whole-texture target
    uint32_t channelMask; // written channels; 15 = all
    uint16_t flags;       // PassFlag
    uint16_t level;       // mip level written
    GpuTextureDesc requested;
    int32_t x0, y0, x1, y1; // scissor rectangle, used when y1 != 0
};

// One input of a node pass (on the stack of a render function).
struct PassInput {
    SamplerState sampler;
    uint32_t slot;          // binding slot: 0 first input, 1 second, ...
    GpuTextureRef* lease;   // borrowed from the engine core unless the pass made it
    float weights[4];       // channel-select weights (in0m, in1m, ...)
    uint32_t deviceSampler; // a backend's sampler object for the binding, 0 when none
};

// The program numbering of the built-in shaders.
constexpr uint32_t kBuiltinFragmentPrograms = 64;
constexpr uint32_t kBuiltinVertexShaders = 3;
// Fragment programs below this number can also be drawn through vector
// shapes (vertex shader 1), from slots of their own.
constexpr uint32_t kShapeDrawnPrograms = 4;

struct ProgramTable {
    GpuBackendRecord* backend;
    // null until first use; a slot keeps the vertex shader of its first request
    GpuProgram* programs[kBuiltinFragmentPrograms];
    GpuVertexShader* vertexShaders[kBuiltinVertexShaders];
    // programs 0-3 with vertex shader 1, null until first use
    GpuProgram* shapePrograms[kShapeDrawnPrograms];
};

// The generated fragment shader of a program node, as the engine binary
// carries it (validated by the caller): GLSL text of textLength bytes, the
// 16-byte digest that keys the dynamic-program cache, and for the Vulkan
// flavour the uniform block size and texture count of its marker block.
struct DynamicShaderSource {
    const uint8_t* digest; // 16 bytes
    const char* text;
    uint32_t textLength;
    uint32_t uniformBlockSize;
    uint32_t textureCount;
};

// What a generated program reads besides its textures, as its shader
// record lists them (the tables' bytes lie in the engine binary, which the
// caller has bounded): texture entry i describes input i, uniform entry k
// names the first of its words in the value block. The backend sets each
// value under its generated name (OpenGL) or packs them into the program's
// block (Vulkan); an entry whose words leave the value block is skipped.
struct DynamicProgramValues {
    const uint8_t* textureWords; // one u32 per input of the draw
    const uint8_t* uniformWords;
    uint32_t uniformCount;
    const uint32_t* valueBlock;
    uint64_t valueWords;
    uint32_t seed;
    bool usesSeed;
};

// Texture entry bits of a generated program: bits 0-1 the filter (1
// nearest, 3 bilinear and the size is read, else bilinear), bits 2-3 the
// addressing (2 clamp to the edge, 3 repeat and the size is read, else
// repeat), bit 4 the channel mask is read.
enum DynamicTextureBits : uint32_t {
    DynamicTexture_FilterMask = 0x3,
    DynamicTexture_Nearest = 0x1,
    DynamicTexture_BilinearWithSize = 0x3,
    DynamicTexture_AddressMask = 0xC,
    DynamicTexture_Clamp = 0x8,
    DynamicTexture_RepeatWithSize = 0xC,
    DynamicTexture_ChannelMask = 0x10,
};
constexpr bool dynamicTextureReadsSize(uint32_t word) {
    return (word & DynamicTexture_FilterMask) == DynamicTexture_BilinearWithSize ||
           (word & DynamicTexture_AddressMask) == DynamicTexture_RepeatWithSize;
}

constexpr uint32_t kDynamicProgramCacheSize = 256;
constexpr uint32_t kShaderDigestBytes = 16;

// An entry of the dynamic-program cache (most recently used first).
struct DynamicProgramEntry {
    DynamicProgramEntry* next;
    DynamicProgramEntry** link;
    GpuProgram* program;
    uint8_t digest[kShaderDigestBytes];
};

// A node result while the host cache holds its pixels: the layout of the
// pixels handed over and the usage to upload them with when they return.
struct EvictedResult {
    PixelLayout layout;
    uint8_t usage;
};

// How the texture pool of an engine differs: the OpenGL engine widens the
// usage by its own rule, buckets every new shareable texture and never
// destroys a texture at release.
enum TexturePoolRules : uint32_t {
    TexturePoolRules_Vulkan = 0,
    TexturePoolRules_OpenGL = 1,
};

// What the shared code must know of the backend linked with it.
struct GpuBackendTraits {
    uint32_t recordSize; // bytes of a record of the GPU record pool (96 OpenGL, 200 Vulkan)
    TexturePoolRules poolRules;
    // Order of 8-bit four-channel pixels in memory, and what a layout's
    // unset order means for them: ChannelOrder_BGRA on OpenGL, _RGBA on Vulkan.
    uint32_t rgba8Order;
    // True when a pass's sampler takes the border colour of its
    // SamplerState (OpenGL); otherwise programs that need a background draw
    // it themselves (Vulkan).
    bool samplerBorderColour;
    // The channel-order byte of an uncompressed one-channel output: 0 on
    // OpenGL, 0xE4 on Vulkan, which reports it for every uncompressed output.
    uint32_t greyOutputOrder;
};

// The blend code attaching sets: no blend state known.
constexpr uint32_t kUnknownBlendCode = 0xFFFF88;

// The backend record: first argument of most backend operations.
struct GpuBackendRecord {
    GpuDeviceState* device;
    uint32_t blendCode; // packed instance blend state set on the device
    FormatCaps caps;    // filled by the backend's initDeviceState
    TexturePool* textures;
    GpuBufferPool* buffers;
    ProgramTable* programs;
    GpuContext* context;
    // Bytes the pools hold for no handle, by BudgetPool. Read by other
    // handles' budget checks, hence atomic; written on the render thread.
    std::atomic<uint64_t> pooledBytes[2];
};

} // namespace korvalith::engine::gpu
