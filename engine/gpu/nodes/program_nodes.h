// Program nodes on the GPU engines: the shader record of the engine binary
// drawn as a generated program, or, when the device rejects it, the same
// graph run as native code over the worker pool; value programs always run
// their native code once. The pieces below are shared by the node's two
// paths and exposed for their tests.
#pragma once

#include "engine/gpu/gpu_context.h"
#include "korvalith/native_contract.h"

#include <cstdint>
#include <optional>

namespace korvalith::engine {
struct EngineBinaryView;
struct NodeEvalFrame;
} // namespace korvalith::engine

namespace korvalith::engine::gpu {

// A DynamicShaderRecord read from the engine binary, every table inside
// it. The tables point into the binary.
struct ShaderRecordView {
    DynamicShaderSource source;
    bool usesSeed;
    uint32_t uniformCount;
    uint32_t textureCount;
    const uint8_t* uniformWords;
    const uint8_t* textureWords;
    uint32_t nativeFunction; // offset in the binary's native code
};

// The record at `offset` from the binary's first byte; nothing when its
// head, text or tables leave the binary.
std::optional<ShaderRecordView> readShaderRecord(const EngineBinaryView& view, uint32_t offset);

// Textures a generated program may sample on the GPU path: the texture
// units every OpenGL 3.3 device has in the fragment stage. A program that
// samples more runs on the CPU.
constexpr uint32_t kMaxDynamicProgramTextures = 16;

// How the CPU path cuts a node of 2^log2Width x 2^log2Height pixels: float
// rows of 16 (colour) or 4 (grey) bytes a pixel, bands of at most 32 KiB
// (one row when a row is larger), and a power of two of jobs no larger
// than the enabled workers or the bands, each with the same number of
// bands.
struct ProgramBandPlan {
    uint32_t rowBytes;
    uint32_t log2RowsPerBand;
    uint32_t bands;
    uint32_t jobs;
    uint32_t bandsPerJob;
};
ProgramBandPlan planProgramBands(uint32_t log2Width, uint32_t log2Height, bool colour, uint32_t enabledWorkers);

// The input images native code reads: one record per entry of the node's
// input list, each with its own tightly packed copy of the input's level 0
// (8-bit colour in the engine's 8-bit order), published at words 14-15 of
// the handle's own value block. An entry naming no node before the program,
// or a node without a result on the device, reads as one zero texel.
struct CpuInputRecords {
    native::NativeInputImage* records = nullptr;
    uint32_t count = 0;
};
// A node list of the engine binary: `count` u32 node indices.
struct CpuInputList {
    const uint8_t* nodes = nullptr;
    uint32_t count = 0;
};
// The records of the nodes of the list, for node `node` (entries naming it
// or a later node read as zero); false when an allocation failed (nothing
// is then left allocated).
bool prepareCpuInputs(GpuContext& gpu, KorvalithHandle_& handle, uint32_t node, const CpuInputList& list,
                      CpuInputRecords& out);
// The same for a program node's input list.
bool prepareCpuInputs(GpuContext& gpu, KorvalithHandle_& handle, const NodeEvalFrame& frame, CpuInputRecords& out);
void freeCpuInputs(KorvalithContext_& context, CpuInputRecords& inputs);
// Fills one record from a lease: component kind 3 for half and float
// textures, 1 for 16-bit, 0 for 8-bit; four channels when the lease has all
// four, else its one channel. Block-compressed textures are decoded by the
// device into 8-bit pixels, one channel for BC4 and four for the others,
// whatever the lease's mask. False when the pixels cannot be had.
bool readInputToCpu(native::NativeInputImage& record, GpuContext& gpu, const GpuTextureRef& lease);

// The node's image computed by its native function on the CPU, converted
// into a texture of the node's description.
GpuTextureRef* renderPixelProgramOnCpu(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc,
                                       uint32_t nativeFunction);

// Runs a value program once at (0, 0) on the render thread and copies its
// results into `values` (left as they were when it cannot run).
void evaluateValueProgram(GpuContext& gpu, NodeEvalFrame& frame, uint32_t* values);

} // namespace korvalith::engine::gpu
