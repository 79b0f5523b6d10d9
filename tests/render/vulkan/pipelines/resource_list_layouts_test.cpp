// Resource-list layouts and descriptor writes on a hand-made device state,
// with Vulkan calls recorded behind volk's pointers: which bindings a
// layout makes and with which flags, the pool sizes of its pool set, and
// the image layouts written for resource states.
#include "render/vulkan/growable_array.h"
#include "render/vulkan/ray_tracing/acceleration_structures.h"
#include "render/vulkan/resources/descriptor_pools.h"
#include "render/vulkan/resources/descriptor_writes.h"
#include "vulkan/resources/recorded_device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalith::render::vulkan {
namespace {

using test::payloads;

// Holds copies of the arrays, because the create info and everything it points to belong to the
// caller and need not outlive the call.
struct RecordedSetLayout {
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    std::vector<VkDescriptorBindingFlagsEXT> flags; // empty: no flags chained
};
struct Calls {
    std::vector<RecordedSetLayout> setLayouts;
    std::vector<std::vector<VkDescriptorPoolSize>> pools;
    // These are shallow copies whose inner pointers may be stale once the call returns. Tests read
    // just their plain members; image layouts and acceleration structures are pulled out during
    // the call into the two lists below.
    std::vector<VkWriteDescriptorSet> writes;
    std::vector<VkImageLayout> imageLayouts;
    std::vector<VkAccelerationStructureKHR> structures; // chained to the writes
    // Source of made-up handles. Counting up from a non-zero value keeps them distinct and
    // different from VK_NULL_HANDLE.
    uint64_t nextHandle = 0x3000;
};
Calls calls;

VKAPI_ATTR VkResult VKAPI_CALL createSetLayout(VkDevice, const VkDescriptorSetLayoutCreateInfo* info,
                                               const VkAllocationCallbacks*, VkDescriptorSetLayout* layout) {
    RecordedSetLayout recorded{{info->pBindings, info->pBindings + info->bindingCount}, {}};
    // A null pNext leaves the flags empty, which is how tests recognise a layout made without
    // them. Anything else is read as the binding-flags struct, so that struct has to come first in
    // the chain.
    if (auto* flags = static_cast<const VkDescriptorSetLayoutBindingFlagsCreateInfoEXT*>(info->pNext))
        recorded.flags.assign(flags->pBindingFlags, flags->pBindingFlags + flags->bindingCount);
    calls.setLayouts.push_back(recorded);
    *layout = reinterpret_cast<VkDescriptorSetLayout>(calls.nextHandle++);
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL createPool(VkDevice, const VkDescriptorPoolCreateInfo* info,
                                          const VkAllocationCallbacks*, VkDescriptorPool* pool) {
    calls.pools.emplace_back(info->pPoolSizes, info->pPoolSizes + info->poolSizeCount);
    *pool = reinterpret_cast<VkDescriptorPool>(calls.nextHandle++);
    return VK_SUCCESS;
}
// Does nothing, as the pool handles handed out above own nothing. It is still needed so that
// teardown can release pools without reaching a real driver.
VKAPI_ATTR void VKAPI_CALL destroyPool(VkDevice, VkDescriptorPool, const VkAllocationCallbacks*) {}
// Fills in one handle, which suits callers that allocate a single set per call.
VKAPI_ATTR VkResult VKAPI_CALL allocateSets(VkDevice, const VkDescriptorSetAllocateInfo*, VkDescriptorSet* sets) {
    *sets = reinterpret_cast<VkDescriptorSet>(calls.nextHandle++);
    return VK_SUCCESS;
}
// Picks the writes apart while the caller's arrays are still valid. For an image write just the
// first image info is recorded, which is complete as long as each write carries one descriptor.
VKAPI_ATTR void VKAPI_CALL updateSets(VkDevice, uint32_t count, const VkWriteDescriptorSet* writes, uint32_t,
                                      const VkCopyDescriptorSet*) {
    for (uint32_t i = 0; i < count; ++i) {
        calls.writes.push_back(writes[i]);
        if (writes[i].pImageInfo)
            calls.imageLayouts.push_back(writes[i].pImageInfo->imageLayout);
        const auto* chained = static_cast<const VkWriteDescriptorSetAccelerationStructureKHR*>(writes[i].pNext);
        // The struct type is checked before the structures are read, because other structs can
        // also be chained to a descriptor write.
        if (chained && chained->sType == VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR)
            calls.structures.insert(calls.structures.end(), chained->pAccelerationStructures,
                                    chained->pAccelerationStructures + chained->accelerationStructureCount);
    }
}
VKAPI_ATTR VkResult VKAPI_CALL createImageView(VkDevice, const VkImageViewCreateInfo*, const VkAllocationCallbacks*,
                                               VkImageView* view) {
    *view = reinterpret_cast<VkImageView>(calls.nextHandle++);
    return VK_SUCCESS;
}

// Runs the resource-list handlers against made-up Vulkan objects. Handle 40 stands for the layout
// and 41 for the list; both objects are members of the fixture, so the payload table merely points
// at them.
class ResourceListLayouts : public test::ResourceStates {
protected:
    void SetUp() override {
        ResourceStates::SetUp();
        calls = {};
        // The real pointers have to be saved before they are replaced below. The values are listed
        // in the order in which the members of saved are declared.
        saved = {vkCreateDescriptorSetLayout, vkCreateDescriptorPool, vkDestroyDescriptorPool,
                 vkAllocateDescriptorSets,    vkUpdateDescriptorSets, vkCreateImageView};
        vkCreateDescriptorSetLayout = createSetLayout;
        vkCreateDescriptorPool = createPool;
        vkDestroyDescriptorPool = destroyPool;
        vkAllocateDescriptorSets = allocateSets;
        vkUpdateDescriptorSets = updateSets;
        vkCreateImageView = createImageView;
        resetDescriptorPoolLogOnce();
        resetDescriptorWriteLogOnce();
        // An arbitrary non-null value; the functions installed above ignore the device they are
        // given.
        state.device = reinterpret_cast<VkDevice>(uintptr_t{0xD0});
        state.adapter = &adapter;
        payloads[40] = {QVRLayeredResourceType_ResourceListLayout, &layout};
        payloads[41] = {QVRLayeredResourceType_ResourceList, &list};
    }

    void TearDown() override {
        // The list goes before the layout it was created from. Both must go while the replaced
        // Vulkan functions are still installed, since their handles would mean nothing to a real
        // driver.
        destroyResourceListHandler(&context, nullptr, 41);
        destroyResourceListLayoutHandler(&context, nullptr, 40);
        // Frees just the arrays; the view handles in them are made-up numbers with nothing behind
        // them.
        releaseArray(texture.views);
        releaseArray(texture.viewKeys);
        // Nothing of the frame is real: its lists are emptied, not recycled.
        setArrayCount(frame.deferred, 0);
        setArrayCount(frame.descriptorSetReleases, 0);
        setArrayCount(frame.descriptorPoolSetReleases, 0);
        // Has to come before the pointers are restored, so that pools are destroyed through the
        // empty destroyPool.
        releasePoolSetTable(state);
        releaseArray(extensions);
        // volk's function pointers are shared by the whole process, so tests that run later would
        // otherwise still call these recorders.
        vkCreateDescriptorSetLayout = saved.createSetLayout;
        vkCreateDescriptorPool = saved.createPool;
        vkDestroyDescriptorPool = saved.destroyPool;
        vkAllocateDescriptorSets = saved.allocateSets;
        vkUpdateDescriptorSets = saved.updateSets;
        vkCreateImageView = saved.createImageView;
        ResourceStates::TearDown();
    }

    // An entry starts with the key by which updates name it, then the descriptor type, the
    // descriptor count and the binding number: {0xB, 6, 2, 1, ...} is two uniform buffers at
    // binding 1. The description points into the vector, which lives through the handler call.
    void createLayout(const std::vector<QVRResourceListLayoutEntry>& entries) {
        const QVRResourceListLayoutDesc desc{entries.data(), static_cast<uint32_t>(entries.size()), 0};
        createResourceListLayoutHandler(&context, &desc, 40);
    }

    // Partially bound arrays need the extension as well as the features, so both are set up. Call
    // this before createLayout, as the layout decides on its flags when it is created. The state
    // gets the array after the append, because the pointer is null until then.
    void enableDescriptorIndexing() {
        appendToArray(extensions, static_cast<const char*>(VK_EXT_DESCRIPTOR_INDEXING_EXTENSION_NAME));
        state.enabledExtensions = extensions;
        adapter.descriptorIndexingFeatures.descriptorBindingPartiallyBound = VK_TRUE;
        adapter.descriptorIndexingFeatures.runtimeDescriptorArray = VK_TRUE;
    }

    struct {
        PFN_vkCreateDescriptorSetLayout createSetLayout;
        PFN_vkCreateDescriptorPool createPool;
        PFN_vkDestroyDescriptorPool destroyPool;
        PFN_vkAllocateDescriptorSets allocateSets;
        PFN_vkUpdateDescriptorSets updateSets;
        PFN_vkCreateImageView createImageView;
    } saved{};
    QVRVulkanAdapter adapter{};
    QVRVulkanResourceListLayout layout{};
    QVRVulkanResourceList list{};
    const char** extensions = nullptr;
};

TEST_F(ResourceListLayouts, WithoutRayTracingAnAccelerationBindingIsLeftOutAndPoolSizesFollowTypeOrder) {
    test::LogCapture log;
    // Type 8, an acceleration structure, is dropped without a message, while the unknown type 9 is
    // logged and kept as a sampler. So four entries give three bindings and one message.
    createLayout({{0xA, 8, 1, 5, 0x100}, {0xB, 6, 2, 1, 0x10}, {0xC, 9, 3, 2, 0x10}, {0xD, 2, 4, 3, 0x10}});
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Invalid root signature param type"});
    EXPECT_EQ(log.categories(), std::vector<std::string>{"EnumTranslatorVK"});
    ASSERT_EQ(calls.setLayouts.size(), 1u);
    const std::vector<VkDescriptorSetLayoutBinding>& bindings = calls.setLayouts[0].bindings;
    ASSERT_EQ(bindings.size(), 3u);
    EXPECT_EQ(bindings[0].binding, 1u);
    EXPECT_EQ(bindings[0].descriptorType, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
    EXPECT_EQ(bindings[1].binding, 2u);
    EXPECT_EQ(bindings[1].descriptorType, VK_DESCRIPTOR_TYPE_SAMPLER); // type 9 taken as 0
    EXPECT_EQ(bindings[2].descriptorType, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE);
    EXPECT_EQ(bindings[2].descriptorCount, 4u);
    EXPECT_TRUE(calls.setLayouts[0].flags.empty()); // no descriptor indexing on this device
    // Totals are indexed by descriptor type, and the dropped binding must not be counted in them.
    EXPECT_EQ(layout.descriptorTotals[8], 0u);
    // Three samplers at 16 bytes, four images at 56 and two buffers at 40: 48 + 224 + 80 = 352.
    // The dropped acceleration structure takes no space.
    EXPECT_EQ(layout.storageSize, 3u * 16 + 4u * 56 + 2u * 40);

    QVRVulkanDescriptorPoolSet* poolSet = findDescriptorPoolSet(state, layout.poolSet);
    ASSERT_NE(poolSet, nullptr);
    EXPECT_EQ(poolSet->nextSetCount, 1u);
    ASSERT_EQ(poolSet->poolSizeCount, 3u);
    // The entries came as types 6, 9 (taken as 0) and 2, but the pool sizes are sorted by type: 0,
    // 2, 6. The counts are those of a single set, matching the next set count of 1.
    const VkDescriptorType order[] = {VK_DESCRIPTOR_TYPE_SAMPLER, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
                                      VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER};
    const uint32_t counts[] = {3, 4, 2};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(poolSet->poolSizes[i].type, order[i]);
        EXPECT_EQ(poolSet->poolSizes[i].descriptorCount, counts[i]);
    }
}

TEST_F(ResourceListLayouts, ArraysArePartiallyBoundOnlyWithDescriptorIndexing) {
    enableDescriptorIndexing();
    // An array of four and a single image. The flags run parallel to the bindings, so the single
    // image gets an explicit 0 instead of being left out.
    createLayout({{0xA, 2, 4, 0, 0x10}, {0xB, 2, 1, 1, 0x10}});
    ASSERT_EQ(calls.setLayouts.size(), 1u);
    EXPECT_EQ(calls.setLayouts[0].flags,
              (std::vector<VkDescriptorBindingFlagsEXT>{VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT_EXT, 0}));

    // With one of the two features gone, even an array gets no flags, although the extension is
    // still enabled.
    adapter.descriptorIndexingFeatures.runtimeDescriptorArray = VK_FALSE;
    // Handle 40 and the layout object behind it are used again, so the first layout has to be
    // destroyed before the next is created.
    destroyResourceListLayoutHandler(&context, nullptr, 40);
    createLayout({{0xA, 2, 4, 0, 0x10}});
    ASSERT_EQ(calls.setLayouts.size(), 2u);
    EXPECT_TRUE(calls.setLayouts[1].flags.empty());
}

TEST_F(ResourceListLayouts, ImagesAreWrittenInTheLayoutOfTheirState) {
    // Key 0x1 is an array of three sampled images at binding 0, and key 0x2 is one storage image
    // at binding 1.
    createLayout({{0x1, 2, 3, 0, 0x10}, {0x2, 3, 1, 1, 0x20}});
    const QVRResourceHandle layoutHandle = 40;
    createResourceListHandler(&context, &layoutHandle, 41);
    texture.format = backendServices().pixelFormats->formatFromName("R8G8B8A8_UNORM");
    texture.mipCount = 1;
    texture.layers = 1;
    const QVRVulkanTextureViewDesc view{{0, VK_IMAGE_VIEW_TYPE_2D, 0, 0, 1, 0, 1}};
    // Each entry gives the key, the array element, the texture handle, the view and the resource
    // state. The same texture fills every slot, so differences in the written layouts come from
    // the binding's type and the state alone.
    const QVRResourceListImageEntry images[] = {
        {0x1, 0, 7, view, 0},                                // sampled, no state
        {0x1, 1, 7, view, QVRResourceState_ShaderRead},      // sampled, shader read
        {0x1, 2, 7, view, QVRResourceState_CopyDest},        // sampled, while a copy writes it
        {0x2, 0, 7, view, 0},                                // storage, no state
    };
    const QVRResourceListUpdate update{0, 4, 0, 0, nullptr, images, nullptr, nullptr};
    updateResourceListHandler(&context, &update, 41);
    ASSERT_NE(list.descriptorSet, nullptr);
    // Without a state the descriptor type decides: a sampled image gets SHADER_READ_ONLY_OPTIMAL
    // and a storage image GENERAL. A given state takes precedence, so the sampled image in
    // CopyDest is written as TRANSFER_DST_OPTIMAL.
    EXPECT_EQ(calls.imageLayouts,
              (std::vector<VkImageLayout>{VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                          VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL}));
    ASSERT_EQ(calls.writes.size(), 4u);
    EXPECT_EQ(calls.writes[2].dstArrayElement, 2u);
    EXPECT_EQ(calls.writes[3].descriptorType, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE);
    EXPECT_EQ(calls.writes[3].dstBinding, 1u);

    // An entry past its binding's count, and one of a texture that is not
    // live, are not written; the old set is retired to the frame.
    const QVRResourceListImageEntry beyond[] = {{0x1, 3, 7, view, 0}, {0x2, 0, 99, view, 0}};
    const QVRResourceListUpdate second{0, 2, 0, 0, nullptr, beyond, nullptr, nullptr};
    calls.writes.clear();
    updateResourceListHandler(&context, &second, 41);
    // An update fills a new set with the list's whole content, not just with what changed. That
    // makes three writes: the four slots of before less the storage image.
    EXPECT_EQ(calls.writes.size(), 3u); // the three sampled images already bound
    // The old set is queued on the frame and not reused at once, as commands already submitted may
    // still refer to it.
    EXPECT_EQ(arrayCount(frame.descriptorSetReleases), 1u);
}

// With ray-tracing pipelines the layout keeps its acceleration-structure
// binding and a list writes each live structure as one descriptor chained
// through VkWriteDescriptorSetAccelerationStructureKHR; a structure that
// is not live is skipped, one without its Vulkan object is logged.
TEST_F(ResourceListLayouts, AccelerationStructuresAreWrittenWithRayTracingPipelines) {
    // Must be set before the layout is created, because that is when an acceleration-structure
    // binding is kept or dropped.
    state.rayTracingPipeline = 1;
    createLayout({{0xA, 8, 2, 5, 0x100}, {0xB, 6, 1, 1, 0x10}});
    ASSERT_EQ(calls.setLayouts.size(), 1u);
    ASSERT_EQ(calls.setLayouts[0].bindings.size(), 2u);
    EXPECT_EQ(calls.setLayouts[0].bindings[0].descriptorType, VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR);
    const QVRResourceHandle layoutHandle = 40;
    createResourceListHandler(&context, &layoutHandle, 41);
    // The third structure keeps a null Vulkan handle, so it is live as a resource but has nothing
    // to write.
    QVRVulkanAccelerationStructure first{};
    QVRVulkanAccelerationStructure second{};
    QVRVulkanAccelerationStructure unbuilt{};
    first.structure = reinterpret_cast<VkAccelerationStructureKHR>(uintptr_t{0xA51});
    second.structure = reinterpret_cast<VkAccelerationStructureKHR>(uintptr_t{0xA52});
    payloads[50] = {QVRLayeredResourceType_AccelerationStructure, &first};
    payloads[51] = {QVRLayeredResourceType_AccelerationStructure, &second};
    payloads[52] = {QVRLayeredResourceType_AccelerationStructure, &unbuilt};
    // The entries name element 1 before element 0 on purpose, so that writing in slot order can be
    // told from writing in the order given.
    const QVRResourceListAccelerationEntry structures[] = {{0xA, 1, 51}, {0xA, 0, 50}};
    const QVRResourceListUpdate update{0, 0, 0, 2, nullptr, nullptr, nullptr, structures};
    updateResourceListHandler(&context, &update, 41);
    ASSERT_NE(list.descriptorSet, nullptr);
    ASSERT_EQ(calls.writes.size(), 2u);
    for (const VkWriteDescriptorSet& write : calls.writes) {
        EXPECT_EQ(write.descriptorType, VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR);
        EXPECT_EQ(write.dstBinding, 5u);
        // Each element gets its own write even though the binding is an array of two, which lets a
        // single slot be skipped without affecting the other.
        EXPECT_EQ(write.descriptorCount, 1u);
    }
    EXPECT_EQ(calls.writes[0].dstArrayElement, 0u); // written in slot order
    EXPECT_EQ(calls.writes[1].dstArrayElement, 1u);
    EXPECT_EQ(calls.structures, (std::vector<VkAccelerationStructureKHR>{first.structure, second.structure}));

    // The capture starts here so that it holds the messages of the second update alone.
    test::LogCapture log;
    // Both slots are replaced, the first by a handle that is not live and the second by the
    // structure without a Vulkan object. Nothing may be written, not even the structures bound
    // before, and just the second case leaves a message.
    const QVRResourceListAccelerationEntry replaced[] = {{0xA, 0, 99}, {0xA, 1, 52}};
    const QVRResourceListUpdate next{0, 0, 0, 2, nullptr, nullptr, nullptr, replaced};
    calls.writes.clear();
    calls.structures.clear();
    updateResourceListHandler(&context, &next, 41);
    EXPECT_TRUE(calls.writes.empty());
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Access to an invalid AccelerationStructure handle"});
    // The payload table outlives this test while the structures are locals, so their entries must
    // be gone before the function returns.
    payloads.erase(50);
    payloads.erase(51);
    payloads.erase(52);
}

} // namespace
} // namespace korvalith::render::vulkan
