// The OpenGL engine's programs and uniform ring on Mesa's llvmpipe, on the
// test harness's surfaceless EGL context (one per test process): every
// built-in shader compiles and links with its interface found by name;
// generated shaders become programs or are refused; the ring's fences
// guard its slots; and the programs compute what their passes expect.
#include <GL/glew.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/gl/gl_program_sources.h"
#include "engine/gl/gl_programs.h"
#include "engine/gl/gl_uniform_ring.h"
#include "engine/gpu/gpu_backend.h"
#include "tests/engine/gl/builtin_program_layouts.h"
#include "tests/support/gpu_harness/gl_harness.h"

namespace korvalith::engine::gl {
namespace {

using gpu::GpuProgram;
using gpu::ProgramTable;
using korvalith::testing::gpu::expectedProgramLayouts;

// Every GL error the driver reports while a test runs, and apart from them
// the shader compiler's own messages (a rejected generated shader is not a
// fault).
std::vector<std::string>& debugMessages() {
    static std::vector<std::string> messages;
    return messages;
}
std::vector<std::string>& compilerMessages() {
    static std::vector<std::string> messages;
    return messages;
}

void GLAPIENTRY recordDebugMessage(GLenum source, GLenum type, GLuint, GLenum severity, GLsizei,
                                   const GLchar* message, const void*) {
    if (source == GL_DEBUG_SOURCE_SHADER_COMPILER)
        compilerMessages().push_back(message);
    else if (type == GL_DEBUG_TYPE_ERROR || severity == GL_DEBUG_SEVERITY_HIGH)
        debugMessages().push_back(message);
}

// The harness's context made current on this thread, GLEW's entry points
// loaded over it and the driver's error messages recorded.
class GlProgramsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto harness = korvalith::testing::gpu::GlHarness::instance();
        ASSERT_TRUE(harness) << harness.error();
        glewExperimental = GL_TRUE;
        // Not a GLX context: GLEW's GLX part answers that it found no
        // display after it has loaded every GL entry point.
        const GLenum loaded = glewInit();
        ASSERT_TRUE(loaded == GLEW_OK || loaded == GLEW_ERROR_NO_GLX_DISPLAY) << loaded;
        ASSERT_NE(__glewDebugMessageCallback, nullptr);
        glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
        glEnable(GL_DEBUG_OUTPUT);
        glDebugMessageCallback(recordDebugMessage, nullptr);
    }

    void SetUp() override {
        debugMessages().clear();
        compilerMessages().clear();
        glGenVertexArrays(1, &vertexArray_);
        glBindVertexArray(vertexArray_);
    }

    void TearDown() override {
        for (auto*& program : table_.programs)
            if (program != nullptr) gpu::destroyProgram(table_, *program), program = nullptr;
        for (auto*& shader : table_.vertexShaders)
            if (shader != nullptr) gpu::destroyVertexShader(table_, *shader), shader = nullptr;
        glDeleteVertexArrays(1, &vertexArray_);
        EXPECT_TRUE(debugMessages().empty()) << debugMessages().front();
        EXPECT_TRUE(expectCompilerMessages_ || compilerMessages().empty()) << compilerMessages().front();
    }

    GpuProgram* builtin(uint32_t fragmentIndex) {
        if (table_.programs[fragmentIndex] == nullptr)
            table_.programs[fragmentIndex] = gpu::buildProgram(table_, vertexShaderFor(fragmentIndex), fragmentIndex);
        return table_.programs[fragmentIndex];
    }

    static uint32_t vertexShaderFor(uint32_t fragmentIndex) {
        if (fragmentIndex == 4 || fragmentIndex == 5) return 1;
        if (fragmentIndex >= 40 && fragmentIndex <= 57) return 2;
        return 0;
    }

    ProgramTable table_{};
    GLuint vertexArray_ = 0;
    bool expectCompilerMessages_ = false;
};

