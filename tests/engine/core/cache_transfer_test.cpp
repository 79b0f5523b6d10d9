// Moving cached results and values between handles by a cache mapping.
#include "engine/core/backend_hooks.h"
#include "engine/core/block_cache.h"
#include "engine/core/compute_job.h"
#include "engine/core/handle.h"
#include "tests/engine/core/handle_test_graphs.h"
#include "tests/support/cache_mapping_writer.h"

#include <gtest/gtest.h>

#include <thread>

using namespace korvalith;
using namespace korvalith::testing;

namespace {

// Shared by the callback and the tests. SetUp empties it, so a test sees its own events only.
std::vector<std::string> evictEvents;
void onCacheEvict(KorvalithHandle_* handle, uint32_t operation, uint32_t node, void*, uint64_t) {
    evictEvents.push_back("op " + std::to_string(operation) + " node " + std::to_string(node));
    (void)handle;
}

// Old graph: a (reads input 1), b, c = blend(a, b). The new graph has an
// extra node first, so every node moves up by one. Value outputs keep a and
// b cached after a render.
BuiltBinary graph(bool renumbered) {
    // Without the extra node a, b and c are nodes 0, 1 and 2; with it they are 1, 2 and 3. The
    // outputs and inputs are added in the same order either way, so their indices agree between
    // the two graphs.
    EngineBinaryBuilder builder;
    if (renumbered) addUniform(builder, 0.9f);
    const uint32_t base = renumbered ? 1 : 0;
    const uint32_t a = addUniform(builder, 0.1f);
    const uint32_t b = addUniform(builder, 0.2f);
    const uint32_t c = addBlend(builder, a, b);
    builder.addValueOutput(1, a, KorvalithIOType_Float);
    builder.addValueOutput(2, b, KorvalithIOType_Float);
    builder.addImageOutput(3, c, KorvalithPixelFormat_L8);
    // The last list names the nodes that use the input: input 0 (default 0.5f) serves a and c,
    // input 1 serves b and c.
    builder.addInput(10, KorvalithIOType_Float, {0x3F000000}, {a, c});
    builder.addInput(11, KorvalithIOType_Float3, {0, 0, 0}, {b, c});
    (void)base;
    return builder.build();
}

// Holds a three-node source and a four-node destination with the same outputs and inputs. A test
// renders one of them, describes a mapping, and calls transfer, which moves results from source to
// destination.
class CacheTransferTest : public FakeEngineTest {
protected:
    void SetUp() override {
        FakeEngineTest::SetUp();
        evictEvents.clear();
        source = makeHandle(graph(false));
        destination = makeHandle(graph(true));
    }
    void renderValues(KorvalithHandle_* handle) {
        // Outputs 0 and 1 are the value outputs of a and b. The blend's image output is not
        // requested, so the blend has no result to move.
        const uint32_t values[] = {0, 1};
        ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, values, 2, 1), 0u);
        ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    }
    // The source's node 0 (value output 1) handed to the host's cache.
    void renderValuesAndParkTheFirstWithTheHost() {
        ASSERT_EQ(korvalithContextSetCallback(context, KorvalithCallbackSlot_CacheEvict,
                                              reinterpret_cast<KorvalithCallbackFn>(onCacheEvict)),
                  0u);
        // The callback is in place before the render and the eviction, so the hand-over of node 0
        // is recorded. The job exists only because evictNodeResult works through one, and it is
        // freed again without being queued.
        renderValues(source);
        engine::ComputeJob* job = engine::allocateOutputJob(*source, 0);
        ASSERT_EQ(engine::evictNodeResult(*job, source->graph.nodes[0]), 1u);
        engine::freeJob(*source, job);
    }
    KorvalithErrorCode transfer(const CacheMappingSpec& described) {
        // The words stay in a member, so the pointer passed below remains valid for the whole
        // call.
        mapping = writeCacheMapping(described);
        return korvalithHandleTransferCache(destination, source,
                                            reinterpret_cast<const KorvalithCacheMapping_*>(mapping.data()));
    }
    uint16_t slotOf(KorvalithHandle_* handle, uint32_t input) {
        // The slot counts 4-byte words from the start of a value block and may differ between the
        // two graphs, so mappings look it up in each handle.
        return engine::inputRecordOf(*handle, input).valueSlot;
    }
    CacheMappingSpec moveAll() {
        CacheMappingSpec described;
        // Pairs are {new, old}: destination node 1 takes the result of source node 0, and node 2
        // that of node 1. Value pairs follow the same order with slots.
        described.nodePairs = {{1, 0}, {2, 1}};
        described.valuePairs = {{slotOf(destination, 0), slotOf(source, 0)}, {slotOf(destination, 1), slotOf(source, 1)}};
        return described;
    }

    KorvalithHandle_* source = nullptr;
    KorvalithHandle_* destination = nullptr;
    std::vector<uint32_t> mapping;
};

} // namespace

