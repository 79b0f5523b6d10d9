// Pipeline and resource binding, and descriptor-set allocation from pool
// sets, on a hand-made device state with Vulkan calls recorded behind
// volk's pointers: the bind cache, the input-count check on every command,
// resource lists and dynamic uniform buffers bound once per change, and
// pools that double with one retry.
#include "render/vulkan/growable_array.h"
#include "render/vulkan/pipelines/pipeline_binding.h"
#include "render/vulkan/resources/descriptor_pools.h"
#include "render/vulkan/resources/resource_lists.h"
#include "vulkan/resources/recorded_device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace korvalith::render::vulkan {
namespace {

using test::fakeCommandBuffer;
using test::payloads;

// Fake Vulkan functions replace volk's pointers for the length of a test and note their arguments
// in one shared record, so binding and descriptor allocation can be checked without a driver. The
// tests call the binding functions with a fixture-owned pipeline, buffer and device state, and
// compare the record with the number of calls that should have got through. A bind has to come
// before resource lists are bound, because the current pipeline's shader inputs decide which set
// an entry goes to. The record is emptied in SetUp, and the real pointers return in TearDown.
struct Recorded {
    std::vector<VkPipeline> boundPipelines;
    struct SetBind {
        uint32_t firstSet;
        VkDescriptorSet set;
        std::vector<uint32_t> offsets;
    };
    std::vector<SetBind> boundSets;
    std::vector<std::pair<uint32_t, std::vector<VkDescriptorPoolSize>>> pools; // maxSets, sizes
    uint32_t allocations = 0;
    uint32_t failingAllocations = 0; // the next ones fail
    std::vector<VkWriteDescriptorSet> writes;
    std::vector<VkDescriptorBufferInfo> bufferInfos;
    uint32_t graphicsPipelines = 0;
    // Starts above zero, so no handle made from it equals VK_NULL_HANDLE.
    uint64_t nextHandle = 0x1000;
};
Recorded recorded;

// One counter serves all handle types, so no two objects made in a test share a value. The handles
// are numbers only and must not reach a real driver.
template <typename Handle>
Handle next() {
    return reinterpret_cast<Handle>(recorded.nextHandle++);
}

VKAPI_ATTR void VKAPI_CALL bindPipelineCall(VkCommandBuffer, VkPipelineBindPoint, VkPipeline pipeline) {
    recorded.boundPipelines.push_back(pipeline);
}
// Splits a call into one record per set, giving each the call's whole offset list. Two sets from
// firstSet 2 would be noted as sets 2 and 3.
VKAPI_ATTR void VKAPI_CALL bindSetsCall(VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout, uint32_t firstSet,
                                        uint32_t count, const VkDescriptorSet* sets, uint32_t offsetCount,
                                        const uint32_t* offsets) {
    for (uint32_t i = 0; i < count; ++i)
        recorded.boundSets.push_back({firstSet + i, sets[i], {offsets, offsets + offsetCount}});
}
// Counts the pipelines made, which tells a new variant apart from a bind of an existing one.
VKAPI_ATTR VkResult VKAPI_CALL createGraphicsCall(VkDevice, VkPipelineCache, uint32_t count,
                                                  const VkGraphicsPipelineCreateInfo*, const VkAllocationCallbacks*,
                                                  VkPipeline* pipelines) {
    for (uint32_t i = 0; i < count; ++i)
        pipelines[i] = next<VkPipeline>();
    recorded.graphicsPipelines += count;
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL createPoolCall(VkDevice, const VkDescriptorPoolCreateInfo* info,
                                              const VkAllocationCallbacks*, VkDescriptorPool* pool) {
    // The sizes are copied because the create info belongs to the caller and is only good during
    // the call.
    recorded.pools.emplace_back(info->maxSets,
                                std::vector<VkDescriptorPoolSize>(info->pPoolSizes, info->pPoolSizes + info->poolSizeCount));
    *pool = next<VkDescriptorPool>();
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL destroyPoolCall(VkDevice, VkDescriptorPool, const VkAllocationCallbacks*) {}
// A pending failure is used up first and is not counted as an allocation. A success writes a
// single set, so this fake serves callers that ask for one at a time.
VKAPI_ATTR VkResult VKAPI_CALL allocateSetsCall(VkDevice, const VkDescriptorSetAllocateInfo*, VkDescriptorSet* sets) {
    if (recorded.failingAllocations) {
        --recorded.failingAllocations;
        return VK_ERROR_OUT_OF_POOL_MEMORY;
    }
    ++recorded.allocations;
    *sets = next<VkDescriptorSet>();
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL updateSetsCall(VkDevice, uint32_t count, const VkWriteDescriptorSet* writes, uint32_t,
                                          const VkCopyDescriptorSet*) {
    for (uint32_t i = 0; i < count; ++i) {
        recorded.writes.push_back(writes[i]);
        // The stored write keeps only a pointer to its buffer info, which may be gone after the
        // call, so the contents are copied as well.
        if (writes[i].pBufferInfo)
            recorded.bufferInfos.push_back(*writes[i].pBufferInfo);
    }
}

// These values are only compared and passed on, never followed as pointers.
const auto fakePass = reinterpret_cast<VkRenderPass>(uintptr_t{0x7000});
const auto fakeLayout = reinterpret_cast<VkDescriptorSetLayout>(uintptr_t{0x7100});
const QVRVulkanPipelineTarget inPass{fakePass, 1, 1};

// Sets up one valid graphics pipeline behind handle 60, with no shader inputs until a test adds
// some. The objects the payload table points to are members of the fixture, so they live as long
// as the test does.
class PipelineBinding : public test::ResourceStates {
protected:
    void SetUp() override {
        ResourceStates::SetUp();
        recorded = {};
        // The values fill the struct by position, so their order must match the order of its
        // members.
        saved = {vkCmdBindPipeline, vkCmdBindDescriptorSets, vkCreateGraphicsPipelines, vkCreateDescriptorPool,
                 vkDestroyDescriptorPool, vkAllocateDescriptorSets, vkUpdateDescriptorSets};
        // With volk the Vulkan entry points are global function pointers, which is what lets a
        // test swap them and obliges it to put them back.
        vkCmdBindPipeline = bindPipelineCall;
        vkCmdBindDescriptorSets = bindSetsCall;
        vkCreateGraphicsPipelines = createGraphicsCall;
        vkCreateDescriptorPool = createPoolCall;
        vkDestroyDescriptorPool = destroyPoolCall;
        vkAllocateDescriptorSets = allocateSetsCall;
        vkUpdateDescriptorSets = updateSetsCall;
        // The tests compare exact message lists, which would come up short if an earlier test had
        // already used up a message logged once.
        resetPipelineBindingLogOnce();
        resetPipelineVariantLogOnce();
        resetDescriptorPoolLogOnce();

        initPipelineStateBlock(stateBlock);
        pipeline.valid = 1;
        pipeline.bindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        pipeline.layout = reinterpret_cast<VkPipelineLayout>(uintptr_t{0x7200});
        // The payload refers to the fixture's state block and does not own it, so TearDown frees
        // the input array but not the block.
        pipeline.state = {sizeof stateBlock, &stateBlock};
        payloads[60] = {QVRLayeredResourceType_Pipeline, &pipeline};
    }

    void TearDown() override {
        releaseHashMap(context.binding.localMap);
        releaseArray(context.binding.localPipelines);
        releaseArray(context.binding.localOwners);
        releaseArray(pipeline.shaderInputs);
        std::free(buffer.dynamicUniformSets.keys);
        // Done while the fake calls are still installed, so that the made-up pool handles never
        // reach the real destroy function.
        releasePoolSetTable(state);
        vkCmdBindPipeline = saved.bindPipeline;
        vkCmdBindDescriptorSets = saved.bindSets;
        vkCreateGraphicsPipelines = saved.createGraphics;
        vkCreateDescriptorPool = saved.createPool;
        vkDestroyDescriptorPool = saved.destroyPool;
        vkAllocateDescriptorSets = saved.allocateSets;
        vkUpdateDescriptorSets = saved.updateSets;
        ResourceStates::TearDown();
    }

    // Replaces the inputs in both places the payload keeps them, the array and the separate count
    // that a bind compares with the number of entries provided.
    void setInputs(std::vector<QVRVulkanShaderInput> inputs) {
        releaseArray(pipeline.shaderInputs);
        for (const QVRVulkanShaderInput& input : inputs)
            appendToArray(pipeline.shaderInputs, input);
        pipeline.shaderInputCount = static_cast<uint32_t>(inputs.size());
    }

    // Everything but the handle and the provided input count is held fixed, so a repeated call is
    // a repeated bind.
    bool bind(uint32_t provided, QVRResourceHandle handle = 60) {
        return bindPipeline(context, fakeCommandBuffer, handle, noVertexInput, 0, provided, inPass);
    }

    struct {
        PFN_vkCmdBindPipeline bindPipeline;
        PFN_vkCmdBindDescriptorSets bindSets;
        PFN_vkCreateGraphicsPipelines createGraphics;
        PFN_vkCreateDescriptorPool createPool;
        PFN_vkDestroyDescriptorPool destroyPool;
        PFN_vkAllocateDescriptorSets allocateSets;
        PFN_vkUpdateDescriptorSets updateSets;
    } saved{};
    QVRVulkanPipelineStateBlock stateBlock{};
    QVRVulkanPipeline pipeline{};
    QVRVulkanBuffer buffer{};
};

// The input count is checked before the cache may answer. Two good binds record one call, two bad
// ones are refused and log one message, and the next good bind records again.
TEST_F(PipelineBinding, ARepeatedBindRecordsNothingAndEveryCommandChecksItsInputCount) {
    test::LogCapture log;
    ASSERT_TRUE(bind(0));
    ASSERT_TRUE(bind(0));
    EXPECT_EQ(recorded.boundPipelines.size(), 1u);
    EXPECT_EQ(recorded.graphicsPipelines, 1u);

    // The same pipeline and pass with one entry too many: refused, although
    // the cache holds that pipeline.
    EXPECT_FALSE(bind(1));
    EXPECT_FALSE(bind(1));
    const std::vector<std::string> logged = log.messages();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("expected shader input count: 0, provided shader inputs: 1"), std::string::npos)
        << logged[0];
    // Searching backwards from position 0 can match only at the start, so this checks the
    // message's prefix.
    EXPECT_EQ(logged[0].rfind("BindPipeline: pipelineObject: ", 0), 0u);
    // A failed bind leaves nothing cached: the next good one binds again.
    ASSERT_TRUE(bind(0));
    // Two recorded binds but still one pipeline created: the failure cleared the bind cache and
    // not the variant.
    EXPECT_EQ(recorded.boundPipelines.size(), 2u);
    EXPECT_EQ(recorded.graphicsPipelines, 1u);
}

TEST_F(PipelineBinding, AnInvalidOrMissingPipelineIsRefusedWithItsMessages) {
    test::LogCapture log;
    // Nothing is registered under 61, so the lookup fails before any pipeline is read.
    EXPECT_FALSE(bind(0, 61));
    EXPECT_FALSE(bind(0, 61));
    // Three messages from two calls: the handle message repeats, while the one about a null
    // pipeline is logged once.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Access to an invalid Pipeline handle",
                                                        "BindPipeline: pipelineObject is NULL",
                                                        "Access to an invalid Pipeline handle"}));
    // The handle now resolves, but a payload whose creation failed must not be bound either.
    pipeline.valid = 0;
    EXPECT_FALSE(bind(0));
    EXPECT_TRUE(recorded.boundPipelines.empty());
}

