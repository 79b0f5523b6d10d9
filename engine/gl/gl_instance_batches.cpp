// Pattern instance batches on OpenGL: each batcher buffer keeps its own
// vertex array with the instance layout, so alternating buffers re-specifies
// nothing; a batch unmaps its buffer, binds the variant's program and blend
// state only when the batch key changed, sends "roi0" and "sz" by name and
// draws three vertices per instance.
#include "engine/gl/gl_api.h" // first: it decides how GL names resolve

#include "engine/gl/gl_instance_batches.h"

#include "engine/gl/gl_buffers.h"
#include "engine/gl/gl_programs.h"
#include "engine/gl/gl_state.h"
#include "engine/gl/gl_textures.h"
#include "engine/gl/gl_uniform_ring.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_context.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_programs.h"
#include "engine/gpu/gpu_texture_pool.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace korvalith::engine::gl {

namespace {

using gpu::InstanceBatcher;
using gpu::InstanceBatchWalk;

constexpr uint32_t kPatternVertexShader = 2;
constexpr uint32_t kVectorVertexShader = 1;

// Members of the image program's block.
enum ImageMember : uint32_t {
    ImageMember_Selector = 0, // "s"
    ImageMember_Premultiply = 1,
};

constexpr GLenum kEquations[8] = {GL_FUNC_ADD, GL_FUNC_ADD, GL_FUNC_REVERSE_SUBTRACT, GL_MIN,
                                  GL_MAX,      GL_FUNC_ADD, GL_FUNC_ADD,              GL_FUNC_ADD};
constexpr GLenum kFactors[16] = {GL_ONE,       GL_ZERO,           GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR,
                                 GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_DST_COLOR, GL_ONE_MINUS_DST_COLOR,
                                 GL_DST_ALPHA, GL_ONE_MINUS_DST_ALPHA, GL_ZERO,      GL_ZERO,
                                 GL_ZERO,      GL_ZERO,           GL_ZERO,      GL_ZERO};

GLenum factorAt(uint32_t code, uint32_t shift) { return kFactors[(code >> shift) & 0xF]; }

void setBatchUniforms(const InstanceBatchWalk& walk, const gpu::GpuProgram& program) {
    glUniform4fv(glGetUniformLocation(program.name, "roi0"), 1, walk.roi0);
    glUniform4fv(glGetUniformLocation(program.name, "sz"), 1, walk.sz);
}

// The batch's instances are dropped: its mapping ends and, while the walk
// runs, the buffers flip so that the slot can write on.
void dropBatch(InstanceBatchWalk& walk, InstanceBatcher& batcher) {
    gpu::endInstanceMapping(*walk.backend, batcher);
    if (walk.walking) gpu::flipInstanceBuffers(*walk.backend, batcher);
}

// Draws the buffer's first `instances` instances with the bound program.
void drawInstances(InstanceBatchWalk& walk, gpu::GpuBuffer& buffer, GLsizei instances) {
    GpuDeviceState& device = *walk.backend->device;
    gpu::openTargetPass(*walk.target);
    applyVertexLayout(device, glBufferOf(buffer), kPatternInstanceLayout);
    gpu::GpuProgram& program = *walk.bound.program;
    if (program.pendingSlot != nullptr) {
        bindUniformSlot(uniformRing(), program.pendingSlot);
        program.pendingSlot = nullptr; // the next draw takes a fresh slot
    }
    if (instances > 0) glDrawArraysInstanced(GL_TRIANGLES, 0, 3, instances);
}

GLsizei batchInstances(const InstanceBatcher& batcher) {
    return GLsizei((batcher.writePosition - batcher.start) / gpu::kInstanceBytes);
}

void submitInstanceBatch(InstanceBatchWalk& walk, InstanceBatcher& batcher) {
    const GLsizei instances = batchInstances(batcher);
    gpu::endInstanceMapping(*walk.backend, batcher);
    drawInstances(walk, *batcher.current, instances);
    if (walk.walking) gpu::flipInstanceBuffers(*walk.backend, batcher);
}

// Image variant bits 2-3: 0 bilinear within the nearest level of all, 1
// bilinear on level 0, 2 (and 3) nearest on level 0; outside the image a
// transparent border.
gpu::SamplerState imageSampler(uint32_t variant) {
    gpu::SamplerState sampler{};
    sampler.addressFlags = gpu::SamplerAddress_Border;
    const uint32_t mode = (variant >> 2) & 3;
    sampler.filters = mode == 0 || mode == 1 ? 0x11 : 0x00;
    sampler.mipMode = mode == 0 ? 0 : 2;
    sampler.level = mode == 0 ? gpu::kAllSamplerLevels : 0;
    return sampler;
}

// The unit a new sampler mode takes: the next one, back to unit 0 once the
// device's units are used up (every earlier batch is drawn already, so its
// binding may be replaced).
uint32_t takeTextureUnit(const GpuDeviceState& device, gpu::InstanceBatchBinding& bound) {
    if (bound.nextTextureUnit >= device.textureUnits) bound.nextTextureUnit = 0;
    return bound.nextTextureUnit++;
}

} // namespace

