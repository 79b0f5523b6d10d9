// Pattern nodes for tests: a readable description of a pattern tree and its
// node, written into an engine binary the way the linker writes them
// (records through the binary header's types, functions as hand-assembled
// x86-64), and read back by the scalar model (pattern_node_model.h).
#pragma once

#include "korvalith/engine_binary.h"
#include "tests/support/engine_binary_builder.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace korvalith::testing {

// What one generated function of a test tree computes. Slot k of its
// result: the constant resultBits[k]; or value-block word wordOf[k] - 1
// (the walk's x, y, repeat index, cell size, depth, level are words 8-13);
// or, in randomSlots, the float whose bits are (seed >> 9) | 0x3F800000, in
// [1, 2), from the seed it was called with. With stepSeed it leaves the
// seed as seed x 1103515245 + 12345.
struct PatternTestFunction {
    std::array<uint32_t, 16> resultBits{};
    std::array<uint8_t, 16> wordOf{};
    uint16_t randomSlots = 0;
    bool stepSeed = false;
    // When set, what the function computes instead of the fields above
    // (for a graph the real linker compiles, a reference evaluation of it).
    std::function<void(const std::array<uint32_t, 6>& words, uint32_t& seed, float (&results)[16])> evaluate;

    static PatternTestFunction returning(std::initializer_list<float> results);
    std::vector<uint8_t> code() const;
    // words: value-block words 8 to 13.
    void run(const std::array<uint32_t, 6>& words, uint32_t& seed, float (&results)[16]) const;
};

// One record. Children index the tree's records (-1: none): a placement
// has four, or one with singleChild; a choice two (taken when the result is
// 0, otherwise); a pick `count`; a repeat two (leading, repeated).
struct PatternTestRecord {
    uint32_t recordClass = binary::PatternRecordClass_Placement;
    uint8_t flags = 0; // placement flags
    uint8_t count = 0; // placement: shape or image index; pick: children; repeat: repetitions
    uint32_t source = 0; // parameter source of a placement: 0 defaults, 1 constants, 2 function
    std::array<float, 16> constants{};
    PatternTestFunction function; // placement (source 2), choice, pick, repeat count
    bool countComputed = false; // repeat
    std::vector<int> children;
};

struct PatternTestTree {
    std::vector<PatternTestRecord> records;
    int root = 0;
};

// Placement records, the parameter words of the common cases.
PatternTestRecord shapePlacement(uint32_t shape, bool secondMode, const std::array<float, 16>& parameters,
                                 std::vector<int> children = {});
PatternTestRecord imagePlacement(uint32_t image, uint32_t group, const std::array<float, 16>& parameters,
                                 std::vector<int> children = {});
// A full quadtree of `levels` placements of the shape, each with one child
// for all four quadrants.
PatternTestTree patternQuadtree(uint32_t shape, bool secondMode, uint32_t levels,
                                const std::array<float, 16>& parameters);
// 16 parameter words: colour, then scale, rotation, shape parameter,
// offset; extent 0 (from scale and rotation), box offset 0.
std::array<float, 16> patternParameters(const std::array<float, 4>& colour, float scale, float rotation = 0.0f,
                                        float shapeParameter = 0.0f, float offsetX = 0.0f, float offsetY = 0.0f);

struct PatternTestNode {
    bool colour = false;
    uint32_t bitDepth = 3; // BitDepth: 0 8-bit, 1 16-bit, 2 half, 3 float
    uint32_t log2Width = 6, log2Height = 6;
    uint32_t tiling = 0; // bit 0 wrap x, bit 1 wrap y
    bool clip = false;
    std::array<float, 4> background{};
    float falloff = 1.0f;
    float weightScale = 1.0f;
    std::array<float, 4> window{0, 1, 0, 1}; // x0, x1, y0, y1
    std::array<float, 4> rectangle{0, 1, 0, 1}; // xmin, xmax, ymin, ymax
    uint32_t seed = 1;
    std::vector<uint32_t> images; // node indices of the pattern images (table B)
    int64_t startNode = -1; // input 0 to start from, or -1 for the background colour
    uint32_t countFlags = 0; // kNodeInputFlag_* bits (inline)
};

// The pattern whose image the stamp tests place: 32 x 32 8-bit colour on a
// transparent background, with a three-level quadtree of discs.
PatternTestNode stampSourceNode();
PatternTestTree stampSourceDiscs();

// The exact output format of the node's working format.
uint32_t patternOutputFormat(const PatternTestNode& node);

// The node, and its tree when given, into the builder; returns the node.
uint32_t addPatternNode(EngineBinaryBuilder& builder, const PatternTestNode& node, const PatternTestTree* tree);

} // namespace korvalith::testing
