// Pattern nodes as an assembly defines them: the node word and definition
// words of a PatternTestNode (its seed a constant of the node), its tree's
// entries and their parameter data appended to the assembly's blobs, as the
// linker reads them. Placements with constant parameters, or with the
// position offset computed by a function graph from a seed; repeats,
// choices and picks with constant values or values a function graph
// computes from the walk's seed. What the linker makes of them is what the
// model reads (linkedParameters).
#pragma once

#include "tests/support/assembly_writer.h"
#include "tests/support/function_graph_writer.h"
#include "tests/support/pattern_test_tree.h"

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace korvalith::testing {

// The node and its tree; `table` holds the assembly's local indices of the
// nodes image stamps name (a placement's image index is a position in it).
// What a placement computes: the graph (two components) of its position
// offset, slots 12-13, and the constant seed of its function (0: none)
// added to the seed the walk gives it or, with absoluteSeed, instead of it.
struct PlacementCode {
    FunctionGraphWriter position;
    uint32_t seed = 0;
    bool absoluteSeed = false;
};

// placements: by record index, the placements whose parameters are code;
// values: by record index, the graphs (one float) computing a choice, a
// pick or a repeat count. Without one a choice takes its first child, a
// pick its first and a repeat runs `count` times.
NodeSpec patternDefinition(const PatternTestNode& node, const PatternTestTree* tree, Bytes& blobs,
                           const std::vector<uint32_t>& table = {},
                           const std::map<int, PlacementCode>& placements = {},
                           const std::map<int, FunctionGraphWriter>& values = {});

// The 16 parameter words the linker writes for a placement of the tree: its
// constants, grey intensity in word 3, the extent of the scaled and rotated
// square in words 4-5 and word 15 zero.
std::array<float, 16> linkedParameters(const std::array<float, 16>& constants, bool colour);

// The tree with every placement's constants as the linker writes them.
PatternTestTree linkedTree(PatternTestTree tree, bool colour);

} // namespace korvalith::testing
