// Pattern nodes rendered through the exported interface against the
// scalar model, bit for bit, on one worker, two and all: quadtrees, every
// shape, add and over, wrapping, random placement by generated code,
// choices, picks, repeats, windows and clipping, image stamps. Then trees
// that break the rules (cycles, huge counts, indices and offsets past what
// the node has) and the pattern workers' lifetime.
#include "engine/core/backend_hooks.h"
#include "engine/core/handle.h"
#include "engine/cpu/builders/pattern/pattern_renderer.h"
#include "engine/cpu/builders/pattern/pattern_workers.h"
#include "tests/engine/cpu/cpu_engine_fixture.h"
#include "tests/support/engine_test_host.h"
#include "tests/support/pattern_node_model.h"
#include "tests/support/pattern_test_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

using namespace korvalith::engine;
using namespace korvalith::testing;
namespace binary = korvalith::binary;

namespace {

std::string firstDifferentPixel(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected,
                                uint32_t width, uint32_t pixelBytes) {
    for (size_t i = 0; i < actual.size() && i < expected.size(); ++i)
        if (actual[i] != expected[i]) {
            const size_t pixel = i / pixelBytes;
            return "first difference at pixel (" + std::to_string(pixel % width) + ", " +
                   std::to_string(pixel / width) + ")";
        }
    return actual.size() == expected.size() ? "" : "sizes differ";
}

KorvalithHardResources_ workersResources(uint32_t workers) {
    KorvalithHardResources_ resources{};
    for (uint32_t w = 0; w < KorvalithMaxWorkers; ++w) resources.workerDisabled[w] = w >= workers ? 1 : 0;
    return resources;
}

class PatternNodeTest : public CpuEngineTest {
protected:
    // The node's output bytes rendered on the given number of workers, or
    // nothing when the output was not produced.
    std::vector<uint8_t> render(const BuiltBinary& binary, uint32_t workers, uint32_t output = 0) {
        const KorvalithHardResources_ resources = workersResources(workers);
        KorvalithHandle_* target = makeHandle(binary, &resources);
        if (target == nullptr) return {};
        EngineTestHost host(context);
        host.attach(target);
        EXPECT_EQ(host.render(target, {output}), 0u);
        const RenderedOutput out = host.takeOutput(target, output);
        return out.levels.empty() ? std::vector<uint8_t>{} : out.levels[0].bytes;
    }

    // Renders the node on 1, 2 and all workers; each must equal the model.
    void expectModel(const PatternTestNode& node, const PatternTestTree& tree, const std::string& what,
                     uint64_t minimumInstances = 1) {
        EngineBinaryBuilder builder;
        const uint32_t pattern = addPatternNode(builder, node, &tree);
        builder.addImageOutput(1, pattern, patternOutputFormat(node));
        const BuiltBinary binary = builder.build();
        const PatternModelResult model = modelPatternNode(node, &tree);
        EXPECT_GE(model.instances, minimumInstances) << what << ": the case must place instances";
        const std::vector<uint8_t> expected = deliveredRows(*model.image);
        const uint32_t pixelBytes = uint32_t(model.image->size() / (model.image->width() * model.image->height()));
        const uint32_t all = std::max(1u, context->workerCount);
        for (uint32_t workers : {1u, 2u, all}) {
            const std::vector<uint8_t> actual = render(binary, workers);
            ASSERT_EQ(actual.size(), expected.size()) << what << " on " << workers << " workers";
            EXPECT_TRUE(actual == expected) << what << " on " << workers << " workers: "
                                            << firstDifferentPixel(actual, expected, model.image->width(), pixelBytes);

        }
    }
};

// A placement whose offset (slots 12, 13) is random in [1, 2) cells from
// its seed, and whose colour channel 0 and rotation follow the repeat index.
PatternTestRecord randomPlacement(uint32_t shape, bool secondMode, const std::array<float, 16>& parameters) {
    PatternTestRecord record = shapePlacement(shape, secondMode, parameters);
    record.source = binary::kPatternQuadSource_Computed;
    for (uint32_t slot = 0; slot < 16; ++slot) record.function.resultBits[slot] = std::bit_cast<uint32_t>(parameters[slot]);
    record.function.randomSlots = 1u << 12 | 1u << 13;
    record.function.wordOf[10] = 10 + 1; // rotation = repeat index (turns)
    record.function.stepSeed = true;
    return record;
}

} // namespace

TEST_F(PatternNodeTest, WithoutATreeTheNodeIsItsBackground) {
    for (bool colour : {false, true}) {
        PatternTestNode node;
        node.colour = colour;
        node.bitDepth = colour ? 0 : 3;
        node.log2Width = 5;
        node.log2Height = 4;
        node.background = {0.25f, 0.5f, 2.0f, -1.0f};
        EngineBinaryBuilder builder;
        builder.addImageOutput(1, addPatternNode(builder, node, nullptr), patternOutputFormat(node));
        const std::vector<uint8_t> pixels = render(builder.build(), 2);
        ASSERT_EQ(pixels.size(), 32u * 16u * 4u);
        uint32_t word;
        std::memcpy(&word, pixels.data() + 4 * 37, 4);
        EXPECT_EQ(word, colour ? 0x00FF8040u : std::bit_cast<uint32_t>(0.25f));
    }
}

TEST_F(PatternNodeTest, QuadtreesOfEveryShapeAddAndMaximumOnGrey) {
    for (uint32_t shape = 0; shape < binary::kPatternShapeCount; ++shape) {
        PatternTestNode node;
        node.falloff = 0.5f;
        node.weightScale = 1.5f;
        node.log2Width = 6;
        node.log2Height = 5;
        const auto parameters = patternParameters({1, 1, 1, 0.8f}, 0.9f, 0.05f * float(shape), 0.3f);
        expectModel(node, patternQuadtree(shape, shape % 2 == 1, 4, parameters), "shape " + std::to_string(shape), 85);
    }
}

