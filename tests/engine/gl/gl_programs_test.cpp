// The OpenGL engine's programs and uniform ring on Mesa's llvmpipe, on the
// engine's own context under the run's Xvfb (one per test process): every
// built-in shader compiles and links with its interface found by name;
// generated shaders become programs or are refused; the ring's fences
// guard its slots; and the programs compute what their passes expect.
#include "engine/gl/gl_api.h" // first: it decides how GL names resolve

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/gl/gl_program_sources.h"
#include "engine/gl/gl_programs.h"
#include "engine/gl/gl_uniform_ring.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_context.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_programs.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gl/gl_buffers.h"
#include "engine/gl/gl_textures.h"
#include "korvalith/engine_api.h"
#include "tests/e2e/linked_render_fixture.h"
#include "tests/engine/gl/builtin_program_layouts.h"
#include "tests/engine/gl/pattern_shape_cases.h"
#include "tests/support/gl_test_engine.h"
#include "tests/support/gl_object_counter.h"

namespace korvalith::engine::gl {
namespace {

using gpu::GpuProgram;
using gpu::ProgramTable;
using korvalith::testing::gpu::expectedProgramLayouts;

// The shader compiler's messages while a test listens for them: a rejected
// generated shader is expected there, not a fault.
std::vector<std::string>& compilerMessages() {
    static std::vector<std::string> messages;
    return messages;
}
void recordCompilerMessage(const char* message) { compilerMessages().push_back(message); }

// The engine's context, made once for the suite: its device is current on
// this thread with every entry point loaded, and any GL error the driver
// reports fails the running test.
class GlProgramsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(korvalith::testing::gl::testXServerUp()) << "the run's Xvfb is not up";
        KorvalithDevice_ platform{};
        ASSERT_EQ(korvalithContextInitImpl(&context_, &platform, 0x1000A, 0), 0u);
    }
    static void TearDownTestSuite() {
        if (context_ != nullptr) {
            EXPECT_EQ(korvalithContextRelease(context_), 0u);
        }
        context_ = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(context_, nullptr);
        table_.backend = &gpuContextOf(*context_).backend;
        glGenVertexArrays(1, &vertexArray_);
        glBindVertexArray(vertexArray_);
    }

    void TearDown() override {
        for (auto*& program : table_.programs)
            if (program != nullptr) gpu::destroyProgram(table_, *program), program = nullptr;
        for (auto*& shader : table_.vertexShaders)
            if (shader != nullptr) gpu::destroyVertexShader(table_, *shader), shader = nullptr;
        glBindVertexArray(0);
        glDeleteVertexArrays(1, &vertexArray_);
        // What the test changed behind the state cache's back.
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        gl::establishKnownState(gpu::gpuDeviceState());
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

    static inline KorvalithContext_* context_ = nullptr;
    ProgramTable table_{};
    GLuint vertexArray_ = 0;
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
        ASSERT_NE(kGlslFragmentPrograms[n].length, 0u) << "fragment program " << n << " has no source";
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
        const gpu::BuiltinProgramLayout& names = *gpu::builtinProgramLayout(expected.number);
        for (size_t i = 0; i < expected.samplers.size(); ++i) {
            ASSERT_STREQ(names.samplers[i], expected.samplers[i].c_str());
            EXPECT_NE(program->samplerLocations[i], -1) << expected.samplers[i];
        }
        const int openglSize = expected.blockSize - expected.openglShift - expected.openglTrim;
        for (size_t i = 0; i < expected.members.size(); ++i) {
            ASSERT_STREQ(names.members[i].name, expected.members[i].first.c_str());
            const int offset = expected.members[i].second - expected.openglShift;
            // A member past the OpenGL block's end is absent there: no offset.
            EXPECT_EQ(gpu::programMemberOffset(*program, static_cast<uint32_t>(i)), offset < openglSize ? offset : -1)
                << expected.members[i].first;
        }
        if (expected.blockSize < 0) {
            EXPECT_EQ(gpu::programBlockSize(*program), 0u);
        } else {
            // std140 lets the driver round the block's end up to a vec4.
            const auto size = static_cast<uint32_t>(openglSize);
            EXPECT_GE(gpu::programBlockSize(*program), size);
            EXPECT_LE(gpu::programBlockSize(*program), (size + 15) & ~15u);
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
    // Each text but the empty one reaches the driver and is refused there.
    const struct {
        const char* text;
        bool reachesDriver;
    } rejected[] = {
        {"#version 330\nout vec4 colour;\nvoid main() { colour = undefinedName; }\n", true},
        {"#version 330\nvoid main() { this is not GLSL }\n", true},
        {"", false},
    };
    void (*const failOnError)(const char*) = glDebugErrorSink;
    glDebugErrorSink = recordCompilerMessage;
    for (const auto& shader : rejected) {
        compilerMessages().clear();
        EXPECT_EQ(gpu::createDynamicProgram(table_, 0, generatedSource(shader.text)), nullptr) << shader.text;
        EXPECT_EQ(!compilerMessages().empty(), shader.reachesDriver) << shader.text;
    }
    // Compiles, but a program needs a main to link.
    const char* unlinkable = "#version 330\nout vec4 colour;\nvoid helper() { colour = vec4(1.0); }\n";
    EXPECT_EQ(gpu::createDynamicProgram(table_, 0, generatedSource(unlinkable)), nullptr);
    glDebugErrorSink = failOnError;
}

} // namespace
} // namespace korvalith::engine::gl

namespace korvalith::engine::gl {
namespace {

// Which slot each request gets, and at which requests a fence is inserted
// and at which one is waited for (and deleted): a fence goes in when a
// chunk of 32 slots starts, and the one inserted at chunk k is waited for
// when chunk k + 31 starts, just before the ring comes back to chunk k - 1.
TEST_F(GlProgramsTest, RingFencesLandAtChunkStartsAndAreWaitedForALapLater) {
    UniformRing& ring = uniformRing();
    releaseUniformRing(ring);
    std::vector<uint32_t> insertedAt;
    std::vector<uint32_t> waitedAt;
    GLsync first = nullptr;
    GLsync second = nullptr;
    for (uint32_t request = 1; request <= 1025; ++request) {
        GLsync before[kUniformRingFences];
        std::memcpy(before, ring.fences, sizeof before);
        uint8_t* slot = acquireUniformSlot(ring);
        ASSERT_NE(slot, nullptr);
        ASSERT_EQ(slot, ring.mapping + ((request - 1) % 1024) * 256) << request;
        for (uint32_t i = 0; i < kUniformRingFences; ++i) {
            if (ring.fences[i] != nullptr && ring.fences[i] != before[i]) insertedAt.push_back(request);
            if (before[i] != nullptr && ring.fences[i] != before[i]) {
                waitedAt.push_back(request);
                EXPECT_EQ(glIsSync(before[i]), GL_FALSE) << "deleted after its wait";
            }
        }
        if (request == 1) first = ring.fences[31];
        if (request == 33) second = ring.fences[0];
    }
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(insertedAt.size(), 33u);
    for (uint32_t chunk = 0; chunk < insertedAt.size(); ++chunk) EXPECT_EQ(insertedAt[chunk], 1 + 32 * chunk);
    EXPECT_EQ(waitedAt, (std::vector<uint32_t>{993, 1025}));
    EXPECT_EQ(ring.finishedWaits, 0u);
    releaseUniformRing(ring);
    EXPECT_EQ(ring.mapping, nullptr);
    EXPECT_EQ(ring.buffer, 0xFFFFFFFFu);
}

// A fence that the GPU signals only after a given time, on a clock of the
// test's own that each wait advances by its timeout, and the glFinish
// calls made meanwhile; put in place of the driver's entry points for the
// life of the object.
class SlowFence {
public:
    SlowFence(uint64_t signalAtNs, bool waitFails) {
        state() = {signalAtNs, 0, 0, 0, waitFails};
        realWait_ = __glewClientWaitSync;
        realFinish_ = gl11Finish;
        __glewClientWaitSync = wait;
        gl11Finish = finish;
    }
    ~SlowFence() {
        __glewClientWaitSync = realWait_;
        gl11Finish = realFinish_;
    }
    SlowFence(const SlowFence&) = delete;
    SlowFence& operator=(const SlowFence&) = delete;