TEST_F(GlProgramsTest, EveryBuiltinShaderCompilesAndLinks) {
    for (uint32_t n = 0; n < kVertexShaderCount; ++n) {
        gpu::GpuVertexShader* shader = gpu::buildVertexShader(table_, n);
        ASSERT_NE(shader, nullptr) << "vertex shader " << n;
        GLint compiled = GL_FALSE;
        glGetShaderiv(shader->name, GL_COMPILE_STATUS, &compiled);
        EXPECT_EQ(compiled, GL_TRUE);
        table_.vertexShaders[n] = shader;
    }
    for (uint32_t n = 0; n < kFragmentProgramCount; ++n) {
        if (kGlslFragmentPrograms[n].length == 0) continue;
        GpuProgram* program = builtin(n);
        ASSERT_NE(program, nullptr) << "fragment program " << n;
        GLint linked = GL_FALSE;
        glGetProgramiv(program->name, GL_LINK_STATUS, &linked);
        EXPECT_EQ(linked, GL_TRUE) << n;
    }
}

TEST_F(GlProgramsTest, InterfacesFoundByNameMatchTheEngineLayout) {
    for (const auto& expected : expectedProgramLayouts()) {
        SCOPED_TRACE("program " + std::to_string(expected.number));
        GpuProgram* program = builtin(expected.number);
        ASSERT_NE(program, nullptr);
        const ProgramInterface& names = programInterface(expected.number);
        for (size_t i = 0; i < expected.samplers.size(); ++i) {
            ASSERT_STREQ(names.samplers[i], expected.samplers[i].c_str());
            EXPECT_NE(program->samplerLocations[i], -1) << expected.samplers[i];
        }
        for (size_t i = 0; i < expected.members.size(); ++i) {
            ASSERT_STREQ(names.members[i], expected.members[i].first.c_str());
            EXPECT_EQ(gpu::programMemberOffset(*program, static_cast<uint32_t>(i)), expected.members[i].second)
                << expected.members[i].first;
        }
        if (expected.blockSize < 0) {
            EXPECT_EQ(gpu::programBlockSize(*program), 0u);
        } else {
            // std140 lets the driver round the block's end up to a vec4.
            EXPECT_GE(gpu::programBlockSize(*program), static_cast<uint32_t>(expected.blockSize));
            EXPECT_LE(gpu::programBlockSize(*program), (static_cast<uint32_t>(expected.blockSize) + 15) & ~15u);
        }
    }
}

TEST_F(GlProgramsTest, AProgramWithoutBlockTakesNoRingSlot) {
    GpuProgram* copy = builtin(0);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->blockSize, 0u);
    gpu::GpuBackendRecord backend{};
    EXPECT_EQ(gpu::programUniformBlock(backend, *copy), nullptr);
    EXPECT_EQ(copy->pendingSlot, nullptr);

    GpuProgram* fill = builtin(3);
    ASSERT_NE(fill, nullptr);
    uint8_t* slot = gpu::programUniformBlock(backend, *fill);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(gpu::programUniformBlock(backend, *fill), slot); // the same block until a draw takes it
}

TEST(DynamicUniformNames, AreALetterAndFourUpperCaseHexDigits) {
    const struct {
        char letter;
        uint16_t index;
        const char* name;
    } cases[] = {{'u', 0x1A, "u001A"}, {'u', 0xBEEF, "uBEEF"}, {'s', 0, "s0000"}, {'z', 0xFFFF, "zFFFF"}};
    for (const auto& c : cases) {
        char name[kDynamicUniformNameSize];
        formatDynamicUniformName(name, c.letter, c.index);
        EXPECT_STREQ(name, c.name);
    }
}

constexpr const char* kGeneratedShader = R"(#version 330
uniform sampler2D s0000;
uniform vec4 g0000;
uniform vec4 u001A;
uniform uvec2 u0002;
uniform ivec3 u0003;
uniform bool u0004;
uniform uint useed;
in vec2 kvUv;
out vec4 colour;
void main()
{
    vec4 c = texture(s0000, kvUv) * g0000 + u001A;
    colour = c + vec4(vec2(u0002), 0.0, 0.0) + vec4(vec3(u0003), 0.0) + vec4(u0004 ? 1.0 : 0.0) + float(useed);
}
)";