uint32_t blendEquationOf(uint32_t code) { return kEquations[code & 7]; }
uint32_t blendFactorOf(uint32_t code) { return kFactors[code & 15]; }

void applyInstanceBlendCode(gpu::GpuBackendRecord& backend, uint32_t code) {
    GpuDeviceState& device = *backend.device;
    const uint32_t current = backend.blendCode;
    if (code == current) return;
    if ((code & 0xF0) != 0) {
        setBlendEnabled(device, true);
        if ((code & 0xFF) != (current & 0xFF))
            glBlendEquationSeparate(kEquations[code & 7], kEquations[(code >> 4) & 7]);
        if (((code ^ current) & 0xFFFF00) != 0 || (current & 0xF0) == 0)
            glBlendFuncSeparate(factorAt(code, 8), factorAt(code, 12), factorAt(code, 16), factorAt(code, 20));
    } else if ((code & 0xF) != 0) {
        setBlendEnabled(device, true);
        if ((code & 0xFF) != (current & 0xFF)) glBlendEquation(kEquations[code & 7]);
        if (((code ^ current) & 0xFFF0) != 0) glBlendFunc(factorAt(code, 8), factorAt(code, 12));
    } else {
        setBlendEnabled(device, false);
        code = current & ~0xFu;
    }
    backend.blendCode = code;
}

} // namespace korvalith::engine::gl