    bool signalled() const { return state().elapsedNs >= state().signalAtNs; }
    uint32_t waits() const { return state().waits; }
    uint32_t finishes() const { return state().finishes; }

private:
    struct State {
        uint64_t signalAtNs, elapsedNs;
        uint32_t waits, finishes;
        bool waitFails;
    };
    static State& state() {
        static State s;
        return s;
    }
    static GLenum GLAPIENTRY wait(GLsync, GLbitfield, GLuint64 timeoutNs) {
        State& s = state();
        ++s.waits;
        if (s.waitFails) return GL_WAIT_FAILED;
        const uint64_t remaining = s.signalAtNs - std::min(s.elapsedNs, s.signalAtNs);
        if (timeoutNs < remaining) {
            s.elapsedNs += timeoutNs;
            return GL_TIMEOUT_EXPIRED;
        }
        s.elapsedNs = s.signalAtNs;
        return GL_CONDITION_SATISFIED;
    }
    static void GLAPIENTRY finish() { ++state().finishes; }

    PFNGLCLIENTWAITSYNCPROC realWait_;
    void(GLAPIENTRY* realFinish_)();
};

// A chunk start hands out its slot only once the draws that read the chunk
// have finished, however long the GPU takes (here a minute, on the test's
// clock); when the driver cannot wait for the fence, every command issued
// is finished instead. Reusing the slots after a bounded wait would let a
// pending draw read the next values.
TEST_F(GlProgramsTest, RingNeverRewritesASlotBeforeItsFenceSignals) {
    UniformRing& ring = uniformRing();
    releaseUniformRing(ring);
    for (uint32_t request = 1; request < 993; ++request) ASSERT_NE(acquireUniformSlot(ring), nullptr);
    {
        const SlowFence fence(60'000'000'000, false);
        ASSERT_EQ(acquireUniformSlot(ring), ring.mapping + 992 * 256);
        EXPECT_GE(fence.waits(), 1u);
        EXPECT_TRUE(fence.signalled()) << "slot 992 handed out before the fence of its chunk's draws signalled";
        EXPECT_EQ(fence.finishes(), 0u);
    }
    for (uint32_t request = 994; request < 1025; ++request) ASSERT_NE(acquireUniformSlot(ring), nullptr);
    {
        const SlowFence fence(0, true);
        ASSERT_EQ(acquireUniformSlot(ring), ring.mapping);
        EXPECT_EQ(fence.waits(), 1u);
        EXPECT_EQ(fence.finishes(), 1u) << "slot 0 handed out with neither a wait nor a finish";
    }
    EXPECT_EQ(ring.finishedWaits, 1u);
    releaseUniformRing(ring);
}

// A program that writes its values and then draws nothing keeps its slot
// only while the ring hands out no other. The slot after the last of a
// chunk starts the next chunk, and its fence is the one the ring waits for
// before it rewrites the staged slot's chunk: a draw from the staged slot
// would come after that fence, and the slot could be rewritten while the
// draw is pending. The program's next values go to a fresh slot from the
// ring, fenced as every slot is; so they do once the ring has come round,
// and once it has been released.
TEST_F(GlProgramsTest, AStagedSlotIsGivenUpOnceTheRingHandsOutAnother) {
    struct Case {
        const char* what;
        uint32_t stagedSlot;
        uint32_t takenAfter;
    };
    static constexpr Case kCases[] = {
        {"the last slot of a chunk, then the first of the next", kUniformChunkSlots - 1, 1},
        {"the ring come round to the staged slot and one past it", 0, kUniformSlots},
    };
    UniformRing& ring = uniformRing();
    gpu::GpuBackendRecord backend{};
    GpuProgram* staging = builtin(3);
    ASSERT_NE(staging, nullptr);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        releaseUniformRing(ring);
        staging->pendingSlot = nullptr;
        for (uint32_t slot = 0; slot < c.stagedSlot; ++slot) ASSERT_NE(acquireUniformSlot(ring), nullptr);
        uint8_t* staged = gpu::programUniformBlock(backend, *staging);
        ASSERT_EQ(staged, ring.mapping + size_t{c.stagedSlot} * kUniformSlotSize);
        EXPECT_EQ(gpu::programUniformBlock(backend, *staging), staged) << "given up with no other slot handed out";

        for (uint32_t request = 0; request < c.takenAfter; ++request) ASSERT_NE(acquireUniformSlot(ring), nullptr);
        const uint32_t next = ring.nextSlot;
        uint8_t* fresh = gpu::programUniformBlock(backend, *staging);
        EXPECT_NE(fresh, staged) << "the staged slot kept after another was handed out";
        EXPECT_EQ(fresh, ring.mapping + size_t{next} * kUniformSlotSize) << "not the ring's next slot";
        EXPECT_EQ(gpu::programUniformBlock(backend, *staging), fresh);
    }

    releaseUniformRing(ring);
    uint8_t* afterRelease = gpu::programUniformBlock(backend, *staging);
    ASSERT_NE(ring.mapping, nullptr) << "a slot of the released ring kept";
    EXPECT_EQ(afterRelease, ring.mapping);
    EXPECT_EQ(ring.nextSlot, 1u);
    releaseUniformRing(ring);
}

// A W x H RGBA float texture and target, drawn with one built-in program
// from the raw GL the passes use, read back in memory row order.
class ProgramDraw {
public:
    ProgramDraw(uint32_t width, uint32_t height) : width_(width), height_(height) {
        glGenTextures(1, &target_);
        glBindTexture(GL_TEXTURE_2D, target_);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, width, height, 0, GL_RGBA, GL_FLOAT, nullptr);
        glGenFramebuffers(1, &framebuffer_);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target_, 0);
        glViewport(0, 0, width, height);
    }
    ~ProgramDraw() {
        glDeleteFramebuffers(1, &framebuffer_);
        glDeleteTextures(1, &target_);
        if (!inputs_.empty()) glDeleteTextures(static_cast<GLsizei>(inputs_.size()), inputs_.data());
    }

