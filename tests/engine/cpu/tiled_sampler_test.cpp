// The point samplers against a scalar reference of their formulas, at texel
// centres, on the edges, past them and at negative coordinates (whole ones
// included), for float and integer pixels of both kinds.
#include "engine/cpu/tiled_sampler.h"
#include "tests/support/sampling_reference/test_image.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

using namespace korvalith::engine;
using namespace korvalith::test;

namespace {

using Channels = std::array<float, 4>;

// Wraps by masking, which works for negative coordinates because sizes are powers of two: -1 & 31
// is 31. Grey formats fill channel 0 and leave the others 0.
Channels referenceTexel(const OwnedImage& image, int64_t x, int64_t y) {
    const uint32_t px = uint32_t(x) & (image.width() - 1), py = uint32_t(y) & (image.height() - 1);
    const uint32_t code = formatCode(image.image().format);
    Channels texel{};
    if (code == ImageFormat_Rgba32F) {
        for (uint32_t c = 0; c < 4; ++c)
            std::memcpy(&texel[c], image.bytes() + (tiledPixelIndex(px, py, image.image().log2Width) * 4 + c) * 4, 4);
    } else if (code == ImageFormat_Rgba8) {
        const uint32_t pixel = pixelOf<uint32_t>(image, px, py);
        // Channel 0 is the lowest byte. The factor is 1/255 rounded to float; dividing by 255
        // could round differently and upset the exact comparison.
        for (uint32_t c = 0; c < 4; ++c) texel[c] = float((pixel >> (8 * c)) & 255) * 0.003921569f;
    } else if (code == ImageFormat_L32F) {
        texel[0] = pixelOf<float>(image, px, py);
    } else {
        // The scale is about 1/32767, so samples above 0x7FFF come out above one, with no clamp.
        texel[0] = float(pixelOf<uint16_t>(image, px, py)) * 3.0518509e-05f;
    }
    return texel;
}

Channels referenceSample(const OwnedImage& image, float u, float v, bool bilinear) {
    const float x = u * float(image.width()), y = v * float(image.height());
    // A cast alone truncates toward zero, so floor comes first: -0.032 must give column -1, not 0.
    if (!bilinear) return referenceTexel(image, int64_t(std::floor(x)), int64_t(std::floor(y)));
    // Texel centres lie at half coordinates, so x = 3.5 becomes dx = 3 with fx = 0, which gives
    // column 3 the full weight.
    const float dx = x - 0.5f, dy = y - 0.5f;
    const int64_t x0 = int64_t(std::floor(dx)), y0 = int64_t(std::floor(dy));
    const float fx = dx - std::floor(dx), fy = dy - std::floor(dy);
    const Channels t00 = referenceTexel(image, x0, y0), t10 = referenceTexel(image, x0 + 1, y0);
    const Channels t01 = referenceTexel(image, x0, y0 + 1), t11 = referenceTexel(image, x0 + 1, y0 + 1);
    Channels result{};
    // Results are compared exactly, so regrouping these products and sums may change the last bit
    // and fail the test.
    for (uint32_t c = 0; c < 4; ++c)
        result[c] = (t11[c] * fx + t01[c] * (1.0f - fx)) * fy + (t10[c] * fx + t00[c] * (1.0f - fx)) * (1.0f - fy);
    return result;
}

// The sampler points into the image's own bytes, so the image must outlive it. The fourth field is
// 1 for float pixels and 0 for integer ones.
TiledSampler samplerOf(const OwnedImage& image) {
    const uint32_t code = formatCode(image.image().format);
    return {image.bytes(),     float(image.width()),  float(image.height()),
            code == ImageFormat_Rgba32F || code == ImageFormat_L32F ? 1u : 0u,
            image.width() - 1, image.height() - 1, image.image().log2Width};
}

// The samplers work in place: the array carries the coordinates in and the channels out, four
// floats for colour and two for grey, where only the first is used as a result.
Channels sample(const OwnedImage& image, bool color, float u, float v, bool bilinear) {
    const uint32_t flags = bilinear ? kSampleBilinear : 0;
    if (color) {
        float at[4] = {u, v, 0, 0};
        sampleTiledColor(at, samplerOf(image), flags);
        return {at[0], at[1], at[2], at[3]};
    }
    float at[2] = {u, v};
    sampleTiledGrey(at, samplerOf(image), flags);
    return {at[0], 0, 0, 0};
}

} // namespace

TEST(TiledSamplers, MatchTheReferenceEverywhere) {
    struct Kind {
        uint8_t format;
        bool color;
    };
    const Kind kinds[] = {{ImageFormat_Rgba32F, true}, {ImageFormat_Rgba8, true}, {ImageFormat_L32F, false},
                          {ImageFormat_L16, false}};
    std::mt19937 random(3);
    std::uniform_real_distribution<float> anywhere(-3.0f, 3.0f);
    for (const Kind& kind : kinds) {
        OwnedImage image(5, 4, kind.format);
        image.fillRandom(kind.format);
        // On 32 x 16 pixels, -2.0f / 32 and -1.0f / 16 are a whole column and row that wrap to 30
        // and 15, and 31.999f / 32 makes bilinear sampling blend column 31 with column 0.
        std::vector<std::pair<float, float>> points = {
            {0.5f / 32, 0.5f / 16}, {3.5f / 32, 5.5f / 16}, {0, 0},          {1.0f, 1.0f},
            {-0.001f, 0.999f},      {-2.0f / 32, -1.0f / 16}, {-1.0f, -2.0f}, {31.999f / 32, 0.0001f}};
        for (int i = 0; i < 200; ++i) points.push_back({anywhere(random), anywhere(random)});
        for (const auto& [u, v] : points) {
            for (bool bilinear : {false, true}) {
                const Channels expected = referenceSample(image, u, v, bilinear);
                const Channels actual = sample(image, kind.color, u, v, bilinear);
                // Grey kinds compare channel 0 alone. NaN never equals itself, so NaN on both
                // sides counts as a match.
                for (uint32_t c = 0; c < (kind.color ? 4u : 1u); ++c)
                    ASSERT_TRUE(actual[c] == expected[c] || (std::isnan(actual[c]) && std::isnan(expected[c])))
                        << "format " << int(kind.format) << " u " << u << " v " << v << " bilinear " << bilinear;
            }
        }
    }
}

TEST(TiledSamplers, NearestWrapsAndFloorsNegativeWholeCoordinatesExactly) {
    OwnedImage image(8, 4, ImageFormat_L32F);
    // Each pixel holds its own column number, so a sample tells which column was read.
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 256; ++x) setPixel<float>(image, x, y, float(x));
    EXPECT_EQ(sample(image, false, 1.0f, 0.0f, false)[0], 0.0f);
    EXPECT_EQ(sample(image, false, -0.001f, 0.0f, false)[0], 255.0f);
    // -2 pixels is column 254, not 253.
    EXPECT_EQ(sample(image, false, -2.0f / 256, 0.0f, false)[0], 254.0f);
}

TEST(TiledSamplers, BilinearAtATexelCentreReturnsTheTexel) {
    OwnedImage image(5, 4, ImageFormat_Rgba32F);
    image.fillRandom(5);
    const Channels texel = referenceTexel(image, 3, 5);
    // Both fractions are 0 here, so the other three texels get weight 0. They must still be
    // finite, as 0 times infinity or NaN is NaN.
    EXPECT_EQ(sample(image, true, 3.5f / 32, 5.5f / 16, true), texel);
}
