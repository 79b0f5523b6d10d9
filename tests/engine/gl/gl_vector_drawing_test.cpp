// Vector drawing nodes on llvmpipe through the node harness: gradient fills
// in every spread mode against the table and the spread written here, a
// grey output taking the gradient's red, shapes overwriting each other in
// list order, and the background input kept where nothing is drawn.
#include "tests/support/gl_node_harness.h"

#include "engine/core/node_params.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gpu/nodes/vector_shapes.h"
#include "korvalith/engine_binary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::engine::gpu;
using korvalith::testing::gl::GlNodeTest;
using korvalith::testing::gl::HostImage;
namespace binary = korvalith::binary;

namespace {

class GlVectorDrawingTest : public GlNodeTest {
protected:
    // Node 2 of the given colour kind and size drawing the list (as a
    // host's list) over the background colour, or over node 1's result.
    HostImage draw(bool colour, uint8_t log2Width, uint8_t log2Height, uint32_t bitDepth,
                   const std::vector<uint32_t>& list, bool overInput = false) {
        NodeEvalFrame& node =
            frameOf(2, binary::FilterKind_VectorDrawing + (colour ? 1 : 0), log2Width, log2Height, bitDepth);
        VectorDrawingParams& params = node.paramsBlock.vectorDrawing;
        params.backgroundFromNode = overInput ? 1 : 0;
        const float background[4] = {0.25f, 0.5f, 0.75f, 1.0f};
        std::copy(std::begin(background), std::end(background), params.background);
        params.drawing = list.empty() ? nullptr : reinterpret_cast<const uint8_t*>(list.data());
        params.drawingSlot = 1;
        if (overInput) connect(node, 0, 1);
        EXPECT_TRUE(render(node));
        return readImage(2);
    }
};

uint32_t bits(float value) { return std::bit_cast<uint32_t>(value); }

// The whole output as one strip.
void appendWholeOutput(std::vector<uint32_t>& list) {
    list.insert(list.end(), {1, 4, bits(0), bits(0), bits(1), bits(0), bits(0), bits(1), bits(1), bits(1)});
}

// Two keys: (0, 0, 255, 255) at 0 and (255, 255, 0, 255) at 1, as the
// bytes 00 00 00 00 FF FF and FF FF FF FF 00 FF.
void appendRampGradient(std::vector<uint32_t>& list) {
    list.insert(list.end(), {4, 2, 0x00000000u, 0xFFFFFFFFu, 0xFF00FFFFu});
}

// The table's red (entry i is i / 255) sampled bilinearly at t, clamped to
// its edge texels.
float rampAt(float t) { return std::clamp(t * 256.0f - 0.5f, 0.0f, 255.0f) / 255.0f; }

float spread(float s, uint32_t mode) {
    switch (mode) {
    case 1: return s - std::floor(s);
    case 2: return 1 - std::fabs(2 * (s * 0.5f - std::floor(s * 0.5f)) - 1);
    default: return s;
    }
}

TEST_F(GlVectorDrawingTest, GradientFillsSpreadByTheirModeOverTheKeysTable) {
    for (uint32_t mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE("spread mode " + std::to_string(mode));
        // s = 2.5 x - 0.25 over the output's width.
        std::vector<uint32_t> list;
        appendRampGradient(list);
        list.insert(list.end(), {5u | mode << 16, bits(2.5f), bits(0), bits(-0.25f)});
        appendWholeOutput(list);
        list.push_back(0);
        const HostImage image = draw(true, 8, 1, BitDepth_8, list);
        ASSERT_EQ(image.format, GpuFormat_RGBA8);
        for (uint32_t x = 0; x < 256; ++x) {
            const float s = 2.5f * (float(x) + 0.5f) / 256 - 0.25f;
            const float red = rampAt(spread(s, mode));
            for (uint32_t y = 0; y < 2; ++y) {
                ASSERT_NEAR(image.at(x, y, 0), red, 2.0f / 255) << x << ", " << y;
                ASSERT_NEAR(image.at(x, y, 1), red, 2.0f / 255) << x << ", " << y;
                ASSERT_NEAR(image.at(x, y, 2), 1 - red, 2.0f / 255) << x << ", " << y;
                ASSERT_EQ(image.at(x, y, 3), 1.0f) << x << ", " << y;
            }
        }
    }
}

TEST_F(GlVectorDrawingTest, AGreyOutputTakesTheGradientsRed) {
    std::vector<uint32_t> list;
    appendRampGradient(list);
    list.insert(list.end(), {5u, bits(0), bits(1), bits(0)}); // s = y
    appendWholeOutput(list);
    list.push_back(0);
    const HostImage image = draw(false, 1, 6, BitDepth_32F, list);
    ASSERT_EQ(image.channels(), 1u);
    for (uint32_t y = 0; y < 64; ++y)
        EXPECT_NEAR(image.at(1, y, 0), rampAt((float(y) + 0.5f) / 64), 1.5f / 255) << y;
}

TEST_F(GlVectorDrawingTest, ShapesOverwriteEachOtherInListOrderWithoutBlending) {
    // Left half black and transparent (no fill yet), then the whole output
    // red, then the top half green; a line along row 6.
    const std::vector<uint32_t> list = {
        1, 4, bits(0), bits(0), bits(0.5f), bits(0), bits(0), bits(1), bits(0.5f), bits(1),
        3u | 200u << 8,
        1, 4, bits(0.5f), bits(0), bits(1), bits(0), bits(0.5f), bits(1), bits(1), bits(1),
        3u | 150u << 16,
        1, 4, bits(0), bits(0), bits(1), bits(0), bits(0), bits(0.5f), bits(1), bits(0.5f),
        3u | 90u << 24,
        2, 2, bits(-0.1f), bits(6.5f / 8), bits(1.1f), bits(6.5f / 8),
        0};
    const HostImage image = draw(true, 3, 3, BitDepth_8, list);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
            std::array<uint32_t, 4> expected = {200, 0, 0, 255};
            if (y < 4) expected = {0, 150, 0, 255};
            else if (y == 6) expected = {0, 0, 90, 255};
            else if (x < 4) expected = {0, 0, 0, 0};
            for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(image.raw(x, y, c), expected[c]) << x << ", " << y << " " << c;
        }
}

