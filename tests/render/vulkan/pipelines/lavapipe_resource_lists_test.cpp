// Resource-list layouts and lists through the renderer on lavapipe: a
// combined image sampler written through the texture's view cache, a fresh
// set for every change, and the old set back in its pool set once the
// submission that retired it has finished.
#include "render/vulkan/growable_array.h"
#include "render/vulkan/resources/descriptor_writes.h"
#include "vulkan/pipelines/lavapipe_pipelines.h"

#include <gtest/gtest.h>

namespace korvalith::render::vulkan::test {
namespace {

// The fixture creates one layout, list, texture and sampler in a single submission, and the tests
// then change the list and look at the payloads behind the handles. A change goes through a
// resource context of its own that is submitted at once, because a replaced descriptor set is tied
// to the submission that retired it. The tests therefore wait for the device before they look for
// an old set in the pool set's free list. One test passes entries as arrays in an update, the
// other as linked nodes.
constexpr uint64_t imageKey = 0x5EED0001;
constexpr uint64_t unknownKey = 0xBAD;

class LavapipeResourceLists : public LavapipePipelines {
protected:
    void TearDown() override {
        // createAll makes the four handles together, so a nonzero list stands for all of them. A
        // test that stopped before that has nothing to destroy here.
        if (device && list) {
            QVRResourceContext* context = newContext();
            context->destroyResourceList(context->userData, list);
            context->destroyResourceListLayout(context->userData, layout);
            context->destroyTexture(context->userData, texture);
            context->destroySampler(context->userData, sampler);
            submit(context);
        }
        // Runs last, because the destroy commands above still need the device and the renderer.
        LavapipePipelines::TearDown();
    }

    void createAll() {
        QVRResourceContext* context = newContext();
        const QVRResourceListLayoutEntry entry{imageKey, 1, 1, 0, VK_SHADER_STAGE_FRAGMENT_BIT};
        const QVRResourceListLayoutDesc layoutDesc{&entry, 1, 0};
        context->createResourceListLayout(context->userData, &layoutDesc, &layout);
        context->createResourceList(context->userData, &layout, &list);
        const uint32_t rgba8 = backendServices().pixelFormats->formatFromName("R8G8B8A8_UNORM");
        const QVRTextureDesc textureDesc{QVRTextureDimension_2D, 4, 4, 1, 1, 1, 0, 1, rgba8, 0x1, nullptr};
        context->createTexture(context->userData, &textureDesc, &texture);
        const QVRSamplerDesc samplerDesc{1, 1, 0, 2, 2, 2, 0, 0, 1, 0.0f, 0.0f, 0.0f};
        context->createSampler(context->userData, &samplerDesc, &sampler);
        submit(context);
    }

    // The layout is keyed by number, so passing another key yields an entry that differs from a
    // good one in its key alone.
    QVRResourceListImageEntry imageEntry(uint64_t key) const {
        return {key, 0, texture, {{0, VK_IMAGE_VIEW_TYPE_2D, 0, 0, 1, 0, 1}}, 0};
    }

    // Sends one image and one sampler under the same key, the two halves of the combined binding.
    // The entries live on the stack, and the context is submitted before they go out of scope.
    void update(uint64_t key) {
        const QVRResourceListImageEntry image = imageEntry(key);
        const QVRResourceListSamplerEntry pair{key, 0, sampler};
        const QVRResourceListUpdate change{0, 1, 1, 0, nullptr, &image, &pair, nullptr};
        QVRResourceContext* context = newContext();
        context->updateResourceList(context->userData, list, &change);
        submit(context);
    }

    // The result is dereferenced unchecked, so the handle must name a live resource of the given
    // type.
    template <typename Payload>
    static Payload& payloadOf(QVRResourceHandle handle, QVRLayeredResourceType type) {
        return *static_cast<Payload*>(backendServices().resourceTable->getResourcePayload(handle, type, 0));
    }

