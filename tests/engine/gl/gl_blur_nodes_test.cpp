// The blur passes and nodes of the GPU layer drawn by the OpenGL engine on
// llvmpipe through the node harness: images uploaded, the passes or the
// node hook run on them, the results read back. Held against models
// computed here in double precision and against the CPU engine library,
// loaded as a host loads it, on its own rendering of a package:
// - the axis box blur matches a brute-force box with fractional ends,
//   floats to 1e-5 and 8-bit to one step (llvmpipe filters 8-bit textures
//   with 8-bit weights, which limits the fractional-weight taps);
// - the blur node agrees with the CPU engine within 3 steps, mean under
//   half a step, away from the edges (class B);
// - the directional blur stays within 35 dB PSNR of the ideal line average
//   and of the CPU engine (class C), and is class B along the axes.
#include "engine/core/handle.h"
#include "engine/core/node_eval.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_context.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gpu/nodes/blur_nodes.h"
#include "engine/gpu/nodes/blur_passes.h"
#include "engine/gpu/nodes/node_pass.h"
#include "engine/gpu/nodes/node_render.h"
#include "engine/gpu/nodes/transformed_copy.h"
#include "korvalith/engine_api.h"
#include "tests/e2e/pattern_nodes.h"
#include "tests/support/gl_node_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::engine::gpu;

namespace {

// An image of one or four channels as doubles, row-major.
struct Image {
    // Interleaved layout: channel c of pixel (x, y) sits at (y * width + x) * channels + c.
    // Neither accessor checks bounds, so callers bring coordinates into range first, with placeOf
    // or a size check.
    uint32_t width = 0, height = 0, channels = 1;
    std::vector<double> values;
    double at(int64_t x, int64_t y, uint32_t c) const { return values[(uint64_t(y) * width + uint64_t(x)) * channels + c]; }
    double& at(int64_t x, int64_t y, uint32_t c) { return values[(uint64_t(y) * width + uint64_t(x)) * channels + c]; }
};

// Maps a coordinate beyond the image to the texel it reads. The second modulo is needed because %
// keeps the sign in C++: for size 64, i = -1 gives -1, then 63, while a single % would leave a
// negative index. Clamping sends -1 to 0 and 64 to 63.
int64_t placeOf(int64_t i, int64_t size, bool wrap) {
    if (wrap) return ((i % size) + size) % size;
    return std::clamp<int64_t>(i, 0, size - 1);
}

// Box of radius r along y (or x) with fractional ends, clamped or wrapped.
Image boxAlong(const Image& in, double radius, bool vertical, bool wrap) {
    // Results go to a copy while the sums read the untouched input, so pixels already blurred
    // don't feed their neighbours.
    Image out = in;
    const int64_t size = vertical ? in.height : in.width;
    // Written as a negation so that a NaN radius also returns the image unchanged.
    if (!(radius > 0)) return out;
    const double e = std::min(double(size), radius);
    // Splits the radius into whole texels on each side and a last texel of weight f in (0, 1].
    // Radius 2.5 gives a = 2 and f = 0.5: five full texels and two halves, total weight 6 = 2e +
    // 1. Radius 1 gives a = 0 and f = 1, the plain three-texel box.
    const int64_t a = int64_t(std::ceil(e)) - 1;
    const double f = e - double(a);
    for (uint32_t y = 0; y < in.height; ++y)
        for (uint32_t x = 0; x < in.width; ++x)
            for (uint32_t c = 0; c < in.channels; ++c) {
                const int64_t p = vertical ? y : x;
                auto sample = [&](int64_t i) {
                    const int64_t q = placeOf(i, size, wrap);
                    return vertical ? in.at(x, q, c) : in.at(q, y, c);
                };
                double sum = f * (sample(p - a - 1) + sample(p + a + 1));
                for (int64_t j = -a; j <= a; ++j) sum += sample(p + j);
                // The weights add up to (2a + 1) + 2f = 2e + 1, so dividing by that leaves a
                // constant image unchanged.
                out.at(x, y, c) = sum / (2 * e + 1);
            }
    return out;
}

// Smooth content with a hard-edged rectangle, so that both the large
// windows and the edges are measured.
Image testImage(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed) {
    Image image{width, height, channels, std::vector<double>(uint64_t(width) * height * channels)};
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (uint32_t c = 0; c < channels; ++c) {
        // The frequencies lie between 1 and 4 periods and are generally not whole, so opposite
        // edges don't meet smoothly and wrapping gives a different result from clamping near them.
        const double fx = 1 + 3 * unit(random), fy = 1 + 3 * unit(random), phase = 6 * unit(random);
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const double u = double(x) / width, v = double(y) / height;
                double value = 0.5 + 0.3 * std::sin(6.2831853 * (fx * u + phase)) * std::cos(6.2831853 * fy * v);
                // The bounds use integer division: on 64x64 the rectangle covers columns 17 to 31
                // and rows 22 to 47. Its level falls by 0.1 per channel, 0.9 down to 0.6 over
                // four, so swapped channels show up as a difference.
                if (x > width / 4 && x < width / 2 && y > height / 3 && y < height * 3 / 4) value = 0.9 - 0.1 * c;
                image.at(x, y, c) = value;
            }
    }
    return image;
}

