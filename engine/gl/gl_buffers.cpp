#include "engine/gl/gl_api.h" // first: it decides how GL names resolve

#include "engine/gl/gl_buffers.h"
#include "engine/gpu/gpu_backend.h"

namespace korvalith::engine::gl {

const VertexLayoutEntry kPatternInstanceLayout[4] = {{6, 0, 4, 2}, {6, 1, 4, 2}, {6, 2, 4, 2}, {0, 0, 0, 0}};
const VertexLayoutEntry kVectorShapeLayout[2] = {{1, 0, 2, 1}, {0, 0, 0, 0}};

uint32_t bufferUsageHint(uint32_t kind) {
    switch (kind) {
    case 1: return GL_STATIC_DRAW;
    case 2: return GL_DYNAMIC_DRAW;
    default: return GL_STREAM_DRAW;
    }
}

void applyVertexLayout(GpuDeviceState& device, GlBuffer& buffer, const VertexLayoutEntry* layout) {
    bindVertexArray(device, buffer.vertexArray);
    if (buffer.layout == layout) return;
    glBindBuffer(GL_ARRAY_BUFFER, buffer.name);
    GLuint location = layout[0].rate == 2 ? 1 : 0;
    uintptr_t offset = 0;
    for (const VertexLayoutEntry* entry = layout; entry->floats != 0; ++entry, ++location) {
        glVertexAttribPointer(location, entry->floats, GL_FLOAT, GL_FALSE, GLsizei(buffer.stride),
                              reinterpret_cast<const void*>(offset));
        glVertexAttribDivisor(location, entry->rate != 1 ? 1 : 0);
        if ((buffer.attributeMask & (1u << location)) == 0) {
            glEnableVertexAttribArray(location);
            buffer.attributeMask = uint16_t(buffer.attributeMask | (1u << location));
        }
        offset += 4u * entry->floats;
    }
    buffer.layout = layout;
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

void destroyBufferObject(GpuBuffer& buffer, GpuBackendRecord& backend) {
    gl::GlBuffer& glBuffer = gl::glBufferOf(buffer);
    // GL may hand the name out again: the cache must not think it bound.
    if (backend.device != nullptr && backend.device->boundVertexArray == glBuffer.vertexArray)
        backend.device->boundVertexArray = gl::kNoGlName;
    glDeleteVertexArrays(1, &glBuffer.vertexArray);
    glDeleteBuffers(1, &glBuffer.name);
}

uint8_t* mapInstanceBuffer(GpuBackendRecord&, GpuBuffer& buffer) {
    const uint64_t bytes = uint64_t(buffer.stride) * buffer.count;
    if (bytes == 0 || bytes > buffer.capacity) return nullptr;
    glBindBuffer(GL_ARRAY_BUFFER, gl::glBufferOf(buffer).name);
    return static_cast<uint8_t*>(
        glMapBufferRange(GL_ARRAY_BUFFER, 0, GLsizeiptr(bytes), GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT));
}

void unmapInstanceBuffer(GpuBackendRecord&, GpuBuffer& buffer) {
    glBindBuffer(GL_ARRAY_BUFFER, gl::glBufferOf(buffer).name);
    glUnmapBuffer(GL_ARRAY_BUFFER);
}

} // namespace korvalith::engine::gpu
