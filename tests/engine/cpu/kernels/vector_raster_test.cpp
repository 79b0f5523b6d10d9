// The kind 24 vector raster kernels: random triangle strips and fans over
// every working format against the scalar reference, bit for bit; the
// centre-sample rules against exact geometry; and the cases a reader can
// check by hand.
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/kernels/vector_raster.h"
#include "engine/cpu/kernels/vector_raster_reference.h"
#include "korvalith/engine_binary.h"
#include "tests/support/sampling_reference/test_image.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::test;

namespace {

const uint8_t kWorkingFormats[] = {ImageFormat_L16, ImageFormat_L32F, ImageFormat_Rgba8, ImageFormat_Rgba32F};

struct Point {
    float x, y;
};

// A command list in the binary's form.
class Commands {
public:
    Commands& color(uint8_t red, uint8_t green, uint8_t blue) {
        words_.push_back(3u | uint32_t(red) << 8 | uint32_t(green) << 16 | uint32_t(blue) << 24);
        return *this;
    }
    Commands& strip(const std::vector<Point>& points, uint32_t opcode = 1) {
        words_.push_back(opcode);
        words_.push_back(uint32_t(points.size()));
        for (const Point& p : points) {
            words_.push_back(std::bit_cast<uint32_t>(p.x));
            words_.push_back(std::bit_cast<uint32_t>(p.y));
        }
        return *this;
    }
    // A fan around centre as a strip: its triangles and degenerate ones
    // between them, which cover nothing.
    Commands& fan(Point centre, const std::vector<Point>& rim) {
        std::vector<Point> points;
        for (size_t i = 0; i < rim.size(); ++i) {
            points.push_back(rim[i]);
            if (i + 1 < rim.size()) points.push_back(centre);
        }
        return strip(points);
    }
    Commands& raw(std::initializer_list<uint32_t> words) {
        words_.insert(words_.end(), words);
        return *this;
    }
    const uint8_t* end() {
        if (words_.empty() || ended_ != words_.size()) {
            words_.push_back(0);
            words_.push_back(0);
            ended_ = words_.size();
        }
        return reinterpret_cast<const uint8_t*>(words_.data());
    }

private:
    std::vector<uint32_t> words_;
    size_t ended_ = 0;
};

void rasterize(OwnedImage& image, const uint8_t* commands) {
    InlineJob job(kVectorRasterKernels + formatVariant(image.image().format), image.get(), nullptr);
    const uint64_t address = reinterpret_cast<uint64_t>(commands);
    job.word(VectorRasterWord_CommandsLow, uint32_t(address)).word(VectorRasterWord_CommandsHigh, uint32_t(address >> 32));
    job.run();
}

// Kernel and reference on copies of one random start image.
long compare(uint32_t log2Width, uint32_t log2Height, uint8_t format, const uint8_t* commands, uint32_t seed) {
    OwnedImage actual(log2Width, log2Height, format), expected(log2Width, log2Height, format);
    actual.fillRandom(seed);
    std::memcpy(expected.bytes(), actual.bytes(), actual.size());
    rasterize(actual, commands);
    reference::rasterizeVector(commands, expected.bytes(), log2Width, log2Height, format);
    return firstDifference(actual, expected);
}

Point randomPoint(std::mt19937& random, float spread) {
    std::uniform_real_distribution<float> unit(-spread, 1.0f + spread);
    return {unit(random), unit(random)};
}

// Whether pixel (x, y) of an image is covered: its bytes changed from a
// start of all 0xCD to the colour.
bool covered(const OwnedImage& image, uint32_t x, uint32_t y) {
    return pixelOf<uint32_t>(image, x, y) != 0xCDCDCDCD;
}

} // namespace