// A set that is already bound is not bound again, and an entry that leads to no set makes the call
// return false without recording a bind.
TEST_F(PipelineBinding, AListIsBoundOncePerSetAndADrawWithoutItsSetIsSkipped) {
    QVRVulkanResourceList list{};
    list.descriptorSet = reinterpret_cast<void*>(uintptr_t{0x8800});
    QVRVulkanResourceList unwritten{};
    payloads[70] = {QVRLayeredResourceType_ResourceList, &list};
    payloads[71] = {QVRLayeredResourceType_ResourceList, &unwritten};
    // The input places the list in set 2, which is the firstSet expected below.
    setInputs({{50, 2, 0, 0}});
    ASSERT_TRUE(bind(1));
    const QVRResourceListEntry entry{70, 0, 0};
    EXPECT_TRUE(bindResourceLists(context, fakeCommandBuffer, 1, &entry));
    EXPECT_TRUE(bindResourceLists(context, fakeCommandBuffer, 1, &entry));
    ASSERT_EQ(recorded.boundSets.size(), 1u);
    EXPECT_EQ(recorded.boundSets[0].firstSet, 2u);
    EXPECT_EQ(recorded.boundSets[0].set, reinterpret_cast<VkDescriptorSet>(uintptr_t{0x8800}));
    EXPECT_TRUE(recorded.boundSets[0].offsets.empty());

    test::LogCapture log;
    const QVRResourceListEntry noSet{71, 0, 0};
    EXPECT_FALSE(bindResourceLists(context, fakeCommandBuffer, 1, &noSet));
    const QVRResourceListEntry missing{72, 0, 0};
    EXPECT_FALSE(bindResourceLists(context, fakeCommandBuffer, 1, &missing));
    // Handles are printed in hexadecimal, so list 71 appears as 47. Entry 72 has no payload and
    // fails at the lookup instead.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Draw skipped: resource list 47 has no descriptor set",
                                                        "Access to an invalid ResourceList handle"}));
    EXPECT_EQ(recorded.boundSets.size(), 1u);
}