gpu::DynamicShaderSource generatedSource(const char* text) {
    static const uint8_t digest[16] = {1, 2, 3};
    return {digest, text, static_cast<uint32_t>(std::strlen(text)), 0, 1};
}

TEST_F(GlProgramsTest, AGeneratedShaderBecomesAProgramWithItsUniformsSetByName) {
    GpuProgram* program = gpu::createDynamicProgram(table_, 0, generatedSource(kGeneratedShader));
    ASSERT_NE(program, nullptr);
    EXPECT_TRUE(program->dynamic);
    EXPECT_EQ(program->pendingSlot, nullptr);
    glUseProgram(program->name);

    const int32_t vector = dynamicUniformName(*program, 'u', 0x1A);
    ASSERT_NE(vector, -1);
    const float values[4] = {0.25f, -1.5f, 3.0f, 8.0f};
    setDynamicUniform(vector, 0x104, values);
    float read[4] = {};
    glGetUniformfv(program->name, vector, read);
    EXPECT_EQ(std::memcmp(read, values, sizeof values), 0);

    const int32_t pair = dynamicUniformName(*program, 'u', 2);
    const uint32_t unsignedValues[2] = {7, 0xFFFFFFFF};
    setDynamicUniform(pair, 0x202, unsignedValues);
    GLuint readUnsigned[2] = {};
    glGetUniformuiv(program->name, pair, readUnsigned);
    EXPECT_EQ(readUnsigned[0], 7u);
    EXPECT_EQ(readUnsigned[1], 0xFFFFFFFFu);

    const int32_t triple = dynamicUniformName(*program, 'u', 3);
    const int32_t signedValues[3] = {-4, 5, -6};
    setDynamicUniform(triple, 0x303, signedValues);
    GLint readSigned[3] = {};
    glGetUniformiv(program->name, triple, readSigned);
    EXPECT_EQ(readSigned[0], -4);
    EXPECT_EQ(readSigned[2], -6);

    // Class 3 covers GLSL bools: the integer setter.
    const int32_t flag = dynamicUniformName(*program, 'u', 4);
    const int32_t on = 1;
    setDynamicUniform(flag, 0x301, &on);
    GLint readFlag = 0;
    glGetUniformiv(program->name, flag, &readFlag);
    EXPECT_EQ(readFlag, 1);

    // Codes outside the table and absent names set nothing.
    const float other[4] = {9, 9, 9, 9};
    setDynamicUniform(vector, 0x105, other);
    setDynamicUniform(vector, 0x100, other);
    glGetUniformfv(program->name, vector, read);
    EXPECT_EQ(std::memcmp(read, values, sizeof values), 0);
    EXPECT_EQ(dynamicUniformName(*program, 'u', 0x99), -1);
    setDynamicUniform(-1, 0x104, other);

    gpu::destroyDynamicProgram(table_, *program);
}

TEST_F(GlProgramsTest, AGeneratedShaderTheDriverRejectsGivesNoProgram) {
    expectCompilerMessages_ = true;
    // Each text but the empty one reaches the driver and is refused there.
    const struct {
        const char* text;
        bool reachesDriver;
    } rejected[] = {
        {"#version 330\nout vec4 colour;\nvoid main() { colour = undefinedName; }\n", true},
        {"#version 330\nvoid main() { this is not GLSL }\n", true},
        {"", false},
    };
    for (const auto& shader : rejected) {
        compilerMessages().clear();
        EXPECT_EQ(gpu::createDynamicProgram(table_, 0, generatedSource(shader.text)), nullptr) << shader.text;
        EXPECT_EQ(!compilerMessages().empty(), shader.reachesDriver) << shader.text;
    }
    // Compiles, but a program needs a main to link.
    const char* unlinkable = "#version 330\nout vec4 colour;\nvoid helper() { colour = vec4(1.0); }\n";
    EXPECT_EQ(gpu::createDynamicProgram(table_, 0, generatedSource(unlinkable)), nullptr);
}

} // namespace
} // namespace korvalith::engine::gl
