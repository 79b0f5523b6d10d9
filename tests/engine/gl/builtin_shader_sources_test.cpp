// The built-in shaders, written once, in both dialects: every GLSL 1.50 text
// passes the reference compiler; every GLSL 450 text compiles to SPIR-V that
// spirv-val accepts; and the uniform block of each, as the reference
// compiler lays it out, has the offsets, size and sampler bindings the
// engine writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/gl/gl_program_sources.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "tests/engine/gl/builtin_program_layouts.h"
#include "korvalith_test_paths.h"

namespace korvalith::engine::gl {
namespace {

namespace fs = std::filesystem;
using korvalith::testing::gpu::ExpectedProgramLayout;
using korvalith::testing::gpu::expectedProgramLayouts;

const fs::path kShaderDir = KORVALITH_SHADER_DIR;

// The outcome of one shell command; status stays -1 when the pipe could not be opened, so a tool
// that never started cannot pass for a success.
struct ToolRun {
    int status = -1;
    std::string output;
};

// Standard error is folded into the output, so the compiler's messages appear in the failure text.
// The command goes through the shell, and the status is the raw wait status from pclose: 0 means a
// normal exit with code 0, and callers compare with 0 alone.
ToolRun runTool(const std::string& command) {
    ToolRun run;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    // Reads until fread returns 0. The pipe has to be drained before pclose, or a tool with much
    // output could block or be cut off while it is still writing.
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, got);
    run.status = pclose(pipe);
    return run;
}

// The extension matters as well as the name, since the reference compiler takes the shader stage
// from it. Fragment numbers are padded to two digits and vertex numbers are not: 7 gives
// fragment_07.frag, 2 gives vertex_2.vert.
std::string fileName(bool vertex, uint32_t number) {
    char name[32];
    if (vertex)
        std::snprintf(name, sizeof name, "vertex_%u.vert", number);
    else
        std::snprintf(name, sizeof name, "fragment_%02u.frag", number);
    return name;
}

// Every shader the engine embeds, as its assembled file name.
std::vector<std::string> embeddedShaders() {
    // A slot of length 0 is left out here, so the compile tests pass over it; the test that
    // follows is what reports an empty slot.
    std::vector<std::string> names;
    for (uint32_t n = 0; n < kVertexShaderCount; ++n)
        if (kGlslVertexShaders[n].length != 0) names.push_back(fileName(true, n));
    for (uint32_t n = 0; n < kFragmentProgramCount; ++n)
        if (kGlslFragmentPrograms[n].length != 0) names.push_back(fileName(false, n));
    return names;
}

TEST(BuiltinShaderSources, EmbeddedTextsAreTheAssembledFiles) {
    for (uint32_t n = 0; n < kVertexShaderCount; ++n) {
        const ShaderText& text = kGlslVertexShaders[n];
        ASSERT_NE(text.length, 0u) << n;
        // The string built from the bare pointer ends at the first zero byte, so equal sizes show
        // that the recorded length counts the whole text without its terminator.
        EXPECT_EQ(std::string(text.text).size(), text.length) << n;
        EXPECT_TRUE(fs::exists(kShaderDir / "glsl450" / fileName(true, n))) << n;
    }
    for (uint32_t n = 0; n < kFragmentProgramCount; ++n) {
        const ShaderText& text = kGlslFragmentPrograms[n];
        ASSERT_NE(text.length, 0u) << "fragment program " << n << " has no source";
        EXPECT_EQ(std::string(text.text).size(), text.length) << n;
        // The 13 characters are the 12 of the version directive and its newline.
        EXPECT_EQ(std::string(text.text, 13), "#version 150\n") << n;
        EXPECT_TRUE(fs::exists(kShaderDir / "glsl150" / fileName(false, n))) << n;
        EXPECT_TRUE(fs::exists(kShaderDir / "glsl450" / fileName(false, n))) << n;
    }
}

TEST(BuiltinShaderSources, Glsl150TextsPassTheReferenceCompiler) {
    for (const auto& name : embeddedShaders()) {
        const auto run = runTool(std::string(KORVALITH_GLSLANG_VALIDATOR) + " " + (kShaderDir / "glsl150" / name).string());
        EXPECT_EQ(run.status, 0) << name << "\n" << run.output;
    }
}

TEST(BuiltinShaderSources, Glsl450TextsCompileToValidSpirv) {
    // One file per process: other runs of this test may share the directory.
    const fs::path spirv =
        fs::path(::testing::TempDir()) / ("builtin_shader_" + std::to_string(getpid()) + ".spv");
    for (const auto& name : embeddedShaders()) {
        // Both tools are given the same target environment, so the module is validated against the
        // rules it was compiled for.
        const auto compiled = runTool(std::string(KORVALITH_GLSLANG_VALIDATOR) + " -V --target-env vulkan1.1 -o " +
                                      spirv.string() + " " + (kShaderDir / "glsl450" / name).string());
        // This stops the test instead of carrying on: every shader writes to the same path, and
        // after a failed compile the validator could be judging the module of the previous shader.
        ASSERT_EQ(compiled.status, 0) << name << "\n" << compiled.output;
        const auto valid = runTool(std::string(KORVALITH_SPIRV_VAL) + " --target-env vulkan1.1 " + spirv.string());
        EXPECT_EQ(valid.status, 0) << name << "\n" << valid.output;
    }
    fs::remove(spirv);
}

// What the reference compiler's reflection reports of one shader.
struct Reflection {
    std::map<std::string, int> memberOffsets;
    std::map<std::string, int> samplerBindings;
    int blockSize = -1;
    int blockBinding = -1;
};

// Finds the field as a whole word between spaces and reads the number after it; stoi stops at the
// first character that is not a digit. In "roi0: offset 16, type" the search for " offset " leaves
// "16, type", which gives 16. A missing field gives -2, distinct from the -1 that stands for no
// value.
int fieldOf(const std::string& line, const std::string& field) {
    const auto at = line.find(" " + field + " ");
    return at == std::string::npos ? -2 : std::stoi(line.substr(at + field.size() + 2));
}

Reflection reflect(const fs::path& file, bool vulkan) {
    // The -q option prints the reflection and needs the link step that -l asks for. With -V the
    // shader is compiled under Vulkan rules, and the module itself is thrown away.
    const auto run = runTool(std::string(KORVALITH_GLSLANG_VALIDATOR) + (vulkan ? " -V -o /dev/null" : "") +
                             " -l -q " + file.string());
    Reflection found;
    std::istringstream lines(run.output);
    std::string section;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        // A line ending in a colon is a section heading; an entry has its colon after the name,
        // with the fields behind it.
        if (line.back() == ':') {
            section = line;
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon);
        if (section == "Uniform reflection:") {
            // The type is a GL enum in hexadecimal. A sampler of another type would be filed as a
            // block member and upset the member counts compared below.
            if (line.find("type 8b5e") != std::string::npos || line.find("type 8b5d") != std::string::npos)
                found.samplerBindings[name] = fieldOf(line, "binding"); // sampler2D, sampler1D
            else
                found.memberOffsets[name] = fieldOf(line, "offset");
        } else if (section == "Uniform block reflection:") {
            found.blockSize = fieldOf(line, "size");
            found.blockBinding = fieldOf(line, "binding");
        }
    }
    return found;
}