TEST(VectorRasterKernels, RandomStripsAndFansMatchTheReference) {
    std::mt19937 random(2024);
    const uint32_t sizes[][2] = {{4, 4}, {5, 6}, {7, 5}};
    for (uint32_t round = 0; round < 24; ++round) {
        // Near the output, far outside it, and with huge or broken values.
        const float spread = round % 3 == 0 ? 0.3f : round % 3 == 1 ? 4.0f : 3000.0f;
        Commands commands;
        std::uniform_int_distribution<int> byte(0, 255), count(0, 9);
        for (int shape = 0; shape < 4; ++shape) {
            if (shape != 0 || round % 2 == 0) commands.color(uint8_t(byte(random)), uint8_t(byte(random)), uint8_t(byte(random)));
            std::vector<Point> points;
            for (int i = count(random); i > 0; --i) points.push_back(randomPoint(random, spread));
            if (shape == 2) commands.fan(randomPoint(random, spread), points);
            else commands.strip(points);
        }
        if (round % 4 == 3) commands.strip({{NAN, 0.5f}, {1e30f, -1e30f}, {0.5f, INFINITY}, {0.2f, 0.9f}});
        const uint8_t* list = commands.end();
        for (const auto& size : sizes) {
            for (uint8_t format : kWorkingFormats) {
                EXPECT_EQ(compare(size[0], size[1], format, list, round), -1)
                    << "round " << round << " format " << int(format) << " size " << size[0] << "x" << size[1];
            }
        }
    }
}

TEST(VectorRasterKernels, CoverageIsTheExactCentreSampleAwayFromEdges) {
    std::mt19937 random(77);
    for (uint32_t round = 0; round < 40; ++round) {
        const Point a = randomPoint(random, 0.2f), b = randomPoint(random, 0.2f), c = randomPoint(random, 0.2f);
        OwnedImage image(6, 6, ImageFormat_Rgba8);
        std::memset(image.bytes(), 0xCD, image.size());
        rasterize(image, Commands().color(1, 2, 3).strip({a, b, c}).end());
        const auto side = [](Point p, Point q, Point r) { return (q.x - p.x) * (r.y - p.y) - (q.y - p.y) * (r.x - p.x); };
        for (uint32_t y = 0; y < 64; ++y) {
            for (uint32_t x = 0; x < 64; ++x) {
                const Point centre{(float(x) + 0.5f) / 64.0f, (float(y) + 0.5f) / 64.0f};
                const double s0 = side(a, b, centre), s1 = side(b, c, centre), s2 = side(c, a, centre);
                // Skip centres within a hundredth of a pixel of an edge line.
                const auto distance = [&](Point p, Point q, double s) {
                    return std::fabs(s) / std::hypot(q.x - p.x, q.y - p.y) * 64.0;
                };
                if (distance(a, b, s0) < 0.01 || distance(b, c, s1) < 0.01 || distance(c, a, s2) < 0.01) continue;
                const bool inside = (s0 > 0 && s1 > 0 && s2 > 0) || (s0 < 0 && s1 < 0 && s2 < 0);
                ASSERT_EQ(covered(image, x, y), inside) << "round " << round << " pixel " << x << "," << y;
            }
        }
    }
}

TEST(VectorRasterKernels, PixelCentresOnEdgesFollowTheLowerAndRightRule) {
    // A rectangle with its corners on pixel centres (2.5, 3.5) and
    // (6.5, 8.5) of a 16 x 16 output: rows whose centre lies in (3.5, 8.5]
    // and columns strictly right of the left edge and not right of the right one.
    OwnedImage image(4, 4, ImageFormat_Rgba8);
    std::memset(image.bytes(), 0xCD, image.size());
    const float l = 2.5f / 16, r = 6.5f / 16, t = 3.5f / 16, b = 8.5f / 16;
    rasterize(image, Commands().color(9, 9, 9).strip({{l, t}, {r, t}, {l, b}, {r, b}}).end());
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            EXPECT_EQ(covered(image, x, y), x >= 3 && x <= 6 && y >= 4 && y <= 8) << x << "," << y;
}