// Neighbouring pixels are unrelated, so a tap that is misplaced or wrongly weighted changes the
// result clearly, where smooth content could hide it. The fixed seed keeps runs repeatable.
Image noiseImage(uint32_t width, uint32_t height, uint32_t seed) {
    Image image{width, height, 1, std::vector<double>(uint64_t(width) * height)};
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (double& value : image.values) value = unit(random);
    return image;
}

// Rounds to the values an 8-bit texture can hold, 0.5 becoming 128/255. A model that starts from
// these has the same input as the GPU, and the rounding of the upload isn't counted against the
// blur.
Image quantised(Image image) {
    for (double& value : image.values) value = std::round(std::clamp(value, 0.0, 1.0) * 255.0) / 255.0;
    return image;
}

// Counts trailing zero bits, which is the logarithm just for powers of two: 64 gives 6, but 96
// would give 5. Image sides in these tests must therefore be powers of two.
uint32_t log2Of(uint32_t size) { return uint32_t(std::countr_zero(size)); }

// The node harness with images of doubles: an image goes in as a node's
// result and comes back from a node's result.
class GlBlurTest : public korvalith::testing::gl::GlNodeTest {
protected:
    // Separate nodes let the uploaded source, a rendered result and a lease made by a pass exist
    // side by side.
    static constexpr uint32_t kSourceNode = 1, kResultNode = 2, kPassNode = 3;

    // One channel: R8 or R32F; four: RGBA8 or RGBA32F.
    static GpuPixelFormat formatOf(uint32_t channels, bool bytes) {
        return makeFormat(bytes ? ComponentType_Unorm8 : ComponentType_Float, channels);
    }

    // The source node's result; its lease.
    GpuTextureRef* upload(const Image& image, bool bytes) {
        // Doubles are narrowed to float here, so tests that ask for exact equality compare with
        // float(source) and not with the double.
        const std::vector<float> components(image.values.begin(), image.values.end());
        const auto host = korvalith::testing::gl::HostImage::fromFloats(
            formatOf(image.channels, bytes), uint8_t(log2Of(image.width)), uint8_t(log2Of(image.height)), components);
        EXPECT_TRUE(putImage(kSourceNode, host));
        // Each upload writes to the same source node, so take the lease again after uploading
        // instead of keeping an earlier one.
        return leaseOf(nodeState(kSourceNode).result);
    }

    Image imageOfNode(uint32_t node) {
        const korvalith::testing::gl::HostImage host = readImage(node);
        Image image{host.width(), host.height(), host.channels(), {}};
        for (const float value : host.toFloats()) image.values.push_back(value);
        return image;
    }

    // A lease a pass made, read back; the pass node keeps it until the next.
    Image read(GpuTextureRef* lease) {
        // A fatal assertion can't be used in a function that returns a value, so a null lease is
        // recorded as a failure and execution goes on.
        EXPECT_NE(lease, nullptr);
        // The previous pass result must be released before the assignment below overwrites the
        // state that holds it.
        releaseNodeResult(handle(), nodeState(kPassNode));
        nodeState(kPassNode).result = resultOf(lease);
        return imageOfNode(kPassNode);
    }

    // Sides are stored as logarithms, so width and height must be powers of two. The usage flags
    // allow the texture both to be sampled and to serve as a node's result, which read() relies
    // on.
    static GpuTextureDesc descOf(uint32_t width, uint32_t height, uint32_t channels, bool bytes) {
        return GpuTextureDesc{uint8_t(log2Of(width)), uint8_t(log2Of(height)), 2, formatOf(channels, bytes),
                              GpuUsage_Sampled | GpuUsage_NodeResult, 1, 0, 0};
    }