TEST_F(CacheTransferTest, ResultsAndValuesMoveSoNothingIsComputedAgain) {
    const float value = 0.75f;
    // 0.75f differs from the default 0.5f, so finding it in the destination later proves that the
    // value was carried over.
    ASSERT_EQ(korvalithHandlePushSetInput(source, 0, 0, KorvalithIOType_Float, &value, nullptr), 0u);
    renderValues(source);
    // A cached block of the source goes to the context, not to the
    // destination's budget.
    void* block = engine::acquireCachedBlock(source->caches.blockCache, 1000, 64);
    ASSERT_NE(block, nullptr);
    engine::releaseCachedBlock(source->caches.blockCache, block);
    // The released block still counts 1056 bytes against the source. Subtracting them leaves the
    // share of the node results, which is the amount the destination must be charged after the
    // transfer.
    const uint64_t sourceUse = source->caches.budget.use[0] - 1056;
    ASSERT_GT(sourceUse, 0u);
    ASSERT_EQ(transfer(moveAll()), 0u);
    EXPECT_EQ(source->caches.budget.use[0], 0u);
    EXPECT_EQ(destination->caches.budget.use[0], sourceUse);
    EXPECT_EQ(context->releasedBlocks.keptBytes(), 1056u);
    // The result changes owner instead of being copied, so the source must no longer point at it.
    EXPECT_EQ(source->graph.nodes[0].result, nullptr);
    float moved = 0;
    std::memcpy(&moved, destination->graph.mainValueBlock + slotOf(destination, 0), 4);
    EXPECT_EQ(moved, 0.75f);
    // The transfer has to update both value blocks; if the pre-pass block kept the old words, the
    // two would disagree for the next job.
    EXPECT_EQ(std::memcmp(destination->graph.prePassValueBlock, destination->graph.mainValueBlock,
                          engine::dynamicStateSize(destination->graph.mainState.view)),
              0);

    // Emptied so that the list holds the destination's work alone. Output 2 is the blend, node 3,
    // whose inputs are nodes 1 and 2.
    fakeBackend().evaluated.clear();
    const uint32_t image[] = {2};
    ASSERT_EQ(korvalithHandlePushOutputs(destination, 0, image, 1, 2), 0u);
    ASSERT_EQ(korvalithHandleStart(destination, 0), 0u);
    EXPECT_EQ(fakeBackend().evaluated, (std::vector<uint32_t>{3})); // only the blend
    EXPECT_EQ(takeOutput(destination, 2), 3u);
}

