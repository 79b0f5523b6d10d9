// The test-only draw harnesses on the real drivers: hand-written fragment
// programs, shaped like generated ones ("#version 330" with loose uniforms
// on llvmpipe, "#version 450" with a std140 block and bound samplers on
// lavapipe), give the values computed here from their inputs; the Vulkan
// validation layer says nothing; a shader that does not compile gives its
// log. A missing driver fails these tests rather than skipping them.
#include "tests/support/gpu_harness/gl_harness.h"
#include "tests/support/gpu_harness/spirv_compiler.h"
#include "tests/support/gpu_harness/vulkan_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>

namespace korvalith::testing::gpu {
namespace {

enum class Flavour { OpenGl, Vulkan };

// Names the flavour in test names and failure messages.
void PrintTo(Flavour flavour, std::ostream* out) { *out << (flavour == Flavour::OpenGl ? "OpenGL" : "Vulkan"); }

// A fragment shader without its version lines: the declarations of its
// uniforms in block order ("float u0000") and its number of samplers; the
// flavour decides how they are declared.
struct ShaderSource {
    std::vector<std::string> uniforms;
    uint32_t samplers = 0;
    std::string body;
};

std::string hex4(uint32_t index) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", index & 0xFFFF);
    return text;
}

std::string textOf(Flavour flavour, const ShaderSource& source) {
    const bool vulkan = flavour == Flavour::Vulkan;
    std::string text = vulkan ? "#version 450\nlayout(location=1) in vec2 uv0;\nlayout(location=0) out vec4 ocolor0;\n"
                              : "#version 330\nin vec2 uv0;\nout vec4 ocolor0;\n";
    for (uint32_t t = 0; t < source.samplers; ++t)
        text += (vulkan ? "layout(binding=0x" + hex4(t) + ",set=0) " : "") + "uniform sampler2D s" + hex4(t) + ";\n";
    if (vulkan && !source.uniforms.empty()) text += "layout(std140,binding=0,set=1) uniform zyn_sl_ubo {\n";
    for (const std::string& uniform : source.uniforms) text += (vulkan ? "" : "uniform ") + uniform + ";\n";
    if (vulkan && !source.uniforms.empty()) text += "};\n";
    return text + "void main()\n{\n" + source.body + "\n}\n";
}

// Draws with the flavour's harness; on Vulkan, also fails the test for
// every message the validation layer sent.
Expected<std::vector<float>, std::string> draw(Flavour flavour, const FragmentProgram& program, uint32_t width = 16,
                                               uint32_t height = 16) {
    if (flavour == Flavour::OpenGl) {
        auto harness = GlHarness::instance();
        if (!harness) return korvalith::linker::unexpected("no OpenGL harness: " + harness.error());
        return (*harness)->drawFragment(program, width, height);
    }
    auto harness = VulkanHarness::instance();
    if (!harness) return korvalith::linker::unexpected("no Vulkan harness: " + harness.error());
    auto pixels = (*harness)->drawFragment(program, width, height);
    for (const std::string& message : (*harness)->takeMessages()) ADD_FAILURE() << message;
    return pixels;
}

FragmentProgram programOf(Flavour flavour, const ShaderSource& source) {
    FragmentProgram program;
    program.text = textOf(flavour, source);
    return program;
}

using Rgba = std::array<float, 4>;

Rgba pixelAt(const std::vector<float>& pixels, uint32_t width, uint32_t x, uint32_t y) {
    const size_t at = (size_t{y} * width + x) * 4;
    return {pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]};
}

// Every pixel against `expected(x, y)`, channel by channel within
// `tolerance`; stops at the first few differences.
void expectPixels(const std::vector<float>& pixels, uint32_t width, uint32_t height,
                  const std::function<Rgba(uint32_t, uint32_t)>& expected, float tolerance = 0.0f) {
    ASSERT_EQ(pixels.size(), size_t{width} * height * 4);
    int reported = 0;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const Rgba want = expected(x, y);
            const Rgba got = pixelAt(pixels, width, x, y);
            for (int c = 0; c < 4; ++c)
                if (!(std::fabs(got[c] - want[c]) <= tolerance) && reported++ < 8)
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << c << ": " << got[c] << ", expected "
                                  << want[c];
        }
}

class DrawHarnessTest : public ::testing::TestWithParam<Flavour> {};

