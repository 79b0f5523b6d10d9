// The kind table: which kind bytes have a row, which inputs a row names
// from decoded parameters, and that every kind the CPU engine builds is one
// the core decodes.
#include "engine/core/node_kinds.h"
#include "engine/cpu/builders/node_builders.h"

#include <gtest/gtest.h>

#include <vector>

using namespace korvalith::engine;
using namespace korvalith::binary;

namespace {

// The entries a row names, as (entry, node) pairs, and its forwarding flag.
struct Named {
    // Entry is the input's position in the row and node is the number stored in the parameters;
    // entries that are not named are left out.
    std::vector<std::pair<uint32_t, uint64_t>> entries;
    bool forwarding = false;
};

// Runs the row's nameInputs on the parameters and gathers what it marks. A missing row fails the
// test but still returns an empty result, and a null nameInputs is accepted as naming nothing.
// Input tables are not gathered here; the last test checks them through namedInputsOf.
Named namedBy(const NodeParams& params) {
    const NodeKindRow* row = nodeKindRow(params.kind);
    EXPECT_NE(row, nullptr) << int(params.kind);
    Named result;
    if (row == nullptr || row->nameInputs == nullptr) return result;
    // Zeroed first, so that an entry the row does not touch reads as not named.
    NamedInputs inputs{};
    row->nameInputs(params, inputs);
    for (uint32_t entry = 0; entry < 3; ++entry) {
        if (inputs.named[entry]) result.entries.emplace_back(entry, inputs.nodes[entry]);
    }
    result.forwarding = inputs.forwarding;
    return result;
}

// All other parameters are zero, so every optional input starts switched off and a test turns on
// just the flags it is about.
NodeParams ofKind(uint32_t kind) {
    NodeParams params{};
    params.kind = uint8_t(kind);
    return params;
}

} // namespace

TEST(NodeKinds, KindsWithoutARowAreTheGapsAndThoseBeyondTheTable) {
    // FilterKind_Count is the first value past the table and 255 the largest kind byte; the lookup
    // must answer both with null instead of reading beyond its rows.
    for (uint32_t kind : {28u, 36u, uint32_t(FilterKind_Count), 63u, 255u}) {
        EXPECT_EQ(nodeKindRow(kind), nullptr) << kind;
    }
    for (uint32_t kind = 0; kind < FilterKind_Count; ++kind) {
        if (kind == 28 || kind == 36) continue;
        // This has to be an ASSERT, since the next line dereferences the row.
        ASSERT_NE(nodeKindRow(kind), nullptr) << kind;
        EXPECT_NE(nodeKindRow(kind)->decode, nullptr) << kind;
    }
}

TEST(NodeKinds, GreyAndColourKindsOfAPairShareADecoderWhereTheyShareAParameterBlock) {
    EXPECT_EQ(nodeKindRow(FilterKind_Blend)->decode, nodeKindRow(FilterKind_Blend + 1)->decode);
    EXPECT_NE(nodeKindRow(FilterKind_Grayscale)->decode, nodeKindRow(FilterKind_ChannelShuffle)->decode);
}