TEST(VectorRasterKernels, StripsDrawTheUnionOfTheirTriangles) {
    const auto coveredCount = [](Commands& commands) {
        OwnedImage image(5, 5, ImageFormat_L32F);
        std::memset(image.bytes(), 0xCD, image.size());
        rasterize(image, commands.end());
        uint32_t count = 0;
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) count += covered(image, x, y);
        return count;
    };
    Commands two;
    two.color(255, 0, 0).strip({{0.1f, 0.1f}, {0.9f, 0.1f}});
    EXPECT_EQ(coveredCount(two), 0u);
    // Four points: the two halves of a square; five: a third triangle.
    Commands square;
    square.color(255, 0, 0).strip({{0, 0}, {0.5f, 0}, {0, 0.5f}, {0.5f, 0.5f}});
    EXPECT_EQ(coveredCount(square), 256u);
    Commands five;
    five.color(255, 0, 0).strip({{0, 0}, {0.5f, 0}, {0, 0.5f}, {0.5f, 0.5f}, {0, 1}});
    EXPECT_GT(coveredCount(five), 256u);
    // The same triangle twice (overlapping) is drawn once, not toggled away.
    Commands twice;
    twice.color(255, 0, 0).strip({{0, 0}, {0.5f, 0}, {0, 0.5f}, {0, 0}, {0.5f, 0}});
    Commands once;
    once.color(255, 0, 0).strip({{0, 0}, {0.5f, 0}, {0, 0.5f}});
    EXPECT_EQ(coveredCount(twice), coveredCount(once));
    EXPECT_GT(coveredCount(once), 100u);
}

TEST(VectorRasterKernels, ColoursByFormatAndCommandsThatDrawNothing) {
    const std::vector<Point> whole = {{-1, -1}, {3, -1}, {-1, 3}};
    struct Case {
        uint8_t format;
        std::vector<uint8_t> before; // pixel bytes drawn before any colour command
        std::vector<uint8_t> colored; // with colour (0x80, 0x40, 0xFF)
    };
    const auto floats = [](std::initializer_list<float> values) {
        std::vector<uint8_t> bytes(4 * values.size());
        std::memcpy(bytes.data(), std::data(values), bytes.size());
        return bytes;
    };
    const Case cases[] = {
        {ImageFormat_L16, {0, 0}, {0x40, 0x40}}, // 0x80 x 257 / 2 = 0x4040
        {ImageFormat_L32F, floats({0.0f}), floats({float(0x80 * 257) / 65535.0f})},
        {ImageFormat_Rgba8, {0, 0, 0, 0}, {0x80, 0x40, 0xFF, 0xFF}},
        {ImageFormat_Rgba32F, floats({0, 0, 0, 0}),
         floats({128 * 0.003921569f, 64 * 0.003921569f, 255 * 0.003921569f, 1.0f})},
    };
    for (const Case& c : cases) {
        OwnedImage image(4, 5, c.format);
        const auto pixelBytes = [&](uint32_t x, uint32_t y) {
            const size_t size = c.before.size();
            const uint8_t* at = image.bytes() + tiledPixelIndex(x, y, 4) * size;
            return std::vector<uint8_t>(at, at + size);
        };
        std::memset(image.bytes(), 0xCD, image.size());
        rasterize(image, Commands().end());
        EXPECT_EQ(pixelBytes(3, 20), std::vector<uint8_t>(c.before.size(), 0xCD)) << "empty list";
        rasterize(image, Commands().strip(whole).end());
        EXPECT_EQ(pixelBytes(5, 17), c.before) << "before any colour";
        std::memset(image.bytes(), 0xCD, image.size());
        // Line strips, gradients, gradient fills and unknown commands are skipped by their length.
        rasterize(image, Commands()
                             .color(0x80, 0x40, 0xFF)
                             .strip(whole, 2)
                             .raw({4, 3, 0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555})
                             .raw({5, 0, 0, 0})
                             .raw({0x2A, 1, 0x01010101, 0x01010101})
                             .end());
        EXPECT_EQ(pixelBytes(7, 7), std::vector<uint8_t>(c.before.size(), 0xCD)) << "skipped commands";
        rasterize(image, Commands().color(0x80, 0x40, 0xFF).strip(whole).end());
        for (uint32_t y : {0u, 19u, 31u}) EXPECT_EQ(pixelBytes(15, y), c.colored) << int(c.format);
    }
}