// Colour over depends on the order of the instances: repeats of a pick by
// repeat index (every shape in turn) at random places, wrapping on both axes.
TEST_F(PatternNodeTest, EveryShapeOverAndAddInColourWithRandomPlacementsWrapping) {
    for (uint32_t bitDepth : {0u, 3u}) {
        for (bool over : {true, false}) {
            PatternTestTree tree;
            PatternTestRecord repeat;
            repeat.recordClass = binary::PatternRecordClass_Repeat;
            repeat.count = 200;
            repeat.children = {-1, 1};
            tree.records.push_back(repeat);
            PatternTestRecord pick;
            pick.recordClass = binary::PatternRecordClass_Pick;
            pick.count = binary::kPatternShapeCount;
            pick.function.wordOf[0] = 10 + 1; // the repeat index: beyond 16 the last child
            tree.records.push_back(pick);
            for (uint32_t shape = 0; shape < binary::kPatternShapeCount; ++shape) {
                tree.records[1].children.push_back(int(tree.records.size()));
                const float hue = float(shape) / 17.0f;
                tree.records.push_back(randomPlacement(
                    shape, over, patternParameters({hue, 1.0f - hue, 0.5f, 0.7f}, 0.35f, 0.0f, 0.4f)));
            }
            PatternTestNode node;
            node.colour = true;
            node.bitDepth = bitDepth;
            node.tiling = 3;
            node.background = {0.1f, 0.2f, 0.3f, 0.5f};
            node.seed = 0x12345678;
            expectModel(node, tree, std::string(over ? "over" : "add") + " at bit depth " + std::to_string(bitDepth),
                        200);
        }
    }
}

// Four different children per placement, choices on the level, a repeat
// whose count is computed, and a window and rectangle of their own with
// clipping.
TEST_F(PatternNodeTest, NestedLevelsChoicesComputedRepeatsWindowAndClip) {
    PatternTestTree tree;
    // 0: root placement with four children 1, 2, 3, 4.
    tree.records.push_back(shapePlacement(1, false, patternParameters({1, 1, 1, 0.5f}, 0.8f), {1, 2, 3, 4}));
    // 1: a choice on the level: the level of children is 1, not 0: child b.
    PatternTestRecord choice;
    choice.recordClass = binary::PatternRecordClass_Choice;
    choice.function.wordOf[0] = 13 + 1;
    choice.children = {5, 6};
    tree.records.push_back(choice);
    // 2: a repeat whose count (3.4 -> 3) comes from a function; leading child 6.
    PatternTestRecord repeat;
    repeat.recordClass = binary::PatternRecordClass_Repeat;
    repeat.countComputed = true;
    repeat.function = PatternTestFunction::returning({3.4f});
    repeat.children = {6, 7};
    tree.records.push_back(repeat);
    // 3: an inert record (class 5): walked as a repeat of count 0.
    PatternTestRecord inert;
    inert.recordClass = 5;
    inert.children = {6, -1};
    tree.records.push_back(inert);
    // 4: a placement with defaults (a unit square of intensity 1) and a
    // single child (record 6) in all four quadrants.
    PatternTestRecord defaults = shapePlacement(6, true, {}, {6});
    defaults.source = 0;
    tree.records.push_back(defaults);
    // 5, 6, 7: leaves.
    tree.records.push_back(shapePlacement(2, false, patternParameters({1, 1, 1, 1}, 1.0f)));
    tree.records.push_back(randomPlacement(3, false, patternParameters({1, 1, 1, 0.6f}, 0.5f, 0.0f, 0.0f)));
    tree.records.push_back(shapePlacement(14, false, patternParameters({1, 1, 1, 0.3f}, 1.3f, 0.1f)));
    PatternTestNode node;
    node.falloff = 0.0f;
    node.window = {-0.25f, 1.5f, 0.1f, 1.1f};
    node.rectangle = {0.0f, 1.2f, 0.2f, 0.9f};
    node.clip = true;
    node.tiling = 1;
    node.seed = 99;
    expectModel(node, tree, "nested", 8);
    node.clip = false;
    node.tiling = 2;
    node.falloff = 2.0f;
    expectModel(node, tree, "nested without clipping", 8);
}

// Image stamps: a colour pattern's image stamped by another pattern, with
// nearest and bilinear level-0 sampling, add, over and premultiplied
// variants, and an index computed by the placement.
TEST_F(PatternNodeTest, ImageStampsOfAnotherPatternsImage) {
    const PatternTestNode source = stampSourceNode();
    const PatternTestTree discs = stampSourceDiscs();
    const PatternModelResult sourceModel = modelPatternNode(source, &discs);

    PatternTestTree stamps;
    PatternTestRecord repeat;
    repeat.recordClass = binary::PatternRecordClass_Repeat;
    repeat.count = 40;
    repeat.children = {-1, 1};
    stamps.records.push_back(repeat);
    PatternTestRecord pick;
    pick.recordClass = binary::PatternRecordClass_Pick;
    pick.count = 5;
    pick.function.wordOf[0] = 10 + 1; // the repeat index: from 4 on the last child
    stamps.records.push_back(pick);
    // Groups: 4 and 6 bilinear at level 0, 8, 9 and 11 nearest; bit 0 over,
    // bit 1 the image is taken as premultiplied.
    for (uint32_t group : {4u, 8u, 9u, 6u, 11u}) {
        stamps.records[1].children.push_back(int(stamps.records.size()));
        PatternTestRecord stamp = randomPlacement(0, false, patternParameters({1.0f, 0.8f, 0.6f, 0.9f}, 0.6f));
        stamp.flags = uint8_t(binary::PatternEmission_Image | group << 4);
        stamps.records.push_back(stamp);
    }

    PatternTestNode node;
    node.colour = true;
    node.bitDepth = 0;
    node.tiling = 3;
    node.background = {0.2f, 0.2f, 0.2f, 1.0f};
    EngineBinaryBuilder builder;
    const uint32_t image = addPatternNode(builder, source, &discs);
    node.images = {image};
    const uint32_t pattern = addPatternNode(builder, node, &stamps);
    builder.addImageOutput(1, pattern, KorvalithPixelFormat_RGBA8);
    const BuiltBinary binary = builder.build();
    const PatternModelResult model = modelPatternNode(node, &stamps, {sourceModel.image->get()});
    EXPECT_GE(model.instances, 40u);
    const std::vector<uint8_t> expected = deliveredRows(*model.image);
    for (uint32_t workers : {1u, std::max(1u, context->workerCount)})
        EXPECT_TRUE(render(binary, workers) == expected) << workers << " workers";
}