    // Input texture on the next unit: texels in memory row order, nearest.
    void addInput(const std::vector<float>& texels, uint32_t width, uint32_t height) {
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(inputs_.size()));
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, width, height, 0, GL_RGBA, GL_FLOAT, texels.data());
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        inputs_.push_back(texture);
    }

    // One-dimensional table on the next unit, filtered linearly and clamped,
    // as the curve and gradient passes bind theirs.
    void addTable(const std::vector<float>& texels) {
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(inputs_.size()));
        glBindTexture(GL_TEXTURE_1D, texture);
        glTexImage1D(GL_TEXTURE_1D, 0, GL_RGBA32F, static_cast<GLsizei>(texels.size() / 4), 0, GL_RGBA, GL_FLOAT,
                     texels.data());
        glTexParameteri(GL_TEXTURE_1D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_1D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_1D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        inputs_.push_back(texture);
    }

    // Member `member` of the program's block (in interface order).
    void set(GpuProgram& program, uint32_t member, const std::vector<float>& values) {
        gpu::GpuBackendRecord backend{};
        uint8_t* block = gpu::programUniformBlock(backend, program);
        const int32_t offset = gpu::programMemberOffset(program, member);
        ASSERT_NE(block, nullptr);
        ASSERT_GE(offset, 0);
        std::memcpy(block + offset, values.data(), values.size() * sizeof(float));
    }

    std::vector<float> draw(GpuProgram& program) {
        glUseProgram(program.name);
        for (uint32_t i = 0; i < inputs_.size(); ++i) glUniform1i(program.samplerLocations[i], static_cast<GLint>(i));
        if (program.pendingSlot != nullptr) {
            bindUniformSlot(uniformRing(), program.pendingSlot);
            program.pendingSlot = nullptr; // the next draw takes a fresh slot
        }
        glDrawArrays(GL_TRIANGLES, 0, 3);
        return readBack();
    }

    // Pattern instances (12 floats each, the instance buffer's layout) drawn
    // with vertex shader 2 over a target cleared to 0, as the instance batch
    // draws them: roi0 and sz set by name, three vertices per instance.
    std::vector<float> drawInstances(GpuProgram& program, const std::vector<float>& instances, const float (&roi0)[4],
                                     const float (&sz)[4]) {
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glUseProgram(program.name);
        for (uint32_t i = 0; i < inputs_.size(); ++i) glUniform1i(program.samplerLocations[i], static_cast<GLint>(i));
        if (program.pendingSlot != nullptr) {
            bindUniformSlot(uniformRing(), program.pendingSlot);
            program.pendingSlot = nullptr;
        }
        glUniform4fv(glGetUniformLocation(program.name, "roi0"), 1, roi0);
        glUniform4fv(glGetUniformLocation(program.name, "sz"), 1, sz);
        GLuint buffer = 0;
        glGenBuffers(1, &buffer);
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(instances.size() * sizeof(float)), instances.data(),
                     GL_STATIC_DRAW);
        for (GLuint attribute = 1; attribute <= 3; ++attribute) {
            glEnableVertexAttribArray(attribute);
            glVertexAttribPointer(attribute, 4, GL_FLOAT, GL_FALSE, 48,
                                  reinterpret_cast<const void*>(uintptr_t{16} * (attribute - 1)));
            glVertexAttribDivisor(attribute, 1);
        }
        glDrawArraysInstanced(GL_TRIANGLES, 0, 3, static_cast<GLsizei>(instances.size() / 12));
        for (GLuint attribute = 1; attribute <= 3; ++attribute) glDisableVertexAttribArray(attribute);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        glDeleteBuffers(1, &buffer);
        return readBack();
    }

private:
    std::vector<float> readBack() {
        std::vector<float> pixels(size_t{width_} * height_ * 4);
        glReadPixels(0, 0, width_, height_, GL_RGBA, GL_FLOAT, pixels.data());
        return pixels;
    }

    uint32_t width_;
    uint32_t height_;
    GLuint target_ = 0;
    GLuint framebuffer_ = 0;
    std::vector<GLuint> inputs_;
};

void expectPixelsNear(const std::vector<float>& got, const std::vector<float>& expected, float tolerance) {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], expected[i], tolerance) << "pixel " << i / 4 << " component " << i % 4;
}

TEST_F(GlProgramsTest, ACopyKeepsMemoryRowZeroOnRowZero) {
    // 4 x 2: texel (x, y) holds (x, y, x + 4 y, 1).
    std::vector<float> texels;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) texels.insert(texels.end(), {float(x), float(y), float(x + 4 * y), 1.0f});
    ProgramDraw draw(4, 2);
    draw.addInput(texels, 4, 2);
    GpuProgram* copy = builtin(0);
    ASSERT_NE(copy, nullptr);
    expectPixelsNear(draw.draw(*copy), texels, 0.0f);
}

TEST_F(GlProgramsTest, TransformedCopySelectsChannels) {
    const std::vector<float> texels = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
    GpuProgram* program = builtin(1);
    ASSERT_NE(program, nullptr);
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}; // three std140 columns
    const float mirror[12] = {-1, 0, 0, 0, 0, 1, 0, 0, 1, 0, 1, 0};  // u' = 1 - u
    const struct {
        std::vector<float> weights;
        const float* transform;
        std::vector<float> expected;
    } cases[] = {
        // A one-channel lease on channel 1: its value as grey, alpha 1.
        {{0, 1, 0, 0}, identity, {0.2f, 0.2f, 0.2f, 1, 0.6f, 0.6f, 0.6f, 1}},
        // Four channels into one: the mean of R, G and B.
        {{0.33333334f, 0.33333334f, 0.33333334f, 0},
         identity,
         {0.2f, 0.2f, 0.2f, 1, 0.6f, 0.6f, 0.6f, 1}},
        // Plain copy through a mirroring transform.
        {{0, 0, 0, 1}, mirror, {0.5f, 0.6f, 0.7f, 0.8f, 0.1f, 0.2f, 0.3f, 0.4f}},
    };
    for (const auto& c : cases) {
        ProgramDraw draw(2, 1);
        draw.addInput(texels, 2, 1);
        draw.set(*program, 0, c.weights);
        gpu::GpuBackendRecord backend{};
        std::memcpy(gpu::programUniformBlock(backend, *program) + gpu::programMemberOffset(*program, 1), c.transform,
                    sizeof identity);
        expectPixelsNear(draw.draw(*program), c.expected, 1e-6f);
    }
}

// The colour-node programs against the node's formulas, evaluated here.
TEST_F(GlProgramsTest, GrayscaleWeighsChannelsAndFlattensTowardTheBackground) {
    const std::vector<float> texels = {0.2f, 0.4f, 0.8f, 1.0f, 0.2f, 0.4f, 0.8f, 0.0f};
    GpuProgram* program = builtin(29);
    ASSERT_NE(program, nullptr);
    ProgramDraw draw(2, 1);
    draw.addInput(texels, 2, 1);
    draw.set(*program, 0, {0, 0, 0, 1});
    draw.set(*program, 1, {0.3f, 0.59f, 0.11f, 0});
    draw.set(*program, 2, {1.0f}); // background level
    draw.set(*program, 3, {1.0f}); // flatten
    const float g = 0.3f * 0.2f + 0.59f * 0.4f + 0.11f * 0.8f;
    expectPixelsNear(draw.draw(*program), {g, g, g, g, 1, 1, 1, 1}, 1e-6f);
}

TEST_F(GlProgramsTest, ChannelShuffleTakesEachOutputFromItsSelector) {
    GpuProgram* program = builtin(15);
    ASSERT_NE(program, nullptr);
    ProgramDraw draw(1, 1);
    draw.addInput({0.1f, 0.2f, 0.3f, 0.4f}, 1, 1);
    draw.addInput({0.5f, 0.6f, 0.7f, 0.8f}, 1, 1);
    draw.set(*program, 0, {0, 0, 0, 1});
    draw.set(*program, 1, {0, 0, 0, 1});
    // Selectors (4, 5, 6, 3): element (column d, row i) of mux0 or mux1.
    draw.set(*program, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    draw.set(*program, 3, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0});
    expectPixelsNear(draw.draw(*program), {0.5f, 0.6f, 0.7f, 0.4f}, 0.0f);
}