TEST_F(CacheTransferTest, ArgumentAndMappingChecksChangeNothing) {
    // Gives the destination results of its own, so that a refused transfer would have something to
    // lose.
    renderValues(destination);
    const CacheMappingSpec good = moveAll();
    mapping = writeCacheMapping(good);
    auto* raw = reinterpret_cast<const KorvalithCacheMapping_*>(mapping.data());
    EXPECT_EQ(korvalithHandleTransferCache(nullptr, source, raw), KorvalithErrorCode_InvalidHandle);
    EXPECT_EQ(korvalithHandleTransferCache(destination, nullptr, raw), KorvalithErrorCode_InvalidHandle);
    EXPECT_EQ(korvalithHandleTransferCache(destination, destination, raw), KorvalithErrorCode_InvalidHandle);
    EXPECT_EQ(korvalithHandleTransferCache(destination, source, nullptr), KorvalithErrorCode_InvalidArgument);

    struct Case {
        const char* name;
        CacheMappingSpec described;
        KorvalithErrorCode expected;
    };
    CacheMappingSpec version2 = good;
    version2.version = 2;
    CacheMappingSpec empty = good;
    empty.emptySection = true;
    CacheMappingSpec badNode = good;
    // Destination nodes run from 0 to 3, so 4 is the first index past the end. For the source,
    // with nodes 0 to 2, it is 3.
    badNode.nodePairs.push_back({4, 0});
    CacheMappingSpec badOldNode = good;
    badOldNode.nodePairs.push_back({0, 3});
    CacheMappingSpec badSlot = good;
    badSlot.valuePairs.push_back({9999, 16});
    CacheMappingSpec badDrop = good;
    // Drops name destination nodes, and there are four of them.
    badDrop.drops = {7};
    CacheMappingSpec truncatedCompare = good;
    // The first word of a compare record packs the slot in the low 16 bits, the number of value
    // words from bit 16 and the number of users from bit 20. This one announces 3 + 1 further
    // words, but two follow.
    truncatedCompare.constantToLive = {16u | (3u << 16) | (1u << 20), 0, 0}; // a value word and the user missing
    CacheMappingSpec compareUserOutside = good;
    // The record has its full length of three words; only the user index 99 lies outside the
    // destination's nodes.
    compareUserOutside.constantToLive = {16u | (1u << 16) | (1u << 20), 0, 99};
    CacheMappingSpec setOutside = good;
    // A set record packs slot and word count in the same way and then lists the words to write.
    // Four words from slot 0xFFFF would end at slot 0x10002.
    setOutside.liveToConstant = {0xFFFFu | (4u << 16), 1, 2, 3, 4};
    const Case cases[] = {
        {"version 2", version2, KorvalithErrorCode_BadCacheMapping},
        {"empty mapping section", empty, KorvalithErrorCode_EmptyCacheMapping},
        {"new node out of range", badNode, KorvalithErrorCode_BadCacheMapping},
        {"old node out of range", badOldNode, KorvalithErrorCode_BadCacheMapping},
        {"slot out of range", badSlot, KorvalithErrorCode_BadCacheMapping},
        {"drop out of range", badDrop, KorvalithErrorCode_BadCacheMapping},
        {"truncated compare record", truncatedCompare, KorvalithErrorCode_BadCacheMapping},
        {"compare user out of range", compareUserOutside, KorvalithErrorCode_BadCacheMapping},
        {"set record past the value block", setOutside, KorvalithErrorCode_BadCacheMapping},
    };
    // A value a queued job has placed in the pre-pass block, not yet in the
    // main block.
    const uint16_t slot = slotOf(destination, 0);
    destination->graph.prePassValueBlock[slot] = 0x3E800000;
    // The two blocks must differ here; otherwise a refused transfer that copied the main block
    // over the pre-pass block would go unnoticed below.
    ASSERT_NE(destination->graph.mainValueBlock[slot], 0x3E800000u);
    for (const Case& c : cases) {
        // The cases run one after another on the same handles, so a change left behind by a
        // refused mapping would also show in the cases after it.
        EXPECT_EQ(transfer(c.described), c.expected) << c.name;
        EXPECT_NE(destination->graph.nodes[1].result, nullptr) << c.name; // the destination's results are untouched
        EXPECT_EQ(destination->graph.prePassValueBlock[slot], 0x3E800000u) << c.name;
    }

    // KeepAlive holds the source in its running state although nothing is queued. The mapping used
    // is the good one, so the refusal can only come from that state.
    ASSERT_EQ(korvalithHandleStart(source, KorvalithStartFlag_OwnThread | KorvalithStartFlag_KeepAlive), 0u);
    EXPECT_EQ(transfer(good), KorvalithErrorCode_HandleRunning);
    EXPECT_EQ(korvalithHandleStop(source, 0), 0u);
}

TEST_F(CacheTransferTest, CompareRecordsInvalidateWhenTheValueDiffers) {
    renderValues(source);
    CacheMappingSpec described = moveAll();
    const uint32_t oldSlot = slotOf(source, 0);
    const uint32_t sameValue = 0x3F000000; // the default of input 0
    // Equal: nothing is released. Different: node 1 (a') and its dependents.
    described.constantToLive = {oldSlot | (1u << 16) | (1u << 20), sameValue, 2,
                           oldSlot | (1u << 16) | (1u << 20), 0x3F800000, 1};
    // The list holds two records of three words each. The first finds 0.5f in the source slot, as
    // expected, and leaves node 2 alone; the second expects 1.0f (0x3F800000), differs, and
    // releases node 1.
    ASSERT_EQ(transfer(described), 0u);
    EXPECT_EQ(destination->graph.nodes[1].result, nullptr);
    EXPECT_NE(destination->graph.nodes[2].result, nullptr);

    // The first transfer took the source's results away, so they are rendered again before the
    // second.
    renderValues(source);
    // The every-user marker stands where the user count would be and no indices follow, so the
    // record is two words long. Node 2 is released as well, although input 0 does not list it as a
    // user.
    described.constantToLive = {oldSlot | (1u << 16) | (binary::kCacheRecordEveryUser << 20), 0x3F800000};
    ASSERT_EQ(transfer(described), 0u);
    EXPECT_EQ(destination->graph.nodes[1].result, nullptr);
    EXPECT_EQ(destination->graph.nodes[2].result, nullptr);
}

