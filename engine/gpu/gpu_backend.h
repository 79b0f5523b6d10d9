// The operations the GPU engine layer needs from its backend. Each engine
// library links exactly one implementation (engine/gl/ in the OpenGL
// engine, the Vulkan device layer in the Vulkan engine; tests link a mock),
// so these are plain functions bound at link time, not a table. Device
// bring-up (open, close, make current, initDeviceState) is in gpu_device.h.
//
// Every operation runs on the render-loop thread of the current handle, one
// at a time; worker threads never reach them. Only bring-up and
// createDynamicProgram report failure in the layer's design; operations
// that allocate (records, host memory, device objects) also report it here,
// so that an exhausted allocator fails the pass instead of crashing it.
#pragma once

#include "engine/gpu/gpu_format.h"
#include "engine/gpu/gpu_instance_batcher.h"
#include "engine/gpu/gpu_records.h"

#include <cstdint>

namespace korvalith::engine::gpu {

// --- Device ----------------------------------------------------------------

// The fixed facts of the backend: record size, pool rules, 8-bit order.
const GpuBackendTraits& gpuBackendTraits();
// The backend's one device state of the process (one GPU context each).
GpuDeviceState& gpuDeviceState();
// Releases what initDeviceState set up (context release).
void releaseDeviceState(GpuDeviceState& device);
// Largest texture side as log2 for a dimension (1 or 2); 0 for others.
uint32_t maxTextureLog2Size(const GpuDeviceState& device, uint32_t dimension);
// On return all recorded work is submitted and finished.
void waitGpuIdle(GpuDeviceState& device);
// The device-memory limit of a handle that gives none: -1 is unlimited.
int64_t deviceMemoryLimit(const GpuDeviceState& device);

// --- Textures --------------------------------------------------------------

enum TextureAccess : uint32_t {
    TextureAccess_Read = 1,
    TextureAccess_Write = 2,
};

// Initialises the backend part of a texture record whose shared fields the
// pool has set (desc carries the widened usage) and makes its device object
// (usage 0x01 or 0x02) or CPU storage. False when that could not be had:
// nothing is left to destroy.
bool createTextureObject(GpuTexture& texture, GpuBackendRecord& backend, GpuTextureDesc desc);
// Frees the device object or CPU storage (not the record).
void destroyTextureObject(GpuTexture& texture, GpuBackendRecord& backend);
// The level's pixels in CPU memory, described by *layout when given (level
// sizes, format, sRGB byte, row pitch, channel order). TextureAccess_Read
// fills them with the level's content first where the backend keeps it
// elsewhere. Null for every level of a texture without CPU storage or a
// mapping, and for a level the texture does not have.
uint8_t* mapTextureLevel(GpuTexture& texture, GpuBackendRecord& backend, TextureAccess mode, PixelLayout* layout,
                         uint32_t level);
// Ends the access of mapTextureLevel: written data reaches the device
// texture, read copies are freed.
void endTextureAccess(GpuTexture& texture, GpuBackendRecord& backend, uint32_t level);
// A new exclusive device texture with the staged texture's description and
// usage & 0xE7, its levels uploaded from the staging storage. The staged
// lease stays the caller's. Null when no texture could be had.
GpuTextureRef* commitStagedTexture(GpuBackendRecord& backend, uint8_t usage, GpuTextureRef& staged);
// Level 0 of the texture into destination, converted to the destination
// layout (format, pitch, channel order) for the destination's channels,
// taken from the source channels.
void readTexture(GpuBackendRecord& backend, GpuTexture& texture, uint8_t sourceMask, uint8_t* destination,
                 const PixelLayout& destinationLayout, uint8_t destinationMask);
// A texture holding the pixels in the nearest format the device supports
// for the usage, leased for as many channels as the mask has; mips made
// when usage has 0x04. Null when no texture could be had.
GpuTextureRef* uploadImage(GpuBackendRecord& backend, uint8_t usage, uint8_t dimension, const uint8_t* source,
                           const PixelLayout& sourceLayout, uint8_t sourceMask);
// A lease whose texture supports the usage: the same lease, or a copy in a
// supported format (the old lease then stays the caller's). Null when a
// copy was needed and could not be had.
GpuTextureRef* ensureTextureUsage(GpuBackendRecord& backend, uint8_t usage, GpuTextureRef& lease);

// --- Passes ----------------------------------------------------------------

// Fills the target with a texture of the nearest format the device can
// render into, leased for desc's requested channels (avoid: leases whose
// textures must not be shared). False when no texture could be had; the
// target then holds no texture.
bool acquirePassTarget(PassTarget& target, GpuBackendRecord& backend, GpuTextureDesc desc,
                       GpuTextureRef* const* avoid, uint32_t count);
// The target's level (its scissor rectangle when set) holds the colour in
// the target's channels; the pass then ends unless PassFlag_KeepOpen.
void clearTarget(PassTarget& target, const float (&colour)[4]);
// The same by drawing program 3 under the channel mask, colour already in
// the target's component scale; neither opens nor closes the pass.
void fillTargetByDraw(PassTarget& target, const float (&colour)[4]);
// The target's level holds the source sampled through the transform
// (identity when null) with the sampler's first four bytes (clamp to edge,
// bilinear, level 0 when null), channels selected as the masks say.
void drawCopyPass(GpuBackendRecord& backend, PassTarget& target, GpuTexture& source, uint8_t sourceMask,
                  const CopyTransform* transform, const SamplerState* sampler);

// The device sampler of a node input, made from input.sampler once
// setupNodePass has settled it (Vulkan), or nothing (OpenGL binds the
// state with the texture); released after the pass.
void prepareInputSampler(GpuBackendRecord& backend, PassInput& input);
void releaseInputSampler(GpuBackendRecord& backend, PassInput& input);

// Where the uniform block of the program's next draw is written (its
// member offsets from programMemberOffset); null when the program has no
// block. Each call before a draw returns the same block.
uint8_t* programUniformBlock(GpuBackendRecord& backend, GpuProgram& program);
// Byte offset of the program's block member number `member` (members
// numbered in the order of the program's uniform table), -1 when absent.
int32_t programMemberOffset(const GpuProgram& program, uint32_t member);
// Bytes of the program's uniform block; 0 without one.
uint32_t programBlockSize(const GpuProgram& program);

// One full-target triangle: opens the target's pass if it is not open,
// binds the program and its uniform block, input i at binding
// inputs[i].slot with its sampler and level selection, blending off; then
// ends the pass unless PassFlag_KeepOpen (which it clears): the level
// becomes readable and a mipmapped texture gets its lower levels
// regenerated for the target's channels.
void drawNodePass(PassTarget& target, GpuProgram& program, const PassInput* inputs, uint32_t inputCount);

// The same draw with a generated program: input i at binding i, sampled as
// its texture entry says (the caller has settled each input's sampler), and
// the channel masks, sizes, seed and uniforms its record lists.
void drawDynamicProgramPass(PassTarget& target, GpuProgram& program, const PassInput* inputs, uint32_t inputCount,
                            const DynamicProgramValues& values);

// Passes of several draws that are not node passes (instances, vector
// shapes): opens the target's pass if it is not open and applies its
// scissor rectangle.
void openTargetPass(PassTarget& target);
// Ends the pass unless PassFlag_KeepOpen (which it clears): the level
// becomes readable, a mipmapped texture gets its lower levels regenerated.
void closeTargetPass(PassTarget& target);

// --- Programs --------------------------------------------------------------

// Built-in shaders by number, built when the program table first asks;
// null when they cannot be built (the pass then draws nothing).
GpuVertexShader* buildVertexShader(ProgramTable& table, uint32_t index);
void destroyVertexShader(ProgramTable& table, GpuVertexShader& shader);
GpuProgram* buildProgram(ProgramTable& table, uint32_t vertexIndex, uint32_t fragmentIndex);
void destroyProgram(ProgramTable& table, GpuProgram& program);
// A program from an engine binary's generated shader with vertex shader
// vertexIndex; null when the shader is rejected (the node then runs on the
// CPU).
GpuProgram* createDynamicProgram(ProgramTable& table, uint32_t vertexIndex, const DynamicShaderSource& source);
void destroyDynamicProgram(ProgramTable& table, GpuProgram& program);

// --- Buffers ---------------------------------------------------------------

// Makes the device buffer of a pooled buffer record of `capacity` bytes
// for buffer kind `kind` (0 stream, 1 static, 2 dynamic). False when it
// could not be had.
bool createBufferObject(GpuBuffer& buffer, GpuBackendRecord& backend, uint32_t capacity, uint32_t kind);
void destroyBufferObject(GpuBuffer& buffer, GpuBackendRecord& backend);

// --- Instance batches and vector shapes ------------------------------------

// Once per context, on first use: vertex shader 2 and the instance vertex
// layout (flag bit 0 of instancingFlags), or vertex shader 1 and the shape
// vertex layout (bit 1). False when the shader cannot be built.
bool preparePatternDrawing(GpuContext& gpu);
bool prepareVectorDrawing(GpuContext& gpu);
// The buffer's first stride x count bytes mapped for writing, its previous
// content discarded; null when it cannot be mapped.
uint8_t* mapInstanceBuffer(GpuBackendRecord& backend, GpuBuffer& buffer);
void unmapInstanceBuffer(GpuBackendRecord& backend, GpuBuffer& buffer);
// Draws the current buffer's instances into the walk's target with the
// shape variant `key`'s program and blend state, "roi0" and "sz"; the
// mapping ends, and while the walk runs the buffers flip.
void drawInstanceBatch(InstanceBatchWalk& walk, InstanceBatcher& batcher, uint32_t key);
// The same for image instances, key = image index x 16 + variant: the
// image program with the image sampled by the variant's filtering, its
// channel selector and premultiplication. An image whose lease covers other
// channels than the target's lease draws nothing (its instances are
// dropped).
void drawTexturedInstanceBatch(InstanceBatchWalk& walk, InstanceBatcher& batcher, uint32_t key);
// After the walk (not while it runs): the batches of `count` non-empty
// batchers of one key, given in drawing order, drawn as drawInstanceBatch or
// drawTexturedInstanceBatch would draw them one after another, with the
// same result, but at the cost of about one batch: no pass or submission
// of its own per batcher. Every batcher's mapping ends.
void drawInstanceBatchRun(InstanceBatchWalk& walk, InstanceBatcher* const* batchers, uint32_t count, uint32_t key,
                          bool image);
// Ends the bound batch state (kind none, key -1).
void endInstanceBatchState(InstanceBatchWalk& walk);
// One vector shape: count points (x, y pairs, 0..1 over the target, y
// downwards) drawn as a triangle strip, or as a line strip, with the
// program and its uniform block, input i at binding inputs[i].slot with its
// sampler; blending off. Opens the target's pass if it is not open and
// leaves it open.
void drawShapeStrip(PassTarget& target, GpuProgram& program, const PassInput* inputs, uint32_t inputCount,
                    const float* points, uint32_t count, bool lines);

} // namespace korvalith::engine::gpu