TEST_F(GlProgramsTest, LevelsRaiseToTheMidExponentKeepingTheSign) {
    GpuProgram* program = builtin(31);
    ASSERT_NE(program, nullptr);
    ProgramDraw draw(1, 1);
    draw.addInput({0.5f, 0.25f, -0.5f, 1.0f}, 1, 1);
    const float infinity = INFINITY;
    draw.set(*program, 0, {0, 0, 0, 1});
    draw.set(*program, 1, {0, 0, 0, 0});          // input low
    draw.set(*program, 2, {5, 0.2f, 5, 1});       // exponents of mids 0.75, 0.25, 0.75, 0.5
    draw.set(*program, 3, {1, 1, 1, 1});          // 1 / range
    draw.set(*program, 4, {0, 0, 0, 0});          // output low
    draw.set(*program, 5, {1, 1, 1, 1});          // output high
    draw.set(*program, 6, {-infinity, infinity}); // clamp flag off
    expectPixelsNear(draw.draw(*program), {0.03125f, std::pow(0.25f, 0.2f), -0.03125f, 1.0f}, 1e-6f);
}

// The HSL node's steps on one colour, in the node's order.
std::vector<float> hslModel(const float* c, const float (&shift)[3]) {
    const float top = std::max(c[0], std::max(c[1], c[2]));
    const float k = std::max(1.0f, top);
    const float r = c[0] / k, g = c[1] / k, b = c[2] / k, n = top / k;
    float x, y, z, w;
    if (r <= std::min(g, b))
        x = g, y = b, z = r, w = 3;
    else if (g <= std::min(r, b))
        x = b, y = r, z = g, w = 5;
    else
        x = r, y = g, z = b, w = 1;
    float lightness = 0.5f * (z + n);
    const float chroma = n - z;
    float hue = w - (x - y + 3.0f / 4096) / (chroma + 1.0f / 4096);
    float saturation = chroma / ((1.0f + 1.0f / 4096) - std::fabs(1.0f - (z + n)));
    hue += shift[0];
    saturation = std::clamp(saturation + shift[1], 0.0f, 1.0f);
    lightness = std::clamp(lightness + shift[2], 0.0f, 1.0f);
    const float turns = hue * 0.166666672f;
    const float h = turns - std::floor(turns);
    const float centres[3] = {0.5f, 0.333333343f, 0.666666687f};
    const float scales[3] = {6, -6, -6};
    const float offsets[3] = {-1, 2, 2};
    const float q = lightness + saturation * (0.5f - std::fabs(0.5f - lightness));
    const float p = 2 * lightness - q;
    std::vector<float> out;
    for (int i = 0; i < 3; ++i) {
        const float t = std::clamp(std::fabs(h - centres[i]) * scales[i] + offsets[i], 0.0f, 1.0f);
        out.push_back((p + (q - p) * t) * k);
    }
    out.push_back(c[3]);
    return out;
}

TEST_F(GlProgramsTest, HslFollowsTheNodeSteps) {
    GpuProgram* program = builtin(30);
    ASSERT_NE(program, nullptr);
    const std::vector<float> texels = {0.9f, 0.3f, 0.1f, 0.5f, 0.2f, 0.7f, 0.4f, 1.0f, 2.0f, 1.0f, 0.5f, 1.0f};
    const float shifts[][3] = {{0, 0, 0}, {1.5f, 0.4f, -0.2f}, {-6, -0.5f, 0.3f}};
    for (const auto& shift : shifts) {
        ProgramDraw draw(3, 1);
        draw.addInput(texels, 3, 1);
        draw.set(*program, 0, {0, 0, 0, 1});
        draw.set(*program, 1, {shift[0], shift[1], shift[2]});
        std::vector<float> expected;
        for (int pixel = 0; pixel < 3; ++pixel) {
            const auto colour = hslModel(&texels[pixel * 4], shift);
            expected.insert(expected.end(), colour.begin(), colour.end());
        }
        const auto got = draw.draw(*program);
        expectPixelsNear(got, expected, 1e-5f);
        // No shift leaves the colour, up to the model's small offsets.
        if (shift[0] == 0 && shift[1] == 0 && shift[2] == 0) expectPixelsNear(got, texels, 2e-3f);
    }
}

// Tables of the lookup programs: entry i of a 1024-entry table at x = i / 1023.
std::vector<float> tableOf(const std::function<std::array<float, 4>(float)>& entry) {
    std::vector<float> texels;
    for (int i = 0; i < 1024; ++i) {
        const auto value = entry(i / 1023.0f);
        texels.insert(texels.end(), value.begin(), value.end());
    }
    return texels;
}

std::array<float, 4> curveEntry(float x) { return {x * x, 1 - x, std::sqrt(x), x * x * x}; }