TEST_P(DrawHarnessTest, DrawsAConstantColourIntoEveryPixel) {
    auto pixels = draw(GetParam(), programOf(GetParam(), {{}, 0, "ocolor0 = vec4(0.25, -1.5, 3.0e10, 1.0);"}));
    ASSERT_TRUE(pixels) << pixels.error();
    expectPixels(*pixels, 16, 16, [](uint32_t, uint32_t) { return Rgba{0.25f, -1.5f, 3.0e10f, 1.0f}; });
}

// uv0 holds the texel centres, row y of the result has v = (y + 0.5) / h,
// on square and on other targets: exactly where the centres are binary
// fractions, within the interpolation's rounding elsewhere.
TEST_P(DrawHarnessTest, Uv0HoldsTheTexelCentres) {
    struct Target {
        uint32_t width, height;
        float tolerance;
    };
    for (const Target& target : {Target{16, 16, 0.0f}, Target{8, 4, 0.0f}, Target{5, 12, 1e-6f}}) {
        const uint32_t width = target.width, height = target.height;
        const float tolerance = target.tolerance;
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        auto pixels =
            draw(GetParam(), programOf(GetParam(), {{}, 0, "ocolor0 = vec4(uv0, uv0 * 2.0);"}), width, height);
        ASSERT_TRUE(pixels) << pixels.error();
        expectPixels(
            *pixels, width, height,
            [&](uint32_t x, uint32_t y) {
                const float u = (x + 0.5f) / width;
                const float v = (y + 0.5f) / height;
                return Rgba{u, v, 2 * u, 2 * v};
            },
            tolerance);
    }
}

// A vec3 after a scalar sits at offset 16 of the std140 block.
TEST_P(DrawHarnessTest, FeedsAScalarAndAVec3) {
    FragmentProgram program =
        programOf(GetParam(), {{"float u0000", " vec3 u0001"}, 0, "ocolor0 = vec4(u0001 * u0000, u0000);"});
    const float scale[] = {0.5f};
    const float vector[] = {1.0f, -2.0f, 6.0f};
    program.uniforms = {floatUniform("u0000", 0, scale), floatUniform("u0001", 16, vector)};
    program.uniformBlockSize = 28;
    auto pixels = draw(GetParam(), program);
    ASSERT_TRUE(pixels) << pixels.error();
    expectPixels(*pixels, 16, 16, [](uint32_t, uint32_t) { return Rgba{0.5f, -1.0f, 3.0f, 0.5f}; });
}

// int, uint and bool uniforms keep their bits; GLSL bools (class 3) take
// the integer setters on OpenGL and one 32-bit word each in the block.
TEST_P(DrawHarnessTest, FeedsIntUintAndBoolUniforms) {
    const ShaderSource source{
        {"int u0000", "uvec2 u0001", "bvec3 u0002", " bool u0003"},
        0,
        "ocolor0 = vec4(float(u0000), uintBitsToFloat(u0001.x + u0001.y), float(u0001.y >> 28u),\n"
        "    (u0002.x && !u0002.y && u0002.z && u0003) ? 1.0 : -1.0);"};
    struct Case {
        std::array<bool, 3> lanes;
        bool single;
        float last;
    };
    for (const Case& c : {Case{{true, false, true}, true, 1.0f}, Case{{true, true, true}, true, -1.0f},
                          Case{{false, false, true}, true, -1.0f}, Case{{true, false, true}, false, -1.0f}}) {
        SCOPED_TRACE(::testing::Message() << c.lanes[0] << c.lanes[1] << c.lanes[2] << c.single);
        FragmentProgram program = programOf(GetParam(), source);
        const int32_t signedLane[] = {-7};
        const uint32_t unsignedLanes[] = {0x3F800000, 0xA0000005};
        const bool lanes[] = {c.lanes[0], c.lanes[1], c.lanes[2]};
        const bool single[] = {c.single};
        program.uniforms = {intUniform("u0000", 0, signedLane), uintUniform("u0001", 8, unsignedLanes),
                            boolUniform("u0002", 16, lanes), boolUniform("u0003", 28, single)};
        program.uniformBlockSize = 32;
        auto pixels = draw(GetParam(), program);
        ASSERT_TRUE(pixels) << pixels.error();
        const float sum = std::bit_cast<float>(0x3F800000u + 0xA0000005u);
        expectPixels(*pixels, 16, 16, [&](uint32_t, uint32_t) { return Rgba{-7.0f, sum, 10.0f, c.last}; });
    }
}

// --- Textures ---

constexpr uint32_t kTextureSide = 4;

