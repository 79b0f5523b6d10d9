/*
 * Turns small GLSL sources into SPIR-V at run time for tests. The sources are plain string
 * constants that a test passes to compileShaderBlob, which asks the framework's compiler interface
 * for a binary, copies it into a vector and puts it through a SPIR-V check. A caller tells success
 * from failure by the result: on failure the vector is empty and the reason is in the failure
 * string.
 */
#include "vulkan/pipelines/test_shaders.h"

#include "korvalith/render/qvr_shader_compiler.h"
#include "render/vulkan/backend_services.h"
#include "shaders/spirv_tool_runs.h"

#include <cstring>

namespace korvalith::render::vulkan::test {

// Indices 0, 1 and 2 give uv (0,0), (2,0) and (0,2), hence positions (-1,-1), (3,-1) and (-1,3):
// one triangle covers the viewport without a vertex buffer.
const char* const fullScreenTriangleVertex = R"(#version 450
layout(location = 0) out vec2 uv;
void main() {
    uv = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(uv * 2.0 - 1.0, 0.0, 1.0);
}
)";

const char* const constantColourFragment = R"(#version 450
layout(push_constant) uniform Colour { vec4 value; } colour;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 result;
// uv is never below 0 inside the triangle: the step keeps the colour.
void main() { result = vec4(colour.value.rgb, colour.value.a * step(0.0, uv.x)); }
)";

const char* const sampledTextureFragment = R"(#version 450
layout(location = 0) in vec2 uv;
layout(set = 0, binding = 0) uniform sampler2D image;
layout(location = 0) out vec4 result;
void main() { result = texture(image, uv); }
)";

const char* const emptyCompute = R"(#version 450
layout(local_size_x = 1) in;
void main() {}
)";

std::vector<uint8_t> compileShaderBlob(const std::string& glsl, uint32_t stage, std::string& failure) {
    void* table = nullptr;
    qvrGetInterfaceRegistry()->acquireInterface("IQVRShaderCompiler2", sizeof(IQVRShaderCompiler2), &table);
    const auto* compiler = static_cast<const IQVRShaderCompiler2*>(table);
    QVRShaderSourceDesc2 desc{};
    desc.code = glsl.data();
    desc.codeSize = glsl.size();
    desc.entryPoint = "main";
    desc.stage = stage;
    desc.kind = QVRShaderSourceKind_Glsl;
    QVRBlob blob{};
    if (!compiler || !compiler->CompileShader2 ||
        compiler->CompileShader2(&desc, QVRShaderBinaryType_SpirV, &backendAllocator(), &blob) !=
            QVRShaderStatus_Success) {
        failure = "the shader compiler refused the shader";
        return {};
    }
    // The bytes are copied before the blob goes back to backendAllocator, the allocator the
    // compiler was handed for it.
    std::vector<uint8_t> bytes(static_cast<const uint8_t*>(blob.data), static_cast<const uint8_t*>(blob.data) + blob.size);
    backendAllocator().free(backendAllocator().userData, blob.data);
    failure = korvalith::render::test::validateSpirv(korvalith::render::test::blobWords(bytes.data(), bytes.size()));
    return failure.empty() ? bytes : std::vector<uint8_t>{};
}

} // namespace korvalith::render::vulkan::test