TEST_F(GlProgramsTest, CurveLooksEachChannelUpInItsOwnCurve) {
    GpuProgram* program = builtin(16);
    ASSERT_NE(program, nullptr);
    // Input values on table entries, so that the lookup lands on texel
    // centres whatever the filter.
    const std::vector<int> entries = {100, 512, 900, 1023, 0, 1, 300, 700, 1023, 0, 10, 500};
    std::vector<float> texels;
    for (int e : entries) texels.push_back(e / 1023.0f);
    const float h = 0.5f / 1024;
    const struct {
        std::vector<float> weights;
        float colour;
    } cases[] = {{{0, 0, 0, 1}, 1}, {{0, 0, 0, 1}, 0}, {{0, 1, 0, 0}, 1}, {{0, 1, 0, 0}, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("col " + std::to_string(c.colour) + ", one channel " + std::to_string(c.weights[1]));
        ProgramDraw draw(3, 1);
        draw.addInput(texels, 3, 1);
        draw.addTable(tableOf(curveEntry));
        draw.set(*program, 0, c.weights);
        draw.set(*program, 1, {1 - 2 * h, h});
        draw.set(*program, 2, {c.colour});
        std::vector<float> expected;
        for (int pixel = 0; pixel < 3; ++pixel) {
            // The image form: a one-channel lease is its channel in all four.
            std::array<float, 4> image;
            for (int k = 0; k < 4; ++k) image[k] = c.weights[3] == 1 ? texels[pixel * 4 + k] : texels[pixel * 4 + 1];
            for (int k = 0; k < 4; ++k) expected.push_back(c.colour == 1 ? curveEntry(image[k])[k] : curveEntry(image[0])[0]);
        }
        expectPixelsNear(draw.draw(*program), expected, 1e-4f);
    }
}

std::array<float, 4> gradientEntry(float x) { return {x * x, x, 1 - x, 0.5f + 0.5f * x}; }

TEST_F(GlProgramsTest, GradientMapLooksTheScalarUpInTheTable) {
    GpuProgram* program = builtin(28);
    ASSERT_NE(program, nullptr);
    const std::vector<int> entries = {0, 9, 300, 1, 2, 1023, 700, 0};
    std::vector<float> texels;
    for (int e : entries) texels.push_back(e / 1023.0f);
    const float g = 0.5f / 1024;
    for (const bool colour : {true, false}) {
        SCOPED_TRACE(colour ? "colour" : "grey");
        ProgramDraw draw(2, 1);
        draw.addInput(texels, 2, 1);
        draw.addTable(tableOf(gradientEntry));
        draw.set(*program, 0, {0, 0, 1, 0}); // the scalar is blue
        draw.set(*program, 1, {1 - 2 * g, g});
        draw.set(*program, 2, colour ? std::vector<float>{1, 0} : std::vector<float>{0, 1});
        std::vector<float> expected;
        for (int pixel = 0; pixel < 2; ++pixel) {
            const auto entry = gradientEntry(texels[pixel * 4 + 2]);
            for (int k = 0; k < 4; ++k) expected.push_back(colour ? entry[k] : entry[0]);
        }
        expectPixelsNear(draw.draw(*program), expected, 1e-4f);
    }
}

TEST_F(GlProgramsTest, SteppedGradientTakesTheLastKeyNotAboveTheValue) {
    GpuProgram* program = builtin(27);
    ASSERT_NE(program, nullptr);
    // Key table 4 x 2: row 0 positions, row 1 colours; the fourth texel is
    // past the key count and must never be read.
    const float positions[3] = {0, 0.3f, 0.7f};
    const std::vector<float> keys = {0, 0, 0, 0, 0.3f, 0, 0, 0, 0.7f, 0, 0, 0, 0, 0, 0, 0,
                                     1, 0, 0, 1, 0,    1, 0, 1, 0,    0, 1, 0.5f, 9, 9, 9, 9};
    const std::vector<float> values = {0.1f, 0.3f, 0.5f, 0.9f, 1.5f, -0.6f};
    std::vector<float> texels;
    for (float v : values) texels.insert(texels.end(), {v, 0, 0, 1});
    for (const float repeat : {0.0f, 1.0f}) {
        for (const bool colour : {true, false}) {
            SCOPED_TRACE(std::string(colour ? "colour" : "grey") + (repeat == 1 ? ", repeat" : ""));
            ProgramDraw draw(6, 1);
            draw.addInput(texels, 6, 1);
            draw.addInput(keys, 4, 2);
            draw.set(*program, 0, {1, 0, 0, 0});
            draw.set(*program, 1, {0.5f / 4});
            draw.set(*program, 2, {1.0f / 4});
            draw.set(*program, 3, {3});
            draw.set(*program, 4, {repeat});
            draw.set(*program, 5, colour ? std::vector<float>{1, 0} : std::vector<float>{0, 1});
            std::vector<float> expected;
            for (float v : values) {
                if (repeat == 1) v -= std::floor(v);
                int key = 0;
                while (key + 1 < 3 && positions[key + 1] <= v) ++key;
                for (int k = 0; k < 4; ++k) expected.push_back(keys[16 + key * 4 + (colour ? k : 0)]);
            }
            expectPixelsNear(draw.draw(*program), expected, 0.0f);
        }
    }
}

using PatternInstance = korvalith::testing::gl::PatternInstanceModel;
using korvalith::testing::gl::shapeCases;

TEST_F(GlProgramsTest, PatternShapesFollowTheirFormulasInsideTheirSupport) {
    constexpr uint32_t kSize = 16;
    const float roi0[4] = {0, 0, 2, 2}; // region 0..1 on both axes
    const float sz[4] = {kSize, kSize, 1.0f / kSize, 1.0f / kSize};
    // A rotated, non-square instance inside its box, away from the target's
    // edges; a second, unrotated one with another parameter.
    const PatternInstance instances[] = {
        {{0.8f, 0.6f, 0.4f}, 0.5f, {1, 1}, {0.5f, 0.5f}, {0.8f, 0.5f}, 0.125f, 0.3f},
        {{0.2f, 0.9f, 1.0f}, 1.0f, {1, 1}, {0.45f, 0.55f}, {0.7f, 0.9f}, 0.0f, 0.6f},
    };
    for (const auto& shape : shapeCases()) {
        GpuProgram* program = builtin(gpu::patternShapeProgram(shape.shape));
        ASSERT_NE(program, nullptr) << "shape " << shape.shape;
        for (const auto& instance : instances) {
            SCOPED_TRACE("shape " + std::to_string(shape.shape) + ", parameter " + std::to_string(instance.parameter));
            ProgramDraw draw(kSize, kSize);
            const auto got = draw.drawInstances(*program, instance.words(), roi0, sz);
            const auto colour = instance.flatColour();
            int inside = 0;
            for (uint32_t y = 0; y < kSize; ++y)
                for (uint32_t x = 0; x < kSize; ++x) {
                    const auto [u, v] = instance.localAt((x + 0.5f) / kSize, (y + 0.5f) / kSize);
                    const float r2 = u * u + v * v;
                    const float reach = shape.disc ? r2 : std::max(std::fabs(u), std::fabs(v));
                    if (std::fabs(reach - 1) < 1e-3f) continue; // on the edge of the support
                    inside += reach < 1;
                    for (int k = 0; k < 4; ++k) {
                        float expected = 0;
                        if (reach < 1)
                            expected = colour[k] * shape.factor(u, v, r2, instance.parameter) +
                                       (shape.addsParameter ? instance.parameter : 0.0f);
                        ASSERT_NEAR(got[(y * kSize + x) * 4 + k], expected, 2e-4f)
                            << "pixel " << x << ", " << y << " component " << k;
                    }
                }
            EXPECT_GT(inside, 30); // the support covers many pixels, and pixels outside it stay clear
            EXPECT_LT(inside, int(kSize * kSize) - 30);
        }
    }
}

TEST_F(GlProgramsTest, ImageInstancesSampleTheirSquareSelectAndPremultiply) {
    constexpr uint32_t kSize = 8;
    GpuProgram* program = builtin(55);
    ASSERT_NE(program, nullptr);
    // 4 x 4 image: texel (x, y) = (x / 3, y / 3, (x + y) / 6, (1 + x + y) / 7).
    std::vector<float> image;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) image.insert(image.end(), {x / 3.0f, y / 3.0f, (x + y) / 6.0f, (1 + x + y) / 7.0f});
    const float roi0[4] = {0, 0, 2, 2};
    const float sz[4] = {kSize, kSize, 1.0f / kSize, 1.0f / kSize};
    const struct {
        std::vector<float> selector;
        float premul;
        float scale;
    } cases[] = {
        {{0, 0, 0, 1}, 1, 1}, {{0, 0, 0, 1}, 0, 1}, {{0, 1, 0, 0}, 1, 1}, {{0, 1, 0, 0}, 0, 1}, {{0, 0, 0, 1}, 1, 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("selector " + std::to_string(c.selector[1]) + ", premul " + std::to_string(c.premul) +
                     ", scale " + std::to_string(c.scale));
        const PatternInstance instance{{1, 0.5f, 0.25f}, 0.8f, {1, 1}, {0.5f, 0.5f}, {c.scale, c.scale}, 0, 0};
        ProgramDraw draw(kSize, kSize);
        draw.addInput(image, 4, 4);
        draw.set(*program, 0, c.selector);
        draw.set(*program, 1, {c.premul});
        const auto got = draw.drawInstances(*program, instance.words(), roi0, sz);
        const auto colour = instance.flatColour();
        for (uint32_t y = 0; y < kSize; ++y)
            for (uint32_t x = 0; x < kSize; ++x) {
                const auto [u, v] = instance.localAt((x + 0.5f) / kSize, (y + 0.5f) / kSize);
                std::array<float, 4> expected{};
                if (std::max(std::fabs(u), std::fabs(v)) <= 1) {
                    // Nearest texel at (u, v) x 0.5 + 0.5.
                    const int tx = std::min(3, int(std::floor((u * 0.5f + 0.5f) * 4)));
                    const int ty = std::min(3, int(std::floor((v * 0.5f + 0.5f) * 4)));
                    const float* t = &image[(ty * 4 + tx) * 4];
                    std::array<float, 4> sample{};
                    if (c.selector[3] == 1)
                        sample = {t[0], t[1], t[2], t[3]};
                    else
                        sample = {1, 1, 1, t[1]};
                    for (int k = 0; k < 3; ++k) sample[k] *= c.premul == 1 ? sample[3] : 1.0f;
                    for (int k = 0; k < 4; ++k) expected[k] = colour[k] * sample[k];
                }
                for (int k = 0; k < 4; ++k)
                    EXPECT_NEAR(got[(y * kSize + x) * 4 + k], expected[k], 1e-6f)
                        << "pixel " << x << ", " << y << " component " << k;
            }
    }
}


using korvalith::testing::gl::GlObjectCounter;
using korvalith::testing::gl::shadersCompiled;
using korvalith::testing::gl::texturesMade;

// A uniform colour and its grayscale, 64 x 64, 8-bit.
korvalith::testing::Bytes colourAndGreyGraph() {
    namespace kt = korvalith::testing;
    kt::GraphSpec graph;
    graph.states = {kt::StateSpec{
        0, 0xFFFFFFFF,
        {{kt::assemblyNodeWord(13, 6, 6, 0, 1),
          kt::words({kt::f32Bits(0.9f), kt::f32Bits(0.3f), kt::f32Bits(0.1f), kt::f32Bits(1.0f)})},
         {kt::assemblyNodeWord(6, 6, 6, 0), kt::words({0})}}}};
    graph.outputs = {{1, kt::imageOutput(KorvalithPixelFormat_RGBA8, 1), 0},
                     {2, kt::imageOutput(KorvalithPixelFormat_L8, 1), 1}};
    return kt::writeAssembly(kt::AssemblySpec{9, 0, {graph}});
}

TEST_F(GlProgramsTest, ASecondRenderOfAHandleMakesNoTextureCompilesNothingAndRepeatsItsCalls) {
    korvalith::testing::LinkedEngine linked(korvalith::testing::linkedEngineFunctions(), KorvalithEngineID_ogl3);
    linked.context = context_; // the suite's context: open() then makes only the linker
    ASSERT_NO_FATAL_FAILURE(linked.open());
    linked.host = std::make_unique<korvalith::testing::EngineTestHost>(linked.functions(), context_);
    ASSERT_NO_FATAL_FAILURE(linked.link(colourAndGreyGraph()));
    GlObjectCounter counter;
    struct Counts {
        uint64_t textures, shaders, calls;
    };
    const auto render = [&]() {
        const Counts before{texturesMade, shadersCompiled, korvalith::testing::gl::glCalls()};
        EXPECT_EQ(linked.host->render(linked.handle, {0, 1}), 0u);
        for (uint32_t output = 0; output < 2; ++output)
            EXPECT_FALSE(linked.host->takeOutput(linked.handle, output).levels.empty()) << output;
        return Counts{texturesMade - before.textures, shadersCompiled - before.shaders,
                      korvalith::testing::gl::glCalls() - before.calls};
    };
    const Counts first = render();
    const Counts second = render();
    const Counts third = render();
    EXPECT_EQ(second.textures, 0u);
    EXPECT_EQ(second.shaders, 0u);
    EXPECT_GT(second.calls, 0u);
    EXPECT_LE(second.calls, first.calls);
    EXPECT_EQ(third.calls, second.calls); // nothing grows from render to render
    EXPECT_EQ(third.textures + third.shaders, 0u);
    linked.closeLinked();
    linked.context = nullptr; // the suite releases its context
}

// The 16 texel centres of a 4x4 block of a one-block source, two per vec4.
std::vector<float> oneBlockOffsets() {
    std::vector<float> offsets;
    for (int i = 0; i < 16; ++i) offsets.insert(offsets.end(), {((i % 4) + 0.5f) / 4, ((i / 4) + 0.5f) / 4});
    return offsets;
}

std::vector<int> asBytes(const std::vector<float>& pixels) {
    std::vector<int> bytes;
    for (float value : pixels) bytes.push_back(static_cast<int>(std::lround(value * 255)));
    return bytes;
}

// A 4x4 block: red where (x + y) is even, black elsewhere; alpha 1 on the
// red texels, 0 on the black ones.
std::vector<float> checkerBlock() {
    std::vector<float> texels;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const float on = (x + y) % 2 == 0 ? 1.0f : 0.0f;
            texels.insert(texels.end(), {on, 0, 0, on});
        }
    return texels;
}

