// Blur and directional blur nodes linked for the CPU engine and the OpenGL
// engine and rendered through the exported C interface. The OpenGL engine
// has no node yet that makes an image that is not uniform, so the blurred
// images are uniform colours and greys: every route of both nodes (three
// taps, reduction strips, turns, shears, folded copies and their join)
// must keep such an image exactly as the CPU engine does, to 1 step in
// 8-bit, 3 in 16-bit and 1e-5 in float, at every bit depth. A weight that
// does not add up, a part of a window summed twice, a strip row never
// written or a seam between copies shows as a departure from the colour.
// One known difference is allowed by name: the CPU engine's sheared blurs
// of 16-bit greys sum in 15 bits and drift by a few 16-bit steps (up to 7
// measured), so those outputs get 10 steps; the OpenGL engine keeps the
// colour there too.
// Over images drawn by program nodes (hard steps over smooth ramps, which
// both engines draw alike) the blurs are held to the classes of resampled
// images: blurs at moderate radii and directional blurs at angles 0 and
// 0.25 within 3 in the 8-bit last place and under half of one on average
// (one at 8 bits, where the CPU engine's fixed-point sums truncate),
// directional blurs at any angle to a PSNR of at least 35 dB.
#include "tests/e2e/filter_agreement.h"
#include "tests/e2e/gl_agreement_fixture.h"
#include "tests/e2e/program_packages.h"

#include <array>
#include <cmath>
#include <optional>

namespace korvalith::testing {
namespace {

constexpr uint32_t kDepths[] = {0, 1, 3}; // 8-bit, 16-bit, float

uint32_t formatOf(bool colour, uint32_t bitDepth) {
    switch (bitDepth) {
    case 0: return colour ? KorvalithPixelFormat_RGBA8 : KorvalithPixelFormat_L8;
    case 1: return colour ? KorvalithPixelFormat_RGBA16 : KorvalithPixelFormat_L16;
    default: return colour ? KorvalithPixelFormat_RGBA32F : KorvalithPixelFormat_L32F;
    }
}

struct Size {
    uint32_t log2Width, log2Height;
};

// A graph of uniform sources and blurs of them, every blur shown by an
// output of its own lossless format.
class BlurGraph {
public:
    uint32_t source(bool colour, uint32_t bitDepth, Size size) {
        const std::array<float, 4> rgba = {0.8f, 0.3f, 0.55f, 0.7f};
        Bytes parameters = colour ? words({f32Bits(rgba[0]), f32Bits(rgba[1]), f32Bits(rgba[2]), f32Bits(rgba[3])})
                                  : words({f32Bits(0.35f)});
        nodes_.push_back({assemblyNodeWord(binary::FilterKind_UniformColor + (colour ? 1 : 0), size.log2Width,
                                           size.log2Height, bitDepth, kValueInline),
                          parameters});
        return uint32_t(nodes_.size() - 1);
    }
    // A square program-node image of steps over ramps (program_packages.h).
    uint32_t pattern(bool colour, uint32_t bitDepth, uint32_t log2Size) {
        const uint32_t function = functions_.add(programs::steppedPattern(colour));
        nodes_.push_back(programs::program(colour ? programs::kColourProgram : programs::kGreyProgram, log2Size,
                                           bitDepth, {}, function));
        return uint32_t(nodes_.size() - 1);
    }
    // The blurs added from now on are held to `expectation` instead of
    // keeping a uniform image exactly; none: back to exactness.
    void holdTo(std::optional<Expectation> expectation) { holding_ = expectation; }
    void blur(bool colour, uint32_t bitDepth, Size size, uint32_t input, float intensity, float xf, float yf,
              uint32_t tiling) {
        const uint32_t high = tiling | kValueInline << 2 | kValueInline << 4;
        add(colour, bitDepth, {assemblyNodeWord(binary::FilterKind_Blur + (colour ? 1 : 0), size.log2Width,
                                                size.log2Height, bitDepth, high),
                               words({input, f32Bits(xf), f32Bits(yf), f32Bits(intensity)})},
            "blur I " + std::to_string(intensity) + " tiling " + std::to_string(tiling));
    }
    void directional(bool colour, uint32_t bitDepth, Size size, uint32_t input, float intensity, float angle,
                     uint32_t tiling) {
        const uint32_t high = tiling | kValueInline << 2;
        const float radians = 6.2831853f * angle;
        const bool sheared = std::fabs(std::sin(radians)) > 1e-3f && std::fabs(std::cos(radians)) > 1e-3f;
        add(colour, bitDepth,
            {assemblyNodeWord(binary::FilterKind_DirectionalBlur + (colour ? 1 : 0), size.log2Width, size.log2Height,
                              bitDepth, high),
             words({kValueInline | kValueInline << 2, input, f32Bits(1.0f), f32Bits(1.0f), f32Bits(intensity),
                    f32Bits(angle)})},
            "directional blur I " + std::to_string(intensity) + " angle " + std::to_string(angle) + " tiling " +
                std::to_string(tiling),
            sheared && bitDepth == 1 && !colour ? kFifteenBitShearSlack : 0.0);
    }
    Bytes assembly() const {
        return writeAssembly(AssemblySpec{9, 0, {graphOf(nodes_, outputs_)}, functions_.blobs});
    }
    uint32_t outputCount() const { return uint32_t(outputs_.size()); }
    const std::string& name(uint32_t output) const { return names_[output]; }
    double slack(uint32_t output) const { return slack_[output]; }
    const std::optional<Expectation>& heldTo(uint32_t output) const { return held_[output]; }

private:
    static constexpr double kFifteenBitShearSlack = 10.0 / 65535.0;

