// Vertex and instance buffers of the OpenGL engine: the pooled buffer
// record with its GL buffer and the vertex array its draws use.
#pragma once

#include "engine/gl/gl_state.h"
#include "engine/gpu/gpu_records.h"

#include <cstdint>

namespace korvalith::engine::gl {

struct GlBuffer : gpu::GpuBuffer {
    uint32_t name;           // GL buffer object
    uint32_t usageHint;      // GL_STREAM_DRAW (kind 0), GL_STATIC_DRAW (1), GL_DYNAMIC_DRAW (2)
    uint32_t vertexArray;    // GL vertex array of this buffer's draws
    uint16_t attributeMask;  // vertex attributes enabled on that array
    const void* layout;      // the vertex layout last applied to it; null: none
};
static_assert(sizeof(GlBuffer) <= 96, "a record of the GPU record pool of this engine");

inline GlBuffer& glBufferOf(gpu::GpuBuffer& buffer) { return static_cast<GlBuffer&>(buffer); }

// GL's usage hint of a buffer kind (its list: 0, 1 or 2).
uint32_t bufferUsageHint(uint32_t kind);

} // namespace korvalith::engine::gl
