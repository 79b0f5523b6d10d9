#include "engine/gl/gl_programs.h"

#include "engine/gl/gl_api.h"

#include "engine/gl/gl_program_sources.h"
#include "engine/gl/gl_state.h"
#include "engine/gl/gl_uniform_ring.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_programs.h"

#include <cstdio>
#include <new>
#include <string>

namespace korvalith::engine::gl {

namespace {

using gpu::GpuProgram;
using gpu::GpuVertexShader;
using gpu::ProgramTable;

// Vertex attributes, bound by name before every link.
constexpr const char* kAttributeNames[] = {"pos", "tx0", "tx1", "tx2"};

std::string infoLog(GLuint object, bool program) {
    GLint length = 0;
    if (program)
        glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
    else
        glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
    if (length <= 0) return {};
    std::string log(static_cast<size_t>(length), '\0');
    if (program)
        glGetProgramInfoLog(object, length, nullptr, log.data());
    else
        glGetShaderInfoLog(object, length, nullptr, log.data());
    return log.c_str();
}

// A compiled shader object, or 0 (nothing left behind). A built-in shader
// that fails is reported: it is a defect of this library, never of input.
GLuint compileShader(GLenum stage, const char* text, uint32_t length, const char* what, bool report) {
    if (text == nullptr || length == 0 || length > 0x7FFFFFFF) return 0;
    const GLuint shader = glCreateShader(stage);
    const auto textLength = static_cast<GLint>(length);
    glShaderSource(shader, 1, &text, &textLength);
    glCompileShader(shader);
    GLint compiled = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (compiled == GL_TRUE) return shader;
    if (report) std::fprintf(stderr, "korvalith: %s did not compile:\n%s\n", what, infoLog(shader, false).c_str());
    glDeleteShader(shader);
    return 0;
}

// Links the vertex shader with a compiled fragment shader (which goes with
// the program) and makes the program current; 0 when linking failed.
GLuint linkProgram(GLuint vertexShader, GLuint fragmentShader, const char* what, bool report) {
    const GLuint program = glCreateProgram();
    glAttachShader(program, vertexShader);
    glAttachShader(program, fragmentShader);
    glDeleteShader(fragmentShader);
    for (GLuint location = 0; location < 4; ++location)
        glBindAttribLocation(program, location, kAttributeNames[location]);
    glLinkProgram(program);
    GLint linked = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) {
        if (report) std::fprintf(stderr, "korvalith: %s did not link:\n%s\n", what, infoLog(program, true).c_str());
        glDeleteProgram(program);
        return 0;
    }
    useProgram(gpu::gpuDeviceState(), program);
    return program;
}

// Finds the program's sampler locations, member offsets and block size by
// name (the program is current). The offsets are the driver's: on this
// engine a block may differ from the Vulkan layout (program 55 carries
// "roi0" and "sz" as plain uniforms).
void setupProgramUniforms(GpuProgram& program, const gpu::BuiltinProgramLayout& layout) {
    for (uint32_t i = 0; i < gpu::kMaxProgramSamplers && layout.samplers[i] != nullptr; ++i)
        program.samplerLocations[i] = glGetUniformLocation(program.name, layout.samplers[i]);
    const char* names[gpu::kMaxProgramMembers];
    GLsizei members = 0;
    while (members < static_cast<GLsizei>(gpu::kMaxProgramMembers) && layout.members[members].name != nullptr) {
        names[members] = layout.members[members].name;
        ++members;
    }
    if (members > 0) {
        GLuint indices[gpu::kMaxProgramMembers];
        glGetUniformIndices(program.name, members, names, indices);
        for (GLsizei i = 0; i < members; ++i) {
            if (indices[i] == GL_INVALID_INDEX) continue; // dropped by the linker
            GLint offset = -1;
            glGetActiveUniformsiv(program.name, 1, &indices[i], GL_UNIFORM_OFFSET, &offset);
            program.memberOffsets[i] = offset;
        }
    }
    GLint blocks = 0;
    glGetProgramiv(program.name, GL_ACTIVE_UNIFORM_BLOCKS, &blocks);
    if (blocks > 0) {
        GLint size = 0;
        glGetActiveUniformBlockiv(program.name, 0, GL_UNIFORM_BLOCK_DATA_SIZE, &size);
        program.blockSize = size > 0 ? static_cast<uint32_t>(size) : 0;
    }
}

// Compiles a fragment text, links it with the vertex shader and wraps the
// program; null, with nothing left behind, on any failure.
GpuProgram* newLinkedProgram(GLuint vertexShader, const char* text, uint32_t length, const char* what, bool report) {
    const GLuint fragment = compileShader(GL_FRAGMENT_SHADER, text, length, what, report);
    if (fragment == 0) return nullptr;
    const GLuint name = linkProgram(vertexShader, fragment, what, report);
    if (name == 0) return nullptr;
    GpuProgram* program = new (std::nothrow) GpuProgram;
    if (program == nullptr) {
        glDeleteProgram(name);
        return nullptr;
    }
    program->name = name;
    return program;
}

} // namespace

