// Built-in programs of the Vulkan engine: GLSL 450 texts compiled to
// SPIR-V by the framework's shader compiler, a resource-list layout of one
// combined image sampler per sampler (set 0, binding i) and a framework
// pipeline whose one shader input also carries the uniform block as a
// dynamic uniform buffer (set 1, binding 0).
#include "engine/gpu/gpu_programs.h"
#include "korvalith/render/qvr_shader_compiler.h"
#include "engine/vk/builtin_shader_texts.h"
#include "engine/vk/device_bindings.h"
#include "engine/vk/device_programs.h"
#include "render/vulkan/pipelines/pipelines.h"
#include "render/vulkan/pipelines/render_states.h"
#include "render/vulkan/resources/resource_list_layouts.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace korvalith::engine::gpu {

namespace {

using render::vulkan::QVRPushConstantRangeDesc;
using render::vulkan::QVRResourceListLayoutEntry;
using render::vulkan::QVRVulkanShaderInput;

// Blobs come from the C heap (aligned to 16), freed with free().
void* heapAllocate(void*, uint64_t size, uint32_t alignment) {
    // An alignment that is not a power of two, or a size so large that rounding it up would
    // overflow, gives null. The size is rounded up because aligned_alloc wants a multiple of the
    // alignment: 20 bytes at alignment 16 become (20 + 15) / 16 * 16 = 32.
    const uint64_t align = alignment < 16 ? 16 : alignment;
    if (align & (align - 1) || size > UINT64_MAX - align)
        return nullptr;
    return std::aligned_alloc(align, (size + align - 1) / align * align);
}
// Moves by allocating anew and copying the smaller of the two sizes, so oldSize must be the true
// size of the block. When the allocation fails for a nonzero newSize the old block stays valid and
// still belongs to the caller; a newSize of zero frees it.
void* heapReallocate(void* userData, void* pointer, uint64_t oldSize, uint64_t newSize) {
    void* moved = heapAllocate(userData, newSize, 16);
    if (moved && pointer)
        std::memcpy(moved, pointer, oldSize < newSize ? oldSize : newSize);
    if (moved || !newSize)
        std::free(pointer);
    return moved;
}
void heapFree(void*, void* pointer) { std::free(pointer); }

const IQVRShaderCompiler2* shaderCompiler(GpuDeviceState& device) {
    void* table = nullptr;
    device.registry->acquireInterface("IQVRShaderCompiler2", QVRInterfaceSize_IQVRShaderCompiler2, &table);
    return static_cast<const IQVRShaderCompiler2*>(table);
}

// The per-draw states every program pipeline starts from: its vertex
// shader's topology, one attachment, one viewport, one scissor, no culling.
uint64_t statePair(uint32_t id, uint32_t value) { return uint64_t{value} << 32 | id; }

} // namespace

// On success the caller owns the blob and releases it with free(); on failure the size is 0 and
// the blob null, since both are cleared before anything can fail. A null or empty text counts as a
// failure. The preamble lets one text yield two variants, as buildVertexShader does.
bool compileShaderText(GpuDeviceState& device, const char* text, uint64_t length, uint32_t stage, uint32_t options,
                       uint64_t& blobSize, void*& blob, const char* preamble) {
    blobSize = 0;
    blob = nullptr;
    const IQVRShaderCompiler2* compiler = shaderCompiler(device);
    if (!compiler || !compiler->CompileShader2 || !text || !length)
        return false;
    QVRShaderSourceDesc2 desc{};
    desc.code = text;
    desc.codeSize = length;
    desc.entryPoint = "main";
    desc.preamble = preamble;
    desc.stage = stage;
    desc.kind = QVRShaderSourceKind_Glsl;
    desc.options = options;
    static const QVRAllocator heap{heapAllocate, heapReallocate, heapFree, nullptr};
    QVRBlob out{};
    if (compiler->CompileShader2(&desc, QVRShaderBinaryType_SpirV, &heap, &out) != QVRShaderStatus_Success ||
        !out.data)
        return false;
    blobSize = out.size;
    blob = out.data;
    return true;
}