TEST_F(GlProgramsTest, ColourEncoderFindsEndpointsAndIndicesOfABlock) {
    GpuProgram* endpoints = builtin(58);
    GpuProgram* indices = builtin(59);
    ASSERT_NE(endpoints, nullptr);
    ASSERT_NE(indices, nullptr);
    ProgramDraw first(1, 1);
    first.addInput(checkerBlock(), 4, 4);
    first.set(*endpoints, 0, oneBlockOffsets());
    first.set(*endpoints, 1, {1, 1});
    const auto colours = first.draw(*endpoints);
    // Colour 0 is red 0xF800, colour 1 black: bytes low, high of each.
    EXPECT_EQ(asBytes(colours), (std::vector<int>{0x00, 0xF8, 0x00, 0x00}));

    ProgramDraw second(1, 1);
    second.addInput(checkerBlock(), 4, 4);
    second.addInput(colours, 1, 1);
    second.set(*indices, 0, {1, 1});
    second.set(*indices, 1, oneBlockOffsets());
    // Red texels take index 0, black ones index 1; row r is byte r, column
    // 0 in the low bits: 0 1 0 1 and 1 0 1 0.
    EXPECT_EQ(asBytes(second.draw(*indices)), (std::vector<int>{0x44, 0x11, 0x44, 0x11}));
}

TEST_F(GlProgramsTest, ChannelEncoderStreamsThreeBitIndices) {
    GpuProgram* endpoints = builtin(60);
    GpuProgram* indices = builtin(61);
    ASSERT_NE(endpoints, nullptr);
    ASSERT_NE(indices, nullptr);
    ProgramDraw first(1, 1);
    first.addInput(checkerBlock(), 4, 4);
    first.set(*endpoints, 0, oneBlockOffsets());
    first.set(*endpoints, 1, {1, 1});
    first.set(*endpoints, 2, {0, 0, 0, 1});
    const auto ends = first.draw(*endpoints);
    // hi 255, lo 0; alphas 1 give index 0 (hi), alphas 0 index 1 (lo).
    uint64_t stream = 0;
    const auto texels = checkerBlock();
    for (int j = 0; j < 16; ++j) stream |= uint64_t{texels[j * 4 + 3] == 1.0f ? 0u : 1u} << (3 * j);
    EXPECT_EQ(asBytes(ends), (std::vector<int>{255, 0, int(stream & 255), int((stream >> 8) & 255)}));

    ProgramDraw second(1, 1);
    second.addInput(checkerBlock(), 4, 4);
    second.addInput(ends, 1, 1);
    second.set(*indices, 0, oneBlockOffsets());
    second.set(*indices, 1, {1, 1});
    second.set(*indices, 2, {0, 0, 0, 1});
    EXPECT_EQ(asBytes(second.draw(*indices)), (std::vector<int>{int((stream >> 16) & 255), int((stream >> 24) & 255),
                                                                int((stream >> 32) & 255), int((stream >> 40) & 255)}));
}

TEST_F(GlProgramsTest, ExplicitAlphaPacksTwoNibblesToAByte) {
    GpuProgram* program = builtin(62);
    ASSERT_NE(program, nullptr);
    std::vector<float> texels;
    for (int i = 0; i < 16; ++i) texels.insert(texels.end(), {0, 0, 0, i / 15.0f});
    ProgramDraw draw(2, 1);
    draw.addInput(texels, 4, 4);
    draw.set(*program, 0, {0.25f, 0.25f});
    // Texel 0: rows 0 and 1; texel 1: rows 2 and 3; alpha i quantises to i.
    EXPECT_EQ(asBytes(draw.draw(*program)),
              (std::vector<int>{0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE}));
}