    // A blur or directional blur node of the parameters over the image,
    // rendered through the engine's node hook.
    Image renderNode(const NodeParams& params, const Image& source, bool bytes) {
        // The source has to be in its node before the frame is connected to it and rendered. The
        // frame takes its size from the source, so these nodes neither scale nor crop.
        upload(source, bytes);
        NodeEvalFrame& frame = frameOf(kResultNode, params.kind, uint8_t(log2Of(source.width)),
                                       uint8_t(log2Of(source.height)), bytes ? BitDepth_8 : BitDepth_32F);
        // The kind decides which parameter block is filled. The tests pass 20 and 21 for grey and
        // colour blur and 22 and 23 for the directional pair; a new kind above the blur pair would
        // land in the directional branch.
        if (params.kind <= korvalith::binary::FilterKind_Blur + 1) frame.paramsBlock.blur = params.blur;
        else frame.paramsBlock.directionalBlur = params.directionalBlur;
        connect(frame, 0, kSourceNode);
        EXPECT_TRUE(render(frame));
        return imageOfNode(kResultNode);
    }
};

// Largest and mean difference in 8-bit steps over the pixels at least
// `margin` from every edge.
struct Difference {
    double largest = 0, mean = 0;
};
// Walks the wanted image's dimensions, so the image under test must be at least as large and have
// as many channels.
Difference differenceOf(const Image& got, const Image& want, uint32_t margin = 0) {
    Difference difference;
    uint64_t count = 0;
    // Adding the margin on the left avoids the unsigned wrap that height - margin would give for a
    // small image. Margin 2 on 64 rows compares rows 2 to 61.
    for (uint32_t y = margin; y + margin < want.height; ++y)
        for (uint32_t x = margin; x + margin < want.width; ++x)
            for (uint32_t c = 0; c < want.channels; ++c) {
                const double d = std::fabs(got.at(x, y, c) - want.at(x, y, c)) * 255.0;
                difference.largest = std::max(difference.largest, d);
                difference.mean += d;
                ++count;
            }
    // If the margin leaves no pixel, the divisor of 1 gives a mean of 0 instead of a division by
    // zero.
    difference.mean /= double(std::max<uint64_t>(count, 1));
    return difference;
}

// Peak signal is 1.0. The 35 dB the tests ask for means a mean square error of about 3.2e-4, or a
// root mean square error of some 4.5 8-bit steps. Identical images answer 200 in place of
// infinity.
double psnrOf(const Image& got, const Image& want) {
    double squares = 0;
    for (size_t i = 0; i < want.values.size(); ++i) squares += std::pow(got.values[i] - want.values[i], 2);
    const double mse = squares / double(want.values.size());
    return mse == 0 ? 200.0 : 10 * std::log10(1.0 / mse);
}

TEST_F(GlBlurTest, AxisBlurMatchesABruteForceBox) {
    // Covers a radius under one texel, a whole one, several fractional ones and a window of 401
    // texels, longer than the 256 rows, where wrapping reads some rows twice and clamping repeats
    // the end rows heavily.
    const float radii[] = {0.3f, 1.0f, 1.7f, 2.5f, 9.5f, 31.25f, 200.0f};
    const Image source = noiseImage(4, 256, 7);
    for (const bool bytes : {false, true}) {
        const Image exact = bytes ? quantised(source) : source;
        GpuTextureRef* lease = upload(exact, bytes);
        ASSERT_NE(lease, nullptr);
        for (const bool wrap : {false, true}) {
            PassInput input;
            // The sampler's addressing and the wrap flag of the pass are set from the same bool
            // and must agree, as the model has a single rule for reads beyond the edge. Only V
            // repeats because the blur runs along y.
            setupTexturePass(input, gpu(), lease, defaultSamplerState(wrap ? SamplerAddress_RepeatV : 0));
            for (const float radius : radii) {
                const std::string what = std::string(bytes ? "8-bit" : "float") + (wrap ? " wrapped" : " clamped") +
                                         " r = " + std::to_string(radius);
                // With the identity transform the pass blurs along the target's y, which is also
                // the source's y, hence the vertical model below.
                const Image got = read(blurTexture(gpu(), descOf(4, 256, 1, bytes), input, kIdentityTransform,
                                                   wrap ? BlurPassFlag_Wrap : 0, radius));
                const Image want = boxAlong(exact, radius, true, wrap);
                for (uint32_t y = 0; y < 256; ++y)
                    for (uint32_t x = 0; x < 4; ++x) {
                        // One 8-bit step; the read-back value is a float.
                        const double allowed = bytes ? 1.0 / 255.0 + 1e-6 : 1e-5 * std::max(1.0, want.at(x, y, 0));
                        // Stops at the first bad pixel, since one wrong weight would otherwise
                        // print up to 1024 failures per radius.
                        ASSERT_NEAR(got.at(x, y, 0), want.at(x, y, 0), allowed) << what << " at " << x << "," << y;
                    }
            }
        }
    }
}