// The offset of a dynamic uniform buffer is passed at bind time, so one set written once can serve
// every offset. Only a changed offset needs a new bind call.
TEST_F(PipelineBinding, ANewOffsetOfTheSameDynamicBufferRebindsWithoutANewSet) {
    state.device = reinterpret_cast<VkDevice>(uintptr_t{0xD0});
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1};
    state.dynamicUniformPoolSet = createDescriptorPoolSet(state, fakeLayout, 1, &size, 1024);
    buffer.buffer = reinterpret_cast<VkBuffer>(uintptr_t{0x9900});
    buffer.size = 4096;
    payloads[80] = {QVRLayeredResourceType_Buffer, &buffer};
    // No list layout, only a dynamic uniform range of 256 bytes in set 1.
    setInputs({{0, 0, 256, 1}});
    ASSERT_TRUE(bind(1));
    // Of five calls, the second 0 and the second 512 repeat the offset before them, leaving three
    // binds. The last offset is the largest that fits: 3840 + 256 = 4096, the buffer's size.
    for (uint32_t offset : {0u, 0u, 512u, 512u, 3840u}) {
        const QVRResourceListEntry entry{0, 80, offset};
        ASSERT_TRUE(bindResourceLists(context, fakeCommandBuffer, 1, &entry)) << offset;
    }
    EXPECT_EQ(recorded.allocations, 1u);
    ASSERT_EQ(recorded.writes.size(), 1u);
    EXPECT_EQ(recorded.writes[0].descriptorType, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC);
    EXPECT_EQ(recorded.bufferInfos[0].buffer, buffer.buffer);
    // The write always starts at 0, as the moving part comes from the dynamic offset.
    EXPECT_EQ(recorded.bufferInfos[0].offset, 0u);
    EXPECT_EQ(recorded.bufferInfos[0].range, 256u);
    ASSERT_EQ(recorded.boundSets.size(), 3u);
    const uint32_t offsets[] = {0, 512, 3840};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(recorded.boundSets[i].firstSet, 1u);
        EXPECT_EQ(recorded.boundSets[i].offsets, std::vector<uint32_t>{offsets[i]});
    }
    ASSERT_EQ(recorded.pools.size(), 1u);
    EXPECT_EQ(recorded.pools[0].first, 1024u);

    // A range past the buffer's end is refused.
    test::LogCapture log;
    // One byte further, 3841 + 256 = 4097 passes the end of the 4096-byte buffer.
    const QVRResourceListEntry beyond{0, 80, 3841};
    EXPECT_FALSE(bindResourceLists(context, fakeCommandBuffer, 1, &beyond));
    EXPECT_EQ(log.messages().size(), 1u);
}