void formatDynamicUniformName(char (&name)[kDynamicUniformNameSize], char letter, uint16_t index) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    name[0] = letter;
    for (int digit = 0; digit < 4; ++digit) name[1 + digit] = kDigits[(index >> (12 - 4 * digit)) & 0xF];
    name[5] = '\0';
}

int32_t dynamicUniformName(const gpu::GpuProgram& program, char letter, uint16_t index) {
    char name[kDynamicUniformNameSize];
    formatDynamicUniformName(name, letter, index);
    return glGetUniformLocation(program.name, name);
}

void setDynamicUniform(int32_t location, uint32_t typeCode, const void* value) {
    if (location == -1 || value == nullptr) return;
    const auto* floats = static_cast<const GLfloat*>(value);
    const auto* unsignedValues = static_cast<const GLuint*>(value);
    const auto* signedValues = static_cast<const GLint*>(value); // bools too: GLSL bools take the integer setters
    switch (typeCode) {
    case DynamicUniformType_Float + 1: glUniform1fv(location, 1, floats); break;
    case DynamicUniformType_Float + 2: glUniform2fv(location, 1, floats); break;
    case DynamicUniformType_Float + 3: glUniform3fv(location, 1, floats); break;
    case DynamicUniformType_Float + 4: glUniform4fv(location, 1, floats); break;
    case DynamicUniformType_Unsigned + 1: glUniform1uiv(location, 1, unsignedValues); break;
    case DynamicUniformType_Unsigned + 2: glUniform2uiv(location, 1, unsignedValues); break;
    case DynamicUniformType_Unsigned + 3: glUniform3uiv(location, 1, unsignedValues); break;
    case DynamicUniformType_Unsigned + 4: glUniform4uiv(location, 1, unsignedValues); break;
    case DynamicUniformType_Signed + 1: glUniform1iv(location, 1, signedValues); break;
    case DynamicUniformType_Signed + 2: glUniform2iv(location, 1, signedValues); break;
    case DynamicUniformType_Signed + 3: glUniform3iv(location, 1, signedValues); break;
    case DynamicUniformType_Signed + 4: glUniform4iv(location, 1, signedValues); break;
    default: break; // not a value type of generated shaders: nothing is set
    }
}

} // namespace korvalith::engine::gl