// Texel (i, j): distinct multiples of 1/8, so that bilinear weights of 1/4
// and 3/4 give exact sums.
std::vector<float> floatTexels() {
    std::vector<float> texels;
    for (uint32_t j = 0; j < kTextureSide; ++j)
        for (uint32_t i = 0; i < kTextureSide; ++i)
            for (uint32_t c = 0; c < 4; ++c) texels.push_back(float(i) + 4.0f * float(j) + 0.125f * float(c + 1));
    return texels;
}

std::vector<uint8_t> byteTexels() {
    std::vector<uint8_t> texels;
    for (uint32_t j = 0; j < kTextureSide; ++j)
        for (uint32_t i = 0; i < kTextureSide; ++i)
            for (uint32_t c = 0; c < 4; ++c) texels.push_back(static_cast<uint8_t>(16 * (i + 4 * j) + 3 * c + 1));
    return texels;
}

float texelChannel(const TextureInput& texture, int i, int j, int c) {
    const size_t at = (size_t(j) * texture.width + size_t(i)) * 4 + size_t(c);
    return texture.format == TexelFormat::Rgba32Float ? texture.floats[at] : texture.bytes[at] / 255.0f;
}

int addressed(const TextureInput& texture, int index, int side) {
    if (texture.address == TextureAddress::Clamp) return std::clamp(index, 0, side - 1);
    return ((index % side) + side) % side;
}

// The sampler's result at (u, v), as OpenGL and Vulkan define nearest and
// bilinear filtering with repeat and clamp-to-edge addressing.
Rgba sampleReference(const TextureInput& texture, float u, float v) {
    const int w = int(texture.width);
    const int h = int(texture.height);
    Rgba result{};
    if (texture.filter == TextureFilter::Nearest) {
        const int i = addressed(texture, int(std::floor(u * w)), w);
        const int j = addressed(texture, int(std::floor(v * h)), h);
        for (int c = 0; c < 4; ++c) result[c] = texelChannel(texture, i, j, c);
        return result;
    }
    const float x = u * w - 0.5f;
    const float y = v * h - 0.5f;
    const int i0 = int(std::floor(x));
    const int j0 = int(std::floor(y));
    const float a = x - float(i0);
    const float b = y - float(j0);
    const int i[2] = {addressed(texture, i0, w), addressed(texture, i0 + 1, w)};
    const int j[2] = {addressed(texture, j0, h), addressed(texture, j0 + 1, h)};
    for (int c = 0; c < 4; ++c) {
        const float top = (1 - a) * texelChannel(texture, i[0], j[0], c) + a * texelChannel(texture, i[1], j[0], c);
        const float bottom = (1 - a) * texelChannel(texture, i[0], j[1], c) + a * texelChannel(texture, i[1], j[1], c);
        result[c] = (1 - b) * top + b * bottom;
    }
    return result;
}

struct SamplingCase {
    const char* name;
    TexelFormat format;
    TextureFilter filter;
    TextureAddress address;
    float tolerance;
};

// Coordinates run from -0.5 to 1.5 over the target, so wrap and clamp both
// act; they fall at quarter texels, never on a texel edge.
TEST_P(DrawHarnessTest, SamplesTexturesNearestAndBilinearWithWrapAndClamp) {
    const ShaderSource source{{}, 1, "ocolor0 = texture(s0000, uv0 * 2.0 - vec2(0.5));"};
    // Bilinear filtering of 8-bit texels may weight in 8-bit fixed point
    // (llvmpipe does): within one step of the format.
    const SamplingCase cases[] = {
        {"float nearest wrap", TexelFormat::Rgba32Float, TextureFilter::Nearest, TextureAddress::Wrap, 0.0f},
        {"float nearest clamp", TexelFormat::Rgba32Float, TextureFilter::Nearest, TextureAddress::Clamp, 0.0f},
        {"float bilinear wrap", TexelFormat::Rgba32Float, TextureFilter::Bilinear, TextureAddress::Wrap, 1e-5f},
        {"float bilinear clamp", TexelFormat::Rgba32Float, TextureFilter::Bilinear, TextureAddress::Clamp, 1e-5f},
        {"8-bit nearest wrap", TexelFormat::Rgba8Unorm, TextureFilter::Nearest, TextureAddress::Wrap, 1e-6f},
        {"8-bit bilinear clamp", TexelFormat::Rgba8Unorm, TextureFilter::Bilinear, TextureAddress::Clamp, 1.0f / 255},
    };
    for (const SamplingCase& c : cases) {
        SCOPED_TRACE(c.name);
        FragmentProgram program = programOf(GetParam(), source);
        TextureInput texture{"s0000", kTextureSide, kTextureSide, c.format, {}, {}, c.filter, c.address};
        if (c.format == TexelFormat::Rgba32Float)
            texture.floats = floatTexels();
        else
            texture.bytes = byteTexels();
        program.textures.push_back(texture);
        auto pixels = draw(GetParam(), program);
        ASSERT_TRUE(pixels) << pixels.error();
        expectPixels(
            *pixels, 16, 16,
            [&](uint32_t x, uint32_t y) {
                return sampleReference(texture, (x + 0.5f) / 16 * 2 - 0.5f, (y + 0.5f) / 16 * 2 - 0.5f);
            },
            c.tolerance);
    }
}