// Both reasons for a new pool are covered, a newest pool with no sets left and an allocation that
// fails although sets are left. The set counts and the descriptor counts double together.
TEST_F(PipelineBinding, PoolsDoubleWhenTheNewestRunsOutAndAFailedAllocationRetriesOnce) {
    state.device = reinterpret_cast<VkDevice>(uintptr_t{0xD0});
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_SAMPLER, 2}, {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 3}};
    const uint32_t handle = createDescriptorPoolSet(state, fakeLayout, 2, sizes, 1);
    QVRVulkanDescriptorPoolSet* poolSet = findDescriptorPoolSet(state, handle);
    ASSERT_NE(poolSet, nullptr);

    const VkDescriptorSet first = allocateDescriptorSet(*poolSet);  // pool 1: 1 set
    const VkDescriptorSet second = allocateDescriptorSet(*poolSet); // no set left: pool 2
    // Pool 2 holds two sets and has given out one, so it is the failed call and not the count that
    // brings in pool 3.
    recorded.failingAllocations = 1;
    const VkDescriptorSet third = allocateDescriptorSet(*poolSet); // fails in pool 2: pool 3, retried
    EXPECT_NE(first, VK_NULL_HANDLE);
    EXPECT_NE(second, VK_NULL_HANDLE);
    EXPECT_NE(third, VK_NULL_HANDLE);
    ASSERT_EQ(recorded.pools.size(), 3u);
    const uint32_t setCounts[] = {1, 2, 4};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(recorded.pools[i].first, setCounts[i]) << "pool " << i;
        ASSERT_EQ(recorded.pools[i].second.size(), 2u);
        // The shift follows the doubling: 2, 4, 8 samplers and 3, 6, 12 uniform buffers for pools
        // of 1, 2 and 4 sets.
        EXPECT_EQ(recorded.pools[i].second[0].descriptorCount, 2u << i);
        EXPECT_EQ(recorded.pools[i].second[1].descriptorCount, 3u << i);
    }

    // Two failures in a row: one retry only, then the message (once).
    test::LogCapture log;
    // The first failure leads to a new pool and the second hits the retry, after which the
    // function gives up and returns null.
    recorded.failingAllocations = 2;
    EXPECT_EQ(allocateDescriptorSet(*poolSet), VK_NULL_HANDLE);
    recorded.failingAllocations = 2;
    EXPECT_EQ(allocateDescriptorSet(*poolSet), VK_NULL_HANDLE);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Error while allocating descriptor set"});
    // Each of the two failed calls added one pool for its retry: 3 + 2 = 5.
    EXPECT_EQ(recorded.pools.size(), 5u);

    // A returned set is handed out again before any pool is asked.
    returnDescriptorSet(state, 0, handle, second);
    const uint32_t allocations = recorded.allocations;
    EXPECT_EQ(allocateDescriptorSet(*poolSet), second);
    // An unchanged count shows the set came from the free list and not from a pool.
    EXPECT_EQ(recorded.allocations, allocations);
}