TEST_F(GlBlurTest, AxisBlurThroughAQuarterTurnBlursRows) {
    // The sides differ, so a turn that failed to exchange the axes could not produce a matching
    // image.
    const Image source = noiseImage(64, 8, 11);
    GpuTextureRef* lease = upload(source, false);
    PassInput input;
    // The pass steps down the target, but through the quarter turn that is a walk along the
    // source's rows, so U is the coordinate that has to repeat.
    setupTexturePass(input, gpu(), lease, defaultSamplerState(SamplerAddress_RepeatU));
    const Image got = read(blurTexture(gpu(), descOf(8, 64, 1, false), input, kQuarterTurn, BlurPassFlag_Wrap, 5.5f));
    // Has to come before the loop, because reading pixels isn't bounds-checked.
    ASSERT_EQ(got.values.size(), 8u * 64);
    // The model blurs the unturned source horizontally, and the turn is applied when pixels are
    // looked up. With radius 5.5 the window is 12 texels wide: eleven full ones and two halves.
    const Image want = boxAlong(source, 5.5, false, true);
    // Target (u, v) holds source (1 - v, u): row y, column x is source
    // column 63 - y of row x.
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 8; ++x) ASSERT_NEAR(got.at(x, y, 0), want.at(63 - y, x, 0), 1e-5) << x << "," << y;
}

TEST_F(GlBlurTest, QuarterTurnedCopiesArePermutations) {
    const Image source = noiseImage(16, 8, 3);
    GpuTextureRef* lease = upload(source, false);
    PassInput input;
    setupTexturePass(input, gpu(), lease, defaultSamplerState(0));
    const Image turned = read(renderTransformedCopy(gpu(), descOf(8, 16, 1, false), input, &kQuarterTurn, nullptr));
    ASSERT_EQ(turned.values.size(), source.values.size());
    // A turned texel centre falls exactly on a source texel centre, so the copy must match bit for
    // bit. Target row 0 is source column 15, and target row 15 is source column 0.
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 8; ++x) ASSERT_EQ(turned.at(x, y, 0), float(source.at(15 - y, x, 0))) << x << "," << y;
    // The same input without a transform must give a plain copy, which shows that the turn above
    // came from the transform argument and not from state left in the input.
    const Image copied = read(renderTransformedCopy(gpu(), descOf(16, 8, 1, false), input, nullptr, nullptr));
    for (size_t i = 0; i < source.values.size(); ++i) ASSERT_EQ(copied.values[i], float(source.values[i])) << i;
}

// In the tiling value, bit 0 wraps x and bit 1 wraps y, as the models here read it: 0 clamps both
// axes and 3 wraps both.
NodeParams blurNode(uint32_t kind, float intensity, float xf, float yf, uint32_t tiling) {
    NodeParams params{};
    params.kind = uint8_t(kind);
    params.blur = BlurParams{{xf, yf}, tiling, 1, intensity};
    return params;
}

// The CPU engine's radius: I x factor x size / 256 - 127.5 / 256 in steps
// of 1/256, at most half the size.
double cpuBlurRadius(float intensity, float factor, uint32_t size) {
    // Intensity 10 on 128 pixels gives 1280 - 127.5 = 1152.5, truncated to 1152, a radius of 4.5.
    // Intensity 0.5 on 64 pixels gives a negative number, which the clamp turns into radius 0, no
    // blur.
    const double radius = std::trunc(double(intensity) * factor * size - 127.5) / 256.0;
    return std::clamp(radius, 0.0, size / 2.0);
}

