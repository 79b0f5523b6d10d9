// Vector drawing nodes on both kinds of engine in one process: each package
// is linked for the CPU engine (id 19) and for the OpenGL engine (id 12)
// and rendered through the exported C interface. The two rasterisers decide
// pixels on a shape's edge each by its own rules, so the outputs are held
// to a PSNR of at least 35 dB, and the share of pixels the drawing covers
// (those that differ from the background) must agree within 1% of the
// output.
//
// The lists hold colour fills and triangle strips only: the CPU engine
// draws no line strips and no gradient fills.
#include "korvalith/engine_binary.h"
#include "tests/e2e/gl_agreement_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace korvalith::testing {
namespace {

constexpr uint32_t kVectorDrawing = binary::FilterKind_VectorDrawing, kUniform = binary::FilterKind_UniformColor;
constexpr uint32_t kValueInline = 1, kBackgroundNode = 3;
constexpr uint32_t kLog2Size = 7;

struct Layout {
    bool colour;
    uint32_t bitDepth;
    uint32_t format;
};

constexpr Layout kLayouts[] = {
    {true, 0, KorvalithPixelFormat_RGBA8}, {true, 3, KorvalithPixelFormat_RGBA32F},
    {false, 0, KorvalithPixelFormat_L8},   {false, 1, KorvalithPixelFormat_L16},
    {false, 3, KorvalithPixelFormat_L32F},
};

Bytes colourWords(const Layout& layout, const std::array<float, 4>& c) {
    return layout.colour ? words({f32Bits(c[0]), f32Bits(c[1]), f32Bits(c[2]), f32Bits(c[3])}) : words({f32Bits(c[0])});
}

// The assembly's command list (a command word: type in bits 0-2, operand
// above; points as u16 pairs in 1/65535 of the output): sixteen strips of
// three to seven points from a fixed sequence, every second one after a new
// colour, some reaching past the output's edges, and one strip drawn before
// any colour (transparent black).
Bytes assemblyDrawing() {
    Bytes drawing;
    uint32_t state = 0x2545F491;
    const auto next = [&] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    const auto command = [&](uint32_t type, uint32_t operand) { appendU32(drawing, type | operand << 3); };
    const auto strip = [&](uint32_t points) {
        command(1, points);
        const uint32_t cx = next() % 65536, cy = next() % 65536, reach = 4000 + next() % 30000;
        for (uint32_t i = 0; i < points; ++i) {
            const auto along = [&](uint32_t centre) {
                const int64_t v = int64_t(centre) + int64_t(next() % (2 * reach)) - int64_t(reach);
                return uint16_t(std::clamp<int64_t>(v, 0, 65535));
            };
            appendU16(drawing, along(cx));
            appendU16(drawing, along(cy));
        }
    };
    strip(4);
    for (uint32_t i = 0; i < 16; ++i) {
        if (i % 2 == 0) command(3, next() & 0xFFFFFF);
        strip(3 + next() % 5);
    }
    command(0, 0);
    return drawing;
}

struct Agreement {
    double psnr;
    double coverage[2]; // CPU engine, GPU engine
};

// PSNR over every channel on the 0..1 scale, and the share of pixels that
// differ from the background in each output: by more than half a step, or
// for the GPU engine by more than `gpuSlack`.
Agreement measure(const RenderedOutput& cpu, const RenderedOutput& gl, const std::vector<double>& background,
                  double gpuSlack) {
    const uint32_t pixels = cpu.levels[0].width * cpu.levels[0].height;
    double squares = 0;
    uint64_t samples = 0, covered[2] = {};
    for (uint32_t p = 0; p < pixels; ++p) {
        const std::vector<double> want = pixelOf(cpu, 0, p), got = pixelOf(gl, 0, p);
        bool differs[2] = {};
        for (size_t c = 0; c < want.size(); ++c) {
            squares += (got[c] - want[c]) * (got[c] - want[c]);
            ++samples;
            differs[0] = differs[0] || std::fabs(want[c] - background[c]) > 0.5 / 255;
            differs[1] = differs[1] || std::fabs(got[c] - background[c]) > gpuSlack;
        }
        covered[0] += differs[0];
        covered[1] += differs[1];
    }
    const double mse = squares / double(samples);
    return {mse == 0 ? 1e9 : 10 * std::log10(1 / mse), {double(covered[0]) / pixels, double(covered[1]) / pixels}};
}

class GlVectorAgreementTest : public GpuAgreementTest {
protected:
    void expectAgreeing(const Bytes& assembly, const std::vector<double>& background, const std::string& name) {
        ASSERT_NO_FATAL_FAILURE(cpu->link(assembly));
        ASSERT_NO_FATAL_FAILURE(gpuEngine->link(assembly));
        ASSERT_EQ(cpu->host->render(cpu->handle, {0}), 0u) << name;
        ASSERT_EQ(gpuEngine->host->render(gpuEngine->handle, {0}), 0u) << name;
        const RenderedOutput expected = cpu->host->takeOutput(cpu->handle, 0);
        const RenderedOutput actual = gpuEngine->host->takeOutput(gpuEngine->handle, 0);
        ASSERT_EQ(expected.levels.size(), 1u) << name;
        ASSERT_EQ(actual.levels.size(), 1u) << name;
        ASSERT_EQ(actual.levels[0].bytes.size(), expected.levels[0].bytes.size()) << name;
        // The Vulkan engine stores a tie of its 8-bit clears downwards (0.5
        // gives 127, where the other engines give 128): its background may
        // lie a whole step from the value.
        const Agreement agreement = measure(expected, actual, background, onOpenGl() ? 0.5 / 255 : 1.0 / 255);
        EXPECT_GE(agreement.psnr, 35.0) << name;
        EXPECT_GT(agreement.coverage[0], 0.1) << name << ": the drawing covers much of the output";
        EXPECT_LT(agreement.coverage[0], 0.99) << name;
        EXPECT_NEAR(agreement.coverage[1], agreement.coverage[0], 0.01) << name;
        std::printf("%s: PSNR %s dB, coverage %.4f (CPU) %.4f (GPU)\n", name.c_str(),
                    agreement.psnr >= 1e9 ? "infinite (identical)" : std::to_string(agreement.psnr).c_str(),
                    agreement.coverage[0], agreement.coverage[1]);
    }
};

TEST_P(GlVectorAgreementTest, ADrawingOverItsBackgroundColourInEveryFormat) {
    const std::array<float, 4> background = {0.2f, 0.4f, 0.6f, 1.0f};
    for (const Layout& layout : kLayouts) {
        const std::string name = "format " + std::to_string(layout.format);
        const NodeSpec node{assemblyNodeWord(kVectorDrawing + (layout.colour ? 1 : 0), kLog2Size, kLog2Size,
                                             layout.bitDepth, kValueInline << 1),
                            concat({words({kBlobOffset}), colourWords(layout, background)})};
        AssemblySpec assembly{9, 0, {graphOf({node}, {{1, imageOutput(layout.format, 1), 0}})}};
        assembly.blobs = assemblyDrawing();
        const std::vector<double> expectedBackground =
            layout.colour ? std::vector<double>{0.2, 0.4, 0.6, 1.0} : std::vector<double>{0.2};
        ASSERT_NO_FATAL_FAILURE(expectAgreeing(writeAssembly(assembly), expectedBackground, name));
        gpuEngine->closeLinked();
        cpu->closeLinked();
        ASSERT_NO_FATAL_FAILURE(cpu->open());
        ASSERT_NO_FATAL_FAILURE(gpuEngine->open());
    }
}

TEST_P(GlVectorAgreementTest, ADrawingOverItsInputImage) {
    // Node 0 the image drawn on; node 1 the drawing, over node 0 (mode 3).
    const std::array<float, 4> under = {0.9f, 0.1f, 0.5f, 0.8f};
    for (const Layout& layout : {kLayouts[0], kLayouts[3]}) {
        const std::string name = "format " + std::to_string(layout.format);
        const NodeSpec base{assemblyNodeWord(kUniform + (layout.colour ? 1 : 0), kLog2Size, kLog2Size,
                                             layout.bitDepth, kValueInline),
                            colourWords(layout, under)};
        const NodeSpec drawing{assemblyNodeWord(kVectorDrawing + (layout.colour ? 1 : 0), kLog2Size, kLog2Size,
                                                layout.bitDepth, kBackgroundNode << 1),
                               words({kBlobOffset, 0})};
        AssemblySpec assembly{9, 0, {graphOf({base, drawing}, {{1, imageOutput(layout.format, 1), 1}})}};
        assembly.blobs = assemblyDrawing();
        const std::vector<double> expectedBackground =
            layout.colour ? std::vector<double>{0.9, 0.1, 0.5, 0.8} : std::vector<double>{0.9};
        ASSERT_NO_FATAL_FAILURE(expectAgreeing(writeAssembly(assembly), expectedBackground, name));
        gpuEngine->closeLinked();
        cpu->closeLinked();
        ASSERT_NO_FATAL_FAILURE(cpu->open());
        ASSERT_NO_FATAL_FAILURE(gpuEngine->open());
    }
}

// Twelve strips of three to six points, without fill commands (a crop's
// command list holds none), after `fill` when given (a colour fill
// command's operand), ended.
Bytes stripDrawing(std::optional<uint32_t> fill) {
    Bytes drawing;
    uint32_t state = 0x6C078965;
    const auto next = [&] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    const auto command = [&](uint32_t type, uint32_t operand) { appendU32(drawing, type | operand << 3); };
    if (fill) command(3, *fill);
    for (uint32_t i = 0; i < 12; ++i) {
        const uint32_t points = 3 + next() % 4;
        command(1, points);
        const uint32_t cx = next() % 65536, cy = next() % 65536, reach = 4000 + next() % 20000;
        for (uint32_t p = 0; p < points; ++p) {
            const auto along = [&](uint32_t centre) {
                const int64_t v = int64_t(centre) + int64_t(next() % (2 * reach)) - int64_t(reach);
                return uint16_t(std::clamp<int64_t>(v, 0, 65535));
            };
            appendU16(drawing, along(cx));
            appendU16(drawing, along(cy));
        }
    }
    command(0, 0);
    return drawing;
}

// A blend cropped by the shapes of a command list in the package, on the
// GPU engines: the copy of the foreground inside the strips and the
// background outside, which is what a drawing of the same strips in the
// foreground's colour over the background's colour shows; the CPU engine
// draws that drawing, and the two are held together as the drawings are.
// The CPU engine has no crop shapes: by its definition crop data is no
// crop, so its own cropped blend is the foreground everywhere; that is
// checked too, as the known difference it is.
TEST_P(GlVectorAgreementTest, ABlendCroppedByTheShapesOfACommandList) {
    // Nodes 0 and 1 the background and the foreground; node 2 the blend,
    // mode 0 (copy) at an inline opacity of 1, its crop the strips (crop
    // mode 2); node 3 the strips drawn in the foreground's grey over the
    // background colour. Colours are whole steps of 8 bits.
    constexpr uint32_t kCropData = 2, kBlend = binary::FilterKind_Blend, kGrey153 = 0x999999;
    const std::array<float, 4> under = {0.2f, 0.4f, 0.8f, 1.0f}, over = {0.6f, 0.6f, 0.6f, 1.0f};
    for (const Layout& layout : {kLayouts[0], kLayouts[3]}) {
        const std::string name = "format " + std::to_string(layout.format);
        const uint32_t colour = layout.colour ? 1 : 0;
        Bytes blobs = stripDrawing(std::nullopt);
        const uint32_t drawingAt = kBlobOffset + uint32_t(blobs.size());
        const Bytes drawing = stripDrawing(kGrey153);
        blobs.insert(blobs.end(), drawing.begin(), drawing.end());
        const NodeSpec background{
            assemblyNodeWord(kUniform + colour, kLog2Size, kLog2Size, layout.bitDepth, kValueInline),
            colourWords(layout, under)};
        const NodeSpec foreground{
            assemblyNodeWord(kUniform + colour, kLog2Size, kLog2Size, layout.bitDepth, kValueInline),
            colourWords(layout, over)};
        const NodeSpec blend{assemblyNodeWord(kBlend + colour, kLog2Size, kLog2Size, layout.bitDepth),
                             words({0 | kValueInline << 4 | kCropData << 6, 0, 1, f32Bits(1.0f), kBlobOffset})};
        const NodeSpec strips{assemblyNodeWord(kVectorDrawing + colour, kLog2Size, kLog2Size, layout.bitDepth,
                                               kValueInline << 1),
                              concat({words({drawingAt}), colourWords(layout, under)})};
        AssemblySpec assembly{9, 0, {graphOf({background, foreground, blend, strips},
                                             {{1, imageOutput(layout.format, 1), 2}, {2, imageOutput(layout.format, 1), 3}})}};
        assembly.blobs = std::move(blobs);
        const Bytes linked = writeAssembly(assembly);
        ASSERT_NO_FATAL_FAILURE(cpu->link(linked));
        ASSERT_NO_FATAL_FAILURE(gpuEngine->link(linked));
        ASSERT_EQ(cpu->host->render(cpu->handle, {0, 1}), 0u) << name;
        ASSERT_EQ(gpuEngine->host->render(gpuEngine->handle, {0}), 0u) << name;
        const RenderedOutput cpuBlend = cpu->host->takeOutput(cpu->handle, 0);
        const RenderedOutput cpuStrips = cpu->host->takeOutput(cpu->handle, 1);
        const RenderedOutput gpuBlend = gpuEngine->host->takeOutput(gpuEngine->handle, 0);
        ASSERT_EQ(cpuStrips.levels.size(), 1u) << name;
        ASSERT_EQ(gpuBlend.levels.size(), 1u) << name;
        ASSERT_EQ(cpuBlend.levels.size(), 1u) << name;
        const std::vector<double> expectedBackground = layout.colour ? std::vector<double>{0.2, 0.4, 0.8, 1.0}
                                                                     : std::vector<double>{0.2};
        const Agreement agreement = measure(cpuStrips, gpuBlend, expectedBackground, 0.5 / 255);
        std::printf("%s: PSNR %.2f dB, coverage %.4f (CPU drawing) %.4f (GPU cropped blend)\n", name.c_str(),
                    agreement.psnr, agreement.coverage[0], agreement.coverage[1]);
        EXPECT_GE(agreement.psnr, 35.0) << name;
        EXPECT_GT(agreement.coverage[0], 0.1) << name << ": the strips cover much of the output";
        EXPECT_LT(agreement.coverage[0], 0.9) << name;
        EXPECT_NEAR(agreement.coverage[1], agreement.coverage[0], 0.01) << name;
        const std::vector<double> foregroundEverywhere =
            layout.colour ? std::vector<double>{0.6, 0.6, 0.6, 1.0} : std::vector<double>{0.6};
        EXPECT_EQ(measure(cpuBlend, cpuBlend, foregroundEverywhere, 0.5 / 255).coverage[0], 0.0)
            << name << ": the CPU engine's cropped blend is no longer the foreground everywhere";
        gpuEngine->closeLinked();
        cpu->closeLinked();
        ASSERT_NO_FATAL_FAILURE(cpu->open());
        ASSERT_NO_FATAL_FAILURE(gpuEngine->open());
    }
}

} // namespace
} // namespace korvalith::testing

namespace korvalith::testing {
KORVALITH_GPU_AGREEMENT_SUITE(GlVectorAgreementTest);
} // namespace korvalith::testing