// Thousands of batches through a small ring, over in colour floats: the
// order on every column is the walk's whatever the number of workers.
TEST_F(PatternNodeTest, ManyBatchesThroughTheRingKeepTheWalksOrder) {
    PatternTestTree tree;
    for (uint32_t level = 0; level < 7; ++level) {
        const uint32_t shape = level % 3 == 0 ? 1 : level % 3 == 1 ? 7 : 16;
        std::vector<int> children = {int(tree.records.size()) + 1};
        if (level == 6) children.clear();
        PatternTestRecord record = randomPlacement(
            shape, true, patternParameters({0.1f * float(level), 0.5f, 1.0f - 0.1f * float(level), 0.6f}, 1.4f, 0.0f, 0.3f));
        record.children = children;
        record.flags |= children.empty() ? 0 : 0x08;
        tree.records.push_back(record);
    }
    PatternTestNode node;
    node.colour = true;
    node.bitDepth = 3;
    node.log2Width = 7;
    node.log2Height = 6;
    node.tiling = 3;
    node.falloff = 0.8f;
    expectModel(node, tree, "seven levels", 5461);
}

// Trees deep enough that subtrees are handed to other workers (deepest
// level 7: at levels 0 and 1), four different records per level with some
// quadrants empty, random places: over in colour and float sums in grey
// depend on the order of the instances, which stays the walk's.
TEST_F(PatternNodeTest, SubtreesHandedToOtherWorkersKeepTheWalksOrder) {
    constexpr int kLevels = 8;
    const auto tree = [](bool colour) {
        PatternTestTree t;
        for (int level = 0; level < kLevels; ++level)
            for (int q = 0; q < 4; ++q) {
                const uint32_t shape = uint32_t(level * 4 + q) % binary::kPatternShapeCount;
                const float hue = float(q) / 4.0f;
                PatternTestRecord record = randomPlacement(
                    shape, colour, patternParameters({hue, 0.5f, 1.0f - hue, 0.6f}, 0.9f, 0.0f, 0.3f));
                if (level + 1 < kLevels) {
                    const int next = 4 * (level + 1);
                    // Quadrant 1 empty on odd levels, quadrant 3 on every third.
                    record.children = {next, level % 2 == 1 ? -1 : next + 1, next + 2, level % 3 == 2 ? -1 : next + 3};
                }
                t.records.push_back(record);
            }
        return t;
    };
    PatternTestNode node;
    node.log2Width = 7;
    node.log2Height = 6;
    node.tiling = 3;
    node.falloff = 0.7f;
    node.seed = 0xC0FFEE;
    for (bool colour : {true, false}) {
        node.colour = colour;
        node.bitDepth = 3;
        expectModel(node, tree(colour), colour ? "colour over" : "grey sums", 1000);
    }
}

// A tree large enough that walkers far behind the head of the walk's order
// leave their subtrees pending for whichever slot is free: ten levels,
// 350,000 instances at random places, a few pixels across at every level,
// over in colour, so that the order of overlapping instances shows.
TEST_F(PatternNodeTest, SubtreesLeftPendingBehindTheHeadKeepTheWalksOrder) {
    constexpr int kLevels = 10;
    PatternTestTree tree;
    for (int level = 0; level < kLevels; ++level) {
        const float hue = float(level) / float(kLevels);
        const float scale = 3.0f * float(1 << std::max(0, level - 6)); // cells: at least 3 pixels below level 6
        PatternTestRecord record = randomPlacement(1, true, patternParameters({hue, 0.5f, 1.0f - hue, 0.6f}, scale));
        if (level + 1 < kLevels) {
            record.children = {level + 1};
            record.flags |= 0x08; // one child for all four quadrants
        }
        tree.records.push_back(record);
    }
    PatternTestNode node;
    node.colour = true;
    node.bitDepth = 3;
    node.log2Width = node.log2Height = 6;
    node.tiling = 3;
    node.falloff = 0.7f;
    node.seed = 0x5EED;
    expectModel(node, tree, "ten levels", 300000);
}

// 4^12 leaves: more record visits than 2^24, which the walk does not limit.
// Level 6 draws a square per pixel of the 64 x 64 output, every other level
// nothing, so every pixel is 1.
TEST_F(PatternNodeTest, AFullTwelveLevelQuadtreeRenders) {
    PatternTestTree tree = patternQuadtree(0, false, 13, patternParameters({1, 1, 1, 1}, 1.0f));
    for (size_t level = 0; level < tree.records.size(); ++level)
        if (level != 6) tree.records[level].flags &= uint8_t(~0x03);
    PatternTestNode node;
    node.falloff = 0.0f;
    EngineBinaryBuilder builder;
    builder.addImageOutput(1, addPatternNode(builder, node, &tree), KorvalithPixelFormat_L32F);
    const std::vector<uint8_t> pixels = render(builder.build(), std::max(1u, context->workerCount));
    ASSERT_EQ(pixels.size(), 64u * 64u * 4u);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        float value;
        std::memcpy(&value, pixels.data() + i, 4);
        ASSERT_EQ(value, 1.0f) << "pixel " << i / 4;
    }
}