TEST_F(GlBlurTest, BlurNodeAgreesWithTheCpuEnginesBox) {
    struct Case {
        uint32_t width, height, channels;
        bool bytes;
        float intensity, xf, yf;
        uint32_t tiling;
    };
    // The cases mix unequal sides, both formats, the four tiling values, unequal factors, a factor
    // of 0 that switches off one axis, and an intensity so small that the CPU formula gives radius
    // 0.
    const Case cases[] = {{128, 64, 1, false, 10, 1, 1, 0}, {64, 64, 4, true, 6, 1, 2, 3},
                          {64, 128, 4, false, 20, 0.5f, 1, 1}, {128, 128, 1, true, 4, 1, 0, 2},
                          {64, 64, 1, false, 0.5f, 1, 1, 3}};
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + " I = " +
                                 std::to_string(c.intensity) + " tiling " + std::to_string(c.tiling);
        const Image source = testImage(c.width, c.height, c.channels, c.width + c.tiling);
        const Image exact = c.bytes ? quantised(source) : source;
        const Image got = renderNode(blurNode(20 + (c.channels == 4), c.intensity, c.xf, c.yf, c.tiling), exact, c.bytes);
        // The GPU's own definition, exactly.
        const BlurNodeRadii radii = blurNodeRadii(BlurParams{{c.xf, c.yf}, c.tiling, 1, c.intensity},
                                                  log2Of(c.width), log2Of(c.height));
        // A two-dimensional box is the product of two one-dimensional ones, so blurring rows and
        // then columns gives the full result. The tiling bits are tested per axis.
        const Image own = boxAlong(boxAlong(exact, radii.x, false, c.tiling & 1), radii.y, true, c.tiling & 2);
        const Difference ownDifference = differenceOf(got, own);
        // Two passes, each rounded to the result's format.
        EXPECT_LE(ownDifference.largest, c.bytes ? 1.5 : 255e-5) << what;
        // The CPU engine's definition: class B.
        const Image cpu = boxAlong(boxAlong(exact, cpuBlurRadius(c.intensity, c.xf, c.width), false, c.tiling & 1),
                                   cpuBlurRadius(c.intensity, c.yf, c.height), true, c.tiling & 2);
        // The two outermost pixels on each side are left out, unlike in the comparison above,
        // because agreement with the CPU engine is asked for away from the edges.
        const Difference cpuDifference = differenceOf(got, cpu, 2);
        EXPECT_LE(cpuDifference.largest, 3.0) << what;
        EXPECT_LT(cpuDifference.mean, 0.5) << what;
    }
}

// The angle is in turns: 0, 0.25 and 0.5 run along the axes. Both factors are fixed at 1, matching
// directionalSpec, so the two engines get the same parameters.
NodeParams directionalNode(uint32_t kind, float intensity, float angle, uint32_t tiling) {
    NodeParams params{};
    params.kind = uint8_t(kind);
    params.directionalBlur = DirectionalBlurParams{{1, 1}, tiling, 1, intensity, angle};
    return params;
}

double bilinear(const Image& image, double x, double y, uint32_t c, bool wrapX, bool wrapY) {
    // Pixel centres lie at half coordinates, so the shift makes whole numbers fall on texels. x =
    // 2.75 becomes 2.25, which mixes 0.75 of texel 2 with 0.25 of texel 3.
    x -= 0.5;
    y -= 0.5;
    // Floor and not a cast, because a cast rounds towards zero: x = 0.25 becomes -0.25 and must
    // start from texel -1 with weight 0.75 on texel 0, leaving placeOf to resolve the -1.
    const double fx = std::floor(x), fy = std::floor(y);
    const double tx = x - fx, ty = y - fy;
    auto texel = [&](int64_t i, int64_t j) {
        return image.at(placeOf(i, image.width, wrapX), placeOf(j, image.height, wrapY), c);
    };
    const int64_t i = int64_t(fx), j = int64_t(fy);
    return (1 - ty) * ((1 - tx) * texel(i, j) + tx * texel(i + 1, j)) +
           ty * ((1 - tx) * texel(i, j + 1) + tx * texel(i + 1, j + 1));
}

// The mean of the image along the segment of the direction, r + 0.5 pixels
// of the dominant axis to each side, finely sampled.
Image lineAverage(const Image& in, const DirectionalBlurRoute& route, uint32_t tiling) {
    Image out = in;
    // One pixel along the dominant axis; the window is symmetric.
    const double stepX = route.xDominant ? 1 : in.width * double(route.dx) / (in.height * double(route.dy));
    // dx and dy are fractions of the image, so they are scaled by its sides to get a slope in
    // pixels. On 128x64 with dx = dy, x gains two pixels for one of y, and a step of 1 in x moves
    // 0.5 in y. The divisor belongs to the dominant axis, which must not be zero.
    const double stepY = route.xDominant ? in.height * double(route.dy) / (in.width * double(route.dx)) : 1;
    const double half = route.length + 0.5;
    // At least 16 samples per pixel. A length of 3.5 gives half = 4 and 64 samples on each side,
    // spaced 1/16 pixel apart.
    const int64_t samples = int64_t(std::ceil(half * 16));
    for (uint32_t y = 0; y < in.height; ++y)
        for (uint32_t x = 0; x < in.width; ++x)
            for (uint32_t c = 0; c < in.channels; ++c) {
                double sum = 0;
                for (int64_t k = -samples; k < samples; ++k) {
                    // Samples sit at the midpoints of equal intervals, so k and -k - 1 mirror each
                    // other and the average isn't pulled to one side.
                    const double t = (k + 0.5) * half / samples;
                    sum += bilinear(in, x + 0.5 + t * stepX, y + 0.5 + t * stepY, c, tiling & 1, tiling & 2);
                }
                out.at(x, y, c) = sum / double(2 * samples);
            }
    return out;
}

