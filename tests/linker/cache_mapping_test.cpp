// The link summary each link writes and the cache mapping built from it
// against the previous link's: through the linker interface, and the
// merge of summaries on hand-made ones.
#include "linker/layout/cache_mapping.h"
#include "tests/linker/link_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korvalith::testing {
namespace {

using Words = std::vector<uint32_t>;
using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

struct ParsedMapping {
    binary::CacheMappingHeader header{};
    Pairs nodePairs, valuePairs;
    Words drops, constantToLive, liveToConstant;
    Words summary;
};

Words wordsAt(const uint8_t* bytes, uint64_t count) {
    Words out(count);
    if (count != 0) std::memcpy(out.data(), bytes, 4 * count);
    return out;
}

ParsedMapping parseMapping(const uint8_t* bytes, uint64_t size) {
    ParsedMapping parsed;
    std::memcpy(&parsed.header, bytes, sizeof(parsed.header));
    EXPECT_EQ(size, 16u + parsed.header.mappingBytes + parsed.header.summaryBytes);
    EXPECT_EQ(std::memcmp(parsed.header.magic, "PAMC", 4), 0);
    EXPECT_EQ(parsed.header.version, 1);
    EXPECT_EQ(parsed.header.reserved, 0);
    const Words section = wordsAt(bytes + 16, parsed.header.mappingBytes / 4);
    parsed.summary = wordsAt(bytes + 16 + parsed.header.mappingBytes, parsed.header.summaryBytes / 4);
    if (section.empty()) return parsed;
    size_t at = 5;
    for (uint32_t i = 0; i < section[0]; ++i, at += 2) parsed.nodePairs.emplace_back(section[at], section[at + 1]);
    for (uint32_t i = 0; i < section[1]; ++i, at += 2) parsed.valuePairs.emplace_back(section[at], section[at + 1]);
    parsed.drops.assign(section.begin() + ptrdiff_t(at), section.begin() + ptrdiff_t(at + section[2]));
    at += section[2];
    parsed.constantToLive.assign(section.begin() + ptrdiff_t(at), section.begin() + ptrdiff_t(at + section[3] / 4));
    at += section[3] / 4;
    parsed.liveToConstant.assign(section.begin() + ptrdiff_t(at), section.begin() + ptrdiff_t(at + section[4] / 4));
    EXPECT_EQ(at + section[4] / 4, section.size());
    return parsed;
}

// Colour and grey sources and a blend of them whose crop comes from input
// 30; float input 10 and float3 input 11 are read by nothing. Slots: 10 at
// 16, 11 at 20-22, 30 at 17.
Bytes blendGraph(uint32_t extraNodes = 0) {
    std::vector<NodeSpec> nodes = {source(true, 2), source(false, 2), {nodeWord(3, 2, 0), words({3 << 6, 0, 1, 30})}};
    for (uint32_t i = 0; i < extraNodes; ++i) nodes.push_back(source(true, 5 + i));
    return graphAssembly(nodes, {2},
                         {{10, KorvalithIOType_Float, {f32Bits(1)}},
                          {11, KorvalithIOType_Float3, {1, 2, 3}},
                          {30, KorvalithIOType_Float, {f32Bits(0.5f)}}});
}

class CacheMappingTest : public ::testing::Test {
protected:
    // Pushes and links; then the mapping against the one kept from the
    // previous link (none the first time), which it replaces.
    ParsedMapping relink(const std::vector<std::pair<Bytes, uint32_t>>& pushes,
                         const std::vector<std::pair<uint32_t, std::vector<uint32_t>>>& constants = {}) {
        for (const auto& [bytes, user] : pushes) EXPECT_EQ(session.push(bytes, user), 0u);
        for (const auto& [uid, value] : constants)
            EXPECT_EQ(korvalithLinkerConstifyInput(session.handle, uid, value.data()), 0u);
        const LinkOutcome linked = linkAndRead(session);
        EXPECT_EQ(linked.status, 0u);
        const KorvalithCacheMapping_* mapping = nullptr;
        uint64_t size = 0;
        const auto* previous = kept.empty() ? nullptr : reinterpret_cast<const KorvalithCacheMapping_*>(kept.data());
        EXPECT_EQ(korvalithLinkerHandleGetCacheMapping(session.handle, &mapping, &size, previous), 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(mapping) % 16, 0u);
        kept.assign(reinterpret_cast<const uint8_t*>(mapping), reinterpret_cast<const uint8_t*>(mapping) + size);
        return parseMapping(kept.data(), size);
    }