// --- Instances over the left and top edges --------------------------------
//
// The expectations below follow the instance emission and the kernels as
// specified, written out for one axis-aligned square, not through the
// renderer or the model.

// Pixel spans [first, last] of the copies of a box centred at c, of extent
// e (output units), on an axis of n pixels whose wrapping period is the
// whole output: with wrapping, the centre moves by whole periods until the
// box starts inside the period, then a copy per period the box reaches,
// each one period to the left of the last. Each copy runs from
// truncate(near edge x n + 0.5) to truncate(far edge x n + 0.5), the far
// edge limited to n and the near one not limited, widened to 4-pixel blocks.
std::vector<std::pair<int32_t, int32_t>> copySpans(float c, float e, int32_t n, bool wrap) {
    std::vector<float> centres = {c};
    if (wrap) {
        const float first = c - std::floor(c - e / 2);
        const float reach = first + e / 2;
        const int32_t periods = int32_t(reach) - (std::floor(reach) == reach ? 1 : 0) + 1;
        centres.clear();
        for (int32_t i = 0; i < periods; ++i) centres.push_back(first - float(i));
    }
    std::vector<std::pair<int32_t, int32_t>> spans;
    for (float centre : centres) {
        const int32_t right = std::min(int32_t((centre + e / 2) * float(n) + 0.5f), n);
        const int32_t left = int32_t((centre - e / 2) * float(n) + 0.5f);
        if (left != right) spans.emplace_back(left & ~3, ((right + 3) & ~3) - 1);
    }
    return spans;
}

// How many times each pixel of the axis is written: pixel x of a span lands
// on x mod n.
std::vector<uint32_t> axisCoverage(const std::vector<std::pair<int32_t, int32_t>>& spans, int32_t n) {
    std::vector<uint32_t> covered(size_t(n), 0);
    for (const auto& [first, last] : spans)
        for (int32_t x = first; x <= last; ++x) ++covered[size_t(((x % n) + n) % n)];
    return covered;
}

enum class EdgeFormat { Grey, Colour8, ColourFloat };

struct EdgeCase {
    EdgeFormat format;
    bool stamp; // an image stamp instead of a square
    uint32_t tiling;
    float x, y; // instance centre, the output's unit square
};

constexpr int32_t kEdgeSize = 64;
constexpr float kEdgeExtent = 0.25f; // 16 pixels: every pixel of the box lies inside the square
constexpr float kEdgeAlpha = 0.25f;
constexpr std::array<float, 4> kEdgeColour = {1.0f, 0.5f, 0.25f, kEdgeAlpha};
constexpr std::array<float, 4> kEdgeBackground = {0.1f, 0.2f, 0.3f, 0.5f};
constexpr std::array<float, 4> kStampTexel = {0.5f, 0.25f, 1.0f, 1.0f};

uint8_t byteOf(float c) { return c < 0.0f ? 0 : c > 1.0f ? 255 : uint8_t(int32_t(c * 255.0f + 0.5f)); }

// One more application of the instance to a pixel, by the add kernels'
// formulas: the shape add kernels at full coverage, or the image kernels'
// nearest sample of a constant image with variant 0 (add).
void addOnce(const EdgeCase& edge, float (&pixel)[4]) {
    const float a = kEdgeAlpha;
    if (edge.format == EdgeFormat::Grey) {
        pixel[0] = pixel[0] + (edge.stamp ? kStampTexel[0] * a : a);
    } else if (edge.format == EdgeFormat::ColourFloat) {
        const float alpha = edge.stamp ? kStampTexel[3] * a : a;
        for (int c = 0; c < 3; ++c)
            pixel[c] = edge.stamp ? pixel[c] + kStampTexel[size_t(c)] * (kEdgeColour[size_t(c)] * a)
                                  : pixel[c] + (kEdgeColour[size_t(c)] * a) * 1.0f;
        pixel[3] = edge.stamp ? alpha + (1.0f - alpha) * pixel[3] : pixel[3] + a * 1.0f * (1.0f - pixel[3]);
    } else if (edge.stamp) {
        // 16-bit: the texel byte x 257 times the factor, added with
        // saturation; alpha by union through inv = a16 XOR 0xFFFF.
        uint32_t source[4];
        for (int c = 0; c < 4; ++c) {
            const float factor = c == 3 ? a : kEdgeColour[size_t(c)] * a;
            source[c] = uint32_t(std::min(float(byteOf(kStampTexel[size_t(c)]) * 257u) * factor, 65535.0f));
        }
        const uint32_t inv = source[3] ^ 0xFFFF;
        for (int c = 0; c < 3; ++c)
            pixel[c] = float(std::min<uint32_t>(uint32_t(pixel[c]) * 257 + source[c], 65535) >> 8);
        pixel[3] = float((source[3] + ((uint32_t(pixel[3]) * 257 * inv) >> 16)) >> 8);
    } else {
        // Colour words from 510 a, coverage s = 32768, q = (W s) >> 16.
        const auto word = [](float value) { return std::min<uint32_t>(uint32_t(std::max(value, 0.0f) + 1.0f), 32767); };
        for (int c = 0; c < 3; ++c) {
            const uint32_t q = (word(510.0f * a * kEdgeColour[size_t(c)]) * 32768) >> 16;
            pixel[c] = float(std::min<uint32_t>(uint32_t(pixel[c]) + q, 255));
        }
        const uint32_t qa = (word(510.0f * a) * 32768) >> 16, da = uint32_t(pixel[3]);
        pixel[3] = float(std::min<uint32_t>(da + ((257 * (255 - da) * std::min<uint32_t>(qa + 1, 65535)) >> 16), 255));
    }
}