TEST_F(GlBlurTest, DirectionalBlurFollowsTheLine) {
    struct Case {
        float angle, intensity;
        uint32_t tiling;
        DirectionalBlurRouteKind kind;
    };
    // Each case names the route it is meant to reach. In this table the long blurs that wrap on
    // both axes are Tiled, those that clamp on at least one are Folded, and the weak one is Short.
    const Case cases[] = {{0.1f, 8, 3, DirectionalBlurRouteKind::Tiled},  {0.2f, 10, 3, DirectionalBlurRouteKind::Tiled},
                          {0.1f, 8, 1, DirectionalBlurRouteKind::Folded}, {0.2f, 10, 0, DirectionalBlurRouteKind::Folded},
                          {0.65f, 12, 2, DirectionalBlurRouteKind::Folded}, {0.3f, 4, 3, DirectionalBlurRouteKind::Short},
                          {0.65f, 12, 3, DirectionalBlurRouteKind::Tiled}, {0.15f, 30, 2, DirectionalBlurRouteKind::Folded},
                          {0.85f, 20, 2, DirectionalBlurRouteKind::Folded}};
    const Image source = testImage(64, 64, 1, 5);
    for (const Case& c : cases) {
        const std::string what = "angle " + std::to_string(c.angle) + " tiling " + std::to_string(c.tiling);
        const NodeParams params = directionalNode(22, c.intensity, c.angle, c.tiling);
        const DirectionalBlurRoute route = directionalBlurRoute(params.directionalBlur, 6, 6);
        // Without this check, a change in the choice of route could leave one of the three kinds
        // untested while the image comparison still passed.
        EXPECT_EQ(route.kind, c.kind) << what;
        // Rendered in float so that 8-bit rounding doesn't enter the signal-to-noise figure, which
        // covers the whole image, edges included.
        const Image got = renderNode(params, source, false);
        const Image want = lineAverage(source, route, c.tiling);
        EXPECT_GE(psnrOf(got, want), 35.0) << what;
    }
}

TEST_F(GlBlurTest, DirectionalBlurAlongTheAxesIsABoxBlur) {
    for (const float angle : {0.0f, 0.25f, 0.5f})
        for (const uint32_t tiling : {0u, 3u})
            for (const bool bytes : {false, true}) {
                const std::string what = "angle " + std::to_string(angle) + " tiling " + std::to_string(tiling) +
                                         (bytes ? " 8-bit" : " float");
                // The source is quantised for the float runs too, so both formats start from
                // identical pixels.
                const Image source = quantised(testImage(128, 64, 4, 9));
                const NodeParams params = directionalNode(23, 10, angle, tiling);
                const DirectionalBlurRoute route = directionalBlurRoute(params.directionalBlur, 7, 6);
                // Fatal, because the box model below describes the blur just when it runs along
                // one axis.
                ASSERT_EQ(route.kind, DirectionalBlurRouteKind::Axis) << what;
                const Image got = renderNode(params, source, bytes);
                const bool horizontal = route.xDominant;
                const uint32_t size = horizontal ? 128 : 64;
                // The CPU engine: the length in 1/256 pixel, at most half the axis less one.
                const double cpuRadius = std::trunc(256 * std::min(double(route.length), size / 2.0 - 1)) / 256;
                // The wrap bit is taken from the axis being blurred, bit 0 for horizontal and bit
                // 1 for vertical; the other axis isn't sampled across its edge.
                const Image cpu = boxAlong(source, cpuRadius, !horizontal, (tiling & (horizontal ? 1 : 2)) != 0);
                const Difference difference = differenceOf(got, cpu, 2);
                EXPECT_LE(difference.largest, 3.0) << what;
                EXPECT_LT(difference.mean, 0.5) << what;
            }
}

// --- Against the CPU engine ---

using korvalith::testing::Layout;