// The block of a pattern shape program is vertex shader 2's alone: the
// fragment stage declares none, so the reference compiler reflects none,
// and the size is vertex shader 2's.
bool blockIsVertexShaderTwos(size_t members, int blockSize) { return members == 0 && blockSize > 0; }

int vertexShaderTwoBlockSize() {
    // The compiler runs on the first call only; later calls reuse the size.
    static const int size = reflect(kShaderDir / "glsl450" / "vertex_2.vert", true).blockSize;
    return size;
}

TEST(BuiltinShaderSources, EveryProgramHasItsInterfaceInTheTable) {
    for (uint32_t n = 0; n < kFragmentProgramCount; ++n) {
        bool listed = false;
        // The next test walks this table, so a program missing from it would go unchecked there
        // without a word.
        for (const auto& program : expectedProgramLayouts()) listed |= program.number == n;
        EXPECT_TRUE(listed) << "program " << n;
    }
}

TEST(BuiltinShaderSources, BlocksAndSamplersMatchTheEngineLayoutInBothDialects) {
    for (const auto& program : expectedProgramLayouts()) {
        for (const bool vulkan : {false, true}) {
            SCOPED_TRACE("program " + std::to_string(program.number) + (vulkan ? " (450)" : " (150)"));
            const auto found =
                reflect(kShaderDir / (vulkan ? "glsl450" : "glsl150") / fileName(false, program.number), vulkan);
            // The table holds Vulkan offsets. The OpenGL block lacks the first openglShift bytes
            // and the last openglTrim: a size of 64 with a shift of 16 and a trim of 16 gives 32,
            // and a member at 16 moves to 0.
            const int shift = vulkan ? 0 : program.openglShift;
            const int blockSize = program.blockSize - shift - (vulkan ? 0 : program.openglTrim);
            const bool vertexBlock = blockIsVertexShaderTwos(program.members.size(), program.blockSize);
            if (vertexBlock) {
                EXPECT_EQ(found.blockSize, -1);
                EXPECT_EQ(vertexShaderTwoBlockSize(), program.blockSize);
            } else {
                EXPECT_EQ(found.blockSize, blockSize);
            }
            size_t members = 0;
            for (const auto& [name, offset] : program.members) {
                // Drops members that fall in the trimmed tail. With the numbers above, a member at
                // 48 would land on 32, which is no longer inside the 32 bytes.
                if (offset - shift >= blockSize) continue;
                ++members;
                ASSERT_TRUE(found.memberOffsets.count(name)) << name;
                EXPECT_EQ(found.memberOffsets.at(name), offset - shift) << name;
            }
            // Equal counts, after every listed name was found, show that the shader has no member
            // the table leaves out.
            EXPECT_EQ(found.memberOffsets.size(), members);
            ASSERT_EQ(found.samplerBindings.size(), program.samplers.size());
            for (size_t i = 0; i < program.samplers.size(); ++i) {
                ASSERT_TRUE(found.samplerBindings.count(program.samplers[i])) << program.samplers[i];
                // GLSL 1.50 has no binding qualifier, so only the sampler's presence is checked
                // there; on Vulkan its place in the list is its binding.
                if (vulkan) {
                    EXPECT_EQ(found.samplerBindings.at(program.samplers[i]), static_cast<int>(i));
                }
            }
            if (vulkan && program.blockSize >= 0 && !vertexBlock) {
                EXPECT_EQ(found.blockBinding, 0);
            }
        }
    }
}