TEST_F(GlVectorDrawingTest, AListOfTheEndCommandAloneLeavesTheBackgroundInput) {
    std::vector<float> texels;
    for (int i = 0; i < 64; ++i) texels.push_back(float((i * 37) % 256) / 255.0f);
    ASSERT_TRUE(putImage(1, HostImage::fromFloats(GpuFormat_RGBA8, 2, 2, texels)));
    const HostImage image = draw(true, 2, 2, BitDepth_8, {0}, true);
    EXPECT_EQ(image.bytes, HostImage::fromFloats(GpuFormat_RGBA8, 2, 2, texels).bytes);
    // Without a list, the same.
    const HostImage none = draw(true, 2, 2, BitDepth_8, {}, true);
    EXPECT_EQ(none.bytes, image.bytes);
}

// Lists of every command kind with words flipped, replaced and cut short,
// drawn within their bytes: each ends or stops, and nothing is read or
// drawn outside (the address sanitizer and GL's debug output watch).
TEST_F(GlVectorDrawingTest, MutatedListsEndOrStopWithinTheirBytes) {
    std::vector<uint32_t> list;
    appendRampGradient(list);
    list.insert(list.end(), {5u | 2u << 16, bits(1.5f), bits(0.5f), bits(0)});
    appendWholeOutput(list);
    list.insert(list.end(), {3u | 0x804020u << 8, 2, 3, bits(0.1f), bits(0.2f), bits(0.9f), bits(0.5f), bits(0.3f),
                             bits(0.8f)});
    appendWholeOutput(list);
    list.push_back(0);
    const GpuTextureDesc desc{4, 4, 2, GpuFormat_RGBA8, GpuUsage_NodeResult | GpuUsage_Sampled, 1, 0, 0};
    uint32_t state = 0x9E3779B9;
    const auto next = [&] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    const uint32_t replacements[] = {0, 1, 2, 3, 4, 5, 6, 0xFF, 17, 0x7FFFFFFF, 0xFFFFFFFF, bits(NAN), bits(1e30f)};
    uint32_t ended = 0, stopped = 0;
    ::testing::internal::CaptureStderr();
    for (uint32_t round = 0; round < 300; ++round) {
        std::vector<uint32_t> mutated = list;
        for (uint32_t change = 0; change < 1 + next() % 3; ++change) {
            uint32_t& word = mutated[next() % mutated.size()];
            word = next() % 2 == 0 ? word ^ (1u << (next() % 32)) : replacements[next() % std::size(replacements)];
        }
        const size_t words = next() % 4 == 0 ? next() % mutated.size() : mutated.size();
        PassTarget target{};
        ASSERT_TRUE(acquirePassTarget(target, gpu().backend, desc, nullptr, 0));
        const ShapeListResult result =
            drawShapeInstances(gpu(), target, nullptr, korvalith::ByteReader(mutated.data(), words * 4), true);
        ASSERT_NE(result, ShapeListResult::NotDrawn);
        (result == ShapeListResult::Ended ? ended : stopped) += 1;
        EXPECT_EQ(target.flags & PassFlag_Open, 0);
        releaseTexture(gpu().textures, target.lease);
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_GT(ended, 0u);
    EXPECT_GT(stopped, 0u);
}

} // namespace