TEST_F(GlProgramsTest, PackingTakesEachTexelFromItsSlot) {
    GpuProgram* program = builtin(63);
    ASSERT_NE(program, nullptr);
    // BC1 layout of two blocks: slots E, I, E, I over four packed texels.
    ProgramDraw draw(4, 1);
    const std::vector<float> e = {0.1f, 0.1f, 0.1f, 0.1f, 0.3f, 0.3f, 0.3f, 0.3f};
    const std::vector<float> i = {0.2f, 0.2f, 0.2f, 0.2f, 0.4f, 0.4f, 0.4f, 0.4f};
    draw.addInput(e, 2, 1);
    draw.addInput(i, 2, 1);
    draw.addInput(e, 2, 1);
    draw.addInput(i, 2, 1);
    draw.set(*program, 0, {1.0f}); // 4 packed texels / 4
    draw.set(*program, 1, {0.0f});
    const auto packed = draw.draw(*program);
    expectPixelsNear(packed, {0.1f, 0.1f, 0.1f, 0.1f, 0.2f, 0.2f, 0.2f, 0.2f, 0.3f, 0.3f, 0.3f, 0.3f, 0.4f, 0.4f, 0.4f, 0.4f},
                     0.0f);
}

// Passes through the engine's own program table, texture pool and state
// cache, on textures uploaded and read back by the engine.
class GlPassesTest : public GlProgramsTest {
protected:
    void TearDown() override {
        for (gpu::GpuTextureRef* lease : leases_) gpu::releaseTexture(*backend().textures, lease);
        leases_.clear();
        GlProgramsTest::TearDown();
    }
    gpu::GpuBackendRecord& backend() { return gpuContextOf(*context_).backend; }

    static gpu::PixelLayout floatLayout(uint8_t log2Width, uint8_t log2Height, gpu::GpuPixelFormat format) {
        gpu::PixelLayout layout{};
        layout.log2Width = log2Width;
        layout.log2Height = log2Height;
        layout.format = format;
        return layout;
    }
    gpu::GpuTextureRef* upload(const std::vector<float>& texels, uint8_t log2Width, uint8_t log2Height) {
        gpu::GpuTextureRef* lease =
            gpu::uploadImage(backend(), gpu::GpuUsage_RenderTarget | gpu::GpuUsage_Sampled, 2,
                             reinterpret_cast<const uint8_t*>(texels.data()),
                             floatLayout(log2Width, log2Height, gpu::GpuFormat_RGBA32F), 15);
        if (lease != nullptr) leases_.push_back(lease);
        return lease;
    }
    bool target(gpu::PassTarget& target, gpu::GpuPixelFormat format, uint8_t log2Width, uint8_t log2Height) {
        gpu::GpuTextureDesc desc{};
        desc.log2Width = log2Width;
        desc.log2Height = log2Height;
        desc.dimension = 2;
        desc.format = format;
        desc.usage = gpu::GpuUsage_RenderTarget | gpu::GpuUsage_Sampled | gpu::GpuUsage_Exact;
        desc.mipCount = 1;
        if (!gpu::acquirePassTarget(target, backend(), desc, nullptr, 0)) return false;
        leases_.push_back(target.lease);
        return true;
    }
    std::vector<float> readFloats(gpu::PassTarget& target, uint8_t log2Width, uint8_t log2Height) {
        std::vector<float> pixels(size_t{4} << (log2Width + log2Height));
        gpu::readTexture(backend(), *target.texture, uint8_t(target.channelMask),
                         reinterpret_cast<uint8_t*>(pixels.data()),
                         floatLayout(log2Width, log2Height, gpu::GpuFormat_RGBA32F), 15);
        return pixels;
    }

    std::vector<gpu::GpuTextureRef*> leases_;
};

TEST_F(GlPassesTest, ACopyPassKeepsRowZeroOnRowZero) {
    std::vector<float> texels;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) texels.insert(texels.end(), {float(x), float(y), float(x + 4 * y), 1.0f});
    gpu::GpuTextureRef* source = upload(texels, 2, 1);
    ASSERT_NE(source, nullptr);
    gpu::PassTarget copy{};
    ASSERT_TRUE(target(copy, gpu::GpuFormat_RGBA32F, 2, 1));
    gpu::drawCopyPass(backend(), copy, *source->texture, 15, nullptr, nullptr);
    EXPECT_EQ(copy.flags & gpu::PassFlag_Open, 0);
    expectPixelsNear(readFloats(copy, 2, 1), texels, 0.0f);
}

TEST_F(GlPassesTest, ACopyPassSelectsChannelsByTheMasks) {
    const std::vector<float> texels = {0.1f, 0.2f, 0.6f, 0.4f, 0.5f, 0.3f, 0.7f, 0.8f};
    gpu::GpuTextureRef* source = upload(texels, 1, 0);
    ASSERT_NE(source, nullptr);
    // A one-channel source on channel 2: grey in R, G and B, alpha 1.
    gpu::PassTarget grey{};
    ASSERT_TRUE(target(grey, gpu::GpuFormat_RGBA32F, 1, 0));
    gpu::drawCopyPass(backend(), grey, *source->texture, 0x4, nullptr, nullptr);
    expectPixelsNear(readFloats(grey, 1, 0), {0.6f, 0.6f, 0.6f, 1, 0.7f, 0.7f, 0.7f, 1}, 1e-6f);
    // Equal masks with a transform still select through program 1.
    gpu::PassTarget mirrored{};
    ASSERT_TRUE(target(mirrored, gpu::GpuFormat_RGBA32F, 1, 0));
    const gpu::CopyTransform mirror{{-1, 0, 0, 0, 1, 0, 1, 0, 1}};
    gpu::drawCopyPass(backend(), mirrored, *source->texture, 15, &mirror, nullptr);
    expectPixelsNear(readFloats(mirrored, 1, 0), {0.5f, 0.3f, 0.7f, 0.8f, 0.1f, 0.2f, 0.6f, 0.4f}, 1e-6f);
}

TEST_F(GlPassesTest, ACopyPassIntoOneChannelWritesTheMeanOfRgb) {
    const std::vector<float> texels = {0.3f, 0.6f, 0.9f, 0.5f, 0.0f, 0.3f, 0.0f, 1.0f};
    gpu::GpuTextureRef* source = upload(texels, 1, 0);
    ASSERT_NE(source, nullptr);
    gpu::PassTarget single{};
    ASSERT_TRUE(target(single, gpu::GpuFormat_R32F, 1, 0));
    ASSERT_EQ(single.channelMask, 1u);
    gpu::drawCopyPass(backend(), single, *source->texture, 15, nullptr, nullptr);
    std::vector<float> red(2);
    gpu::readTexture(backend(), *single.texture, uint8_t(single.channelMask), reinterpret_cast<uint8_t*>(red.data()),
                     floatLayout(1, 0, gpu::GpuFormat_R32F), 1);
    EXPECT_NEAR(red[0], 0.6f, 1e-6f);
    EXPECT_NEAR(red[1], 0.1f, 1e-6f);
}

TEST_F(GlPassesTest, ClearingAnEightBitTargetWithAHalfStoresTheTieRoundedUp) {
    gpu::PassTarget eightBit{};
    ASSERT_TRUE(target(eightBit, gpu::GpuFormat_RGBA8, 1, 1));
    gpu::clearTarget(eightBit, {0.5f, 0.5f, 127.0f / 255, 1.0f});
    std::vector<uint8_t> bytes(16);
    gpu::PixelLayout layout{};
    layout.log2Width = 1;
    layout.log2Height = 1;
    layout.format = gpu::GpuFormat_RGBA8;
    layout.channelOrder = gpu::ChannelOrder_RGBA;
    gpu::readTexture(backend(), *eightBit.texture, 15, bytes.data(), layout, 15);
    for (int pixel = 0; pixel < 4; ++pixel) {
        EXPECT_EQ(bytes[pixel * 4 + 0], 128);
        EXPECT_EQ(bytes[pixel * 4 + 1], 128);
        EXPECT_EQ(bytes[pixel * 4 + 2], 127);
        EXPECT_EQ(bytes[pixel * 4 + 3], 255);
    }
}

