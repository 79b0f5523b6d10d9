// The shader resource collector's numbering before a shader record is
// written: inputs sorted without repeats, the pixel position taken out of
// the parameters, written node variables numbered by the link's counter.
#include "linker/dyncl/ir/compile_state.h"

#include <gtest/gtest.h>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker::dyncl;

TEST(ShaderResourceCollectorTest, InputsAreSortedWithoutRepeats) {
    ShaderResourceCollector collector;
    // Each uid is pushed twice and out of order, so 5, 3, 5, 3 has to shrink to 3, 5.
    for (uint32_t uid : {5u, 3u, 5u, 3u}) collector.inputs.push_back({uid, 1, 1});
    uint32_t counter = 0;
    collector.finalizeNumbering(counter);
    ASSERT_EQ(collector.inputs.size(), 2u);
    EXPECT_EQ(collector.inputs[0].input, 3u);
    EXPECT_EQ(collector.inputs[1].input, 5u);
    // The result is the position in the sorted list, not the uid: 3 sits at 0 and 5 at 1. An input
    // that was not pushed gives kNoValue.
    EXPECT_EQ(collector.findInput(3), 0u);
    EXPECT_EQ(collector.findInput(5), 1u);
    EXPECT_EQ(collector.findInput(4), kNoValue);
    // Inputs draw no numbers from the link's counter.
    EXPECT_EQ(counter, 0u);
}

TEST(ShaderResourceCollectorTest, ThePixelPositionIsNoParameterUniform) {
    ShaderResourceCollector collector;
    collector.markSlot(SlotKind_Parameter, 9, 2, 1, SlotUsage_Read);
    // Word 8 is the one the numbering takes out: its usage falls back to 0 and three marked words
    // leave a count of 2.
    collector.markSlot(SlotKind_Parameter, 8, 1, 1, SlotUsage_Read);
    collector.markSlot(SlotKind_Parameter, 2, 1, 1, SlotUsage_Read);
    uint32_t counter = 0;
    collector.finalizeNumbering(counter);
    const SlotUsageTable& parameters = collector.slotTables[SlotKind_Parameter];
    EXPECT_EQ(parameters.count, 2u);
    EXPECT_EQ(parameters.entries[8].usage, 0u);
    EXPECT_EQ(parameters.entries[2].number, 0u); // word order, not marking order
    // The numbers close up over the removed word, so 9 follows 2 directly.
    EXPECT_EQ(parameters.entries[9].number, 1u);
    EXPECT_EQ(parameters.entries[9].components, 2u);
}

TEST(ShaderResourceCollectorTest, WrittenNodeVariablesTakeTheCountersNumbers) {
    ShaderResourceCollector collector;
    collector.markSlot(SlotKind_Node, 4, 1, 1, SlotUsage_Read);
    collector.markSlot(SlotKind_Node, 1, 1, 1, SlotUsage_Written);
    collector.markSlot(SlotKind_Node, 0, 3, 1, SlotUsage_Read);
    collector.markSlot(SlotKind_Node, 2, 1, 2, SlotUsage_Read);
    // One slot marked both ways counts as written, whichever marking came first.
    collector.markSlot(SlotKind_Node, 2, 1, 2, SlotUsage_Written);
    uint32_t counter = 10;
    collector.finalizeNumbering(counter);
    const SlotUsageTable& nodes = collector.slotTables[SlotKind_Node];
    EXPECT_EQ(counter, 12u);
    EXPECT_EQ(nodes.count, 2u); // the read-only ones: the node's uniforms
    // Slots 1 and 2 take 10 and 11, which moves the counter from 10 to 12.
    EXPECT_EQ(nodes.entries[1].number, 10u);
    EXPECT_EQ(nodes.entries[2].number, 11u);
    // Slots that are only read are numbered apart, from 0 in slot order, and leave the counter
    // alone.
    EXPECT_EQ(nodes.entries[0].number, 0u);
    EXPECT_EQ(nodes.entries[4].number, 1u);
    EXPECT_EQ(nodes.entries[3].usage, 0u);
}

} // namespace
} // namespace korvalith::testing