TEST(NodeKinds, RowsNameTheInputsTheirParametersHold) {
    NodeParams blend = ofKind(FilterKind_Blend + 1);
    blend.blend.inputNode0 = 3;
    blend.blend.inputNode1 = 4;
    // The mask node is filled in while its flag is clear: the row must go by the flag, not by a
    // nonzero node number, so entry 2 is missing until the flags are set below.
    blend.blend.maskNode = 5;
    EXPECT_EQ(namedBy(blend).entries, (std::vector<std::pair<uint32_t, uint64_t>>{{0, 3}, {1, 4}}));
    EXPECT_FALSE(namedBy(blend).forwarding);
    blend.blend.blendFlags = BlendNodeFlag_Mask | BlendNodeFlag_Bit1;
    EXPECT_EQ(namedBy(blend).entries, (std::vector<std::pair<uint32_t, uint64_t>>{{0, 3}, {1, 4}, {2, 5}}));
    EXPECT_TRUE(namedBy(blend).forwarding);

    NodeParams pattern = ofKind(FilterKind_Pattern);
    pattern.pattern.backgroundNode = 9;
    // Node 9 is present but its pattern bit is not, so nothing is named yet.
    EXPECT_TRUE(namedBy(pattern).entries.empty());
    pattern.pattern.patternBits = PatternBit_BackgroundNode;
    pattern.pattern.patternFlag = 1;
    EXPECT_EQ(namedBy(pattern).entries, (std::vector<std::pair<uint32_t, uint64_t>>{{0, 9}}));
    EXPECT_TRUE(namedBy(pattern).forwarding);

    NodeParams distance = ofKind(FilterKind_Distance);
    distance.distance.inputNode0 = 1;
    distance.distance.inputNode1 = 2;
    EXPECT_EQ(namedBy(distance).entries, (std::vector<std::pair<uint32_t, uint64_t>>{{0, 1}}));
    // The value 4 shows that the field counts as set when it is not 1.
    distance.distance.hasSecondInput = 4;
    EXPECT_EQ(namedBy(distance).entries, (std::vector<std::pair<uint32_t, uint64_t>>{{0, 1}, {1, 2}}));

    NodeParams shuffle = ofKind(FilterKind_ChannelShuffle);
    shuffle.channelShuffle.inputNode0 = 6;
    shuffle.channelShuffle.inputNode1 = 7;
    // Both shuffle inputs are named without any flag, unlike the second input of the distance
    // kind.
    EXPECT_EQ(namedBy(shuffle).entries, (std::vector<std::pair<uint32_t, uint64_t>>{{0, 6}, {1, 7}}));

    NodeParams warp = ofKind(FilterKind_DirectionalWarp);
    warp.directionalWarp.inputNode0 = 10;
    warp.directionalWarp.inputNode1 = 11;
    EXPECT_EQ(namedBy(warp).entries, (std::vector<std::pair<uint32_t, uint64_t>>{{0, 10}, {1, 11}}));

    // The pixel program names no single entries, though it can still name inputs through a table,
    // as the last test shows.
    for (uint32_t kind : {uint32_t(FilterKind_UniformColor), uint32_t(FilterKind_Bitmap) + 1,
                          uint32_t(FilterKind_PixelProgram)}) {
        EXPECT_TRUE(namedBy(ofKind(kind)).entries.empty()) << kind;
    }
}

TEST(NodeKinds, EveryKindTheCpuEngineBuildsHasARow) {
    for (uint32_t kind = 0; kind < 256; ++kind) {
        // The check runs one way: each kind with a builder needs a row, while a row without a
        // builder is no failure.
        if (nodeBuilderOf(kind) != nullptr) {
            EXPECT_NE(nodeKindRow(kind), nullptr) << kind;
        }
    }
}

TEST(NodeKinds, PatternsAndProgramsNameTheirTablesOfInputs) {
    // Each table entry takes four bytes, low byte first, so these eight bytes are the two entries
    // 1 and 2. The counts below are in entries, not bytes.
    const uint8_t tableA[8] = {1, 0, 0, 0, 2, 0, 0, 0};
    const uint8_t tableB[4] = {3, 0, 0, 0};
    NodeParams pattern = ofKind(FilterKind_Pattern + 1);
    pattern.pattern.tableA = tableA;
    pattern.pattern.tableACount = 2;
    pattern.pattern.tableB = tableB;
    pattern.pattern.tableBCount = 1;
    NamedInputs named = namedInputsOf(pattern);
    // Pointers are compared because the result refers to the parameters' own table, so those bytes
    // must outlive the named inputs.
    EXPECT_EQ(named.tables[0].entries, tableA);
    EXPECT_EQ(named.tables[0].count, 2u);
    EXPECT_EQ(named.tables[1].entries, tableB);
    EXPECT_EQ(named.tables[1].count, 1u);

    NodeParams program = ofKind(FilterKind_PixelProgram);
    program.pixelProgram.valueOutputs = tableA;
    program.pixelProgram.valueOutputCount = 2;
    named = namedInputsOf(program);
    EXPECT_EQ(named.tables[0].entries, tableA);
    EXPECT_EQ(named.tables[0].count, 2u);
    // The program has a single table, so the second one is null, and nothing from the pattern's
    // result is carried over.
    EXPECT_EQ(named.tables[1].entries, nullptr);
}