namespace korvalith::engine::gpu {

using gl::kFragmentProgramCount;
using gl::kGlslFragmentPrograms;
using gl::kGlslVertexShaders;
using gl::kVertexShaderCount;

GpuVertexShader* buildVertexShader(ProgramTable&, uint32_t index) {
    if (index >= kVertexShaderCount) return nullptr;
    char what[32];
    std::snprintf(what, sizeof what, "built-in vertex shader %u", index);
    const GLuint name =
        gl::compileShader(GL_VERTEX_SHADER, kGlslVertexShaders[index].text, kGlslVertexShaders[index].length, what, true);
    if (name == 0) return nullptr;
    auto* shader = new (std::nothrow) GpuVertexShader;
    if (shader == nullptr) {
        glDeleteShader(name);
        return nullptr;
    }
    shader->name = name;
    return shader;
}

void destroyVertexShader(ProgramTable&, GpuVertexShader& shader) {
    glDeleteShader(shader.name);
    delete &shader;
}

GpuProgram* buildProgram(ProgramTable& table, uint32_t vertexIndex, uint32_t fragmentIndex) {
    if (fragmentIndex >= kFragmentProgramCount) return nullptr;
    GpuVertexShader* vertex = getVertexShader(table, vertexIndex);
    if (vertex == nullptr) return nullptr;
    char what[48];
    std::snprintf(what, sizeof what, "built-in fragment program %u", fragmentIndex);
    const gl::ShaderText& source = kGlslFragmentPrograms[fragmentIndex];
    if (source.length == 0) {
        std::fprintf(stderr, "korvalith: %s is not part of this build\n", what);
        return nullptr;
    }
    GpuProgram* program = gl::newLinkedProgram(vertex->name, source.text, source.length, what, true);
    if (program == nullptr) return nullptr;
    gl::setupProgramUniforms(*program, *builtinProgramLayout(fragmentIndex));
    if (program->blockSize > gl::kUniformSlotSize) {
        std::fprintf(stderr, "korvalith: %s has a uniform block of %u bytes, more than a ring slot\n", what,
                     program->blockSize);
        destroyProgram(table, *program);
        return nullptr;
    }
    if (program->blockSize != 0) glUniformBlockBinding(program->name, 0, 0);
    return program;
}

void destroyProgram(ProgramTable&, GpuProgram& program) {
    program.pendingSlot = nullptr;
    glDeleteProgram(program.name);
    delete &program;
}

GpuProgram* createDynamicProgram(ProgramTable& table, uint32_t vertexIndex, const DynamicShaderSource& source) {
    // Generated shaders read the seed with glUniform1ui, which a GL 3.0
    // driver may lack: their nodes then run on the CPU.
    if (glUniform1ui == nullptr) return nullptr;
    GpuVertexShader* vertex = getVertexShader(table, vertexIndex);
    if (vertex == nullptr) return nullptr;
    // A generated shader the driver rejects is expected (the node then runs
    // on the CPU), so its failure is not reported here.
    GpuProgram* program =
        gl::newLinkedProgram(vertex->name, source.text, source.textLength, "generated shader", false);
    if (program == nullptr) return nullptr;
    program->dynamic = true;
    return program;
}

void destroyDynamicProgram(ProgramTable& table, GpuProgram& program) { destroyProgram(table, program); }

uint8_t* programUniformBlock(GpuBackendRecord&, GpuProgram& program) {
    if (program.blockSize == 0) return nullptr;
    gl::UniformRing& ring = gl::uniformRing();
    // Values staged for a draw that never came (a crop list without a
    // strip) keep their slot only while the ring hands out no other: a draw
    // from it after that could follow the fence that guards its chunk, and
    // the ring would hand the slot on while the draw may still read it. The
    // program then takes a fresh slot, fenced as every slot is.
    if (program.pendingSlot != nullptr && !gl::uniformSlotStillHeld(ring, program.pendingTicket))
        program.pendingSlot = nullptr;
    if (program.pendingSlot == nullptr) {
        program.pendingSlot = gl::acquireUniformSlot(ring);
        program.pendingTicket = ring.handedOut;
    }
    return program.pendingSlot;
}

int32_t programMemberOffset(const GpuProgram& program, uint32_t member) {
    return member < kMaxProgramMembers ? program.memberOffsets[member] : -1;
}

uint32_t programBlockSize(const GpuProgram& program) { return program.blockSize; }

} // namespace korvalith::engine::gpu