    QVRResourceHandle layout = 0;
    QVRResourceHandle list = 0;
    QVRResourceHandle texture = 0;
    QVRResourceHandle sampler = 0;
};

TEST_F(LavapipeResourceLists, EachChangeWritesAFreshSetAndTheOldOneReturnsAfterItsSubmission) {
    createAll();
    auto& layoutPayload = payloadOf<QVRVulkanResourceListLayout>(layout, QVRLayeredResourceType_ResourceListLayout);
    ASSERT_NE(layoutPayload.layout, VK_NULL_HANDLE);
    EXPECT_EQ(layoutPayload.descriptorTotals[1], 1u);
    QVRVulkanDescriptorPoolSet* poolSet = findDescriptorPoolSet(stateOf(device), layoutPayload.poolSet);
    ASSERT_NE(poolSet, nullptr);
    auto& listPayload = payloadOf<QVRVulkanResourceList>(list, QVRLayeredResourceType_ResourceList);
    // Creating a list allocates no set; the first write does.
    EXPECT_EQ(listPayload.descriptorSet, nullptr);

    update(imageKey);
    const auto first = static_cast<VkDescriptorSet>(listPayload.descriptorSet);
    ASSERT_NE(first, VK_NULL_HANDLE);
    EXPECT_EQ(arrayCount(payloadOf<QVRVulkanTexture>(texture, QVRLayeredResourceType_Texture).views), 1u);
    // The first write had no earlier set to replace, so nothing has been retired.
    EXPECT_EQ(arrayCount(poolSet->freeSets), 0u);

    update(imageKey);
    const auto second = static_cast<VkDescriptorSet>(listPayload.descriptorSet);
    ASSERT_NE(second, VK_NULL_HANDLE);
    EXPECT_NE(second, first);
    // One view serves both writes.
    EXPECT_EQ(arrayCount(payloadOf<QVRVulkanTexture>(texture, QVRLayeredResourceType_Texture).views), 1u);
    // The old set comes back only when its submission has finished; without the wait the count
    // below would depend on timing.
    renderer->waitIdle();
    // Only the first set is free, since the list still holds the second.
    ASSERT_EQ(arrayCount(poolSet->freeSets), 1u);
    EXPECT_EQ(poolSet->freeSets[0], first);

    // A key the layout does not know is logged once per entry kind (here
    // an image and a sampler); the set is still replaced.
    resetDescriptorWriteLogOnce();
    update(unknownKey);
    update(unknownKey);
    // Two updates with two bad entries each would give four messages; logging once per kind leaves
    // two.
    EXPECT_EQ(countLogged("Error while updating descriptor"), 2u);
    EXPECT_NE(listPayload.descriptorSet, nullptr);
}

TEST_F(LavapipeResourceLists, BindingsGivenAsLinkedListsAreWrittenToo) {
    createAll();
    // The null first member ends the linked list after a single node.
    const QVRResourceListNode<QVRResourceListImageEntry> image{nullptr, imageEntry(imageKey)};
    const QVRResourceListNode<QVRResourceListSamplerEntry> pair{nullptr, {imageKey, 0, sampler}};
    const QVRResourceListBindings bindings{&image, nullptr, &pair, nullptr};
    QVRResourceContext* context = newContext();
    context->setResourceListBindings(context->userData, list, &bindings);
    submit(context);
    auto& listPayload = payloadOf<QVRVulkanResourceList>(list, QVRLayeredResourceType_ResourceList);
    EXPECT_NE(listPayload.descriptorSet, nullptr);
    // The list keeps its entries as raw sections: images are read from section 2 and samplers from
    // section 1.
    const auto* images = reinterpret_cast<const QVRResourceListImageEntry*>(listPayload.sections[2]);
    EXPECT_EQ(images[0].texture, texture);
    const auto* samplers = reinterpret_cast<const QVRResourceListSamplerEntry*>(listPayload.sections[1]);
    EXPECT_EQ(samplers[0].sampler, sampler);
}

} // namespace
} // namespace korvalith::render::vulkan::test
