// Created outputs as synthesized nodes: the channel shuffles that assemble
// the channels, the levels node, the mirroring or resizing transform, and
// the output record on the last of them.
#include "tests/linker/link_fixture.h"

#include <gtest/gtest.h>

namespace korvalith::testing {
namespace {

uint32_t f(float value) { return f32Bits(value); }

// Three colour sources of 4, 8 and 16 pixels with outputs 1-3 on them (output
// 1 of format word 0x0123); a created output takes UID 4 and nodes from 3 on.
class CreatedOutputsTest : public ::testing::Test {
protected:
    // The three sources are nodes 0 to 2, so the first synthesized node is node 3 in every test of
    // this fixture. The checks in here are EXPECT because a function that returns a value cannot
    // use ASSERT; the caller asserts the link status before it reads the binary.
    LinkOutcome link(const KorvalithLinkerOutputDesc& desc) {
        GraphSpec graph;
        graph.states = {StateSpec{0, 0xFFFFFFFF, {source(true, 2), source(true, 3), source(true, 4)}}};
        graph.outputs = {{1, imageOutput(0x12, 3), 0}, {2, imageOutput(0x23), 1}, {3, imageOutput(0x23), 2}};
        EXPECT_EQ(session.push(writeAssembly(AssemblySpec{9, 0, {graph}})), 0u);
        uint32_t uid = 0;
        EXPECT_EQ(korvalithLinkerHandleCreateOutputEx(session.handle, &uid, &desc), 0u);
        EXPECT_EQ(uid, 4u);
        return linkAndRead(session);
    }

    // A component names an output UID, a channel of it and the low and high end of its level
    // range. The size of -1 asks for no resizing, and base output 1 supplies what a test resets to
    // -1.
    static KorvalithLinkerOutputDesc composite(std::array<KorvalithLinkerOutputComponent, 4> components,
                                               uint32_t levelsFlag = 0) {
        KorvalithLinkerOutputDesc desc{};
        desc.format = 0x21;
        desc.mipCount = 1;
        desc.width = -1;
        desc.height = -1;
        desc.composite = 1;
        desc.baseOutputUid = 1;
        for (uint32_t i = 0; i < 4; ++i) desc.components[i] = components[i];
        desc.levelsFlag = levelsFlag;
        return desc;
    }