    LinkerSession session;
    Bytes kept;
};

TEST_F(CacheMappingTest, AFirstLinkCarriesOnlyItsSummary) {
    const ParsedMapping first = relink({{blendGraph(), 5}});
    EXPECT_EQ(first.header.mappingBytes, 0u);
    // U; the unit record; nodes 0-2; input slots; no payload.
    EXPECT_EQ(first.summary, (Words{1, 0, 0, 0, 5, 3, 3, 0, 1, 2, 16, 20, 17, 0}));
}

TEST_F(CacheMappingTest, UnchangedUnitsPairEveryNodeAndValue) {
    relink({{blendGraph(), 5}});
    const ParsedMapping second = relink({{blendGraph(), 5}});
    EXPECT_EQ(second.nodePairs, (Pairs{{0, 0}, {1, 1}, {2, 2}}));
    EXPECT_EQ(second.valuePairs, (Pairs{{16, 16}, {17, 17}, {20, 20}}));
    EXPECT_TRUE(second.drops.empty() && second.constantToLive.empty() && second.liveToConstant.empty());
}

TEST_F(CacheMappingTest, ConstantsAgainstLiveValuesAndEachOther) {
    relink({{blendGraph(), 5}});
    // 11 becomes constant: the engine compares it with the old slot 20.
    const ParsedMapping constant11 = relink({{blendGraph(), 5}}, {{11, {4, 5, 6, 0}}});
    EXPECT_EQ(constant11.summary, (Words{1, 0, 0, 0, 5, 3, 3, 0, 1, 2, 16, 3 << 16, 17, 3, 4, 5, 6}));
    EXPECT_EQ(constant11.valuePairs, (Pairs{{16, 16}, {17, 17}}));
    EXPECT_EQ(constant11.constantToLive, (Words{20 | 3 << 16, 4, 5, 6}));
    EXPECT_EQ(constant11.nodePairs.size(), 3u);

    // 11 live again at slot 20 starts with the old constant; 30 becomes a
    // constant whose one user, the blend, is recomputed when it differs.
    const uint32_t half = f32Bits(0.5f), quarter = f32Bits(0.25f);
    const ParsedMapping constant30 = relink({{blendGraph(), 5}}, {{30, {quarter, 0, 0, 0}}});
    EXPECT_EQ(constant30.liveToConstant, (Words{20 | 3 << 16, 4, 5, 6}));
    EXPECT_EQ(constant30.constantToLive, (Words{17 | 1 << 16 | 1 << 20, quarter, 2}));
    EXPECT_EQ(constant30.valuePairs, (Pairs{{16, 16}}));

    const ParsedMapping changed = relink({{blendGraph(), 5}}, {{30, {half, 0, 0, 0}}});
    EXPECT_EQ(changed.drops, (Words{2}));
    EXPECT_EQ(changed.nodePairs.size(), 3u);
    const ParsedMapping same = relink({{blendGraph(), 5}}, {{30, {half, 0, 0, 0}}});
    EXPECT_TRUE(same.drops.empty());
    EXPECT_TRUE(same.constantToLive.empty() && same.liveToConstant.empty());
}

// With pruning the summary names each node by its final index, and a node
// that was not written by none.
TEST_F(CacheMappingTest, APrunedNodeIsNamedByNoIndex) {
    constexpr uint32_t kNone = 0xFFFFFFFF;
    // Output 1 reads the blend (node 2); nodes 3 and 4 are read by nothing.
    EXPECT_EQ(session.push(blendGraph(2), 5), 0u);
    EXPECT_EQ(korvalithLinkerHandleSelectOutputs(session.handle, KorvalithLinkerSelect_Clear, 0), 0u);
    EXPECT_EQ(korvalithLinkerHandleSelectOutputs(session.handle, KorvalithLinkerSelect_Add, 1), 0u);
    const ParsedMapping pruned = relink({});
    ASSERT_GE(pruned.summary.size(), 12u);
    EXPECT_EQ(Words(pruned.summary.begin() + 5, pruned.summary.begin() + 12), (Words{5, 3, 0, 1, 2, kNone, kNone}));
}

TEST_F(CacheMappingTest, UnitsMatchByTheirWholeRecord) {
    relink({{blendGraph(), 5}, {simpleAssembly({7}, {}), 9}});
    // Unit 5 gained a node, unit 9 is the same; a unit pushed with 0 is in
    // neither section.
    const ParsedMapping next = relink({{simpleAssembly({8}, {}), 0}, {blendGraph(1), 5}, {simpleAssembly({7}, {}), 9}});
    ASSERT_GE(next.summary.size(), 7u);
    EXPECT_EQ(next.summary[0], 2u);
    EXPECT_EQ(next.summary[4], 5u); // ascending identity
    // Only unit 9's node, merged in the new link into the equal node of the
    // unit pushed with 0.
    EXPECT_EQ(next.nodePairs, (Pairs{{0, 3}}));
    EXPECT_TRUE(next.valuePairs.empty());
}

TEST_F(CacheMappingTest, StatusCodesAndRebuilding) {
    const KorvalithCacheMapping_* mapping = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(session.push(blendGraph(), 0), 0u);
    ASSERT_EQ(linkAndRead(session).status, 0u);
    EXPECT_EQ(korvalithLinkerHandleGetCacheMapping(session.handle, &mapping, &size, nullptr),
              KorvalithLinkerErrorCode_EmptyCacheMapping);
    EXPECT_EQ(mapping, nullptr);

    relink({{blendGraph(), 5}});
    const Bytes first = kept;
    ASSERT_EQ(session.push(blendGraph(), 5), 0u);
    ASSERT_EQ(linkAndRead(session).status, 0u);
    Bytes bad = first;
    bad[6] = 2; // version 2
    EXPECT_EQ(korvalithLinkerHandleGetCacheMapping(session.handle, &mapping, &size,
                                                   reinterpret_cast<const KorvalithCacheMapping_*>(bad.data())),
              KorvalithLinkerErrorCode_BadPreviousMapping);
    EXPECT_EQ(mapping, nullptr);
    EXPECT_EQ(size, 0u);
    // A summary that does not hold together within its length.
    bad = first;
    bad[12] -= 4;
    EXPECT_EQ(korvalithLinkerHandleGetCacheMapping(session.handle, &mapping, &size,
                                                   reinterpret_cast<const KorvalithCacheMapping_*>(bad.data())),
              KorvalithLinkerErrorCode_BadPreviousMapping);
    ASSERT_EQ(korvalithLinkerHandleGetCacheMapping(session.handle, &mapping, &size,
                                                   reinterpret_cast<const KorvalithCacheMapping_*>(first.data())),
              0u);
    const Bytes built(reinterpret_cast<const uint8_t*>(mapping), reinterpret_cast<const uint8_t*>(mapping) + size);
    EXPECT_GT(parseMapping(built.data(), built.size()).header.mappingBytes, 0u);
    // Built once per link: a second call returns the same bytes whatever it passes.
    const KorvalithCacheMapping_* again = nullptr;
    ASSERT_EQ(korvalithLinkerHandleGetCacheMapping(session.handle, &again, &size,
                                                   reinterpret_cast<const KorvalithCacheMapping_*>(bad.data())),
              0u);
    EXPECT_EQ(again, mapping);
    EXPECT_EQ(Bytes(reinterpret_cast<const uint8_t*>(again), reinterpret_cast<const uint8_t*>(again) + size), built);
}

// The handle's own last mapping passed back is read within the length the
// handle knows: a head that claims more than that is refused, not followed.
TEST_F(CacheMappingTest, TheHandlesOwnMappingIsReadWithinItsLength) {
    const KorvalithCacheMapping_* mapping = nullptr;
    uint64_t size = 0;
    for (int link = 0; link < 2; ++link) {
        ASSERT_EQ(session.push(blendGraph(), 5), 0u);
        ASSERT_EQ(linkAndRead(session).status, 0u);
        ASSERT_EQ(korvalithLinkerHandleGetCacheMapping(session.handle, &mapping, &size, mapping), 0u);
    }
    EXPECT_GT(parseMapping(reinterpret_cast<const uint8_t*>(mapping), size).header.mappingBytes, 0u);

    ASSERT_EQ(session.push(blendGraph(), 5), 0u);
    ASSERT_EQ(linkAndRead(session).status, 0u);
    auto* head = reinterpret_cast<uint8_t*>(const_cast<KorvalithCacheMapping_*>(mapping));
    const uint32_t overstated = 0x10000000;
    std::memcpy(head + 8, &overstated, 4);
    const KorvalithCacheMapping_* next = nullptr;
    EXPECT_EQ(korvalithLinkerHandleGetCacheMapping(session.handle, &next, &size, mapping),
              KorvalithLinkerErrorCode_BadPreviousMapping);
    EXPECT_EQ(next, nullptr);
}

// --- The merge on hand-made summaries ------------------------------------

struct UnitSpec {
    uint32_t user;
    Words nodes, inputs, payload;
};

Bytes summaryOf(const std::vector<UnitSpec>& units) {
    Words words = {uint32_t(units.size())};
    for (const UnitSpec& unit : units) {
        words.insert(words.end(), {0, 0, 0, unit.user, uint32_t(unit.nodes.size()), uint32_t(unit.inputs.size())});
        words.insert(words.end(), unit.nodes.begin(), unit.nodes.end());
        words.insert(words.end(), unit.inputs.begin(), unit.inputs.end());
        words.push_back(uint32_t(unit.payload.size()));
        words.insert(words.end(), unit.payload.begin(), unit.payload.end());
    }
    Bytes bytes(4 * words.size());
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

ParsedMapping mapped(const std::vector<UnitSpec>& fresh, const std::vector<UnitSpec>& old) {
    using namespace korvalith::linker;
    const Bytes oldSummary = summaryOf(old);
    CacheMappingWriter first(oldSummary);
    const std::vector<uint8_t> previous = first.write();
    const Bytes freshSummary = summaryOf(fresh);
    CacheMappingWriter writer(freshSummary);
    EXPECT_TRUE(writer.usePrevious(reinterpret_cast<const KorvalithCacheMapping_*>(previous.data())));
    const std::vector<uint8_t> bytes = writer.write();
    return parseMapping(bytes.data(), bytes.size());
}

constexpr uint32_t kOut = 0xFFFFFFFF;
constexpr uint32_t constantWord(uint32_t words, uint32_t users) { return words << 16 | users << 20; }

TEST(CacheMappingMergeTest, NodesPairWhereBothLinksWroteThem) {
    const ParsedMapping m = mapped({{1, {4, 1, kOut, 0}, {}, {}}, {3, {9}, {}, {}}},
                                   {{1, {2, kOut, 7, 3}, {}, {}}, {2, {6}, {}, {}}, {3, {8}, {}, {}}});
    EXPECT_EQ(m.nodePairs, (Pairs{{0, 3}, {4, 2}, {9, 8}}));
}

TEST(CacheMappingMergeTest, AUnitWithOtherCountsIsNotMatched) {
    const ParsedMapping m = mapped({{1, {0, 1}, {16}, {}}}, {{1, {0, 1, 2}, {16}, {}}});
    EXPECT_TRUE(m.nodePairs.empty() && m.valuePairs.empty());
    EXPECT_EQ(m.header.mappingBytes, 20u);
}

TEST(CacheMappingMergeTest, InputsByTheirStateInEachLink) {
    // Inputs: live both; constant both and equal; constant both and changed
    // with users 5, 6; new constant old live (user 1); new live old
    // constant; not in the old link.
    const UnitSpec fresh{1,
                         {0},
                         {16, constantWord(1, 0), constantWord(2, 2), constantWord(1, 1), 18, 24},
                         {7, 8, 9, 5, 6, 10, 1}};
    const UnitSpec old{1,
                       {0},
                       {20, constantWord(1, 0), constantWord(2, 0), 17, constantWord(3, 0), 0},
                       {7, 8, 0, 11, 12, 13}};
    const ParsedMapping m = mapped({fresh}, {old});
    EXPECT_EQ(m.valuePairs, (Pairs{{16, 20}}));
    EXPECT_EQ(m.drops, (Words{5, 6}));
    EXPECT_EQ(m.constantToLive, (Words{17 | constantWord(1, 1), 10, 1}));
    EXPECT_EQ(m.liveToConstant, (Words{18 | 3 << 16, 11, 12, 13}));
    EXPECT_EQ(m.nodePairs, (Pairs{{0, 0}}));
}

TEST(CacheMappingMergeTest, AChangedConstantOfEveryNodeMovesNoResult) {
    const UnitSpec fresh{1, {0, 1}, {constantWord(1, 4095), constantWord(1, 1), 16}, {2, 3, 1}};
    const UnitSpec old{1, {0, 1}, {constantWord(1, 0), 20, constantWord(1, 0)}, {1, 4}};
    const ParsedMapping m = mapped({fresh}, {old});
    EXPECT_TRUE(m.nodePairs.empty() && m.drops.empty() && m.constantToLive.empty());
    EXPECT_EQ(m.liveToConstant, (Words{16 | 1 << 16, 4}));
}

TEST(CacheMappingMergeTest, PreviousMappingsAreChecked) {
    using namespace korvalith::linker;
    const Bytes summary = summaryOf({{1, {0}, {}, {}}});
    CacheMappingWriter writer(summary);
    std::vector<uint8_t> good = CacheMappingWriter(summary).write();
    std::vector<uint8_t> badMagic = good, emptySummary = good;
    badMagic[0] = 'X';
    emptySummary[12] = 0;
    for (const auto* bytes : {&badMagic, &emptySummary})
        EXPECT_FALSE(writer.usePrevious(reinterpret_cast<const KorvalithCacheMapping_*>(bytes->data())));
    // A payload the input words do not announce.
    const Bytes loose = summaryOf({{1, {0}, {16}, {5}}});
    std::vector<uint8_t> looseMapping = CacheMappingWriter(loose).write();
    EXPECT_FALSE(writer.usePrevious(reinterpret_cast<const KorvalithCacheMapping_*>(looseMapping.data())));
    EXPECT_TRUE(writer.usePrevious(reinterpret_cast<const KorvalithCacheMapping_*>(good.data())));
}

} // namespace
} // namespace korvalith::testing
