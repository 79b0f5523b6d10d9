// Program nodes on the device: the node's shader record, found through the
// program word of its parameters, built once per digest into a generated
// program and drawn in one full-target pass; a record the device rejects
// sends the node to its native code on the CPU.
#include "engine/gpu/nodes/program_nodes.h"

#include "engine/core/handle.h"
#include "engine/core/node_eval.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_programs.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gpu/nodes/node_pass.h"
#include "engine/gpu/nodes/node_render.h"
#include "korvalith/engine_binary.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace korvalith::engine::gpu {

namespace {

using binary::DynamicShaderRecordHead;
using binary::DynamicShaderVulkanBlock;

// Copies the bytes instead of casting the pointer, so a word can be read at any alignment; node
// lists and record tables are plain byte pointers into the binary.
uint32_t wordAt(const uint8_t* at) {
    uint32_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// Nearest or bilinear, repeated or clamped to the edge, level 0 only.
SamplerState samplerOfTextureWord(uint32_t word) {
    // Only the filter and the address mode come from the word. Nearest needs an exact match, and
    // every address value other than clamp repeats on both axes.
    SamplerState state = defaultSamplerState(0);
    if ((word & DynamicTexture_FilterMask) == DynamicTexture_Nearest) state.filters = 0x00;
    if ((word & DynamicTexture_AddressMask) != DynamicTexture_Clamp)
        state.addressFlags = SamplerAddress_RepeatU | SamplerAddress_RepeatV;
    return state;
}

// The leases of the inputs texture 0 .. T - 1 sample; false when one has
// none, or the record samples more textures than the node lists or than
// the device path binds.
bool textureLeases(const GpuContext& gpu, const NodeEvalFrame& frame, uint32_t textureCount,
                   GpuTextureRef* (&leases)[kMaxDynamicProgramTextures]) {
    // For a program node, `valueOutputs` holds its input list: one u32 node index per texture, in
    // slot order.
    const PixelProgramParams& program = frame.params->pixelProgram;
    const uint32_t listed = program.valueOutputs != nullptr ? program.valueOutputCount : 0;
    // Bounds both the reads from the list and the writes to `leases`. With 3 textures and 2 listed
    // nodes the answer is false, and the caller turns to the CPU path.
    if (textureCount > listed || textureCount > kMaxDynamicProgramTextures) return false;
    const KorvalithHandle_& handle = *gpu.currentHandle;
    for (uint32_t i = 0; i < textureCount; ++i) {
        const uint32_t node = wordAt(program.valueOutputs + 4 * size_t(i));
        // An input must come before this node in the graph, so an index equal to `frame.node` is
        // refused as well.
        if (node >= handle.graph.nodeCount || node >= frame.node) return false;
        const NodeState& state = handle.graph.nodes[node];
        // Stricter than the CPU path, which reads an input without a result as one zero texel;
        // here a single such input gives up the whole device draw.
        if ((state.flags & NodeFlag_HostHeld) != 0 || state.result == nullptr) return false;
        leases[i] = leaseOf(state.result);
    }
    return true;
}

GpuTextureRef* drawGeneratedProgram(GpuContext& gpu, GpuProgram& program, const ShaderRecordView& record,
                                    GpuTextureRef* const (&leases)[kMaxDynamicProgramTextures], GpuTextureDesc desc,
                                    uint32_t seed) {
    PassInput inputs[kMaxDynamicProgramTextures];
    for (uint32_t i = 0; i < record.textureCount; ++i) {
        // Texture word i, input lease i and slot i belong together, so the three must stay in the
        // same order.
        setupTexturePass(inputs[i], gpu, leases[i], samplerOfTextureWord(wordAt(record.textureWords + 4 * size_t(i))));
        inputs[i].slot = i;
    }
    PassTarget target{};
    GpuTextureRef* result = nullptr;
    // The input leases go along as the textures to avoid, since the pass samples them while it
    // writes the target.
    if (acquirePassTarget(target, gpu.backend, desc, leases, record.textureCount)) {
        const NativeStateBlock& state = gpu.currentHandle->graph.mainState;
        const DynamicProgramValues values{record.textureWords, record.uniformWords, record.uniformCount,
                                          state.call.valueBlock, valueBlockWords(state), seed, record.usesSeed};
        drawDynamicProgramPass(target, program, inputs, record.textureCount, values);
        result = leaseWithRequestedUsage(gpu, target);
    }
    // Runs whether or not a target was had, because the inputs were set up before it was asked
    // for.
    for (uint32_t i = 0; i < record.textureCount; ++i) releasePassInput(gpu, inputs[i]);
    return result;
}

} // namespace

std::optional<ShaderRecordView> readShaderRecord(const EngineBinaryView& view, uint32_t offset) {
    const uint64_t size = view.size();
    // Summed in 64 bits, so an offset near the 32-bit limit cannot wrap round and pass the check.
    if (uint64_t(offset) + sizeof(DynamicShaderRecordHead) > size) return std::nullopt;
    const uint8_t* at = view.base + offset;
    DynamicShaderRecordHead head;
    std::memcpy(&head, at, sizeof head);
    // Rounds up to a multiple of 4 that is strictly past the text: a length of 7 gives 8, and 8
    // gives 12.
    const uint64_t tablesAt = sizeof head + ((uint64_t(head.textLength) + 4) & ~uint64_t(3));
    // The extra word is the native function's offset, stored after both tables: 2 uniforms and 1
    // texture make 4 words, 16 bytes.
    const uint64_t tableWords = uint64_t(head.uniformCount) + head.textureCount + 1;
    if (uint64_t(offset) + tablesAt + 4 * tableWords > size) return std::nullopt;
    ShaderRecordView record{};
    record.source.digest = at + offsetof(DynamicShaderRecordHead, digest);
    record.source.text = reinterpret_cast<const char*>(at + sizeof head);
    record.source.textLength = head.textLength;
    // A GLSL 450 record opens its text with the block the Vulkan build
    // reads; the text proper follows it.
    if (head.textLength >= sizeof(DynamicShaderVulkanBlock) &&
        wordAt(at + sizeof head) == binary::kDynamicShaderMarker) {
        DynamicShaderVulkanBlock block;
        std::memcpy(&block, at + sizeof head, sizeof block);
        // Skipping the block shortens only the text. `tablesAt` was computed from the full
        // `textLength`, so the tables stay where they are.
        record.source.text += sizeof block;
        record.source.textLength -= uint32_t(sizeof block);
        record.source.uniformBlockSize = block.uniformBlockSize;
        record.source.textureCount = block.textureCount;
    }
    record.usesSeed = head.usesSeed != 0;
    record.uniformCount = head.uniformCount;
    record.textureCount = head.textureCount;
    record.uniformWords = at + tablesAt;
    record.textureWords = record.uniformWords + 4 * uint64_t(head.uniformCount);
    record.nativeFunction = wordAt(record.textureWords + 4 * uint64_t(head.textureCount));
    return record;
}

GpuTextureRef* renderPixelProgramNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc) {
    if (gpu.currentHandle == nullptr) return nullptr;
    const PixelProgramParams& params = frame.params->pixelProgram;
    // `params.program` is here the offset of a shader record; the native function's offset is read
    // from that record.
    const std::optional<ShaderRecordView> record =
        readShaderRecord(gpu.currentHandle->graph.mainState.view, params.program);
    if (!record) return nullptr;
    GpuTextureRef* leases[kMaxDynamicProgramTextures] = {};
    if (textureLeases(gpu, frame, record->textureCount, leases)) {
        if (GpuProgram* program = getDynamicProgram(gpu.dynamicPrograms, gpu.programs, 0, record->source))
            return drawGeneratedProgram(gpu, *program, *record, leases, desc, params.seed);
    }
    // Reached when an input has no usable lease or no program could be had, not when the draw
    // itself returns null. The CPU path looks up its inputs again, so partly filled `leases` do no
    // harm.
    return renderPixelProgramOnCpu(gpu, frame, desc, record->nativeFunction);
}

} // namespace korvalith::engine::gpu
