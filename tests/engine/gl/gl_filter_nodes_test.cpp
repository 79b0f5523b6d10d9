// The warp and neighbourhood nodes, slope blur, axis lookup and distance
// on llvmpipe through the node harness. The CPU engine library renders the
// test patterns and each node from a linked package; the node harness
// renders the same node from the CPU engine's pattern images, and the two
// agree at every pixel within 3 in the 8-bit last place with a mean error
// under half of one (distance: a PSNR of at least 35 dB), known
// differences named where they are allowed for. The distance search is also
// held against the exact nearest seed, found by brute force here.
#include "tests/support/gl_node_harness.h"

#include "engine/core/node_params.h"
#include "korvalith/engine_binary.h"
#include "tests/e2e/linked_render_fixture.h"
#include "tests/e2e/filter_agreement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>

using namespace korvalith::engine;
using namespace korvalith::engine::gpu;
using namespace korvalith::testing;
using korvalith::testing::gl::GlNodeTest;
using korvalith::testing::gl::HostImage;
namespace binary = korvalith::binary;

namespace {

class GlFilterNodeTest : public GlNodeTest {};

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

namespace {

// A delivered CPU output as a harness image of the same channels and
// precision (15-bit grey widened to 16 bits stays 16-bit), components in
// R, G, B, A order.
HostImage hostImageOf(const RenderedOutput& output) {
    const RenderedLevel& level = output.levels.at(0);
    GpuPixelFormat format = GpuFormat_None;
    switch (output.texture.pixelFormat) {
    case KorvalithPixelFormat_RGBA8: format = GpuFormat_RGBA8; break;
    case KorvalithPixelFormat_RGBA32F: format = GpuFormat_RGBA32F; break;
    case KorvalithPixelFormat_L16: format = GpuFormat_R16; break;
    case KorvalithPixelFormat_L32F: format = GpuFormat_R32F; break;
    default: ADD_FAILURE() << "unexpected output format " << output.texture.pixelFormat; return {};
    }
    const uint32_t channels = channelCountOf(format), channelBytes = level.unitBytes / channels;
    const uint8_t order = output.texture.channelOrder == 0 ? 0xE4 : output.texture.channelOrder;
    std::vector<float> components;
    for (uint32_t y = 0; y < level.height; ++y)
        for (uint32_t x = 0; x < level.width; ++x)
            for (uint32_t c = 0; c < channels; ++c) {
                const uint32_t at = channels == 1 ? 0 : (order >> (2 * c) & 3);
                const uint8_t* bytes = level.bytes.data() + y * level.pitch + x * level.unitBytes + at * channelBytes;
                if (channelBytes == 1) {
                    components.push_back(*bytes / 255.0f);
                } else if (channelBytes == 2) {
                    uint16_t word;
                    std::memcpy(&word, bytes, 2);
                    components.push_back(word / 65535.0f);
                } else {
                    float value;
                    std::memcpy(&value, bytes, 4);
                    components.push_back(value);
                }
            }
    const auto log2 = [](uint32_t size) { return uint8_t(std::countr_zero(size)); };
    return HostImage::fromFloats(format, log2(level.width), log2(level.height), components);
}

// The CPU engine, loaded as a host loads it, renders the patterns and the
// nodes from a linked package; the OpenGL engine, linked into this
// program, renders each node from the CPU engine's pattern images through
// the node harness.
class GlCpuAgreementTest : public GlNodeTest {
protected:
    void SetUp() override {
        GlNodeTest::SetUp();
        static const EngineLibrary* const library = new EngineLibrary("libkorvalith_sse2_blend.so");
        ASSERT_TRUE(library->loaded()) << library->error();
        cpu = std::make_unique<LinkedEngine>(library->functions(), KorvalithEngineID_sse2);
        ASSERT_NO_FATAL_FAILURE(cpu->open());
    }
    void TearDown() override {
        if (cpu != nullptr) cpu->close();
        GlNodeTest::TearDown();
    }

