// Instance batches of the pattern pass: producer threads write 48-byte
// PatternInstance records straight into a mapped device buffer, and each
// full buffer becomes one instanced draw of three vertices per instance; at
// the end, the partial buffers of one key, one per thread slot, are drawn
// together as one run. Two buffers per batcher alternate, so the next batch
// is written while the device may still read the previous one.
//
// Threads: a batcher belongs to one thread slot and is written by the one
// thread walking that slot; mapping, drawing, flipping and releasing happen
// on the render-loop thread only (workers hand full buffers over).
#pragma once

#include "engine/gpu/gpu_records.h"

#include <cstdint>

namespace korvalith::engine::gpu {

// One instance, as vertex shader 2 reads it: three vec4 at locations 1-3.
struct PatternInstance {
    float colour[3];   // red, green, blue
    float intensity;   // alpha; the shader multiplies the colour by it
    float extent[2];   // full size of the axis-aligned box, pattern units
    float centre[2];   // pattern space
    float scale[2];    // full size of the shape
    float rotation;    // turns
    float parameter;   // the shape parameter
};
static_assert(sizeof(PatternInstance) == 48);

constexpr uint32_t kInstanceBytes = sizeof(PatternInstance);
constexpr uint32_t kInstancesPerBatch = 5460;
// 262,080 bytes: a batch is this many instances, not a power of two bytes.
constexpr uint32_t kInstanceBatchBytes = kInstancesPerBatch * kInstanceBytes;
// GPU buffer kind of instance buffers: dynamic.
constexpr uint32_t kInstanceBufferKind = 2;

// A buffer pair and its write pointers. Empty when writePosition == start,
// full when it reaches limit. A batcher whose buffers or mapping could not
// be had has start == null and drops what is written to it.
// Each on a cache line of its own: the slots' batchers of one variant lie
// side by side, and the threads walking neighbouring slots move their write
// positions at every instance.
struct alignas(64) InstanceBatcher {
    GpuBuffer* current;
    GpuBuffer* spare;
    uint8_t* writePosition;
    uint8_t* limit; // start + kInstanceBatchBytes
    uint8_t* start; // the mapping of current; null while not mapped
};
static_assert(sizeof(InstanceBatcher) == 64);

// Packed blend state of an instance draw:
//   bits 0-2 colour equation (0 none, 1 add, 2 reverse subtract, 3 minimum,
//   4 maximum); bits 4-6 alpha equation (0: the colour equation and
//   factors apply to alpha too); bits 8-11 source colour factor, 12-15
//   destination colour factor, 16-19 source alpha factor, 20-23
//   destination alpha factor (0 one, 1 zero, 2 source colour, 3 one minus
//   source colour, 4 source alpha, 5 one minus source alpha, 6 destination
//   colour, 7 one minus destination colour, 8 destination alpha, 9 one minus
//   destination alpha). Bits 0-7 all zero: blending off. kUnknownBlendCode
//   (gpu_records.h) equals no real code.
enum InstanceBlendCode : uint32_t {
    InstanceBlend_Off = 0,
    InstanceBlend_GreyAdd = 0x1,       // destination + source
    InstanceBlend_GreyMax = 0x4,       // max(destination, source)
    InstanceBlend_ColourAdd = 0x90011, // colour added; alpha: source x (1 - destination alpha) + destination
    InstanceBlend_ColourOver = 0x5001, // source + destination x (1 - source alpha) on all channels
};

// The blend code of an output (colour or grey) and a blend variant (0, 1).
constexpr uint32_t instanceBlendCode(bool colour, uint32_t variant) {
    if (colour) return (variant & 1) != 0 ? InstanceBlend_ColourOver : InstanceBlend_ColourAdd;
    return (variant & 1) != 0 ? InstanceBlend_GreyMax : InstanceBlend_GreyAdd;
}

constexpr uint32_t kPatternShapes = 17;
constexpr uint32_t kShapeVariants = 2 * kPatternShapes; // shape x 2 + blend variant
constexpr uint32_t kBatcherThreadSlots = 32;
// Image variants: bit 0 blend variant, bit 1 no premultiplication, bits
// 2-3 filtering (0 bilinear within the nearest level, 1 bilinear on level
// 0, 2 nearest on level 0).
constexpr uint32_t kImageVariants = 12;
constexpr uint32_t kImageVariantMask = (1u << kImageVariants) - 1;

// The batchers of one shape variant, one per thread slot, and its program
// (vertex shader 2 with the shape's program; null while the variant is
// unused).
struct ShapeVariantBlock {
    InstanceBatcher batchers[kBatcherThreadSlots];
    GpuProgram* program;
};

// The batchers of one image input, per variant and thread slot; the image's
// lease, its used variants and the selector of its channels ((0, 0, 0, 1)
// for a lease of four channels, else 1 in its highest channel).
struct ImageBatchBlock {
    InstanceBatcher batchers[kImageVariants][kBatcherThreadSlots];
    GpuTextureRef* lease;
    uint32_t variantMask;
    float channelSelector[4];
};

enum InstanceBatchKind : uint32_t {
    InstanceBatchKind_None = 0,
    InstanceBatchKind_Shapes = 1,
    InstanceBatchKind_Images = 2,
};

// What the last batch bound, so that a batch of the same key rebinds only
// its buffer and uniforms. key -1: nothing bound.
struct InstanceBatchBinding {
    uint32_t kind;
    int32_t key;
    GpuProgram* program;
    uint32_t nextTextureUnit; // image batches: the unit a new sampler mode takes
    uint32_t textureUnit;     // the unit the bound image is sampled on
    SamplerState sampler;     // of the bound image variant
};

// The batch side of a pattern walk: the target its batches draw into, the
// variant blocks and their programs, the uniforms every batch sends and the
// blend codes of the two variants. Zeroed, then filled by the pattern pass.
struct InstanceBatchWalk {
    GpuBackendRecord* backend;
    PassTarget* target;
    ShapeVariantBlock shapes[kShapeVariants];
    ImageBatchBlock* images;
    uint32_t imageCount;
    GpuProgram* imageProgram; // vertex shader 2 with the image program
    uint32_t threadSlots;     // slots whose batchers are used: max(1, worker count)
    uint32_t blendCodes[2];   // by blend variant
    float roi0[4];            // region x0, y0, 2 / region width, 2 / region height
    float sz[4];              // pixels per unit in x and y, units per pixel in x and y
    // Set while the walk runs: a drawn batch then flips to its spare buffer.
    // Render-loop thread only.
    bool walking;
    InstanceBatchBinding bound;
};

// The image block of an image batch's key (image index x 16 + variant)
// when the batch can be drawn: the image exists, has a lease covering the
// target's channels, and the variant is one of the block's. Null otherwise
// (the batch's instances are then dropped).
inline const ImageBatchBlock* drawableImageBlock(const InstanceBatchWalk& walk, uint32_t key) {
    const uint32_t image = key >> 4, variant = key & 15;
    const ImageBatchBlock* block = walk.images != nullptr && image < walk.imageCount ? &walk.images[image] : nullptr;
    if (block == nullptr || block->lease == nullptr || variant >= kImageVariants ||
        block->lease->channelMask != walk.target->channelMask) {
        return nullptr;
    }
    return block;
}

// Takes two buffers from the pool and maps the first. False (the batcher
// then drops its instances and holds nothing) when either buffer or the
// mapping could not be had.
bool initInstanceBatcher(GpuBackendRecord& backend, InstanceBatcher& batcher);
// The spare buffer becomes current and is mapped; the write position starts
// over. A mapping that fails leaves the batcher dropping its instances.
void flipInstanceBuffers(GpuBackendRecord& backend, InstanceBatcher& batcher);
// Ends the mapping of the current buffer, if any; the written instances are
// dropped unless drawn first.
void endInstanceMapping(GpuBackendRecord& backend, InstanceBatcher& batcher);
// Gives both buffers back to the pool.
void releaseInstanceBuffers(GpuBackendRecord& backend, InstanceBatcher& batcher);

inline bool instanceBatchEmpty(const InstanceBatcher& batcher) { return batcher.writePosition == batcher.start; }

enum class InstanceWrite : uint8_t {
    Dropped, // the batcher has no mapping
    Written,
    Full, // written, and the buffer is now full: it must be drawn before the next write
};

// Stores the instance at the write position (any thread, the slot's own
// batcher only).
InstanceWrite writeInstance(InstanceBatcher& batcher, const PatternInstance& instance);

// Render-loop thread: writes the instance and draws the batch when that
// filled it (drawInstanceBatch, or drawTexturedInstanceBatch when image).
void emitInstance(InstanceBatchWalk& walk, InstanceBatcher& batcher, uint32_t key, bool image,
                  const PatternInstance& instance);

// Draws every non-empty batcher: shape variants in index order, then every
// image's used variants in ascending order, slot by slot within each; then
// ends the batch state. final: the walk is over first (no batch flips), the
// non-empty batchers of one key are drawn as one run (drawInstanceBatchRun)
// when there are several, an empty batcher just ends its mapping, and every
// buffer goes back to the pool.
void flushInstanceBatches(InstanceBatchWalk& walk, bool final);

} // namespace korvalith::engine::gpu