    void add(bool colour, uint32_t bitDepth, NodeSpec node, std::string name, double slack = 0.0) {
        slack_.push_back(slack);
        held_.push_back(holding_);
        nodes_.push_back(std::move(node));
        const uint32_t index = uint32_t(nodes_.size() - 1);
        outputs_.push_back({uint32_t(outputs_.size() + 1), imageOutput(formatOf(colour, bitDepth), 1), index});
        names_.push_back((colour ? "colour " : "grey ") + name + " depth " + std::to_string(bitDepth));
    }

    std::vector<NodeSpec> nodes_;
    std::vector<OutputSpec> outputs_;
    std::vector<std::string> names_;
    std::vector<double> slack_;
    std::vector<std::optional<Expectation>> held_;
    std::optional<Expectation> holding_;
    programs::Functions functions_;
};

class GlBlurAgreementTest : public GpuAgreementTest {
protected:
    void renderAndCompare(const BlurGraph& graph) {
        ASSERT_NO_FATAL_FAILURE(cpu->link(graph.assembly()));
        ASSERT_NO_FATAL_FAILURE(gpuEngine->link(graph.assembly()));
        for (uint32_t i = 0; i < graph.outputCount(); ++i) {
            const std::string& name = graph.name(i);
            RenderedOutput expected, actual;
            ASSERT_NO_FATAL_FAILURE(renderOnBoth(i, name, expected, actual));
            if (const std::optional<Expectation>& held = graph.heldTo(i)) {
                SCOPED_TRACE(name);
                expectHeldTo(agreementOf(DeliveredImage(actual), DeliveredImage(expected), *held,
                                         deliveredUnitBytes(actual.texture.pixelFormat) <= 4),
                             *held);
            } else {
                expectAgreement(expected, actual, toleranceOf(expected.texture.pixelFormat, graph.slack(i)), name);
            }
        }
    }
};

} // namespace

TEST_P(GlBlurAgreementTest, BlursKeepAUniformImage) {
    const Size sizes[] = {{6, 6}, {7, 5}};
    BlurGraph graph;
    for (const uint32_t depth : kDepths)
        for (const bool colour : {false, true})
            for (const Size size : sizes) {
                const uint32_t input = graph.source(colour, depth, size);
                graph.blur(colour, depth, size, input, 10.0f, 1.0f, 1.0f, 0);  // reduction strips
                graph.blur(colour, depth, size, input, 3.0f, 1.0f, 0.5f, 3);   // three taps, wrapped
                graph.blur(colour, depth, size, input, 40.0f, 2.0f, 1.0f, 1);  // beyond half the size
                graph.blur(colour, depth, size, input, 0.0f, 1.0f, 1.0f, 2);   // radius 0: a copy
            }
    renderAndCompare(graph);
}

TEST_P(GlBlurAgreementTest, DirectionalBlursKeepAUniformImageOnEveryRoute) {
    struct Case {
        float intensity, angle;
        uint32_t tiling;
    };
    const Case cases[] = {
        {10.0f, 0.0f, 3},  // horizontal: quarter turns
        {10.0f, 0.25f, 0}, // vertical
        {10.0f, 0.1f, 3},  // sheared copy, tiled
        {10.0f, 0.1f, 1},  // folded copies with the wrapped parts
        {12.0f, 0.2f, 0},  // folded copies, clamped
        {30.0f, 0.65f, 2}, // folded, the other diagonal
        {2.5f, 0.3f, 3},   // within a pixel: three taps
    };
    BlurGraph graph;
    for (const uint32_t depth : kDepths)
        for (const bool colour : {false, true}) {
            const Size size{6, 6};
            const uint32_t input = graph.source(colour, depth, size);
            for (const Case& c : cases) graph.directional(colour, depth, size, input, c.intensity, c.angle, c.tiling);
        }
    renderAndCompare(graph);
}


TEST_P(GlBlurAgreementTest, BlursOfProgramImagesAtModerateRadii) {
    BlurGraph graph;
    for (const uint32_t depth : kDepths)
        for (const bool colour : {false, true}) {
            const Size size{6, 6};
            graph.holdTo(truncatedByTheCpu(Expectation{}, Layout{colour, size.log2Width, size.log2Height, depth}));
            const uint32_t input = graph.pattern(colour, depth, size.log2Width);
            graph.blur(colour, depth, size, input, 10.0f, 1.0f, 1.0f, 3); // reduction strips, wrapped
            graph.blur(colour, depth, size, input, 10.0f, 1.0f, 1.0f, 0); // clamped
            graph.blur(colour, depth, size, input, 3.0f, 1.0f, 0.5f, 3);  // three taps
            graph.blur(colour, depth, size, input, 24.0f, 0.5f, 1.0f, 1); // one axis wrapped
        }
    renderAndCompare(graph);
}

TEST_P(GlBlurAgreementTest, DirectionalBlursOfProgramImages) {
    struct Case {
        float intensity, angle;
        uint32_t tiling;
    };
    const Case axisCases[] = {{10.0f, 0.0f, 3}, {10.0f, 0.25f, 0}, {16.0f, 0.5f, 3}};
    const Case shearedCases[] = {{10.0f, 0.1f, 3}, {10.0f, 0.1f, 1}, {12.0f, 0.2f, 0}, {30.0f, 0.65f, 2}};
    BlurGraph graph;
    for (const uint32_t depth : kDepths)
        for (const bool colour : {false, true}) {
            const Size size{6, 6};
            const uint32_t input = graph.pattern(colour, depth, size.log2Width);
            graph.holdTo(Expectation{});
            for (const Case& c : axisCases) graph.directional(colour, depth, size, input, c.intensity, c.angle, c.tiling);
            graph.holdTo(heldToPsnr());
            for (const Case& c : shearedCases)
                graph.directional(colour, depth, size, input, c.intensity, c.angle, c.tiling);
        }
    renderAndCompare(graph);
}

} // namespace korvalith::testing

namespace korvalith::testing {
KORVALITH_GPU_AGREEMENT_SUITE(GlBlurAgreementTest);
} // namespace korvalith::testing
