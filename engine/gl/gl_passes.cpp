// Pass drawing of the OpenGL engine: a pass target is attached to the
// engine's one framebuffer, state changes go through the state cache, each
// draw is one triangle over the viewport, and uniform blocks travel in the
// uniform ring.
#include "engine/gl/gl_api.h" // first: it decides how GL names resolve

#include "engine/gl/gl_buffers.h"
#include "engine/gl/gl_instance_batches.h"
#include "engine/gl/gl_programs.h"
#include "engine/gl/gl_state.h"
#include "engine/gl/gl_textures.h"
#include "engine/gl/gl_uniform_ring.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_programs.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "korvalith/engine_binary.h"

#include <cstring>

namespace korvalith::engine::gl {

namespace {

using gpu::GpuProgram;
using gpu::PassTarget;

GpuDeviceState& deviceOf(const PassTarget& target) { return *target.backend->device; }

// Attaches level 0 of the target (passes always draw level 0; lower levels
// come from mip generation) and sets viewport and channel mask.
void openPass(PassTarget& target) {
    if ((target.flags & gpu::PassFlag_Open) != 0) return;
    GpuDeviceState& device = deviceOf(target);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, glTextureOf(*target.texture).name, 0);
    setViewport(device, 1 << target.texture->desc.log2Width, 1 << target.texture->desc.log2Height);
    setColorMask(device, target.channelMask);
    target.flags |= gpu::PassFlag_Open;
}

// On every draw: the target's rectangle (y1 = 0: none) limits it.
void applyScissor(const PassTarget& target) {
    GpuDeviceState& device = deviceOf(target);
    if (target.y1 == 0) {
        disableScissor(device);
        return;
    }
    setScissor(device, uint32_t(target.x0), uint32_t(target.y0), uint32_t(target.x1), uint32_t(target.y1));
}

// Ends the pass unless the caller keeps it open for another draw; a
// mipmapped target gets its lower levels regenerated.
void closePass(PassTarget& target) {
    if ((target.flags & gpu::PassFlag_KeepOpen) != 0) {
        target.flags &= uint16_t(~gpu::PassFlag_KeepOpen);
        return;
    }
    if ((target.texture->desc.usage & gpu::GpuUsage_Mipmapped) != 0)
        applySamplerState(*target.backend, glTextureOf(*target.texture));
    target.flags &= uint16_t(~gpu::PassFlag_Open);
}

// Steps common to every draw once the program's values are written: the
// pending uniform slot, the empty vertex array, blending off, the triangle.
void drawTriangle(gpu::GpuBackendRecord& backend, GpuProgram& program) {
    GpuDeviceState& device = *backend.device;
    if (program.pendingSlot != nullptr) {
        bindUniformSlot(uniformRing(), program.pendingSlot);
        program.pendingSlot = nullptr; // the next draw takes a fresh slot
    }
    bindVertexArray(device, device.vertexArray);
    if (device.blendEnabled != 0) {
        setBlendEnabled(device, false);
        backend.blendCode = gpu::kUnknownBlendCode;
    }
    glDrawArrays(GL_TRIANGLES, 0, 3);
}

// Writes bytes at `within` bytes into a member of the program's pending
// block; nothing when the program has no such member.
void writeMember(gpu::GpuBackendRecord& backend, GpuProgram& program, uint32_t member, const void* bytes,
                 size_t size, size_t within = 0) {
    uint8_t* block = gpu::programUniformBlock(backend, program);
    const int32_t offset = gpu::programMemberOffset(program, member);
    if (block == nullptr || offset < 0 || size_t(offset) + within + size > kUniformSlotSize) return;
    std::memcpy(block + offset + within, bytes, size);
}

// Channel weights of a copy (in0m): a partial source spreads its highest
// channel; a full source into a full target copies, into a partial one
// gives the mean of R, G and B.
void copyWeights(uint32_t sourceMask, uint32_t targetMask, float (&weights)[4]) {
    std::memset(weights, 0, sizeof weights);
    if (sourceMask != 15) {
        weights[gpu::highestChannelOf(sourceMask)] = 1.0f;
    } else if (targetMask == 15) {
        weights[3] = 1.0f;
    } else {
        weights[0] = weights[1] = weights[2] = 0.33333334f;
    }
}

// The channel mask and size a generated program reads of texture i, each
// only where its texture entry asks and the program kept the name.
void setDynamicTextureValues(const GpuProgram& program, uint16_t index, uint32_t word,
                             const gpu::GpuTextureRef& lease) {
    if ((word & gpu::DynamicTexture_ChannelMask) != 0) {
        float mask[4];
        for (uint32_t c = 0; c < 4; ++c) mask[c] = (lease.channelMask >> c & 1) != 0 ? 1.0f : 0.0f;
        setDynamicUniform(dynamicUniformName(program, 'g', index), DynamicUniformType_Float + 4, mask);
    }
    if (gpu::dynamicTextureReadsSize(word)) {
        const float width = float(1u << lease.texture->desc.log2Width);
        const float height = float(1u << lease.texture->desc.log2Height);
        const float size[4] = {width, height, 1.0f / width, 1.0f / height};
        setDynamicUniform(dynamicUniformName(program, 'z', index), DynamicUniformType_Float + 4, size);
    }
}

// Uniform k from the value-block words its entry names; an entry with no
// lanes, more than four, or words past the block sets nothing.
void setDynamicValue(const GpuProgram& program, uint16_t index, uint32_t word,
                     const gpu::DynamicProgramValues& values) {
    const uint32_t slot = binary::ShaderUniformWord::slot(word);
    const uint32_t lanes = binary::ShaderUniformWord::lanes(word);
    if (lanes == 0 || lanes > 4 || uint64_t(slot) + lanes > values.valueWords) return;
    setDynamicUniform(dynamicUniformName(program, 'u', index), word >> 16, values.valueBlock + slot);
}

} // namespace

} // namespace korvalith::engine::gl

