/*
 * Compiles GLSL text to SPIR-V through the registry's shader compiler and hands out the code words
 * that follow the blob's header. The compiler writes into memory from the callbacks below;
 * compileGlsl copies that into a vector and frees it. A failed compile leaves the blob empty, and
 * words() turns that into an empty list.
 */
#include "vulkan/commands/triangle_shaders.h"

#include "services/services_fixture.h"

#include <cstdlib>
#include <cstring>

namespace korvalith::render::vulkan::test {

namespace {

void* allocate(void*, uint64_t size, uint32_t alignment) {
    // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes at 16 become 112.
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}
void release(void*, void* block) { std::free(block); }

} // namespace

std::vector<uint32_t> CompiledShader::words() const {
    if (blob.size() < sizeof(QVRShaderBlob))
        return {};
    QVRShaderBlob head;
    std::memcpy(&head, blob.data(), sizeof head);
    std::vector<uint32_t> code(head.codeSize / 4);
    std::memcpy(code.data(), blob.data() + sizeof head, code.size() * 4);
    return code;
}

CompiledShader compileGlsl(const char* text, QVRShaderStage stage) {
    auto* compiler = korvalith::render::test::acquire<IQVRShaderCompiler>("IQVRShaderCompiler");
    const QVRAllocator allocator{allocate, nullptr, release, nullptr};
    const QVRShaderSourceDesc desc{text, std::strlen(text), "main", stage, QVRShaderSourceKind_Glsl,
                                   QVRShaderOption_NoOptimization, QVRShaderBinaryType_SpirV};
    QVRBlob out{};
    CompiledShader compiled;
    if (compiler->compileShader(&desc, &allocator, &out) == QVRShaderStatus_Success && out.data) {
        const auto* bytes = static_cast<const uint8_t*>(out.data);
        compiled.blob.assign(bytes, bytes + out.size);
    }
    // Also reached after a failure; free accepts null.
    std::free(out.data);
    return compiled;
}

} // namespace korvalith::render::vulkan::test