// The CPU engine renders a pattern of two rectangles and the nodes under
// test on it; the OpenGL engine renders the same nodes on the pattern the
// CPU engine delivered. 8-bit colour and float greys and colours: the
// formats both engines keep the same way.
class GlBlurCpuAgreementTest : public GlBlurTest {
protected:
    void SetUp() override {
        GlBlurTest::SetUp();
        // A static local, so the library is loaded once per process and shared by the tests of
        // this fixture. It is deliberately left undeleted by the teardown below.
        static const korvalith::testing::EngineLibrary* const library =
            new korvalith::testing::EngineLibrary("libkorvalith_sse2_blend.so");
        ASSERT_TRUE(library->loaded()) << library->error();
        cpu = std::make_unique<korvalith::testing::LinkedEngine>(library->functions(), KorvalithEngineID_sse2);
        // A fatal failure inside open() would return from open() alone; the wrapper makes SetUp
        // stop as well, so the test body doesn't run without a CPU engine.
        ASSERT_NO_FATAL_FAILURE(cpu->open());
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped early, in which case there may be no CPU engine to
        // close.
        if (cpu != nullptr) cpu->close();
        GlBlurTest::TearDown();
    }

    static uint32_t exactFormatOf(const Layout& layout) { return layout.exactFormat(); }

    // The delivered pixels as doubles in R, G, B, A order.
    static Image imageOf(const korvalith::testing::RenderedOutput& output, bool colour) {
        // Throws if no level was delivered, so callers check the level count first.
        const korvalith::testing::RenderedLevel& level = output.levels.at(0);
        const uint32_t channels = colour ? 4 : 1;
        Image image{level.width, level.height, channels, std::vector<double>(uint64_t(level.width) * level.height * channels)};
        const uint32_t componentBytes = level.unitBytes / channels;
        // Two bits per component give its position in the stored pixel. 0xE4 is the identity, 0 to
        // 0 up to 3 to 3, and replaces a zero, which would otherwise read the first component four
        // times.
        const uint32_t order = output.texture.channelOrder == 0 ? 0xE4 : output.texture.channelOrder;
        for (uint64_t p = 0; p < uint64_t(level.width) * level.height; ++p)
            for (uint32_t c = 0; c < channels; ++c) {
                const uint8_t* at = level.bytes.data() + p * level.unitBytes +
                                    (colour ? (order >> (2 * c) & 3) : 0) * componentBytes;
                // Components are either one byte, scaled by 1/255, or a four-byte float. The float
                // is copied out because the byte buffer can't be read through a float pointer.
                if (componentBytes == 1) {
                    image.values[p * channels + c] = *at / 255.0;
                } else {
                    float value;
                    std::memcpy(&value, at, 4);
                    image.values[p * channels + c] = value;
                }
            }
        return image;
    }

    // Renders the pattern and the nodes on the CPU engine; returns the
    // pattern and each node's image.
    std::vector<Image> renderOnCpu(const Layout& layout, const std::vector<korvalith::testing::NodeSpec>& tested) {
        using namespace korvalith::testing;
        std::vector<NodeSpec> nodes = patternNodes(layout, 0);
        // The pattern is output first, taken from node 4, the index kPatternNode names. That puts
        // it at position 0 of the returned images and tested node i at i + 1.
        std::vector<OutputSpec> outputs = {{1, imageOutput(layout.exactFormat(), 1), 4}};
        for (size_t i = 0; i < tested.size(); ++i) {
            // The output is added before its node, because nodes.size() is at that moment the
            // index the node is about to get. Swapping the two lines would point each output one
            // node too far.
            outputs.push_back({uint32_t(i + 2), imageOutput(layout.exactFormat(), 1), uint32_t(nodes.size())});
            nodes.push_back(tested[i]);
        }
        std::vector<Image> images;
        cpu->link(writeAssembly(AssemblySpec{9, 0, {graphOf(nodes, outputs)}}));
        // Failure is signalled by a short list, so callers must check the number of images before
        // indexing.
        if (cpu->handle == nullptr) return images;
        for (uint32_t i = 0; i < outputs.size(); ++i) {
            EXPECT_EQ(cpu->host->render(cpu->handle, {i}), 0u);
            const RenderedOutput output = cpu->host->takeOutput(cpu->handle, i);
            if (output.levels.size() != 1) return {};
            images.push_back(imageOf(output, layout.colour));
        }
        // The tests call this once per layout, so the linked assembly is closed and the engine
        // opened again, ready for the next link.
        cpu->closeLinked();
        EXPECT_NO_FATAL_FAILURE(cpu->open());
        return images;
    }

    std::unique_ptr<korvalith::testing::LinkedEngine> cpu;
};

// The tested nodes all take this node as input, so they stand beside each other and don't blur one
// another's results.
constexpr uint32_t kPatternNode = 4;