// The whole expected output, rows top down, in the delivered format.
std::vector<uint8_t> expectedEdgeImage(const EdgeCase& edge) {
    const std::vector<uint32_t> across = axisCoverage(copySpans(edge.x, kEdgeExtent, kEdgeSize, edge.tiling & 1), kEdgeSize);
    const std::vector<uint32_t> down = axisCoverage(copySpans(edge.y, kEdgeExtent, kEdgeSize, edge.tiling & 2), kEdgeSize);
    std::vector<uint8_t> image;
    for (int32_t y = 0; y < kEdgeSize; ++y)
        for (int32_t x = 0; x < kEdgeSize; ++x) {
            float pixel[4];
            for (int c = 0; c < 4; ++c)
                pixel[c] = edge.format == EdgeFormat::Colour8 ? float(byteOf(kEdgeBackground[size_t(c)]))
                                                              : kEdgeBackground[size_t(c)];
            for (uint32_t k = 0; k < across[size_t(x)] * down[size_t(y)]; ++k) addOnce(edge, pixel);
            if (edge.format == EdgeFormat::Colour8) {
                for (float channel : pixel) image.push_back(uint8_t(channel));
            } else {
                const uint8_t* bytes = reinterpret_cast<const uint8_t*>(pixel);
                image.insert(image.end(), bytes, bytes + (edge.format == EdgeFormat::Grey ? 4 : 16));
            }
        }
    return image;
}

// A square (or a stamp of a constant image) 16 pixels across, centred on
// the top edge, the left edge or the top-left corner: what lies above row 0
// is written at the bottom and what lies left of column 0 at the right,
// with and without wrapping on either axis, in every working format of the
// node (grey float, colour 8-bit, colour float).
TEST_F(PatternNodeTest, InstancesOverTheTopAndLeftEdgesAreWrittenAtTheOtherEdge) {
    const std::pair<float, float> places[] = {{0.5f, 0.0f}, {0.0f, 0.5f}, {0.0f, 0.0f}};
    for (EdgeFormat format : {EdgeFormat::Grey, EdgeFormat::Colour8, EdgeFormat::ColourFloat})
        for (bool stamp : {false, true})
            for (uint32_t tiling = 0; tiling < 4; ++tiling)
                for (const auto& [x, y] : places) {
                    const EdgeCase edge{format, stamp, tiling, x, y};
                    PatternTestNode node;
                    node.colour = format != EdgeFormat::Grey;
                    node.bitDepth = format == EdgeFormat::Colour8 ? 0 : 3;
                    node.tiling = tiling;
                    node.background = kEdgeBackground;
                    node.falloff = 0.0f;
                    const auto parameters = patternParameters(kEdgeColour, kEdgeExtent, 0.0f, 0.0f, x - 0.5f, y - 0.5f);
                    PatternTestTree tree;
                    tree.records.push_back(stamp ? imagePlacement(0, 10, parameters) : shapePlacement(0, false, parameters));
                    EngineBinaryBuilder builder;
                    if (stamp) {
                        PatternTestNode source = node;
                        source.log2Width = source.log2Height = 5;
                        source.background = kStampTexel;
                        node.images = {addPatternNode(builder, source, nullptr)};
                    }
                    builder.addImageOutput(1, addPatternNode(builder, node, &tree), patternOutputFormat(node));
                    const std::vector<uint8_t> actual = render(builder.build(), std::max(1u, context->workerCount));
                    const std::vector<uint8_t> expected = expectedEdgeImage(edge);
                    const std::string what = std::string(stamp ? "stamp" : "square") + " at (" + std::to_string(x) +
                                             ", " + std::to_string(y) + "), format " + std::to_string(int(format)) +
                                             ", tiling " + std::to_string(tiling);
                    ASSERT_EQ(actual.size(), expected.size()) << what;
                    EXPECT_TRUE(actual == expected)
                        << what << ": " << firstDifferentPixel(actual, expected, kEdgeSize, uint32_t(expected.size() / (64 * 64)));
                }
}

// --- Trees that break the rules ------------------------------------------

TEST_F(PatternNodeTest, ACycleIsRefusedWithAMessageAndBadIndicesEmitNothing) {
    PatternTestTree tree;
    // 0: a choice of 1 either way; 1: a repeat whose leading child is 0
    // again, a cycle; then four picks of a placement of every kind of bad
    // index.
    PatternTestRecord choice;
    choice.recordClass = binary::PatternRecordClass_Choice;
    choice.function.wordOf[0] = 13 + 1;
    choice.children = {1, 1};
    tree.records.push_back(choice);
    PatternTestRecord repeat;
    repeat.recordClass = binary::PatternRecordClass_Repeat;
    repeat.count = 4;
    repeat.children = {0, 2};
    tree.records.push_back(repeat);
    PatternTestRecord pick;
    pick.recordClass = binary::PatternRecordClass_Pick;
    pick.count = 3;
    pick.function.wordOf[0] = 10 + 1;
    pick.children = {3, 4, 5};
    tree.records.push_back(pick);
    // Shape 200; an image of a node without images; image group 13.
    tree.records.push_back(shapePlacement(200, false, patternParameters({1, 1, 1, 1}, 1.0f)));
    tree.records.push_back(imagePlacement(3, 4, patternParameters({1, 1, 1, 1}, 1.0f)));
    tree.records.push_back(imagePlacement(0, 13, patternParameters({1, 1, 1, 1}, 1.0f)));
    PatternTestNode node;
    node.background = {0.375f, 0, 0, 0};
    const auto renderTree = [&](const PatternTestTree& t) {
        EngineBinaryBuilder builder;
        builder.addImageOutput(1, addPatternNode(builder, node, &t), KorvalithPixelFormat_L32F);
        return render(builder.build(), std::max(1u, context->workerCount));
    };
    ::testing::internal::CaptureStderr();
    const std::vector<uint8_t> refused = renderTree(tree);
    const std::string message = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(refused.empty()) << "a cycle is refused, not walked";
    EXPECT_NE(message.find("refused: its tree has a path of more than 64 records"), std::string::npos) << message;

    tree.records[1].children = {-1, 2};
    const std::vector<uint8_t> pixels = renderTree(tree);
    ASSERT_EQ(pixels.size(), 64u * 64u * 4u) << "without the cycle the walk ends";
    for (size_t i = 0; i < pixels.size(); i += 4) {
        float value;
        std::memcpy(&value, pixels.data() + i, 4);
        ASSERT_EQ(value, 0.375f) << "nothing is emitted";
    }
}

