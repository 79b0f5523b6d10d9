/*
 * Checks the interning of render state pairs: equal lists share one nonzero id, different lists
 * get different ids, and an id resolves back to its pairs. Lists go in through the renderer and
 * come back through qvrGetRenderStateBlock. Two tests stress the hash index behind this, one by
 * making it grow and one by making all hashes collide.
 */
#include "render/renderer/render_state_blocks.h"
#include "renderer/renderer_fixture.h"

#include <vector>

namespace korvalith::render::test {
namespace {

using RenderStateBlocks = RendererTest;

// The vector is flat, key then value, so {1, 10, 2, 20} is passed as two pairs.
uint32_t intern(IQVRRenderer* renderer, const std::vector<uint32_t>& pairs) {
    const QVRRenderStatePairs list{static_cast<uint32_t>(pairs.size() / 2), pairs.data()};
    return renderer->internRenderStateBlock(&list);
}

// The count starts at 99 so that a call which leaves it unset is noticed. Null pairs with count 0
// give an empty vector, while null pairs with another count give the single element 0xBAD, which
// fails the empty() checks.
std::vector<uint32_t> block(uint32_t id) {
    uint32_t count = 99;
    const uint32_t* pairs = nullptr;
    qvrGetRenderStateBlock(id, &count, &pairs);
    return pairs ? std::vector<uint32_t>(pairs, pairs + 2 * count) : std::vector<uint32_t>(count == 0 ? 0 : 1, 0xBAD);
}

TEST_F(RenderStateBlocks, SamePairsGiveTheSameIdAndIdsResolveBack) {
    const uint32_t a = intern(renderer, {1, 10, 2, 20});
    const uint32_t b = intern(renderer, {1, 10, 2, 21});
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(intern(renderer, {1, 10, 2, 20}), a);
    EXPECT_EQ(block(a), (std::vector<uint32_t>{1, 10, 2, 20}));
    EXPECT_EQ(block(b), (std::vector<uint32_t>{1, 10, 2, 21}));

    const uint32_t empty = intern(renderer, {});
    EXPECT_NE(empty, 0u);
    EXPECT_NE(empty, a);
    EXPECT_TRUE(block(empty).empty());
    EXPECT_TRUE(block(0).empty());
    EXPECT_TRUE(block(100000).empty());
}

// The capacity is 128 at first. 89 entries fill 69.5 percent of it and 90 fill 70.3, so the 90th
// crosses the limit. Ids handed out before the doubling must still resolve and be found again.
TEST_F(RenderStateBlocks, TheIndexDoublesWhenSevenTenthsAreUsed) {
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 89; ++i)
        ids.push_back(intern(renderer, {7, i}));
    EXPECT_EQ(renderStateIndexCapacity(), 128u);
    ids.push_back(intern(renderer, {7, 89}));
    EXPECT_EQ(renderStateIndexCapacity(), 256u);
    for (uint32_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(block(ids[i]), (std::vector<uint32_t>{7, i}));
        EXPECT_EQ(intern(renderer, {7, i}), ids[i]);
    }
}

// A hasher that gives every list the same hash, all bits set: the value
// that marks empty index slots.
uint64_t collidingHash(const void*, uint64_t) { return ~uint64_t{0}; }

TEST_F(RenderStateBlocks, EqualHashesAreToldApartByTheirPairs) {
    const auto* registry = qvrGetInterfaceRegistry();
    auto* hasher = acquire<IQVRHasher>("IQVRHasher");
    // Kept by value so that the real hasher can be registered again at the end. The colliding copy
    // differs in one function only.
    const IQVRHasher original = *hasher;
    IQVRHasher colliding = original;
    colliding.hashBuffer64 = collidingHash;
    registry->registerInterface("IQVRHasher", sizeof colliding, &colliding);

    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 100; ++i) // through a doubling, all in one probe run
        ids.push_back(intern(renderer, {3, i}));
    for (uint32_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(block(ids[i]), (std::vector<uint32_t>{3, i}));
        EXPECT_EQ(intern(renderer, {3, i}), ids[i]);
    }
    registry->registerInterface("IQVRHasher", sizeof original, &original);
}

} // namespace
} // namespace korvalith::render::test
