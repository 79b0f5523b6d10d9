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

// An entry of a vertex layout: semantic kind and index (unused here),
// number of floats, rate (1 per vertex, 2 per instance). A layout ends with
// an entry of 0 floats. Locations count from 0, or from 1 when the first
// entry is per instance; each attribute starts where the previous one ends.
struct VertexLayoutEntry {
    uint8_t semantic;
    uint8_t semanticIndex;
    uint8_t floats;
    uint8_t rate;
};
static_assert(sizeof(VertexLayoutEntry) == 4);

// Pattern instances: three vec4 per 48-byte instance at locations 1-3.
extern const VertexLayoutEntry kPatternInstanceLayout[4];
// Vector shapes: one vec2 per vertex at location 0.
extern const VertexLayoutEntry kVectorShapeLayout[2];

// Binds the buffer's own vertex array (through the state cache) and, when
// the layout is not the one last applied to it, points its attributes at
// the buffer with the layout.
void applyVertexLayout(GpuDeviceState& device, GlBuffer& buffer, const VertexLayoutEntry* layout);

// GL's usage hint of a buffer kind (its list: 0, 1 or 2).
uint32_t bufferUsageHint(uint32_t kind);

} // namespace korvalith::engine::gl