// One walk over the module gathers the entry point's interface, the Input
// variables and the Location decorations; an input the entry point lists
// is one it reads (SPIR-V before 1.4 lists only the variables it uses).
bool shaderReadsInputLocation(const void* blob, uint64_t blobSize, uint32_t location) {
    // Every malformed or truncated blob answers true. That is the cautious result: buildProgram
    // then keeps the full vertex shader instead of the reduced one.
    constexpr uint32_t kMagic = 0x07230203, kHeaderWords = 5;
    constexpr uint32_t kOpEntryPoint = 15, kOpVariable = 59, kOpDecorate = 71;
    constexpr uint32_t kDecorationLocation = 30, kStorageInput = 1;
    render::vulkan::QVRShaderBlobHeader header;
    if (!blob || blobSize < sizeof header)
        return true;
    std::memcpy(&header, blob, sizeof header);
    // The blob is a header followed by codeSize bytes of SPIR-V; the subtraction cannot wrap
    // because the size was checked against the header above.
    if (header.codeSize % 4 || header.codeSize > blobSize - sizeof header)
        return true;
    const auto* code = static_cast<const uint8_t*>(blob) + sizeof header;
    const uint32_t count = header.codeSize / 4;
    // Words are copied out because the code is addressed as bytes and need not be aligned for
    // uint32_t.
    const auto word = [code](uint32_t i) {
        uint32_t value;
        std::memcpy(&value, code + 4 * uint64_t{i}, 4);
        return value;
    };
    if (count < kHeaderWords || word(0) != kMagic)
        return true;
    std::vector<uint32_t> interface, inputs, located;
    for (uint32_t i = kHeaderWords; i < count;) {
        // The first word of an instruction holds its length in words above its opcode: 0x0004003B
        // is a four-word OpVariable (59). A length of zero would never advance the walk, and one
        // past the end would read outside the code.
        const uint32_t length = word(i) >> 16, opcode = word(i) & 0xFFFF;
        if (length == 0 || length > count - i)
            return true;
        if (opcode == kOpEntryPoint && length >= 4) {
            // The name is a nul-terminated string padded to whole words.
            uint32_t at = i + 3;
            // Skips the name up to the word that holds its nul; the interface ids follow. "main"
            // fills one word, so its nul sits in a second one and the ids start at i + 5.
            while (at < i + length) {
                const uint32_t chars = word(at++);
                if ((chars & 0xFF) == 0 || (chars & 0xFF00) == 0 || (chars & 0xFF0000) == 0 || (chars >> 24) == 0)
                    break;
            }
            for (; at < i + length; ++at)
                interface.push_back(word(at));
        } else if (opcode == kOpVariable && length >= 4 && word(i + 3) == kStorageInput) {
            inputs.push_back(word(i + 2));
        } else if (opcode == kOpDecorate && length >= 4 && word(i + 2) == kDecorationLocation &&
                   word(i + 3) == location) {
            located.push_back(word(i + 1));
        }
        i += length;
    }
    // The three lists are matched only after the walk, because a module lists its entry points and
    // decorations before the variables they refer to. An id must be in all three to count.
    const auto has = [](const std::vector<uint32_t>& ids, uint32_t id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    for (uint32_t id : interface)
        if (has(inputs, id) && has(located, id))
            return true;
    return false;
}

// Needs a current resource context and a program whose vertex shader, samplerCount, blockSize and
// reducedVertex are already set. The fragment blob stays the caller's. On failure the program is
// left with neither layout nor pipeline.
bool createProgramPipeline(GpuDeviceState& device, GpuProgram& program, uint64_t fragmentSize,
                           const void* fragmentBlob) {
    QVRResourceContext& resources = *device.resources;
    program.layout = 0;
    if (program.samplerCount) {
        QVRResourceListLayoutEntry entries[kMaxDynamicSamplers];
        const uint32_t count = program.samplerCount;
        // Sampler i gets binding i and the key of slot i, for example 0x4B56000000000002 for slot
        // 2.
        for (uint32_t i = 0; i < count; ++i)
            entries[i] = {bindingKey(i), 1, 1, i, 0x10};
        const QVRResourceListLayoutDesc layoutDesc{entries, count, 0};
        resources.createResourceListLayout(resources.userData, &layoutDesc, &program.layout);
        if (!program.layout)
            return false;
    }
    const GpuVertexShader& vertex = *program.vertex;
    // Size and code are both picked by this one flag, so they always belong to the same variant.
    const bool reduced = program.reducedVertex && vertex.reduced;
    const QVRPipelineStage stages[] = {
        {0x1, 0, reduced ? vertex.reducedSize : vertex.blobSize, reduced ? vertex.reduced : vertex.blob},
        {0x10, 0, fragmentSize, fragmentBlob}};
    // Each state packs its id in the low half and its value in the high half: statePair(33, 1) is
    // 0x100000021. The count in the block below must match the number of entries here.
    const uint64_t states[] = {statePair(0, vertex.topology), statePair(33, 1), statePair(31, 1), statePair(32, 1),
                               statePair(4, 0)};
    const QVRPipelineValueList blocks[] = {{5, states}};
    const QVRVulkanShaderInput input{program.layout, 0, program.blockSize, 1};
    // A program with neither samplers nor a uniform block passes no shader input; one with only a
    // block passes an input whose layout is 0.
    const bool hasInput = program.layout || program.blockSize;
    const QVRPipelineDesc desc{render::vulkan::PipelineType_Graphics, 2, stages, 1, blocks, hasInput ? 1u : 0u,
                               hasInput ? &input : nullptr, 0, nullptr};
    resources.createPipeline(resources.userData, &desc, &program.pipeline);
    if (!program.pipeline) {
        // The layout was made for this pipeline alone, so it goes when the pipeline cannot be had.
        if (program.layout)
            resources.destroyResourceListLayout(resources.userData, program.layout);
        program.layout = 0;
        return false;
    }
    return true;
}

// The handles are destroyed through the frame's resource context; without one they are only
// cleared.
void destroyProgramObjects(GpuDeviceState& device, GpuProgram& program) {
    if (device.resources) {
        QVRResourceContext& resources = *device.resources;
        if (program.pipeline)
            resources.destroyPipeline(resources.userData, program.pipeline);
        if (program.layout)
            resources.destroyResourceListLayout(resources.userData, program.layout);
    }
    // flushPassState reads the current program's vertex shader, and destroyProgram deletes the
    // object right after this call, so the device must not keep pointing at it.
    if (device.program == &program)
        device.program = nullptr;
    program.pipeline = 0;
    program.layout = 0;
}

// Compiles the same text twice, plain and with the reduced form's define as preamble, and succeeds
// only when both compile.
GpuVertexShader* buildVertexShader(ProgramTable& table, uint32_t index) {
    GpuDeviceState& device = *table.backend->device;
    if (index >= kBuiltinVertexShaders || !device.renderer)
        return nullptr;
    const BuiltinShaderText& text = kGlslVertexShaders450[index];
    auto* shader = new (std::nothrow) GpuVertexShader{};
    if (!shader)
        return nullptr;
    // flushPassState compares this topology with the primitive being drawn and, with the other
    // states at their defaults, needs no state block when they agree.
    shader->index = index;
    // The vector shapes' vertex shader draws strips, the others lists.
    shader->topology = index == 1 ? DevicePrimitive_TriangleStrip : DevicePrimitive_TriangleList;
    if (!compileShaderText(device, text.text, text.length, QVRShaderStage_Vertex, 0, shader->blobSize, shader->blob)) {
        delete shader;
        return nullptr;
    }
    if (!compileShaderText(device, text.text, text.length, QVRShaderStage_Vertex, 0, shader->reducedSize,
                           shader->reduced, kReducedVertexForms[index].define)) {
        // Only the first blob needs freeing: the failed compile left the reduced one null.
        std::free(shader->blob);
        delete shader;
        return nullptr;
    }
    return shader;
}

// Programs hold a plain pointer to their vertex shader, so none that uses this one may be drawn
// with afterwards.
void destroyVertexShader(ProgramTable&, GpuVertexShader& shader) {
    std::free(shader.blob);
    std::free(shader.reduced);
    delete &shader;
}

// Returns null on any failure, having released the program and the fragment blob; the vertex
// shader obtained from the table is left alone.
GpuProgram* buildProgram(ProgramTable& table, uint32_t vertexIndex, uint32_t fragmentIndex) {
    GpuDeviceState& device = *table.backend->device;
    const BuiltinProgramLayout* layout = builtinProgramLayout(fragmentIndex);
    if (!layout || fragmentIndex >= kBuiltinFragmentPrograms || !device.renderer)
        return nullptr;
    GpuVertexShader* vertex = getVertexShader(table, vertexIndex);
    const BuiltinShaderText& text = kGlslFragmentPrograms450[fragmentIndex];
    if (!vertex || !text.text)
        return nullptr;
    auto* program = new (std::nothrow) GpuProgram{};
    if (!program)
        return nullptr;
    program->vertex = vertex;
    program->builtin = layout;
    program->blockSize = layout->blockSize;
    // Counts the leading samplers of the layout and stops at the first empty entry, so two filled
    // entries followed by an empty one give 2.
    while (program->samplerCount < kMaxProgramSamplers && layout->samplers[program->samplerCount])
        ++program->samplerCount;
    uint64_t blobSize = 0;
    void* blob = nullptr;
    // The fragment shader is compiled before the pipeline is made because its SPIR-V decides which
    // vertex variant fits: the reduced one is chosen only when the fragment shader does not read
    // the input at that form's location.
    const bool compiled = compileShaderText(device, text.text, text.length, QVRShaderStage_Fragment, 0, blobSize, blob);
    program->reducedVertex =
        compiled && !shaderReadsInputLocation(blob, blobSize, kReducedVertexForms[vertex->index].location);
    if (!compiled || !createProgramPipeline(device, *program, blobSize, blob)) {
        // After a failed compile the blob is null, which free() accepts.
        std::free(blob);
        delete program;
        return nullptr;
    }
    // The resource context copied the code.
    std::free(blob);
    return program;
}

void destroyProgram(ProgramTable& table, GpuProgram& program) {
    destroyProgramObjects(*table.backend->device, program);
    delete &program;
}

// The bytes belong to the device, not to the program: every program with a block gets the same
// address, so writing one program's uniforms replaces those of another. Null means the program has
// no block.
uint8_t* programUniformBlock(GpuBackendRecord& backend, GpuProgram& program) {
    return program.blockSize ? backend.device->uniformBytes : nullptr;
}

// Gives -1 for a member the program does not have: no built-in layout, an index past the table, or
// an entry without a name. The index is checked before the table is read.
int32_t programMemberOffset(const GpuProgram& program, uint32_t member) {
    if (!program.builtin || member >= kMaxProgramMembers || !program.builtin->members[member].name)
        return -1;
    return program.builtin->members[member].offset;
}

// Zero for a program without a uniform block, the same case in which programUniformBlock gives
// null.
uint32_t programBlockSize(const GpuProgram& program) { return program.blockSize; }

} // namespace korvalith::engine::gpu