korvalith::testing::NodeSpec blurSpec(const Layout& layout, float intensity, float xf, float yf, uint32_t tiling) {
    using namespace korvalith::testing;
    // Tiling takes the low two bits of the field and the inline markers start at bit 2, so a
    // tiling value above 3 would corrupt them. Floats are stored as their bit patterns.
    return {layout.word(20, tiling | kValueInline << 2 | kValueInline << 4),
            words({kPatternNode, f32Bits(xf), f32Bits(yf), f32Bits(intensity)})};
}

korvalith::testing::NodeSpec directionalSpec(const Layout& layout, float intensity, float angle, uint32_t tiling) {
    using namespace korvalith::testing;
    // The layout differs from blurSpec: a word of further inline markers comes before the input
    // node, and one marker stays beside the tiling bits.
    return {layout.word(22, tiling | kValueInline << 2),
            words({kValueInline | kValueInline << 2, kPatternNode, f32Bits(1.0f), f32Bits(1.0f), f32Bits(intensity),
                   f32Bits(angle)})};
}

const Layout kAgreementLayouts[] = {{true, 6, 6, 0}, {false, 7, 6, 3}, {true, 6, 7, 3}};

TEST_F(GlBlurCpuAgreementTest, BlurAtModerateRadiiIsClassB) {
    struct Case {
        float intensity, xf, yf;
        uint32_t tiling;
    };
    const Case cases[] = {{3, 1, 1, 0}, {10, 1, 1, 3}, {6, 2, 0.5f, 1}, {20, 1, 1, 2}, {10, 0, 1, 0}};
    for (const Layout& layout : kAgreementLayouts) {
        std::vector<korvalith::testing::NodeSpec> tested;
        for (const Case& c : cases) tested.push_back(blurSpec(layout, c.intensity, c.xf, c.yf, c.tiling));
        const std::vector<Image> cpuImages = renderOnCpu(layout, tested);
        // Fatal, since the loop reads image 0 as the source and image i + 1 as the answer for case
        // i.
        ASSERT_EQ(cpuImages.size(), tested.size() + 1);
        const bool bytes = layout.bitDepth == 0;
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            const std::string what = "layout " + std::to_string(layout.workingCode()) + " I = " +
                                     std::to_string(c.intensity) + " tiling " + std::to_string(c.tiling);
            // The colour flag counts as 0 or 1 and so selects the grey or the colour kind.
            NodeParams params = blurNode(20 + layout.colour, c.intensity, c.xf, c.yf, c.tiling);
            const Image got = renderNode(params, cpuImages[0], bytes);
            const Difference difference = differenceOf(got, cpuImages[i + 1], 2);
            EXPECT_LE(difference.largest, 3.0) << what;
            EXPECT_LT(difference.mean, 0.5) << what;
        }
    }
}

TEST_F(GlBlurCpuAgreementTest, DirectionalBlurIsClassCAndClassBAlongTheAxes) {
    struct Case {
        float intensity, angle;
        uint32_t tiling;
    };
    const Case cases[] = {{10, 0, 3},   {10, 0.25f, 0}, {8, 0.5f, 1},  {10, 0.1f, 3}, {10, 0.1f, 1},
                          {12, 0.2f, 0}, {14, 0.65f, 2}, {9, 0.37f, 3}, {3, 0.3f, 3}};
    for (const Layout& layout : kAgreementLayouts) {
        std::vector<korvalith::testing::NodeSpec> tested;
        for (const Case& c : cases) tested.push_back(directionalSpec(layout, c.intensity, c.angle, c.tiling));
        const std::vector<Image> cpuImages = renderOnCpu(layout, tested);
        ASSERT_EQ(cpuImages.size(), tested.size() + 1);
        const bool bytes = layout.bitDepth == 0;
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            const std::string what = "layout " + std::to_string(layout.workingCode()) + " angle " +
                                     std::to_string(c.angle) + " tiling " + std::to_string(c.tiling);
            const NodeParams params = directionalNode(22 + layout.colour, c.intensity, c.angle, c.tiling);
            const Image got = renderNode(params, cpuImages[0], bytes);
            EXPECT_GE(psnrOf(got, cpuImages[i + 1]), 35.0) << what;
            // 0, 0.25 and 0.5 are exact in binary, so the remainder is exactly 0 for the axis
            // cases, while 0.37 leaves about 0.12. The axis cases must meet the tighter limits in
            // addition to the 35 dB.
            if (std::fmod(c.angle, 0.25f) == 0.0f) {
                const Difference difference = differenceOf(got, cpuImages[i + 1], 2);
                EXPECT_LE(difference.largest, 3.0) << what;
                EXPECT_LT(difference.mean, 0.5) << what;
            }
        }
    }
}

} // namespace
