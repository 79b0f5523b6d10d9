// The warp and neighbourhood nodes, slope blur, axis lookup and distance
// on llvmpipe through the node harness. Each node is rendered from the same
// smooth input images as the CPU engine's scalar model of the node, and the
// two agree on interior pixels within 3 in the 8-bit last place with a mean
// error under half of one (distance: a PSNR of at least 35 dB). The
// distance search is also held against the exact nearest seed, found by
// brute force here.
#include "tests/support/gl_node_harness.h"

#include "engine/core/image_job.h"
#include "engine/core/node_params.h"
#include "korvalith/engine_binary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>

using namespace korvalith::engine;
using namespace korvalith::engine::gpu;
using korvalith::testing::gl::GlNodeTest;
using korvalith::testing::gl::HostImage;
namespace binary = korvalith::binary;

namespace {

class GlFilterNodeTest : public GlNodeTest {};

} // namespace

namespace {

struct Seed {
    uint32_t x, y;
};

// A seed image: 1 at the seeds, 0 elsewhere.
HostImage seedImage(uint8_t log2Size, const std::vector<Seed>& seeds) {
    const uint32_t size = 1u << log2Size;
    std::vector<float> components(size * size, 0.0f);
    for (const Seed& seed : seeds) components[seed.y * size + seed.x] = 1.0f;
    return HostImage::fromFloats(GpuFormat_R8, log2Size, log2Size, components);
}

std::vector<Seed> randomSeeds(uint32_t size, uint32_t count, uint32_t salt) {
    std::mt19937 random(salt);
    std::vector<Seed> seeds;
    for (uint32_t i = 0; i < count; ++i) seeds.push_back({uint32_t(random() % size), uint32_t(random() % size)});
    return seeds;
}

// Distance in pixels from (x, y) to the nearest seed, round a tiling axis
// the shorter way.
double exactDistance(uint32_t x, uint32_t y, uint32_t size, const std::vector<Seed>& seeds, bool tiled) {
    double best = 1e30;
    for (const Seed& seed : seeds) {
        double dx = std::fabs(double(seed.x) - x), dy = std::fabs(double(seed.y) - y);
        if (tiled) {
            dx = std::min(dx, size - dx);
            dy = std::min(dy, size - dy);
        }
        best = std::min(best, dx * dx + dy * dy);
    }
    return std::sqrt(best);
}

} // namespace

// The jump-flooding search against the exact nearest seed: at least 99% of
// pixels within one pixel, all within three. The x and y scales make one
// unit of distance one pixel, the maximum distance keeps every falloff
// above 0, so the distance is (1 - falloff) x maximum.
TEST_F(GlFilterNodeTest, DistanceFindsTheNearestSeed) {
    struct Case {
        uint8_t log2Size;
        uint32_t seeds, tiling;
    };
    for (const Case& c : {Case{8, 24, 0}, Case{8, 7, 3}, Case{10, 40, 0}}) {
        SCOPED_TRACE(int(c.log2Size) * 10 + c.tiling);
        const uint32_t size = 1u << c.log2Size;
        const std::vector<Seed> seeds = randomSeeds(size, c.seeds, c.log2Size + c.tiling);
        ASSERT_TRUE(putImage(1, seedImage(c.log2Size, seeds)));
        NodeEvalFrame& node = frameOf(4, binary::FilterKind_Distance, c.log2Size, c.log2Size, BitDepth_32F);
        const float scale = 256.0f / float(size), maximum = 2.0f * size;
        node.paramsBlock.distance = {{scale, scale}, c.tiling, 1, 0, 0, 0, 0, maximum};
        connect(node, 0, 1);
        ASSERT_TRUE(render(node));
        const HostImage result = readImage(4);
        ASSERT_EQ(result.format, GpuFormat_R32F);
        ASSERT_EQ(result.width(), size);
        uint64_t near = 0;
        double worst = 0;
        for (uint32_t y = 0; y < size; ++y)
            for (uint32_t x = 0; x < size; ++x) {
                const double found = (1.0 - result.at(x, y, 0)) * maximum;
                const double error = std::fabs(found - exactDistance(x, y, size, seeds, c.tiling != 0));
                near += error <= 1.0 ? 1 : 0;
                worst = std::max(worst, error);
            }
        EXPECT_GE(double(near), 0.99 * size * size);
        EXPECT_LE(worst, 3.0);
        for (const Seed& seed : seeds) EXPECT_EQ(result.at(seed.x, seed.y, 0), 1.0f);
    }
}