// Two textures on units (bindings) 0 and 1, told apart.
TEST_P(DrawHarnessTest, BindsEachTextureToItsOwnSampler) {
    const ShaderSource source{{}, 2, "ocolor0 = texture(s0000, uv0) - texture(s0001, uv0);"};
    FragmentProgram program = programOf(GetParam(), source);
    const std::vector<float> ones(kTextureSide * kTextureSide * 4, 1.0f);
    program.textures.push_back({"s0000",
                                kTextureSide,
                                kTextureSide,
                                TexelFormat::Rgba32Float,
                                floatTexels(),
                                {},
                                TextureFilter::Nearest,
                                TextureAddress::Clamp});
    program.textures.push_back({"s0001",
                                kTextureSide,
                                kTextureSide,
                                TexelFormat::Rgba32Float,
                                ones,
                                {},
                                TextureFilter::Nearest,
                                TextureAddress::Clamp});
    auto pixels = draw(GetParam(), program);
    ASSERT_TRUE(pixels) << pixels.error();
    expectPixels(*pixels, 16, 16, [&](uint32_t x, uint32_t y) {
        Rgba texel = sampleReference(program.textures[0], (x + 0.5f) / 16, (y + 0.5f) / 16);
        for (float& channel : texel) channel -= 1.0f;
        return texel;
    });
}

TEST_P(DrawHarnessTest, ReportsACompileErrorAsText) {
    auto pixels = draw(GetParam(), programOf(GetParam(), {{}, 0, "ocolor0 = vec4(1.0) +;"}));
    ASSERT_FALSE(pixels);
    EXPECT_NE(pixels.error().find(GetParam() == Flavour::OpenGl ? "did not compile" : "glslangValidator failed"),
              std::string::npos)
        << pixels.error();
    EXPECT_NE(pixels.error().find("rror"), std::string::npos) << pixels.error();
    // The harness is still usable.
    auto next = draw(GetParam(), programOf(GetParam(), {{}, 0, "ocolor0 = vec4(1.0);"}));
    ASSERT_TRUE(next) << next.error();
}

// Faults of the description itself are reported before any driver call.
TEST_P(DrawHarnessTest, RefusesAFaultyDescription) {
    const ShaderSource source{{"float u0000"}, 1, "ocolor0 = vec4(u0000) + texture(s0000, uv0);"};
    const float lane[] = {1.0f};
    FragmentProgram valid = programOf(GetParam(), source);
    valid.uniforms = {floatUniform("u0000", 0, lane)};
    valid.textures.push_back({"s0000",
                              2,
                              2,
                              TexelFormat::Rgba32Float,
                              std::vector<float>(16, 0.5f),
                              {},
                              TextureFilter::Nearest,
                              TextureAddress::Clamp});
    auto drawn = draw(GetParam(), valid);
    ASSERT_TRUE(drawn) << drawn.error();

    const std::pair<const char*, std::function<void(FragmentProgram&)>> faults[] = {
        {"5 lanes", [](FragmentProgram& p) { p.uniforms[0].lanes = 5; }},
        {"class 0", [](FragmentProgram& p) { p.uniforms[0].valueClass = UniformClass(0); }},
        {"unaligned offset", [](FragmentProgram& p) { p.uniforms[0].blockOffset = 2; }},
        {"short texels", [](FragmentProgram& p) { p.textures[0].floats.pop_back(); }},
        {"bytes for a float texture", [](FragmentProgram& p) { p.textures[0].format = TexelFormat::Rgba8Unorm; }},
        {"zero width", [](FragmentProgram& p) { p.textures[0].width = 0; }},
        {"huge height", [](FragmentProgram& p) { p.textures[0].height = 1u << 20; }},
    };
    for (const auto& [name, spoil] : faults) {
        SCOPED_TRACE(name);
        FragmentProgram program = valid;
        spoil(program);
        EXPECT_FALSE(draw(GetParam(), program));
    }
    EXPECT_FALSE(draw(GetParam(), valid, 0, 16));
    EXPECT_FALSE(draw(GetParam(), valid, 16, kMaxDrawSide + 1));
}