    void renderAndCompare(const Layout& layout, const TestedCases& tested) {
        // A grey node reads a grey image where it takes the colour pattern:
        // the engines bring a colour image to grey differently (the CPU
        // engine by its conversion, a GPU pass by its channel selection).
        const Layout colourLayout{layout.colour, layout.log2Width, layout.log2Height, layout.bitDepth};
        const Layout greyLayout{false, layout.log2Width, layout.log2Height, layout.bitDepth};
        std::vector<NodeSpec> nodes = patternNodes(colourLayout, 0);
        for (const NodeSpec& node : patternNodes(greyLayout, 5, {{{0.1f, 0, 0, 1}, {0.9f, 0, 0, 1}, {0.35f, 0, 0, 1}}}))
            nodes.push_back(node);
        nodes.push_back(nodes[0]); // node 10, unused here
        std::vector<OutputSpec> outputs = {{1, imageOutput(colourLayout.exactFormat(), 1), ColourPattern},
                                           {2, imageOutput(greyLayout.exactFormat(), 1), GreyPattern}};
        for (const auto& [node, expectation] : tested) {
            const Layout result{(node.params.kind & 1) != 0, layout.log2Width, layout.log2Height, layout.bitDepth};
            const uint32_t output = uint32_t(outputs.size());
            outputs.push_back({output + 1, imageOutput(result.exactFormat(), 1), uint32_t(nodes.size())});
            nodes.push_back(node.assemblyNode);
        }
        ASSERT_NO_FATAL_FAILURE(cpu->link(writeAssembly(AssemblySpec{9, 0, {graphOf(nodes, outputs)}})));
        std::vector<uint32_t> all;
        for (uint32_t i = 0; i < outputs.size(); ++i) all.push_back(i);
        ASSERT_EQ(cpu->functions().handlePushOutputs(cpu->handle, 0, all.data(), uint32_t(all.size()), 1), 0u);
        ASSERT_EQ(cpu->functions().handleStart(cpu->handle, 0), 0u);
        ASSERT_TRUE(putImage(1, hostImageOf(cpu->host->takeOutput(cpu->handle, 0))));
        ASSERT_TRUE(putImage(2, hostImageOf(cpu->host->takeOutput(cpu->handle, 1))));
        for (size_t i = 0; i < tested.size(); ++i) {
            const auto& [node, expectation] = tested[i];
            SCOPED_TRACE(node.name + " at depth " + std::to_string(layout.bitDepth));
            const HostImage expected = hostImageOf(cpu->host->takeOutput(cpu->handle, uint32_t(i + 2)));
            NodeEvalFrame& frame = frameOf(3, node.params.kind, uint8_t(layout.log2Width), uint8_t(layout.log2Height),
                                           layout.bitDepth);
            frame.paramsBlock = node.params;
            for (uint32_t slot = 0; slot < node.inputs.size(); ++slot)
                connect(frame, slot, node.inputs[slot] == ColourPattern ? 1 : 2);
            ASSERT_TRUE(render(frame));
            const HostImage actual = readImage(3);
            ASSERT_EQ(actual.channels(), expected.channels());
            ASSERT_EQ(actual.width(), expected.width());
            const bool byteResult = texelBytesOf(actual.format) / actual.channels() == 1;
            expectHeldTo(agreementOf(actual, expected, expectation, byteResult), expectation);
        }
        cpu->closeLinked();
        ASSERT_NO_FATAL_FAILURE(cpu->open());
    }

    std::unique_ptr<LinkedEngine> cpu;
};

const Layout kAgreementLayouts[] = {{true, 6, 6, 3}, {false, 6, 6, 3}, {true, 6, 6, 0}, {false, 6, 6, 0}};

} // namespace

TEST_F(GlCpuAgreementTest, WarpsAndSlopeBlurs) {
    for (const Layout& layout : kAgreementLayouts) renderAndCompare(layout, warpAndSlopeBlurCases(layout));
}

TEST_F(GlCpuAgreementTest, EmbossSharpenAndNormalMaps) {
    for (const Layout& layout : kAgreementLayouts) renderAndCompare(layout, embossSharpenAndNormalMapCases(layout));
}

TEST_F(GlCpuAgreementTest, AxisLookupsAndDistances) {
    for (const Layout& layout : kAgreementLayouts) renderAndCompare(layout, axisLookupAndDistanceCases(layout));
}