// A chain of placements, each with a child in its first quadrant only: 64
// records on the path render, 65 are refused before anything is walked.
TEST_F(PatternNodeTest, APathOfMoreThanSixtyFourRecordsIsRefused) {
    for (uint32_t length : {64u, 65u}) {
        PatternTestTree chain;
        for (uint32_t i = 0; i < length; ++i)
            chain.records.push_back(shapePlacement(1, false, patternParameters({1, 1, 1, 0.01f}, 1.0f),
                                                   {i + 1 < length ? int(i) + 1 : -1, -1, -1, -1}));
        PatternTestNode node;
        node.log2Width = node.log2Height = 4;
        EngineBinaryBuilder builder;
        builder.addImageOutput(1, addPatternNode(builder, node, &chain), KorvalithPixelFormat_L32F);
        ::testing::internal::CaptureStderr();
        const std::vector<uint8_t> pixels = render(builder.build(), std::max(1u, context->workerCount));
        const std::string message = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(pixels.empty(), length == 65) << length << " records";
        EXPECT_EQ(message.find("refused") != std::string::npos, length == 65) << message;
    }
}

TEST_F(PatternNodeTest, OffsetsOutsideTheBinaryOrItsCodeEndTheirBranch) {
    PatternTestTree tree;
    tree.records.push_back(shapePlacement(1, false, patternParameters({1, 1, 1, 1}, 0.5f), {1}));
    PatternTestRecord choice;
    choice.recordClass = binary::PatternRecordClass_Choice;
    choice.function = PatternTestFunction::returning({0.0f});
    choice.children = {2, -1};
    tree.records.push_back(choice);
    tree.records.push_back(shapePlacement(0, false, patternParameters({1, 1, 1, 1}, 0.25f)));
    PatternTestNode node;
    EngineBinaryBuilder builder;
    const uint32_t pattern = addPatternNode(builder, node, &tree);
    builder.addImageOutput(1, pattern, KorvalithPixelFormat_L32F);
    BuiltBinary binary = builder.build();
    const std::vector<uint8_t> intact = render(binary, 2);
    ASSERT_FALSE(intact.empty());
    // The root's parameter block, the choice's child and its function moved
    // past the end of the binary and of the native code.
    const uint64_t root = binary.layout.blockOffsets[binary.layout.blockOffsets.size() - 5];
    const uint64_t choiceRecord = binary.layout.blockOffsets[binary.layout.blockOffsets.size() - 4];
    for (const auto& [offset, value] : std::vector<std::pair<uint64_t, uint32_t>>{
             {root + 4, uint32_t(binary.bytes.size() - 8)}, {choiceRecord + 4, 0xFFFFFFF0u}, {choiceRecord + 12, 0x7FFFFFF0u}}) {
        BuiltBinary broken = binary;
        std::memcpy(broken.bytes.data() + offset, &value, 4);
        const std::vector<uint8_t> pixels = render(broken, 2);
        ASSERT_EQ(pixels.size(), intact.size());
        EXPECT_NE(pixels, intact) << "a branch ended at offset " << offset;
    }
}

// An inline pattern whose image table runs past the end of the binary is
// a node that produces nothing: no image of the table it could not read is
// looked up, and its consumer finds the input missing.
TEST_F(PatternNodeTest, AnInlinePatternWhoseImageTableLeavesTheBinaryProducesNothing) {
    PatternTestTree stamps;
    stamps.records.push_back(imagePlacement(0, 8, patternParameters({1, 1, 1, 1}, 0.5f)));
    EngineBinaryBuilder builder;
    const uint32_t image = addUniform(builder, 0.5f, false, 5);
    PatternTestNode node;
    node.log2Width = node.log2Height = 4;
    node.images = {image};
    node.countFlags = binary::kNodeInputFlag_Inline;
    const uint32_t pattern = addPatternNode(builder, node, &stamps);
    builder.addImageOutput(1, addBlend(builder, pattern, addUniform(builder, 0.25f)), KorvalithPixelFormat_L8);
    BuiltBinary binary = builder.build();
    ASSERT_FALSE(render(binary, 2).empty());
    const uint16_t count = 0xFFFF;
    std::memcpy(binary.bytes.data() + binary.layout.nodeRecordOffsets[pattern] + offsetof(binary::PatternRecord, tableBCount),
                &count, sizeof(count));
    EXPECT_TRUE(render(binary, 2).empty());
}