namespace korvalith::engine::gpu {

using gl::glTextureOf;

bool acquirePassTarget(PassTarget& target, GpuBackendRecord& backend, GpuTextureDesc desc,
                       GpuTextureRef* const* avoid, uint32_t count) {
    target = PassTarget{};
    target.backend = &backend;
    target.requested = desc;
    const uint32_t channels = channelCountOf(desc.format);
    // The texture is attached to the framebuffer, so it needs device
    // storage and never a CPU copy.
    desc.usage = uint8_t((desc.usage & ~(GpuUsage_CpuTexture | GpuUsage_CpuStaging)) | GpuUsage_RenderTarget);
    GpuPixelFormat format = nearestSupportedFormat(backend.caps, desc.format, desc.usage);
    if (format == GpuFormat_None) {
        desc.usage = uint8_t(desc.usage & ~GpuUsage_NodeResult);
        format = nearestSupportedFormat(backend.caps, desc.format, desc.usage);
    }
    if (format == GpuFormat_None) return false;
    desc.format = format;
    GpuTextureRef* lease = acquireTexture(*backend.textures, desc, channels, avoid, count);
    if (lease == nullptr) return false;
    target.texture = lease->texture;
    target.lease = lease;
    target.channelMask = lease->channelMask;
    return true;
}

void clearTarget(PassTarget& target, const float (&colour)[4]) {
    // The channel mask and the scissor limit the clear, so this engine
    // always clears; GL converts the floats to the texture's format.
    gl::openPass(target);
    gl::applyScissor(target);
    glClearColor(colour[0], colour[1], colour[2], colour[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    gl::closePass(target);
}

void fillTargetByDraw(PassTarget& target, const float (&colour)[4]) {
    GpuBackendRecord& backend = *target.backend;
    GpuProgram* program = getProgram(*backend.programs, 0, BuiltinProgram_Fill);
    if (program == nullptr) return;
    gl::useProgram(*backend.device, program->name);
    gl::writeMember(backend, *program, 0, colour, sizeof colour);
    gl::drawTriangle(backend, *program);
}

void drawCopyPass(GpuBackendRecord& backend, PassTarget& target, GpuTexture& source, uint8_t sourceMask,
                  const CopyTransform* transform, const SamplerState* sampler) {
    const bool plain = sourceMask == target.channelMask && transform == nullptr;
    GpuProgram* program =
        getProgram(*backend.programs, 0, plain ? BuiltinProgram_Copy : BuiltinProgram_TransformedCopy);
    if (program == nullptr) {
        gl::closePass(target);
        return;
    }
    gl::openPass(target);
    gl::applyScissor(target);
    gl::useProgram(*backend.device, program->name);
    if (!plain) {
        float weights[4];
        gl::copyWeights(sourceMask, target.channelMask, weights);
        gl::writeMember(backend, *program, 0, weights, sizeof weights);
        static constexpr CopyTransform kIdentity{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
        const CopyTransform& matrix = transform != nullptr ? *transform : kIdentity;
        // mat3 in std140: three columns of 16 bytes.
        for (uint32_t column = 0; column < 3; ++column)
            gl::writeMember(backend, *program, 1, &matrix.m[3 * column], 3 * sizeof(float), 16 * column);
    }
    glUniform1i(program->samplerLocations[0], 0);
    gl::bindSampledTexture(*backend.device, 0, glTextureOf(source),
                           sampler != nullptr ? *sampler : gl::kDefaultCopySampler);
    gl::drawTriangle(backend, *program);
    gl::closePass(target);
}

void openTargetPass(PassTarget& target) {
    gl::openPass(target);
    gl::applyScissor(target);
}

void closeTargetPass(PassTarget& target) { gl::closePass(target); }

void drawShapeStrip(PassTarget& target, GpuProgram& program, const PassInput* inputs, uint32_t inputCount,
                    const float* points, uint32_t count, bool lines) {
    GpuBackendRecord& backend = *target.backend;
    GpuDeviceState& device = *backend.device;
    constexpr uint32_t kPointBytes = 2 * sizeof(float);
    if (count == 0 || count > INT32_MAX / kPointBytes) return;
    GpuBuffer* buffer = acquireGpuBuffer(*backend.buffers, kPointBytes, count, 0);
    if (buffer == nullptr) return;
    gl::GlBuffer& vertices = gl::glBufferOf(*buffer);
    glBindBuffer(GL_ARRAY_BUFFER, vertices.name);
    glBufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(count * kPointBytes), points);
    gl::openPass(target);
    gl::applyScissor(target);
    gl::useProgram(device, program.name);
    for (uint32_t i = 0; i < inputCount && i < kMaxProgramSamplers; ++i) {
        const PassInput& input = inputs[i];
        if (input.lease == nullptr || input.slot >= device.textureUnits) continue;
        glUniform1i(program.samplerLocations[i], GLint(input.slot));
        gl::bindSampledTexture(device, input.slot, glTextureOf(*input.lease->texture), input.sampler);
    }
    if (program.pendingSlot != nullptr) {
        gl::bindUniformSlot(gl::uniformRing(), program.pendingSlot);
        program.pendingSlot = nullptr;
    }
    gl::applyVertexLayout(device, vertices, gl::kVectorShapeLayout);
    gl::applyInstanceBlendCode(backend, 0);
    glDrawArrays(lines ? GL_LINE_STRIP : GL_TRIANGLE_STRIP, 0, GLsizei(count));
    // GL orders any later write to the buffer after this draw, so it goes
    // back to the pool at once.
    releaseGpuBuffer(*backend.buffers, *buffer);
}

// This engine makes no sampler objects: bindSampledTexture sets the
// input's SamplerState on the texture when the pass binds it.
void prepareInputSampler(GpuBackendRecord&, PassInput&) {}
void releaseInputSampler(GpuBackendRecord&, PassInput&) {}

void drawNodePass(PassTarget& target, GpuProgram& program, const PassInput* inputs, uint32_t inputCount) {
    GpuBackendRecord& backend = *target.backend;
    gl::openPass(target);
    gl::applyScissor(target);
    gl::useProgram(*backend.device, program.name);
    for (uint32_t i = 0; i < inputCount && i < kMaxProgramSamplers; ++i) {
        const PassInput& input = inputs[i];
        if (input.lease == nullptr) continue;
        glUniform1i(program.samplerLocations[i], GLint(input.slot));
        gl::bindSampledTexture(*backend.device, input.slot, glTextureOf(*input.lease->texture), input.sampler);
    }
    gl::drawTriangle(backend, program);
    gl::closePass(target);
}

// Texture i goes to the next free unit, counting only the textures the
// program samples; the caller bounds the count by the units the device has.
void drawDynamicProgramPass(PassTarget& target, GpuProgram& program, const PassInput* inputs, uint32_t inputCount,
                            const DynamicProgramValues& values) {
    GpuBackendRecord& backend = *target.backend;
    gl::openPass(target);
    gl::applyScissor(target);
    gl::useProgram(*backend.device, program.name);
    uint32_t unit = 0;
    for (uint32_t i = 0; i < inputCount && unit < gl::kCachedTextureUnits; ++i) {
        const PassInput& input = inputs[i];
        if (input.lease == nullptr) continue;
        const auto index = uint16_t(i);
        uint32_t word;
        std::memcpy(&word, values.textureWords + 4 * size_t(i), sizeof word);
        const int32_t sampler = gl::dynamicUniformName(program, 's', index);
        if (sampler != -1) {
            glUniform1i(sampler, GLint(unit));
            gl::bindSampledTexture(*backend.device, unit, glTextureOf(*input.lease->texture), input.sampler);
            ++unit;
        }
        gl::setDynamicTextureValues(program, index, word, *input.lease);
    }
    if (values.usesSeed) {
        const GLint seed = glGetUniformLocation(program.name, "useed");
        glUniform1ui(seed, values.seed);
    }
    for (uint32_t k = 0; k < values.uniformCount && k <= 0xFFFF; ++k) {
        uint32_t word;
        std::memcpy(&word, values.uniformWords + 4 * size_t(k), sizeof word);
        gl::setDynamicValue(program, uint16_t(k), word, values);
    }
    gl::drawTriangle(backend, program);
    gl::closePass(target);
}

} // namespace korvalith::engine::gpu
