#include "engine/gl/gl_api.h" // first: it decides how GL names resolve

#include "engine/gl/gl_buffers.h"
#include "engine/gpu/gpu_backend.h"

namespace korvalith::engine::gl {

uint32_t bufferUsageHint(uint32_t kind) {
    switch (kind) {
    case 1: return GL_STATIC_DRAW;
    case 2: return GL_DYNAMIC_DRAW;
    default: return GL_STREAM_DRAW;
    }
}

} // namespace korvalith::engine::gl

namespace korvalith::engine::gpu {

bool createBufferObject(GpuBuffer& buffer, GpuBackendRecord&, uint32_t capacity, uint32_t kind) {
    // The record comes from the record pool with the shared part only: the
    // GL part is set here.
    gl::GlBuffer& glBuffer = gl::glBufferOf(buffer);
    glBuffer.usageHint = gl::bufferUsageHint(kind);
    glBuffer.attributeMask = 0;
    glBuffer.layout = nullptr;
    glGenVertexArrays(1, &glBuffer.vertexArray);
    glGenBuffers(1, &glBuffer.name);
    glBindBuffer(GL_ARRAY_BUFFER, glBuffer.name);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(capacity & ~3u), nullptr, glBuffer.usageHint);
    return true;
}

void destroyBufferObject(GpuBuffer& buffer, GpuBackendRecord&) {
    gl::GlBuffer& glBuffer = gl::glBufferOf(buffer);
    glDeleteVertexArrays(1, &glBuffer.vertexArray);
    glDeleteBuffers(1, &glBuffer.name);
}

} // namespace korvalith::engine::gpu