// A count from a function is limited. A tree whose records are shared by
// many parents is scanned once per record: a pick whose 255 children
// alternate between two records, four deep (255^4 paths for a scan that
// followed every one), renders as the same tree without the sharing.
TEST_F(PatternNodeTest, RepeatCountsAreLimitedAndSharedRecordsAreScannedOnce) {
    PatternTestTree tree;
    PatternTestRecord repeat;
    repeat.recordClass = binary::PatternRecordClass_Repeat;
    repeat.countComputed = true;
    repeat.function = PatternTestFunction::returning({1e30f});
    repeat.children = {-1, 1};
    tree.records.push_back(repeat);
    tree.records.push_back(shapePlacement(1, false, patternParameters({1, 1, 1, 1e-6f}, 0.01f)));
    PatternTestNode node;
    node.log2Width = node.log2Height = 4;
    EngineBinaryBuilder builder;
    builder.addImageOutput(1, addPatternNode(builder, node, &tree), KorvalithPixelFormat_L32F);
    const std::vector<uint8_t> limited = render(builder.build(), 2);
    ASSERT_EQ(limited.size(), 16u * 16u * 4u) << "65536 repetitions at most";

    // Level by level: a pick (its function picks child 0), then a disc
    // whose single child is the next pick.
    const auto picks = [](bool shared) {
        PatternTestTree t;
        for (int level = 0; level < 4; ++level) {
            PatternTestRecord pick;
            pick.recordClass = binary::PatternRecordClass_Pick;
            pick.count = shared ? 255 : 1;
            pick.function = PatternTestFunction::returning({0.0f});
            const int placement = 2 * level + 1, next = 2 * level + 2;
            for (int i = 0; i < pick.count; ++i) pick.children.push_back(i % 2 == 0 || level == 3 ? placement : next);
            t.records.push_back(pick);
            std::vector<int> children;
            if (level < 3) children = {next};
            t.records.push_back(shapePlacement(1, false, patternParameters({1, 1, 1, 0.5f}, 1.0f / float(level + 1)),
                                               children));
        }
        return t;
    };
    const PatternTestTree bomb = picks(true), plain = picks(false);
    EngineBinaryBuilder bombBuilder;
    bombBuilder.addImageOutput(1, addPatternNode(bombBuilder, node, &bomb), KorvalithPixelFormat_L32F);
    const PatternModelResult model = modelPatternNode(node, &plain);
    EXPECT_GE(model.instances, 4u);
    EXPECT_TRUE(render(bombBuilder.build(), 2) == deliveredRows(*model.image));
}

// Trees whose shared records make their walks take more than 2^30 units
// of work, each refused with a message on one worker and all, without
// walking the excess: four nested repeats of 255 over a placement (255^4
// visits) and sixteen levels of single-child placements (4^16, their
// parameters computed) before the walk; a choice that takes such a subtree
// while its other child is empty, and a count function's 65536 repetitions
// of 255^2 placements, as the walk reaches them.
TEST_F(PatternNodeTest, TreesOverTheWorkBudgetAreRefusedBeforeTheirExcessIsWalked) {
    const auto placement = [](bool computed, std::vector<int> children) {
        PatternTestRecord record = shapePlacement(1, false, patternParameters({1, 1, 1, 0.01f}, 0.05f), children);
        if (computed) {
            record.source = binary::kPatternQuadSource_Computed;
            record.function = PatternTestFunction::returning({1, 1, 1, 0.01f, 0, 0, 0, 0, 0.05f, 0.05f});
        }
        return record;
    };
    const auto repeat = [](uint8_t count, int child) {
        PatternTestRecord record;
        record.recordClass = binary::PatternRecordClass_Repeat;
        record.count = count;
        record.children = {-1, child};
        return record;
    };
    // Records first + 0 to first + 2: repeats of 255, 255, then the placement.
    const auto repeats = [&](PatternTestTree& tree, int levels) {
        const int first = int(tree.records.size());
        for (int level = 0; level < levels; ++level) tree.records.push_back(repeat(255, first + level + 1));
        tree.records.push_back(placement(false, {}));
    };
    std::vector<std::pair<std::string, PatternTestTree>> trees;
    {
        PatternTestTree tree;
        repeats(tree, 4);
        trees.emplace_back("four nested repeats of 255", tree);
    }
    {
        PatternTestTree tree;
        for (int level = 0; level < 16; ++level)
            tree.records.push_back(placement(level % 2 == 1, {level < 15 ? level + 1 : -1}));
        trees.emplace_back("sixteen levels of single-child placements", tree);
    }
    {
        PatternTestTree tree;
        PatternTestRecord choice;
        choice.recordClass = binary::PatternRecordClass_Choice;
        choice.function = PatternTestFunction::returning({1.0f});
        choice.children = {-1, 1};
        tree.records.push_back(choice);
        repeats(tree, 4);
        trees.emplace_back("a choice of four nested repeats of 255", tree);
    }
    {
        PatternTestTree tree;
        PatternTestRecord counted = repeat(0, 1);
        counted.countComputed = true;
        counted.function = PatternTestFunction::returning({1e9f});
        tree.records.push_back(counted);
        repeats(tree, 2);
        trees.emplace_back("65536 computed repetitions of two nested repeats of 255", tree);
    }
    PatternTestNode node;
    node.log2Width = node.log2Height = 4;
    for (const auto& [name, tree] : trees) {
        EngineBinaryBuilder builder;
        builder.addImageOutput(1, addPatternNode(builder, node, &tree), KorvalithPixelFormat_L32F);
        const BuiltBinary binary = builder.build();
        for (uint32_t workers : {1u, std::max(1u, context->workerCount)}) {
            ::testing::internal::CaptureStderr();
            const std::vector<uint8_t> pixels = render(binary, workers);
            const std::string message = ::testing::internal::GetCapturedStderr();
            EXPECT_TRUE(pixels.empty()) << name << " on " << workers << " workers";
            EXPECT_NE(message.find("refused: its tree takes more than 1073741824 units of work"), std::string::npos)
                << name << " on " << workers << " workers: " << message;
        }
    }
    // Without the repeat that multiplies, the walk is small and renders.
    PatternTestTree small;
    repeats(small, 2);
    EngineBinaryBuilder builder;
    builder.addImageOutput(1, addPatternNode(builder, node, &small), KorvalithPixelFormat_L32F);
    EXPECT_EQ(render(builder.build(), std::max(1u, context->workerCount)).size(), 16u * 16u * 4u);
}