TEST_F(GlPassesTest, DrawsKeptInOnePassTakeFreshRingSlotsAndAnEmptyRectangleDoesNotScissor) {
    gpu::GpuTextureRef* source = upload({0.25f, 0.5f, 0.75f, 1.0f}, 0, 0);
    ASSERT_NE(source, nullptr);
    gpu::PassTarget grey{};
    ASSERT_TRUE(target(grey, gpu::GpuFormat_RGBA32F, 6, 0));
    grey.x0 = 0;
    grey.y0 = 0;
    grey.x1 = 64;
    grey.y1 = 0; // no rectangle
    GpuProgram* program = gpu::getProgram(*backend().programs, 0, gpu::BuiltinProgram_Grayscale);
    ASSERT_NE(program, nullptr);
    gpu::PassInput input{};
    input.sampler = kDefaultCopySampler;
    input.slot = 0;
    input.lease = source;
    const float weights[4] = {0, 0, 0, 1};
    const float first[4] = {1, 0, 0, 0};
    const float second[4] = {0, 0, 1, 0};
    uint8_t* slots[2];
    for (int draw = 0; draw < 2; ++draw) {
        slots[draw] = gpu::programUniformBlock(backend(), *program);
        ASSERT_NE(slots[draw], nullptr);
        std::memset(slots[draw], 0, gpu::programBlockSize(*program));
        std::memcpy(slots[draw] + gpu::programMemberOffset(*program, 0), weights, sizeof weights);
        std::memcpy(slots[draw] + gpu::programMemberOffset(*program, 1), draw == 0 ? first : second, sizeof first);
        if (draw == 0) grey.flags |= gpu::PassFlag_KeepOpen;
        gpu::drawNodePass(grey, *program, &input, 1);
        EXPECT_EQ(backend().device->scissorEnabled, 0u);
        EXPECT_EQ(program->pendingSlot, nullptr);
    }
    EXPECT_NE(slots[0], slots[1]);
    EXPECT_EQ(grey.flags, 0);
    // The second draw's values, whole row: the blue channel everywhere.
    const auto pixels = readFloats(grey, 6, 0);
    for (size_t i = 0; i < pixels.size(); ++i) ASSERT_NEAR(pixels[i], 0.75f, 1e-6f) << i;
}

// Every GL call of the pass code is counted where it is made, so a pass
// repeated on the same target with the same program shows exactly the
// calls it must repeat: the attachment (re-made on every opening), the
// clear or the sampler uniform and the draw. Anything cached (viewport,
// mask, scissor, program, vertex array, texture binding) costs nothing.
TEST_F(GlPassesTest, ARepeatedPassMakesOnlyTheCallsItMustRepeat) {
    gpu::GpuTextureRef* source = upload({0.25f, 0.5f, 0.75f, 1.0f, 0.0f, 0.125f, 0.375f, 1.0f}, 1, 0);
    ASSERT_NE(source, nullptr);
    gpu::PassTarget copy{};
    ASSERT_TRUE(target(copy, gpu::GpuFormat_RGBA32F, 1, 0));
    using korvalith::testing::gl::glCalls;
    using korvalith::testing::gl::resetGlCalls;

    gpu::drawCopyPass(backend(), copy, *source->texture, 15, nullptr, nullptr);
    resetGlCalls();
    gpu::drawCopyPass(backend(), copy, *source->texture, 15, nullptr, nullptr);
    EXPECT_EQ(glCalls(), 3u); // glFramebufferTexture2D, glUniform1i, glDrawArrays

    const float grey[4] = {0.5f, 0.5f, 0.5f, 1.0f};
    gpu::clearTarget(copy, grey);
    resetGlCalls();
    gpu::clearTarget(copy, grey);
    EXPECT_EQ(glCalls(), 3u); // glFramebufferTexture2D, glClearColor, glClear
    expectPixelsNear(readFloats(copy, 1, 0), {0.5f, 0.5f, 0.5f, 1.0f, 0.5f, 0.5f, 0.5f, 1.0f}, 0.0f);
}

// Each state-cache setter issues its call once; the same value again
// makes no GL call.
TEST_F(GlPassesTest, ARepeatedStateChangeMakesNoGlCall) {
    gpu::GpuDeviceState& device = *backend().device;
    GpuProgram* program = gpu::getProgram(*backend().programs, 0, gpu::BuiltinProgram_Copy);
    ASSERT_NE(program, nullptr);
    gpu::GpuTextureRef* source = upload({0.25f, 0.5f, 0.75f, 1.0f}, 0, 0);
    ASSERT_NE(source, nullptr);
    const GLuint texture = glTextureOf(*source->texture).name;
    establishKnownState(device); // nothing cached about program, viewport or units
    const struct {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"viewport", [&] { setViewport(device, 16, 8); }},
        {"colour mask", [&] { setColorMask(device, 5); }},
        {"scissor", [&] { setScissor(device, 1, 2, 3, 4); }},
        {"scissor off", [&] { disableScissor(device); }},
        {"blending", [&] { setBlendEnabled(device, true); }},
        {"blending off", [&] { setBlendEnabled(device, false); }},
        {"program", [&] { useProgram(device, program->name); }},
        {"vertex array", [&] { bindVertexArray(device, vertexArray_); }},
        {"texture unit", [&] { selectTextureUnit(device, 3); }},
        {"texture", [&] { bindTexture(device, GL_TEXTURE_2D, texture); }},
    };
    for (const auto& c : cases) {
        korvalith::testing::gl::resetGlCalls();
        c.change();
        EXPECT_GE(korvalith::testing::gl::glCalls(), 1u) << c.name;
        korvalith::testing::gl::resetGlCalls();
        c.change();
        EXPECT_EQ(korvalith::testing::gl::glCalls(), 0u) << c.name;
    }
}

TEST_F(GlPassesTest, PooledBuffersAreGlBuffersWithTheirKindsHint) {
    gpu::GpuBufferPool& pool = *backend().buffers;
    const struct {
        uint32_t stride, count, kind;
        uint32_t capacity;
        GLint hint;
    } cases[] = {{1, 3000, 0, 3000, GL_STREAM_DRAW},
                 {4, 775, 1, 4096, GL_STATIC_DRAW},
                 {48, 5460, 2, 262144, GL_DYNAMIC_DRAW}};
    std::vector<GLuint> names;
    for (const auto& c : cases) {
        gpu::GpuBuffer* buffer = gpu::acquireGpuBuffer(pool, c.stride, c.count, c.kind);
        ASSERT_NE(buffer, nullptr);
        GlBuffer& record = glBufferOf(*buffer);
        EXPECT_EQ(record.capacity, c.capacity);
        ASSERT_EQ(glIsBuffer(record.name), GL_TRUE);
        EXPECT_NE(record.vertexArray, 0u); // a vertex array becomes an object on its first bind
        glBindBuffer(GL_ARRAY_BUFFER, record.name);
        GLint size = 0;
        GLint hint = 0;
        glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
        glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_USAGE, &hint);
        EXPECT_EQ(size, GLint(c.capacity & ~3u));
        EXPECT_EQ(hint, c.hint);
        names.push_back(record.name);
        gpu::releaseGpuBuffer(pool, *buffer);
    }
    gpu::destroyPooledBuffers(pool);
    for (GLuint name : names) EXPECT_EQ(glIsBuffer(name), GL_FALSE);
}

} // namespace
} // namespace korvalith::engine::gl
