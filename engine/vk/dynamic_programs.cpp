// Generated programs of the Vulkan device layer: the GLSL 450 text of an
// engine binary's shader record, compiled to SPIR-V by the framework's
// shader compiler, drawn with vertex shader 0 over a pipeline of its own.
// Its uniform block (set 1, binding 0) is packed by std140 rules in the
// order the record lists its inputs: per texture the channel mask and the
// size it reads, then the seed, then each uniform. A text the compiler
// refuses gives no program, and the node runs on the CPU.
#include "engine/gpu/gpu_programs.h"
#include "korvalith/engine_binary.h"
#include "korvalith/render/qvr_shader_compiler.h"
#include "engine/vk/device_programs.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace korvalith::engine::gpu {

namespace {

// Staging of the block's values: each value at the next offset its size
// aligns to (4, 8, or 16 for 12 and 16 bytes); false once one would pass
// the block's end (the rest stays zero).
class BlockPacker {
public:
    BlockPacker(uint8_t* block, uint32_t size) : block_(block), size_(size) { std::memset(block, 0, size); }
    bool put(const void* bytes, uint32_t length) {
        const uint32_t align = length <= 4 ? 4 : length <= 8 ? 8 : 16;
        const uint32_t at = (offset_ + align - 1) & ~(align - 1);
        if (!fits_ || at > size_ || length > size_ - at) return fits_ = false;
        if (bytes != nullptr) std::memcpy(block_ + at, bytes, length);
        offset_ = at + length;
        return true;
    }

private:
    uint8_t* block_;
    uint32_t size_;
    uint32_t offset_ = 0;
    bool fits_ = true;
};

uint32_t wordAt(const uint8_t* at) {
    uint32_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

void packBlock(GpuDeviceState& device, const GpuProgram& program, const PassInput* inputs, uint32_t inputCount,
               const DynamicProgramValues& values) {
    BlockPacker packer(device.uniformBytes, program.blockSize);
    for (uint32_t i = 0; i < inputCount; ++i) {
        const uint32_t word = wordAt(values.textureWords + 4 * size_t(i));
        const GpuTextureRef* lease = inputs[i].lease;
        if ((word & DynamicTexture_ChannelMask) != 0) {
            float mask[4] = {};
            for (uint32_t c = 0; c < 4 && lease != nullptr; ++c)
                mask[c] = (lease->channelMask >> c & 1) != 0 ? 1.0f : 0.0f;
            packer.put(mask, sizeof mask);
        }
        if (dynamicTextureReadsSize(word)) {
            float size[4] = {};
            if (lease != nullptr) {
                const float width = float(1u << lease->texture->desc.log2Width);
                const float height = float(1u << lease->texture->desc.log2Height);
                size[0] = width;
                size[1] = height;
                size[2] = 1.0f / width;
                size[3] = 1.0f / height;
            }
            packer.put(size, sizeof size);
        }
    }
    if (values.usesSeed) packer.put(&values.seed, 4);
    for (uint32_t k = 0; k < values.uniformCount; ++k) {
        const uint32_t word = wordAt(values.uniformWords + 4 * size_t(k));
        const uint32_t slot = binary::ShaderUniformWord::slot(word);
        const uint32_t lanes = binary::ShaderUniformWord::lanes(word);
        if (lanes == 0 || lanes > 4) continue;
        // Words past the value block leave their place zero.
        const bool inside = values.valueBlock != nullptr && uint64_t(slot) + lanes <= values.valueWords;
        packer.put(inside ? values.valueBlock + slot : nullptr, 4 * lanes);
    }
}

// Blending off, as every pass outside instance and shape draws.
void blendOff(GpuDeviceState& device) {
    if (device.statePairs[2][1] == 0) return;
    device.statePairs[2][1] = 0;
    device.statesChanged = true;
}

} // namespace

GpuProgram* createDynamicProgram(ProgramTable& table, uint32_t vertexIndex, const DynamicShaderSource& source) {
    GpuDeviceState& device = *table.backend->device;
    if (!device.renderer || source.text == nullptr || source.textLength == 0 ||
        source.textureCount > kMaxDynamicSamplers ||
        source.uniformBlockSize > kUniformBufferBytes)
        return nullptr;
    GpuVertexShader* vertex = getVertexShader(table, vertexIndex);
    if (vertex == nullptr) return nullptr;
    // The text ends at its terminating zero, or at the record's length.
    const uint64_t length = strnlen(source.text, source.textLength);
    uint64_t blobSize = 0;
    void* blob = nullptr;
    if (!compileShaderText(device, source.text, length, QVRShaderStage_Fragment, QVRShaderOption_NoOptimization,
                           blobSize, blob))
        return nullptr;
    auto* program = new (std::nothrow) GpuProgram{};
    if (program == nullptr) {
        std::free(blob);
        return nullptr;
    }
    program->vertex = vertex;
    program->builtin = nullptr;
    program->samplerCount = source.textureCount;
    program->dynamicTextureCount = source.textureCount;
    program->blockSize = source.uniformBlockSize;
    const bool built = createProgramPipeline(device, *program, blobSize, blob);
    // The resource context copied the code.
    std::free(blob);
    if (!built) {
        delete program;
        return nullptr;
    }
    return program;
}

void destroyDynamicProgram(ProgramTable& table, GpuProgram& program) {
    destroyProgramObjects(*table.backend->device, program);
    delete &program;
}

void drawDynamicProgramPass(PassTarget& target, GpuProgram& program, const PassInput* inputs, uint32_t inputCount,
                            const DynamicProgramValues& values) {
    GpuDeviceState& device = *target.backend->device;
    bool complete = device.renderer != nullptr && inputCount == program.samplerCount;
    for (uint32_t i = 0; i < inputCount && complete; ++i)
        complete = inputs[i].lease != nullptr && inputs[i].deviceSampler != 0;
    if (!complete) {
        closeTargetPass(target);
        return;
    }
    prepareTarget(target);
    useProgram(device, program);
    if (program.blockSize != 0) {
        packBlock(device, program, inputs, inputCount, values);
        uploadUniforms(device, program.blockSize);
    }
    clearBindings(device);
    for (uint32_t i = 0; i < inputCount; ++i)
        bindTexture(device, deviceTexture(*inputs[i].lease->texture), inputs[i].sampler.level, inputs[i].deviceSampler);
    blendOff(device);
    recordDraw(device, DevicePrimitive_TriangleList, 3, 1, 0);
    finishTarget(target);
}

} // namespace korvalith::engine::gpu