// The layout table the shared passes write by (Vulkan offsets) agrees with
// the reference compiler's layout of every embedded program.
TEST(BuiltinShaderSources, TheSharedLayoutTableMatchesEveryEmbeddedProgram) {
    for (uint32_t n = 0; n < kFragmentProgramCount; ++n) {
        SCOPED_TRACE("program " + std::to_string(n));
        const gpu::BuiltinProgramLayout* layout = gpu::builtinProgramLayout(n);
        ASSERT_NE(layout, nullptr);
        const auto found = reflect(kShaderDir / "glsl450" / fileName(false, n), true);
        size_t members = 0;
        for (const auto& member : layout->members) {
            // A null name ends a list shorter than the array.
            if (member.name == nullptr) break;
            ++members;
            ASSERT_TRUE(found.memberOffsets.count(member.name)) << member.name;
            EXPECT_EQ(found.memberOffsets.at(member.name), member.offset) << member.name;
        }
        EXPECT_EQ(found.memberOffsets.size(), members);
        if (blockIsVertexShaderTwos(members, layout->blockSize)) {
            EXPECT_EQ(layout->vertexShader, 2u);
            EXPECT_EQ(found.blockSize, -1);
            EXPECT_EQ(vertexShaderTwoBlockSize(), int(layout->blockSize));
        } else {
            // This table writes 0 for no block, where the reflection says -1.
            EXPECT_EQ(found.blockSize, layout->blockSize == 0 ? -1 : int(layout->blockSize));
        }
        // The bound is tested before the entry, so a full sampler list needs no null at its end.
        for (uint32_t i = 0; i < gpu::kMaxProgramSamplers && layout->samplers[i] != nullptr; ++i) {
            ASSERT_TRUE(found.samplerBindings.count(layout->samplers[i])) << layout->samplers[i];
            EXPECT_EQ(found.samplerBindings.at(layout->samplers[i]), int(i)) << layout->samplers[i];
        }
    }
}

TEST(BuiltinShaderSources, VertexShaderTwoTakesItsUniformsByDialect) {
    // Vertex shader 2's block: roi0 and sz at 0 and 16 on Vulkan; plain
    // uniforms on OpenGL, set by name.
    const auto vulkan = reflect(kShaderDir / "glsl450" / "vertex_2.vert", true);
    EXPECT_EQ(vulkan.blockSize, 32);
    EXPECT_EQ(vulkan.memberOffsets.at("roi0"), 0);
    EXPECT_EQ(vulkan.memberOffsets.at("sz"), 16);
    const auto opengl = reflect(kShaderDir / "glsl150" / "vertex_2.vert", false);
    // Still the default, which shows that the OpenGL text declares no block at all.
    EXPECT_EQ(opengl.blockSize, -1);
}

} // namespace
} // namespace korvalith::engine::gl