TEST_F(CacheTransferTest, SetRecordsWriteValuesAndDropsInvalidate) {
    renderValues(source);
    CacheMappingSpec described = moveAll();
    const uint32_t slot = slotOf(destination, 1);
    // Removes the pair for input 1, so the set record is the only entry that writes this slot.
    described.valuePairs.pop_back();
    described.liveToConstant = {slot | (3u << 16), 1, 2, 3};
    // Node 2 is also the target of the pair {2, 1}; the drop prevails, and its result is gone
    // after the transfer.
    described.drops = {2};
    ASSERT_EQ(transfer(described), 0u);
    EXPECT_EQ(destination->graph.mainValueBlock[slot + 2], 3u);
    EXPECT_NE(destination->graph.nodes[1].result, nullptr);
    EXPECT_EQ(destination->graph.nodes[2].result, nullptr);
}

TEST_F(CacheTransferTest, HostHeldResultsAreTakenBackBeforeTheyChangeHandle) {
    renderValuesAndParkTheFirstWithTheHost();
    ASSERT_EQ(transfer(moveAll()), 0u);
    // Taken back under the key it was stored with (the source's node 0);
    // the destination holds it in memory.
    EXPECT_EQ(evictEvents, (std::vector<std::string>{"op 1 node 0", "op 6 node 0"}));
    // The flag must be cleared together with the move, since the result is now in memory and no
    // longer with the host.
    EXPECT_EQ(destination->graph.nodes[1].flags & engine::NodeFlag_HostHeld, 0);
    EXPECT_NE(destination->graph.nodes[1].result, nullptr);
}

// With the source at its budget, taking one result back from the host
// evicts none of the results that are about to move with it.
TEST_F(CacheTransferTest, TakingAResultBackEvictsNothingThatMoves) {
    renderValuesAndParkTheFirstWithTheHost();
    // Limit equals use, which leaves no headroom: bringing node 0 back in must not be paid for by
    // evicting node 1.
    source->caches.budget.limit[engine::BudgetPool_Cpu] = source->caches.budget.use[engine::BudgetPool_Cpu];
    ASSERT_NE(source->graph.nodes[1].result, nullptr);
    ASSERT_EQ(transfer(moveAll()), 0u);
    EXPECT_NE(destination->graph.nodes[1].result, nullptr);
    EXPECT_NE(destination->graph.nodes[2].result, nullptr) << "evicted from the source by the take-back";
    // The same two events as without a tight budget, so node 1 was not handed to the host in
    // between either.
    EXPECT_EQ(evictEvents, (std::vector<std::string>{"op 1 node 0", "op 6 node 0"}));
}

namespace {
// Old and new graphs with a string input and a float3 input.
BuiltBinary pointerGraph() {
    EngineBinaryBuilder builder;
    const uint32_t node = addUniform(builder, 0.5f);
    builder.addInput(1, KorvalithIOType_String, {0, 0}, {node});
    builder.addInput(2, KorvalithIOType_Float3, {1, 2, 3}, {node});
    return builder.build();
}
} // namespace

TEST_F(CacheTransferTest, NoMappingMakesPlainWordsIntoAPointer) {
    KorvalithHandle_* from = makeHandle(pointerGraph());
    KorvalithHandle_* to = makeHandle(pointerGraph());
    // Both handles come from the same graph, so the slots have the same layout and the refusals
    // below depend on what the words hold, not on their position.
    const uint32_t stringSlot = slotOf(to, 0), floatSlot = slotOf(from, 1);
    auto attempt = [&](const CacheMappingSpec& described) {
        mapping = writeCacheMapping(described);
        return korvalithHandleTransferCache(to, from, reinterpret_cast<const KorvalithCacheMapping_*>(mapping.data()));
    };
    CacheMappingSpec floatIntoString;
    // Would copy the words of a float3 over the two words that hold the string's pointer.
    floatIntoString.valuePairs = {{stringSlot, floatSlot}};
    CacheMappingSpec setIntoString;
    // Writes the pointer's two words directly from the mapping, without any source slot.
    setIntoString.liveToConstant = {stringSlot | (2u << 16), 0x41414141, 0x41414141};
    CacheMappingSpec setIntoHeader;
    // Slot 1 lies in the header of the value block, ahead of the input values, so even a single
    // word there is refused.
    setIntoHeader.liveToConstant = {1u | (1u << 16), 0x3F800000};
    CacheMappingSpec stringIntoString;
    // Pointer to pointer is the accepted form: the words come from a string input of the source,
    // not from the mapping.
    stringIntoString.valuePairs = {{stringSlot, slotOf(from, 0)}};
    EXPECT_EQ(attempt(floatIntoString), KorvalithErrorCode_BadCacheMapping);
    EXPECT_EQ(attempt(setIntoString), KorvalithErrorCode_BadCacheMapping);
    EXPECT_EQ(attempt(setIntoHeader), KorvalithErrorCode_BadCacheMapping);
    EXPECT_EQ(attempt(stringIntoString), 0u);
}