// A handle carries a slot index and a generation. Releasing a set makes the old handle stale, and
// reusing the slot must not make it valid again.
TEST_F(PipelineBinding, AReleasedPoolSetHandleIsRefusedAndItsSlotComesBackWithTheNextGeneration) {
    state.device = reinterpret_cast<VkDevice>(uintptr_t{0xD0});
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_SAMPLER, 1};
    const uint32_t first = createDescriptorPoolSet(state, fakeLayout, 1, &size, 1);
    const uint32_t second = createDescriptorPoolSet(state, fakeLayout, 1, &size, 1);
    EXPECT_EQ(first, 1u); // index 0 never names a set
    EXPECT_EQ(second, 2u);
    test::LogCapture log;
    releaseDescriptorPoolSet(state, first);
    EXPECT_EQ(findDescriptorPoolSet(state, first), nullptr);
    releaseDescriptorPoolSet(state, first);
    releaseDescriptorPoolSet(state, first);
    // One failed lookup and two stale releases leave a single message, as it is logged once.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Access to an invalid descriptor pool handle"});
    const uint32_t reused = createDescriptorPoolSet(state, fakeLayout, 1, &size, 1);
    // Slot 1 again, with the generation in the top byte now 1.
    EXPECT_EQ(reused, 0x01000001u);
    EXPECT_NE(findDescriptorPoolSet(state, reused), nullptr);
    // The slot is in use again, but the old handle still carries generation 0 and is refused.
    EXPECT_EQ(findDescriptorPoolSet(state, first), nullptr);
}

} // namespace
} // namespace korvalith::render::vulkan