TEST_F(PatternNodeTest, TheWorkersLiveWithTheHandleAndGoWithAnEvictionOfEveryResult) {
    const PatternTestTree tree = patternQuadtree(2, false, 3, patternParameters({1, 1, 1, 1}, 1.0f));
    PatternTestNode node;
    EngineBinaryBuilder builder;
    const uint32_t first = addPatternNode(builder, node, &tree);
    node.falloff = 0.5f;
    const uint32_t second = addPatternNode(builder, node, &tree);
    builder.addImageOutput(1, first, KorvalithPixelFormat_L32F);
    builder.addImageOutput(2, second, KorvalithPixelFormat_L32F);
    KorvalithHandle_* target = makeHandle(builder.build());
    ASSERT_NE(target, nullptr);
    EngineTestHost host(context);
    host.attach(target);
    ASSERT_EQ(host.render(target, {0, 1}), 0u);
    EXPECT_EQ(host.takeOutput(target, 0).levels.size(), 1u);
    EXPECT_EQ(host.takeOutput(target, 1).levels.size(), 1u);
    EXPECT_NE(target->backendState, nullptr) << "kept for the next pattern node";
    KorvalithHardResources_ tight{};
    tight.cpuBudget = 1;
    ASSERT_EQ(korvalithHandleSwitchHard(target, 0, &tight, nullptr, 0), 0u);
    ASSERT_EQ(korvalithHandleStart(target, 0), 0u);
    EXPECT_EQ(target->backendState, nullptr) << "an eviction of every result frees them";
    ASSERT_EQ(host.render(target, {1}), 0u);
    EXPECT_EQ(host.takeOutput(target, 1).levels.size(), 1u);
    EXPECT_NE(target->backendState, nullptr);
}

// Subtrees go to other workers whatever the machine's processor count: a
// context of eight workers. In a tree whose deepest placement level is 6
// only the root's placement hands its children over: each of the first
// three to the highest free slot, the last walked on the render thread's
// slot 0. A tree one level shallower, one whose placements mix the two
// accumulation modes, and a handle with one worker walk on slot 0 alone.
// The image is the model's in every case.
TEST(PatternHandOffTest, TheSlotThatTakesEachSubtree) {
    KorvalithContext_* context = nullptr;
    ASSERT_EQ(korvalithContextInitImpl(&context, nullptr, KorvalithApiVersion_Current, 0), 0u);
    releaseBackendContext(*context);
    context->workerCount = 8;
    ASSERT_EQ(initBackendContext(*context), 0u);

    struct HandOff {
        uint32_t slot, level;
        float x, y;
        bool operator==(const HandOff&) const = default;
    };
    struct Case {
        const char* what;
        uint32_t levels;
        bool mixedModes;
        uint32_t workers;
        std::vector<HandOff> expected;
    };
    const Case cases[] = {
        {"deepest level 6", 7, false, 8, {{7, 1, 0.25f, 0.25f}, {6, 1, 0.75f, 0.25f}, {5, 1, 0.25f, 0.75f}}},
        {"deepest level 5", 6, false, 8, {}},
        {"mixed modes", 8, true, 8, {}},
        {"one worker", 7, false, 1, {}},
    };
    const auto parameters = patternParameters({1, 1, 1, 0.5f}, 0.9f, 0.0f, 0.3f);
    for (const Case& c : cases) {
        PatternTestTree tree = patternQuadtree(1, false, c.levels, parameters);
        if (c.mixedModes) tree.records.back() = shapePlacement(1, true, parameters);
        PatternTestNode node;
        node.falloff = 0.5f;
        EngineBinaryBuilder builder;
        builder.addImageOutput(1, addPatternNode(builder, node, &tree), patternOutputFormat(node));
        const BuiltBinary binary = builder.build();
        const KorvalithHardResources_ resources = workersResources(c.workers);
        KorvalithHandle_* target = nullptr;
        ASSERT_EQ(korvalithHandleInit(&target, context, binary.bytes.data(), binary.bytes.size(), &resources), 0u);
        {
            EngineTestHost host(context);
            host.attach(target);
            EXPECT_EQ(host.render(target, {0}), 0u) << c.what;
            const RenderedOutput out = host.takeOutput(target, 0);
            ASSERT_EQ(out.levels.size(), 1u) << c.what;
            EXPECT_TRUE(out.levels[0].bytes == deliveredRows(*modelPatternNode(node, &tree).image)) << c.what;
        }
        const PatternWorkers* workers = patternWorkersOf(*target);
        ASSERT_NE(workers, nullptr) << c.what;
        const PatternHandOffLog& log = workers->handOffs;
        std::vector<HandOff> handOffs;
        for (uint32_t i = 0; i < std::min(log.count, PatternHandOffLog::kEntries); ++i)
            handOffs.push_back({log.entries[i].slot, log.entries[i].level, log.entries[i].x, log.entries[i].y});
        EXPECT_EQ(log.count, c.expected.size()) << c.what;
        EXPECT_TRUE(handOffs == c.expected) << c.what;
        EXPECT_EQ(korvalithHandleRelease(target), 0u);
    }
    EXPECT_EQ(korvalithContextRelease(context), 0u);
}