INSTANTIATE_TEST_SUITE_P(Drivers, DrawHarnessTest, ::testing::Values(Flavour::OpenGl, Flavour::Vulkan),
                         [](const ::testing::TestParamInfo<Flavour>& info) {
                             return info.param == Flavour::OpenGl ? "OpenGlOnLlvmpipe" : "VulkanOnLavapipe";
                         });

// OpenGL checks a uniform's type against its setter: a uint uniform given
// as a float is refused, naming the uniform.
TEST(GlDrawHarness, ReportsAUniformOfTheWrongClass) {
    auto harness = GlHarness::instance();
    ASSERT_TRUE(harness) << harness.error();
    FragmentProgram program = programOf(Flavour::OpenGl, {{" uint u0000"}, 0, "ocolor0 = vec4(float(u0000));"});
    const float lane[] = {1.0f};
    program.uniforms = {floatUniform("u0000", 0, lane)};
    auto pixels = (*harness)->drawFragment(program);
    ASSERT_FALSE(pixels);
    EXPECT_NE(pixels.error().find("\"u0000\""), std::string::npos) << pixels.error();
    const uint32_t bits[] = {3};
    program.uniforms = {uintUniform("u0000", 0, bits)};
    auto fixed = (*harness)->drawFragment(program);
    ASSERT_TRUE(fixed) << fixed.error();
    expectPixels(*fixed, 16, 16, [](uint32_t, uint32_t) { return Rgba{3.0f, 3.0f, 3.0f, 3.0f}; });
}

TEST(GlDrawHarness, RunsA32CoreContextOnLlvmpipe) {
    auto harness = GlHarness::instance();
    ASSERT_TRUE(harness) << harness.error();
    EXPECT_NE((*harness)->renderer().find("llvmpipe"), std::string::npos) << (*harness)->renderer();
    EXPECT_NE((*harness)->version().find("Core Profile"), std::string::npos) << (*harness)->version();
}

TEST(VulkanDrawHarness, RunsOnLavapipeWithTheValidationLayer) {
    auto harness = VulkanHarness::instance();
    ASSERT_TRUE(harness) << harness.error();
    EXPECT_EQ((*harness)->deviceName().rfind("llvmpipe", 0), 0u) << (*harness)->deviceName();
    EXPECT_TRUE((*harness)->takeMessages().empty());
}

// The layer does report: a fragment input that the vertex stage does not
// write is an interface mismatch, and its message reaches the collection.
TEST(VulkanDrawHarness, CollectsTheValidationLayersMessages) {
    auto harness = VulkanHarness::instance();
    ASSERT_TRUE(harness) << harness.error();
    FragmentProgram program;
    program.text = "#version 450\nlayout(location=3) in vec4 unwritten;\nlayout(location=0) out vec4 ocolor0;\n"
                   "void main()\n{\nocolor0 = unwritten;\n}\n";
    (*harness)->takeMessages();
    auto pixels = (*harness)->drawFragment(program);
    const std::vector<std::string> messages = (*harness)->takeMessages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [](const std::string& message) { return message.starts_with("error "); }))
        << (pixels ? "drawn" : pixels.error()) << "; " << messages.size() << " messages";
}

// SPIR-V words given by the caller are drawn as they are.
TEST(VulkanDrawHarness, DrawsSpirvGivenByTheCaller) {
    auto harness = VulkanHarness::instance();
    ASSERT_TRUE(harness) << harness.error();
    FragmentProgram program;
    const std::string text = textOf(Flavour::Vulkan, {{}, 0, "ocolor0 = vec4(uv0.yx, 0.5, 2.0);"});
    auto words = compileToSpirv(text, ShaderStage::Fragment);
    ASSERT_TRUE(words) << words.error();
    program.spirv = *words;
    program.text = "not compiled";
    auto pixels = (*harness)->drawFragment(program);
    ASSERT_TRUE(pixels) << pixels.error();
    EXPECT_TRUE((*harness)->takeMessages().empty());
    expectPixels(*pixels, 16, 16, [](uint32_t x, uint32_t y) {
        return Rgba{(y + 0.5f) / 16, (x + 0.5f) / 16, 0.5f, 2.0f};
    });
}

} // namespace
} // namespace korvalith::testing::gpu
