// The program table of the built-in shaders and the cache of dynamic
// programs. Programs are built on first use and live until context release;
// dynamic programs are kept most recently used first, at most 256.
#pragma once

#include "engine/gpu/gpu_records.h"

#include <cstdint>

namespace korvalith::engine::gpu {

void initProgramTable(ProgramTable& table, GpuBackendRecord& backend);
// The vertex shader by number (0-2), built on first use; null when it
// cannot be built or the number is out of range.
GpuVertexShader* getVertexShader(ProgramTable& table, uint32_t index);
// The built-in fragment program by number (0-63), built on first use with
// the vertex shader of that first request, which stays with it.
GpuProgram* getProgram(ProgramTable& table, uint32_t vertexIndex, uint32_t fragmentIndex);
// Built-in fragment program 0-3 built with vertex shader 1 (shape
// vertices), whatever vertex shader its own slot keeps: the blend node
// draws its crop coverage through vector shapes with programs 2 and 3.
// Null when it cannot be built or the number is out of range.
GpuProgram* getShapeProgram(ProgramTable& table, uint32_t fragmentIndex);
// Destroys every built program and vertex shader.
void destroyPrograms(ProgramTable& table);

// The digests of the last shaders the driver refused, so that a refused
// record goes to the driver once and not at every render before its node
// falls back to the CPU; the oldest is forgotten first.
constexpr uint32_t kRejectedShaderMemo = 64;

struct RejectedShaders {
    uint8_t digests[kRejectedShaderMemo][kShaderDigestBytes] = {};
    uint32_t count = 0; // remembered, at most kRejectedShaderMemo
    uint32_t next = 0;  // the slot the next refusal overwrites
};

struct DynamicProgramCache {
    DynamicProgramEntry* head = nullptr; // most recently used
    uint32_t count = 0;
    RejectedShaders rejected;
};

// The cached or newly built program of a generated shader, keyed by its
// digest; null when it cannot be built (the node then runs on the CPU).
// A digest the driver refused is not offered to it again while remembered.
GpuProgram* getDynamicProgram(DynamicProgramCache& cache, ProgramTable& table, uint32_t vertexIndex,
                              const DynamicShaderSource& source);
void destroyDynamicPrograms(DynamicProgramCache& cache, ProgramTable& table);

} // namespace korvalith::engine::gpu