TEST(VectorRasterKernels, CoordinatesFarOutsideTheOutputStillCoverIt) {
    // 32-bit 16.16 positions of these points would overflow.
    OwnedImage image(7, 7, ImageFormat_Rgba8);
    std::memset(image.bytes(), 0xCD, image.size());
    rasterize(image, Commands().color(1, 1, 1).strip({{-5000, -5000}, {9000, -4000}, {-4000, 9000}}).end());
    for (uint32_t y = 0; y < 128; y += 7)
        for (uint32_t x = 0; x < 128; x += 5) EXPECT_TRUE(covered(image, x, y)) << x << "," << y;
}

TEST(VectorDrawingLists, AListInTheBinaryMustEndInsideIt) {
    Commands good;
    good.color(1, 2, 3).strip({{0, 0}, {1, 0}, {0, 1}}).raw({4, 1, 0x1234, 0x5678});
    const uint8_t* list = good.end();
    const size_t bytes = 4 * (1 + 2 + 6 + 4) + 4; // up to and including the end word
    EXPECT_TRUE(drawingListInside(korvalith::ByteReader(list, bytes), 0));
    EXPECT_FALSE(drawingListInside(korvalith::ByteReader(list, bytes - 4), 0)) << "no end command";
    EXPECT_FALSE(drawingListInside(korvalith::ByteReader(list, 20), 0)) << "a strip cut short";
    const uint32_t huge[] = {1, 0xFFFFFFFF, 0, 0};
    EXPECT_FALSE(drawingListInside(korvalith::ByteReader(huge, sizeof huge), 0));
    const uint32_t countless[] = {1};
    EXPECT_FALSE(drawingListInside(korvalith::ByteReader(countless, sizeof countless), 0));
}

// Every tile walks every triangle of the list, so a drawing's job weighs its
// tiles by the triangles of its strips (a quarter of a cast tile each, from
// 1 up to the 255 cap); colours, line strips, gradients and strips of fewer
// than three points add nothing and are stepped over by their length.
TEST(VectorDrawingLists, ATileCostsMoreTheMoreTrianglesTheListHolds) {
    const std::vector<Point> six = {{0.1f, 0.1f}, {0.9f, 0.2f}, {0.2f, 0.8f}, {0.8f, 0.9f}, {0.5f, 0.5f}, {0.3f, 0.6f}};
    const auto stripsOfSix = [&](Commands& commands, uint32_t strips) {
        for (uint32_t s = 0; s < strips; ++s) commands.color(uint8_t(s), 0, 0).strip(six);
    };
    Commands empty, twoPoints, sixteenTriangles, skipped, huge;
    twoPoints.strip({{0.1f, 0.1f}, {0.9f, 0.9f}});
    stripsOfSix(sixteenTriangles, 4);
    skipped.strip(std::vector<Point>(100, Point{0.5f, 0.5f}), korvalith::binary::DrawingOpcode_LineStrip);
    skipped.raw({korvalith::binary::DrawingOpcode_Gradient, 3, 0, 0, 0, 0, 0});
    stripsOfSix(skipped, 16);
    skipped.raw({korvalith::binary::DrawingOpcode_GradientFill, 0, 0, 0});
    stripsOfSix(huge, 300);
    struct Case {
        const char* name;
        Commands* commands;
        uint32_t cost;
    };
    for (const Case& c : {Case{"empty list", &empty, 1}, Case{"two points", &twoPoints, 1},
                          Case{"16 triangles", &sixteenTriangles, 5}, Case{"64 triangles after others", &skipped, 17},
                          Case{"1200 triangles", &huge, 255}})
        EXPECT_EQ(vectorRasterTileCost(c.commands->end()), c.cost) << c.name;
}