    LinkerSession session;
};

// The 16-byte record: opcode 7, the size byte, two zero bytes, one selector for each result
// channel, and the two source nodes. Selectors 0-3 pick a channel of the first source and 4-7 one
// of the second.
Bytes shuffle(uint8_t sizes, std::array<uint8_t, 4> selectors, uint32_t first, uint32_t second) {
    return concat({Bytes{7, sizes, 0, 0, selectors[0], selectors[1], selectors[2], selectors[3]}, words({first, second})});
}

TEST_F(CreatedOutputsTest, ACopyIsOneShuffleReadingItsSourceTwice) {
    KorvalithLinkerOutputDesc desc{};
    desc.format = -1;
    desc.mipCount = -1;
    desc.baseOutputUid = 1;
    const LinkOutcome linked = link(desc);
    ASSERT_EQ(linked.status, 0u);
    const LinkedBinary& binary = linked.binary;
    ASSERT_EQ(binary.nodeCount(), 4u);
    EXPECT_EQ(binary.record(3, 16), shuffle(0x20, {0, 1, 2, 3}, 0, 0));
    EXPECT_EQ(binary.inputsOf(3), (std::vector<uint32_t>{0, 0}));
    ASSERT_NE(binary.output(4), nullptr);
    // The -1 in format and mipCount takes both from output 1. The word is the format shifted left
    // by four with the mip count in the low four bits: 0x12 and 3 give 0x0123.
    EXPECT_EQ(binary.output(4)->formatWord, 0x0123);
    EXPECT_EQ(binary.output(4)->nodeIndex, 3u);
    EXPECT_EQ(binary.output(4)->valueType, KorvalithIOType_Image);
}

TEST_F(CreatedOutputsTest, EachFurtherSourceAddsAShuffle) {
    // Two sources: the second one's channels by selectors 4-7.
    const LinkOutcome two = link(composite({{{1, 0, 0, 1}, {1, 1, 0, 1}, {2, 2, 0, 1}, {2, 3, 0, 1}}}));
    ASSERT_EQ(two.status, 0u);
    ASSERT_EQ(two.binary.nodeCount(), 4u);
    // Channels 2 and 3 of the second source become 4 + 2 and 4 + 3. The size byte is the same as
    // in the copy of output 1, although the second source is larger.
    EXPECT_EQ(two.binary.record(3, 16), shuffle(0x20, {0, 1, 6, 7}, 0, 1));
    EXPECT_EQ(two.binary.output(4)->formatWord, 0x0211);
}

TEST_F(CreatedOutputsTest, ThreeSourcesMakeTwoShuffles) {
    const LinkOutcome three = link(composite({{{1, 0, 0, 1}, {2, 1, 0, 1}, {3, 2, 0, 1}, {1, 9, 0, 1}}}));
    ASSERT_EQ(three.status, 0u);
    ASSERT_EQ(three.binary.nodeCount(), 5u);
    // The second shuffle keeps what the first assembled by selector j.
    EXPECT_EQ(three.binary.record(3, 16), shuffle(0x20, {0, 5, 2, 3}, 0, 1));
    // The first input is now the shuffle at node 3 and the second is the third source, node 2.
    // Only selector 6 (4 + 2) reads the new source.
    EXPECT_EQ(three.binary.record(4, 16), shuffle(0x20, {0, 1, 6, 3}, 3, 2));
    EXPECT_EQ(three.binary.output(4)->nodeIndex, 4u);
}

// Eight bytes of header and input node come before the values, so the 12 values of the shorter
// form make 56 bytes and the 16 of the longer one 72. The input is node 3 in both tests, the
// single shuffle before the levels node.
Bytes levelsRecord(uint8_t byte3, std::initializer_list<uint32_t> values) {
    return concat({Bytes{31, 0x20, 0, byte3}, words({3}), words(values)});
}

TEST_F(CreatedOutputsTest, AMissingAlphaIsZeroedByALevelsNode) {
    // UID 0 in the last component names no output, which is how a channel is left out.
    const LinkOutcome linked = link(composite({{{1, 0, 0, 1}, {1, 1, 0, 1}, {1, 2, 0, 1}, {0, 0, 0, 1}}}));
    ASSERT_EQ(linked.status, 0u);
    ASSERT_EQ(linked.binary.nodeCount(), 5u);
    // The groups of four are input low, input high and output high, one value per channel. The
    // last output high is 0, so alpha is 0 whatever the shuffle put there.
    EXPECT_EQ(linked.binary.record(4, 56), levelsRecord(0x02, {0, 0, 0, 0, f(1), f(1), f(1), f(1), f(1), f(1), f(1), 0}));
    EXPECT_EQ(linked.binary.output(4)->nodeIndex, 4u);
}

TEST_F(CreatedOutputsTest, ConstantAndInvertedChannels) {
    // 1.0 writes the output low, 0.0 the output high, 0.25 both; an
    // inverted range swaps the inputs and inverts the outputs.
    const LinkOutcome constants =
        link(composite({{{1, 0, 1, 1}, {1, 1, 0, 0}, {1, 2, 0.25f, 0.25f}, {1, 3, 0.8f, 0.2f}}}, 1));
    ASSERT_EQ(constants.status, 0u);
    ASSERT_EQ(constants.binary.nodeCount(), 5u);
    // With byte 0x0A a group for the output low comes before the output high. The last channel
    // shows an inverted range: 0.8 to 0.2 is stored as inputs 0.2 and 0.8 with outputs 1 and 0. A
    // constant channel has its constant in all four groups.
    EXPECT_EQ(constants.binary.record(4, 72),
              levelsRecord(0x0A, {f(1), 0, f(0.25f), f(0.2f), f(1), 0, f(0.25f), f(0.8f), f(1), 0, f(0.25f), f(1),
                                  f(1), 0, f(0.25f), 0}));
}

TEST_F(CreatedOutputsTest, ALevelRangeOfZeroToOneNeedsNoLevels) {
    // The levels flag alone adds nothing: the three sources and one shuffle make the four nodes.
    const LinkOutcome linked = link(composite({{{1, 0, 0, 1}, {1, 1, 0, 1}, {1, 2, 0, 1}, {1, 3, 0, 1}}}, 1));
    ASSERT_EQ(linked.status, 0u);
    EXPECT_EQ(linked.binary.nodeCount(), 4u);
}

TEST_F(CreatedOutputsTest, ResizingAndMirroringTransforms) {
    KorvalithLinkerOutputDesc resized = composite({{{2, 0, 0, 1}, {2, 1, 0, 1}, {2, 2, 0, 1}, {2, 3, 0, 1}}});
    resized.width = 300;
    resized.height = 64;
    resized.format = -1;
    resized.mipCount = 4;
    const LinkOutcome linked = link(resized);
    ASSERT_EQ(linked.status, 0u);
    ASSERT_EQ(linked.binary.nodeCount(), 5u);
    // The size byte 0x96 has the exponent of the width in its high half and that of the height in
    // its low half: 64 is 2^6, and 300 is no power of two and goes up to 2^9 = 512. The transform
    // reads the shuffle at node 3.
    EXPECT_EQ(linked.binary.record(4, 12), concat({Bytes{5, 0x96, 0x06, 0x10, 0, 0, 0, 0}, words({3})}));
    // The format comes from base output 1 (0x12) and not from output 2, which supplies the pixels.
    // Only the mip count is the one asked for, 4.
    EXPECT_EQ(linked.binary.output(4)->formatWord, 0x0124);
    EXPECT_EQ(linked.binary.output(4)->flags, 0);
}

TEST(CreatedOutputsMirrorTest, MirroringKeepsTheSourceSize) {
    LinkerSession session;
    ASSERT_EQ(session.push(graphAssembly({source(false, 3, 2)}, {0})), 0u);
    KorvalithLinkerOutputDesc desc{};
    desc.format = 0x10;
    desc.mipCount = 20;
    desc.mirrorFlags = 3;
    desc.width = -1;
    desc.height = -1;
    desc.baseOutputUid = 1;
    uint32_t uid = 0;
    ASSERT_EQ(korvalithLinkerHandleCreateOutputEx(session.handle, &uid, &desc), 0u);
    const LinkOutcome linked = linkAndRead(session);
    ASSERT_EQ(linked.status, 0u);
    // One source, the shuffle and the transform: mirroring is a node of its own behind the
    // shuffle.
    ASSERT_EQ(linked.binary.nodeCount(), 3u);
    // The size byte 0x32 repeats the exponents 3 and 2 of the source. The mirror flags sit two
    // bits up in the fourth byte: 3 << 2 is 0x0C, added to the 0x10 that the resizing transform
    // has without mirroring.
    EXPECT_EQ(linked.binary.record(2, 12), concat({Bytes{5, 0x32, 0x06, 0x1C, 0, 0, 0, 0}, words({1})}));
    // The mip count has only four bits in the format word, so 20 is limited to 15.
    EXPECT_EQ(linked.binary.output(uid)->formatWord, 0x010F);
}

} // namespace
} // namespace korvalith::testing