namespace korvalith::engine::gpu {

bool preparePatternDrawing(GpuContext& gpu) {
    if ((gpu.instancingFlags & 1) != 0) return true;
    if (getVertexShader(gpu.programs, gl::kPatternVertexShader) == nullptr) return false;
    gpu.instancingFlags |= 1;
    return true;
}

bool prepareVectorDrawing(GpuContext& gpu) {
    if ((gpu.instancingFlags & 2) != 0) return true;
    if (getVertexShader(gpu.programs, gl::kVectorVertexShader) == nullptr) return false;
    gpu.instancingFlags |= 2;
    return true;
}

namespace {

// The key's shape program, blend state and uniforms become the batch
// state; false when the key has no program (its batches are dropped).
bool bindShapeKey(InstanceBatchWalk& walk, uint32_t key) {
    InstanceBatchBinding& bound = walk.bound;
    if (bound.kind != InstanceBatchKind_Shapes || int32_t(key) != bound.key) {
        endInstanceBatchState(walk);
        GpuProgram* program = key < kShapeVariants ? walk.shapes[key].program : nullptr;
        if (program == nullptr) return false;
        gl::useProgram(*walk.backend->device, program->name);
        bound.kind = InstanceBatchKind_Shapes;
        bound.key = int32_t(key);
        bound.program = program;
        gl::applyInstanceBlendCode(*walk.backend, walk.blendCodes[key & 1]);
    }
    gl::setBatchUniforms(walk, *bound.program);
    return true;
}

// The image program, the image on its unit and sampler, the selector,
// premultiplication, blend state and uniforms become the batch state;
// false when the batch cannot be drawn (its instances are dropped).
bool bindImageKey(InstanceBatchWalk& walk, uint32_t key) {
    GpuBackendRecord& backend = *walk.backend;
    GpuDeviceState& device = *backend.device;
    InstanceBatchBinding& bound = walk.bound;
    const uint32_t variant = key & 15;
    const ImageBatchBlock* block = drawableImageBlock(walk, key);
    if (block == nullptr) return false;
    if (bound.kind == InstanceBatchKind_Shapes) {
        bound.kind = InstanceBatchKind_None;
        bound.key = -1;
    }
    if (bound.kind != InstanceBatchKind_Images) {
        if (walk.imageProgram == nullptr) return false;
        gl::useProgram(device, walk.imageProgram->name);
        bound.program = walk.imageProgram;
        bound.nextTextureUnit = 0;
        bound.kind = InstanceBatchKind_Images;
        bound.key = -1;
    }
    GpuProgram& program = *bound.program;
    gl::setBatchUniforms(walk, program);
    if (int32_t(key) != bound.key) {
        if (bound.key < 0 || ((uint32_t(bound.key) ^ key) & 0xC) != 0) {
            bound.sampler = gl::imageSampler(variant);
            bound.textureUnit = gl::takeTextureUnit(device, bound);
            glUniform1i(program.samplerLocations[0], GLint(bound.textureUnit));
        }
        const float premultiply = (variant & 2) != 0 ? 0.0f : 1.0f;
        uint8_t* uniforms = programUniformBlock(backend, program);
        const int32_t selectorAt = programMemberOffset(program, gl::ImageMember_Selector);
        const int32_t premultiplyAt = programMemberOffset(program, gl::ImageMember_Premultiply);
        if (uniforms != nullptr && selectorAt >= 0 && uint32_t(selectorAt) + 16 <= gl::kUniformSlotSize)
            std::memcpy(uniforms + selectorAt, block->channelSelector, 16);
        if (uniforms != nullptr && premultiplyAt >= 0 && uint32_t(premultiplyAt) + 4 <= gl::kUniformSlotSize)
            std::memcpy(uniforms + premultiplyAt, &premultiply, 4);
        gl::bindSampledTexture(device, bound.textureUnit, gl::glTextureOf(*block->lease->texture), bound.sampler);
        gl::applyInstanceBlendCode(backend, walk.blendCodes[key & 1]);
        bound.key = int32_t(key);
    }
    return true;
}

} // namespace

void drawInstanceBatch(InstanceBatchWalk& walk, InstanceBatcher& batcher, uint32_t key) {
    if (bindShapeKey(walk, key))
        gl::submitInstanceBatch(walk, batcher);
    else
        gl::dropBatch(walk, batcher);
}

void drawTexturedInstanceBatch(InstanceBatchWalk& walk, InstanceBatcher& batcher, uint32_t key) {
    if (bindImageKey(walk, key))
        gl::submitInstanceBatch(walk, batcher);
    else
        gl::dropBatch(walk, batcher);
}

void drawInstanceBatchRun(InstanceBatchWalk& walk, InstanceBatcher* const* batchers, uint32_t count, uint32_t key,
                          bool image) {
    GpuBackendRecord& backend = *walk.backend;
    count = std::min(count, kBatcherThreadSlots);
    if (!(image ? bindImageKey(walk, key) : bindShapeKey(walk, key))) {
        for (uint32_t i = 0; i < count; ++i) gl::dropBatch(walk, *batchers[i]);
        return;
    }
    // The mappings are write-only: the batches are put together on the
    // device, copied in order into one buffer that is drawn once.
    GLsizei instances[kBatcherThreadSlots];
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        instances[i] = gl::batchInstances(*batchers[i]);
        total += uint64_t(instances[i]);
        endInstanceMapping(backend, *batchers[i]);
    }
    GpuBuffer* merged = total > 1 && total <= UINT32_MAX / kInstanceBytes
                            ? acquireGpuBuffer(*backend.buffers, kInstanceBytes, uint32_t(total), kInstanceBufferKind)
                            : nullptr;
    if (merged == nullptr) {
        // No buffer to put them in: one draw each, in order.
        for (uint32_t i = 0; i < count; ++i) gl::drawInstances(walk, *batchers[i]->current, instances[i]);
        return;
    }
    glBindBuffer(GL_COPY_WRITE_BUFFER, gl::glBufferOf(*merged).name);
    GLintptr offset = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const auto bytes = GLsizeiptr(instances[i]) * GLsizeiptr(kInstanceBytes);
        if (bytes == 0) continue;
        glBindBuffer(GL_COPY_READ_BUFFER, gl::glBufferOf(*batchers[i]->current).name);
        glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, offset, bytes);
        offset += bytes;
    }
    gl::drawInstances(walk, *merged, GLsizei(total));
    // GL runs the draw before any later write to the buffer.
    releaseGpuBuffer(*backend.buffers, *merged);
}

void endInstanceBatchState(InstanceBatchWalk& walk) {
    walk.bound.kind = InstanceBatchKind_None;
    walk.bound.key = -1;
}

} // namespace korvalith::engine::gpu
