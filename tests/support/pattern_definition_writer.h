// Pattern nodes as an assembly defines them: the node word and definition
// words of a PatternTestNode (its seed a constant of the node), its tree's
// entries and their parameter data appended to the assembly's blobs, as the
// linker reads them. Placements with constant parameters, or with the
// position offset computed by a function graph from a seed; repeats,
// choices and picks with constant values or values a function graph
// computes, choices and picks with seeds of their own. What the linker makes
// of them is what the model reads (linkedParameters, linkedTree).
#pragma once

#include "tests/support/assembly_writer.h"
#include "tests/support/function_graph_writer.h"
#include "tests/support/pattern_test_tree.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace korvalith::testing {

// How an entry moves the seed its function starts from: by a constant
// (0: not at all) or by a graph's result, added to the walk's seed or, with
// absolute, instead of it.
struct EntrySeed {
    uint32_t constant = 0;
    std::optional<FunctionGraphWriter> graph;
    bool absolute = false;
};

// The node and its tree; `table` holds the assembly's local indices of the
// nodes image stamps name (a placement's image index is a position in it).
// What a placement computes: the graph (two components) of its position
// offset, slots 12-13, and the seed of its function.
struct PlacementCode {
    FunctionGraphWriter position;
    EntrySeed seed;
};

// What a choice, pick or repeat entry holds beyond its record: its value
// computed by a graph, or a constant (a choice's 0 or 1, a pick's word, a
// repeat's count up to 2^20 - 1; without one a choice takes its first
// child, a pick its first and a repeat runs the record's `count` times);
// and, for choices and picks, the seed of its function. A pick writes as
// many children as its record names, 255 of which the linker keeps.
struct DecisionCode {
    std::optional<FunctionGraphWriter> value;
    std::optional<uint32_t> constant;
    EntrySeed seed;
};

// placements: by record index, the placements whose parameters are code;
// decisions: by record index, what choices, picks and repeats compute.
NodeSpec patternDefinition(const PatternTestNode& node, const PatternTestTree* tree, Bytes& blobs,
                           const std::vector<uint32_t>& table = {},
                           const std::map<int, PlacementCode>& placements = {},
                           const std::map<int, DecisionCode>& decisions = {});

// The 16 parameter words the linker writes for a placement of the tree: its
// constants, grey intensity in word 3, the extent of the scaled and rotated
// square in words 4-5 and word 15 zero.
std::array<float, 16> linkedParameters(const std::array<float, 16>& constants, bool colour);

// The tree with every placement's constants as the linker writes them and
// every pick's children beyond 255 dropped.
PatternTestTree linkedTree(PatternTestTree tree, bool colour);

} // namespace korvalith::testing
