// Resource handlers and recorded operations on a hand-made device state:
// vertex layouts and their map, cached views, destruction of textures,
// resource lists and layouts, blits, stream queries and attachment
// descriptions. Vulkan calls are recorded behind volk's pointers.
#include "fake_vulkan_device.h"
#include "render/vulkan/frames/submission_completion.h"
#include "render/vulkan/growable_array.h"
#include "render/vulkan/resources/attachments.h"
#include "render/vulkan/resources/buffers.h"
#include "render/vulkan/resources/creation_extensions.h"
#include "render/vulkan/resources/input_assembly.h"
#include "render/vulkan/resources/resource_lists.h"
#include "render/vulkan/resources/resource_views.h"
#include "render/vulkan/resources/stream_queries.h"
#include "render/vulkan/resources/texture_transfers.h"
#include "render/vulkan/resources/textures.h"
#include "render/vulkan/resources/vertex_layouts.h"
#include "vulkan/resources/recorded_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace korvalith::render::vulkan {
namespace {

using test::barriers;
using test::countOf;
using test::fakeCommandBuffer;
using test::fakeImage;
using test::formatNamed;
using test::payloads;
using test::ResourceStates;

// Pins the growth rule of the map. Capacity 8 holds five keys and the sixth doubles it, capacity
// 16 holds eleven and the twelfth doubles it again. The limit therefore lies above 11/16 and at or
// below 3/4 of the slots, which leaves free slots to end a probe.
TEST(VertexLayoutMap, DoublesBeforeTheSixthAndTheTwelfthKey) {
    test::useBackendServices();
    // A zeroed map is a valid empty one: the first insert brings it to capacity 8 without a
    // separate set-up call.
    QVRVulkanVertexLayoutMap map{};
    struct Step {
        uint64_t key;
        uint32_t capacityAfter;
    };
    // Keys that collide modulo 8 and 16 probe on linearly.
    const Step steps[] = {{3, 8},   {11, 8},  {19, 8},  {4, 8},   {100, 8},  {7, 16},
                          {23, 16}, {39, 16}, {40, 16}, {41, 16}, {1000, 16}, {5, 32}};
    // Modulo 8 the keys 3, 11 and 19 all fall on 3, and 4 and 100 on 4, so one run of occupied
    // slots builds up. Modulo 16 the keys 7, 23 and 39 share 7, while 40 and 1000 share 8 and land
    // inside that run.
    for (uint32_t i = 0; i < std::size(steps); ++i) {
        ASSERT_TRUE(insertVertexLayout(map, steps[i].key, i));
        EXPECT_EQ(map.capacity, steps[i].capacityAfter) << "after key " << i + 1;
        EXPECT_EQ(map.count, i + 1);
    }
    // Looking up after the last insert covers both doublings: a key placed at capacity 8 must have
    // been moved to a slot where a probe at capacity 32 still finds it, with its index unchanged.
    for (uint32_t i = 0; i < std::size(steps); ++i)
        EXPECT_EQ(findVertexLayout(map, steps[i].key), i);
    EXPECT_EQ(findVertexLayout(map, 12345), noVertexLayout);
    ASSERT_TRUE(insertVertexLayout(map, 19, 77)); // an existing key takes the new index
    EXPECT_EQ(findVertexLayout(map, 19), 77u);
    // Replacing the index of key 19 must not raise the count, or repeated inserts would make the
    // map grow without holding more keys.
    EXPECT_EQ(map.count, std::size(steps));
    // All ones marks a slot as empty, so storing it as a key would make the entry look like free
    // space. The insert has to refuse it and return false.
    EXPECT_FALSE(insertVertexLayout(map, ~uint64_t{0}, 1)); // the empty-slot key
    releaseVertexLayoutMap(map);
    EXPECT_EQ(map.keys, nullptr);
}

// The 928-byte description of an input assembly.
struct InputAssemblyDesc {
    uint32_t indexFormat;
    QVRResourceHandle indexBuffer;
    uint64_t indexOffset;
    uint32_t vertexBufferCount;
    QVRResourceHandle vertexBuffers[16];
    uint64_t vertexOffsets[16];
    uint32_t strides[16];
    uint32_t attributeCount;
    // Room for 32 attributes. The handler reads this record through an untyped pointer, so
    // attributeCount is what has to be checked before the array is walked.
    QVRVertexAttributeDesc attributes[32];
};
// The handler gets an untyped pointer, so this layout must match byte for byte. The first four
// fields and 16 handles take 84 bytes, padded to 88 for the 64-bit offsets. Adding 128 for the
// offsets, 64 for the strides, 4 for the count and 32 times 20 for the attributes gives 924,
// rounded up to 928.
static_assert(sizeof(InputAssemblyDesc) == QVRInputAssemblyDescSize);

// Runs the input assembly handler on records the fixture owns and returns the layout index it
// chose. Assemblies refer to layouts by index into state.vertexLayouts, which lets several of them
// share one.
class InputAssemblyLayouts : public ResourceStates {
protected:
    void TearDown() override {
        // Destroying an input assembly leaves its layout in place, so the layouts collected by a
        // test have to be freed here, before the base fixture takes the state down.
        releaseVertexLayouts(state.vertexLayouts);
        ResourceStates::TearDown();
    }
    uint64_t create(QVRResourceHandle handle, const InputAssemblyDesc& desc) {
        // Nodes of a std::map do not move when others are inserted, so the pointer put into
        // payloads on the next line stays valid while a test creates further assemblies.
        QVRVulkanInputAssembly& assembly = assemblies[handle];
        // The handler is given no more than the handle and finds the record through this entry, so
        // it has to be registered before the call.
        payloads[handle] = {QVRLayeredResourceType_InputAssembly, &assembly};
        createInputAssemblyHandler(&context, &desc, handle);
        return assembly.vertexLayout;
    }
    std::map<QVRResourceHandle, QVRVulkanInputAssembly> assemblies;
};

// Two assemblies made from equal descriptions must get layout 0, and a third that differs in one
// stride must get layout 1. The checks on layout 0 then show how the description's words become
// Vulkan bindings and attributes.
TEST_F(InputAssemblyLayouts, EqualAttributesAndStridesShareOneLayout) {
    const uint32_t xyz = formatNamed("R32G32B32_SFLOAT"), uv = formatNamed("R32G32_SFLOAT");
    InputAssemblyDesc desc{};
    desc.indexFormat = 4;
    desc.vertexBufferCount = 2;
    desc.strides[0] = 0; // packed: 12 + 8 bytes
    desc.strides[1] = 48;
    desc.attributeCount = 3;
    // The words are location, binding, format, offset and input rate. This attribute covers bytes
    // 0 to 11 of binding 0, and the third one below covers bytes 12 to 19 of the same binding.
    desc.attributes[0] = {0, 0, xyz, 0, 0};
    // The last word of 1 turns the whole of binding 1 to instance rate, since Vulkan keeps the
    // rate on the binding and not on the attribute.
    desc.attributes[1] = {2, 1, uv, 16, 1}; // per instance
    desc.attributes[2] = {1, 0, uv, 12, 0};
    EXPECT_EQ(create(40, desc), 0u);
    EXPECT_EQ(assemblies[40].indexType, VK_INDEX_TYPE_UINT32);
    EXPECT_EQ(create(41, desc), 0u);
    InputAssemblyDesc other = desc;
    // Binding 1 has an explicit stride, so changing 48 to 32 alters the key of the layout while
    // the attributes remain equal.
    other.strides[1] = 32;
    EXPECT_EQ(create(42, other), 1u);
    ASSERT_EQ(arrayCount(state.vertexLayouts.layouts), 2u);

    const QVRVulkanVertexLayout& layout = state.vertexLayouts.layouts[0];
    ASSERT_EQ(layout.bindingCount, 2u);
    EXPECT_EQ(layout.bindings[0].binding, 0u);
    // A stride of 0 in the description is replaced by the packed size of the binding's attributes:
    // 12 bytes for the three floats and 8 for the two give 20.
    EXPECT_EQ(layout.bindings[0].stride, 20u);
    EXPECT_EQ(layout.bindings[0].inputRate, VK_VERTEX_INPUT_RATE_VERTEX);
    EXPECT_EQ(layout.bindings[1].binding, 1u);
    EXPECT_EQ(layout.bindings[1].stride, 48u);
    EXPECT_EQ(layout.bindings[1].inputRate, VK_VERTEX_INPUT_RATE_INSTANCE);
    ASSERT_EQ(layout.attributeCount, 3u);
    EXPECT_EQ(layout.attributes[1].location, 2u);
    EXPECT_EQ(layout.attributes[1].binding, 1u);
    EXPECT_EQ(layout.attributes[1].format, VK_FORMAT_R32G32_SFLOAT);
    EXPECT_EQ(layout.attributes[1].offset, 16u);
    EXPECT_EQ(layout.attributes[0].format, VK_FORMAT_R32G32B32_SFLOAT);
    EXPECT_EQ(state.vertexLayouts.layouts[1].bindings[1].stride, 32u);
    // Layout 0 is still used by assembly 41, so destroying assembly 40 must not remove it.
    // Removing it would also shift the index that assembly 42 holds.
    destroyInputAssemblyHandler(&context, nullptr, 40); // releases nothing
    EXPECT_EQ(arrayCount(state.vertexLayouts.layouts), 2u);
}

// Two descriptions that yield no layout, for different reasons. The assembly record is still
// filled in, as the index type shows, but it carries noVertexLayout and nothing is added to the
// shared list.
TEST_F(InputAssemblyLayouts, BindingsBeyondTheLastAndTooManyAttributesGiveNoLayout) {
    test::LogCapture log;
    InputAssemblyDesc desc{};
    desc.indexFormat = 3;
    desc.attributeCount = 1;
    // Bindings run from 0 to 15, matching the 16 vertex buffers of the description, so 16 is the
    // first number past the end.
    desc.attributes[0] = {0, 16, formatNamed("R32_SFLOAT"), 0, 0};
    EXPECT_EQ(create(43, desc), noVertexLayout);
    // The value 3 is reported as invalid and falls back to 16-bit indices, so a wrong index format
    // alone does not stop the rest of the assembly from being read.
    EXPECT_EQ(assemblies[43].indexType, VK_INDEX_TYPE_UINT16);
    desc.indexFormat = 2;
    // The binding is put right again so that the attribute count is the sole cause of the second
    // refusal.
    desc.attributes[0].binding = 0;
    // One more than the array holds. The count must be refused before the loop over the
    // attributes, which would otherwise read past the description.
    desc.attributeCount = 33;
    EXPECT_EQ(create(44, desc), noVertexLayout);
    EXPECT_EQ(arrayCount(state.vertexLayouts.layouts), 0u);
    const std::vector<std::string> logged = log.messages();
    EXPECT_EQ(countOf(logged, "invalid index format (3)"), 1u);
    EXPECT_EQ(countOf(logged, "Vertex attribute of binding 16 beyond the last binding"), 1u);
    EXPECT_EQ(countOf(logged, "Input assembly with 33 vertex attributes"), 1u);
}

// Vulkan entry points are plain function pointers with no room for a test object, so what they
// record goes into variables at namespace scope. The fixtures clear them in SetUp to keep tests
// apart.
std::vector<VkImageViewCreateInfo> imageViewInfos;
std::vector<VkBufferViewCreateInfo> bufferViewInfos;

// Stands in for vkCreateImageView. It keeps a copy of the create info and hands out 0x7000 plus
// the number of views so far, so the first is 0x7001, no handle is null and a second creation can
// be told from a cache hit.
VKAPI_ATTR VkResult VKAPI_CALL recordImageView(VkDevice, const VkImageViewCreateInfo* info,
                                               const VkAllocationCallbacks*, VkImageView* view) {
    imageViewInfos.push_back(*info);
    *view = reinterpret_cast<VkImageView>(uintptr_t{0x7000 + imageViewInfos.size()});
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL recordBufferView(VkDevice, const VkBufferViewCreateInfo* info,
                                                const VkAllocationCallbacks*, VkBufferView* view) {
    // The info is stored before the handle is formed, which makes the first buffer view 0x8001.
    // The separate base keeps buffer views distinct from image views.
    bufferViewInfos.push_back(*info);
    *view = reinterpret_cast<VkBufferView>(uintptr_t{0x8000 + bufferViewInfos.size()});
    return VK_SUCCESS;
}

// Puts recording functions behind the two view creation pointers and gives the views known limits
// to be checked against: a texture of 4 mips and 6 layers at handle 7 and a buffer of 1024 bytes
// at handle 8.
class ResourceViews : public ResourceStates {
protected:
    void SetUp() override {
        ResourceStates::SetUp();
        // The volk pointers are global to the process, so the old values must be saved before they
        // are replaced and put back in TearDown, or later tests would call the recorders.
        savedImageView = vkCreateImageView;
        savedBufferView = vkCreateBufferView;
        vkCreateImageView = recordImageView;
        vkCreateBufferView = recordBufferView;
        imageViewInfos.clear();
        bufferViewInfos.clear();
        texture.format = formatNamed("R8G8B8A8_UNORM");
        texture.mipCount = 4;
        texture.layers = 6;
        buffer.buffer = reinterpret_cast<VkBuffer>(uintptr_t{0xB00});
        buffer.size = 1024;
        payloads[8] = {QVRLayeredResourceType_Buffer, &buffer};
    }
    void TearDown() override {
        vkCreateImageView = savedImageView;
        vkCreateBufferView = savedBufferView;
        // The caches belong to records that are plain members here, so their arrays are freed by
        // hand. The cached views are invented numbers and need no destroy call.
        releaseArray(texture.views);
        releaseArray(texture.viewKeys);
        releaseArray(buffer.views);
        releaseArray(buffer.viewKeys);
        ResourceStates::TearDown();
    }
    // Copies the frame's deferred list into a vector, so that a test can still look at the entries
    // after it has released the array.
    std::vector<QVRVulkanDeferredDestroy> deferred() const {
        return {frame.deferred, frame.deferred + arrayCount(frame.deferred)};
    }

    QVRVulkanBuffer buffer{};
    PFN_vkCreateImageView savedImageView = nullptr;
    PFN_vkCreateBufferView savedBufferView = nullptr;
};

// Asks for two different views twice each. The second request for a key must return the first
// handle, which leaves two creations for four calls.
TEST_F(ResourceViews, TheSameTextureViewKeyGivesTheSameView) {
    const QVRVulkanTextureViewDesc all{{0, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 0, 0, 4, 0, 6}};
    // The words are format, view type, swizzle, first mip, mip count, first layer and layer count.
    // This key names mip 2 of layer 3 and nothing more.
    const QVRVulkanTextureViewDesc mip2{{0, VK_IMAGE_VIEW_TYPE_2D, 0, 2, 1, 3, 1}};
    const VkImageView first = getTextureView(state, 7, all);
    ASSERT_NE(first, VK_NULL_HANDLE);
    EXPECT_EQ(getTextureView(state, 7, all), first);
    const VkImageView second = getTextureView(state, 7, mip2);
    EXPECT_NE(second, first);
    EXPECT_EQ(getTextureView(state, 7, mip2), second);
    ASSERT_EQ(imageViewInfos.size(), 2u);
    const VkImageViewCreateInfo& info = imageViewInfos[1];
    EXPECT_EQ(info.image, fakeImage);
    EXPECT_EQ(info.format, VK_FORMAT_R8G8B8A8_UNORM); // format 0: the texture's
    EXPECT_EQ(info.viewType, VK_IMAGE_VIEW_TYPE_2D);
    EXPECT_EQ(info.subresourceRange.aspectMask, VK_IMAGE_ASPECT_COLOR_BIT);
    EXPECT_EQ(info.subresourceRange.baseMipLevel, 2u);
    EXPECT_EQ(info.subresourceRange.baseArrayLayer, 3u);
    EXPECT_EQ(info.subresourceRange.layerCount, 1u);
}

// A bad view type or swizzle does not refuse the view. Each is logged with its value and replaced,
// while the other words of the key are kept as they are.
TEST_F(ResourceViews, ViewWordsOutOfRangeAreLoggedAndReplaced) {
    test::LogCapture log;
    // Swizzle R = B, G = 7 (invalid), B = ONE, A = ZERO.
    const uint32_t swizzle = VK_COMPONENT_SWIZZLE_B | 7 << 3 | VK_COMPONENT_SWIZZLE_ONE << 6 | VK_COMPONENT_SWIZZLE_ZERO << 9;
    // View type 9 lies past the last core type, CUBE_ARRAY with the value 6. The swizzle holds
    // three bits for each component, lowest first, so its second group is the 7 that lies past
    // VK_COMPONENT_SWIZZLE_A.
    const QVRVulkanTextureViewDesc key{{formatNamed("D32_SFLOAT"), 9, swizzle, 0, 1, 0, 1}};
    ASSERT_NE(getTextureView(state, 7, key), VK_NULL_HANDLE);
    ASSERT_EQ(imageViewInfos.size(), 1u);
    const VkImageViewCreateInfo& info = imageViewInfos[0];
    EXPECT_EQ(info.viewType, VK_IMAGE_VIEW_TYPE_2D);
    EXPECT_EQ(info.format, VK_FORMAT_D32_SFLOAT);
    // The texture itself is a colour format. The depth aspect shows that the aspect is taken from
    // the format in the key when the key names one.
    EXPECT_EQ(info.subresourceRange.aspectMask, VK_IMAGE_ASPECT_DEPTH_BIT);
    EXPECT_EQ(info.components.r, VK_COMPONENT_SWIZZLE_B);
    // Identity is the neutral replacement: the green component reads green, and the three valid
    // components around it are untouched.
    EXPECT_EQ(info.components.g, VK_COMPONENT_SWIZZLE_IDENTITY);
    EXPECT_EQ(info.components.b, VK_COMPONENT_SWIZZLE_ONE);
    EXPECT_EQ(info.components.a, VK_COMPONENT_SWIZZLE_ZERO);
    const std::vector<std::string> logged = log.messages();
    EXPECT_EQ(countOf(logged, "invalid texture view type (9)"), 1u);
    EXPECT_EQ(countOf(logged, "invalid component mapping (7)"), 1u);
}

// Unlike a bad type word, a range that leaves the resource cannot be replaced by something
// sensible, so these keys return a null view before the create function is called.
TEST_F(ResourceViews, RangesOutsideTheResourceAndUnknownHandlesGiveNoView) {
    test::LogCapture log;
    // Against 4 mips and 6 layers: mip 4 is past the last, 2 + 3 mips reach 5, a count of 0
    // selects nothing, layer 6 is past the last, 5 + 2 layers reach 7, and the final key names an
    // unknown format.
    const QVRVulkanTextureViewDesc outside[] = {
        {{0, 1, 0, 4, 1, 0, 1}}, {{0, 1, 0, 2, 3, 0, 1}}, {{0, 1, 0, 0, 0, 0, 1}},
        {{0, 1, 0, 0, 1, 6, 1}}, {{0, 1, 0, 0, 1, 5, 2}}, {{0xFFFF, 1, 0, 0, 1, 0, 1}}};
    for (const QVRVulkanTextureViewDesc& key : outside)
        EXPECT_EQ(getTextureView(state, 7, key), VK_NULL_HANDLE);
    // All ones is "every remaining mip": accepted.
    EXPECT_NE(getTextureView(state, 7, {{0, 1, 0, 1, ~0u, 0, ~0u}}), VK_NULL_HANDLE);
    // An unknown handle is reported by the handle lookup with its own message, so it does not
    // count among the range errors below.
    EXPECT_EQ(getTextureView(state, 99, {{0, 1, 0, 0, 1, 0, 1}}), VK_NULL_HANDLE);
    const uint32_t r32 = formatNamed("R32_SFLOAT");
    // Against 1024 bytes: offset 1024 leaves nothing to view, 1000 + 32 ends at 1032, a range of 0
    // is empty, and the last key has an unknown format.
    const QVRVulkanBufferViewDesc bufferOutside[] = {{r32, 1024, 4}, {r32, 1000, 32}, {r32, 0, 0}, {0xFFFF, 0, 16}};
    for (const QVRVulkanBufferViewDesc& key : bufferOutside)
        EXPECT_EQ(getBufferView(state, 8, key), VK_NULL_HANDLE);
    // The one recorded view comes from the key with all ones, so none of the refused keys reached
    // Vulkan.
    EXPECT_EQ(imageViewInfos.size(), 1u);
    EXPECT_TRUE(bufferViewInfos.empty());
    const std::vector<std::string> logged = log.messages();
    EXPECT_EQ(countOf(logged, "Texture view outside its texture or of an unknown format"), std::size(outside));
    EXPECT_EQ(countOf(logged, "Buffer view outside its buffer or of an unknown format"), std::size(bufferOutside));
    EXPECT_EQ(countOf(logged, "Access to an invalid Texture handle"), 1u);
}

// A view of the whole buffer and one of its second half share a format but differ in offset and
// range, so they must be separate entries. Asking for the half again gives the cached view.
TEST_F(ResourceViews, BufferViewsAreCachedByFormatOffsetAndRange) {
    const uint32_t r32 = formatNamed("R32_SFLOAT");
    const VkBufferView whole = getBufferView(state, 8, {r32, 0, VK_WHOLE_SIZE});
    const VkBufferView tail = getBufferView(state, 8, {r32, 512, 512});
    ASSERT_NE(whole, VK_NULL_HANDLE);
    ASSERT_NE(tail, VK_NULL_HANDLE);
    EXPECT_NE(whole, tail);
    EXPECT_EQ(getBufferView(state, 8, {r32, 512, 512}), tail);
    ASSERT_EQ(bufferViewInfos.size(), 2u);
    EXPECT_EQ(bufferViewInfos[1].buffer, buffer.buffer);
    EXPECT_EQ(bufferViewInfos[1].format, VK_FORMAT_R32_SFLOAT);
    EXPECT_EQ(bufferViewInfos[1].offset, 512u);
    EXPECT_EQ(bufferViewInfos[1].range, 512u);
}

// Destroying a texture whose image is not owned must still give up what was made for it. The views
// and the memory are queued on the frame, and the image is left to its owner.
TEST_F(ResourceViews, AnImportedImageDefersItsViewsAndMemoryOnly) {
    ASSERT_NE(getTextureView(state, 7, {{0, 1, 0, 0, 1, 0, 1}}), VK_NULL_HANDLE);
    ASSERT_NE(getTextureView(state, 7, {{0, 1, 0, 1, 1, 0, 1}}), VK_NULL_HANDLE);
    texture.flags = QVRVulkanResourceFlag_NotOwned;
    texture.memory = reinterpret_cast<VkDeviceMemory>(uintptr_t{0x3300});
    destroyTextureHandler(&context, nullptr, 7);
    // The cache arrays are host memory and go at once. The view handles in them may still be in
    // use by the GPU, so they are moved to the deferred list first.
    EXPECT_EQ(texture.views, nullptr);
    EXPECT_EQ(texture.viewKeys, nullptr);
    const std::vector<QVRVulkanDeferredDestroy> list = deferred();
    // Two views and one memory object. A fourth entry would mean that the image had been queued as
    // well.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].kind, QVRVulkanDeferredKind_ImageView);
    EXPECT_EQ(list[0].handle, 0x7001u);
    EXPECT_EQ(list[1].kind, QVRVulkanDeferredKind_ImageView);
    // The views come in the order of their creation and before the memory, which must not be freed
    // while views of an image bound to it still exist.
    EXPECT_EQ(list[1].handle, 0x7002u);
    EXPECT_EQ(list[2].kind, QVRVulkanDeferredKind_DeviceMemory);
    EXPECT_EQ(list[2].handle, 0x3300u);
    releaseArray(frame.deferred); // nothing in it is a real object
}

// Adds a resource list layout at handle 50 and an empty list at handle 51, and replaces the
// frame's release handlers with ones that note what they were given. It builds on the view fixture
// for its deferred() helper and its clean-up.
class ResourceLists : public ResourceViews {
protected:
    void SetUp() override {
        ResourceViews::SetUp();
        std::fill(std::begin(layout.descriptorTotals), std::end(layout.descriptorTotals), 0u);
        layout.descriptorTotals[0] = 2; // samplers
        layout.descriptorTotals[1] = 1; // combined image samplers
        layout.descriptorTotals[6] = 3; // uniform buffers
        layout.descriptorTotals[8] = 1; // acceleration structures
        // 32 bytes for two samplers, 72 for the combined image sampler, 120 for three uniform
        // buffers and 16 for the acceleration structure make 240. The handler compares its own sum
        // with this value.
        layout.storageSize = 2 * 16 + 72 + 3 * 40 + 16;
        payloads[50] = {QVRLayeredResourceType_ResourceListLayout, &layout};
        payloads[51] = {QVRLayeredResourceType_ResourceList, &list};
        // The handlers are plain function pointers, so the lambdas cannot capture the fixture.
        // That is why the vectors they write to are static.
        frameReleaseHandlers().releaseDescriptorSet = [](QVRVulkanDeviceState*, uint32_t layoutHandle, uint32_t,
                                                         void* set) {
            releasedSets.emplace_back(layoutHandle, set);
        };
        frameReleaseHandlers().releaseDescriptorPoolSet = [](QVRVulkanDeviceState*, uint32_t poolSet) {
            releasedPoolSets.push_back(poolSet);
        };
        // Being static, the vectors outlive a test and would otherwise still hold the releases of
        // the one before.
        releasedSets.clear();
        releasedPoolSets.clear();
    }
    void TearDown() override {
        // Frees the storage of a list that a test left alive. It also runs after tests that
        // destroyed the list or never got storage, so the handler must accept a list whose
        // sections are null.
        destroyResourceListHandler(&context, nullptr, 51);
        ResourceViews::TearDown();
    }

    QVRVulkanResourceListLayout layout{};
    QVRVulkanResourceList list{};
    static inline std::vector<std::pair<uint32_t, void*>> releasedSets;
    static inline std::vector<uint32_t> releasedPoolSets;
};

// One allocation holds all ten sections. The offsets follow from the totals set in SetUp, and a
// section without descriptors starts where the next one does.
TEST_F(ResourceLists, TheTenSectionsFollowOneAnotherInTheLayoutsStorage) {
    const QVRResourceHandle layoutHandle = 50;
    createResourceListHandler(&context, &layoutHandle, 51);
    EXPECT_EQ(list.layout, 50u);
    ASSERT_NE(list.sections[0], nullptr);
    // The start is aligned to 16 bytes, and the offsets expected below are all multiples of 8,
    // which keeps pointers and 64-bit values in the sections aligned.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(list.sections[0]) % 16, 0u);
    // Samplers fill 0 to 32. The combined image sampler is split over two sections, 16 bytes at 32
    // and 56 at 48. Sections 3 to 6 are empty at 104, where the uniform buffers of section 7 also
    // start. These end at 224, where section 8 is empty and section 9 takes the last 16 bytes.
    const uint64_t expected[resourceListSectionCount] = {0, 32, 48, 104, 104, 104, 104, 104, 224, 224};
    for (uint32_t i = 0; i < resourceListSectionCount; ++i)
        EXPECT_EQ(static_cast<uint64_t>(list.sections[i] - list.sections[0]), expected[i]) << "section " << i;
    std::memset(list.sections[0], 0xAB, layout.storageSize); // the whole block is the list's (AddressSanitizer)
}

// The storage size and the totals are separate fields of the layout, so the handler adds up the
// sections and refuses a block that is too small. Otherwise the last section would reach past the
// allocation.
TEST_F(ResourceLists, ALayoutWhoseStorageCannotHoldItsSectionsMakesNoStorage) {
    test::LogCapture log;
    // One byte short is enough: 239 bytes are refused for 240.
    layout.storageSize -= 1;
    const QVRResourceHandle layoutHandle = 50, missing = 77;
    createResourceListHandler(&context, &layoutHandle, 51);
    EXPECT_EQ(list.sections[0], nullptr);
    // A layout handle that resolves to nothing is the second way to get no storage. It has to be
    // caught before any total is read.
    createResourceListHandler(&context, &missing, 51);
    const std::vector<std::string> logged = log.messages();
    EXPECT_EQ(countOf(logged, "Resource list layout 50 has a storage of 239 bytes for 240"), 1u);
    EXPECT_EQ(countOf(logged, "Access to an invalid ResourceListLayout handle"), 1u);
}

// The set may still be bound by the slot's submission: it returns when the
// slot is recycled, while the storage goes at once.
TEST_F(ResourceLists, DestroyingAListRetiresItsSetThroughTheFrame) {
    const QVRResourceHandle layoutHandle = 50;
    createResourceListHandler(&context, &layoutHandle, 51);
    // A made-up address. It is compared and passed on but never dereferenced, because the release
    // handler is the recording one.
    void* set = reinterpret_cast<void*>(uintptr_t{0x5E7});
    list.descriptorSet = set;
    destroyResourceListHandler(&context, nullptr, 51);
    EXPECT_EQ(list.sections[0], nullptr);
    EXPECT_EQ(list.descriptorSet, nullptr);
    // Nothing may come back during the destroy call itself, since the command buffer being
    // recorded can still refer to the set.
    EXPECT_TRUE(releasedSets.empty());
    // Completing the submission of slot 0 is what runs the releases that the frame has been
    // holding.
    finishSubmission(&state, 0);
    ASSERT_EQ(releasedSets.size(), 1u);
    // The layout's handle travels with the set, so the release handler can tell which layout the
    // set was made for.
    EXPECT_EQ(releasedSets[0], std::make_pair(50u, set));
}

// A layout gives up its parts at three different times: the host-side map and bindings at once,
// the Vulkan set layout through the deferred list, and the pool set when the submission is
// finished.
TEST_F(ResourceLists, DestroyingALayoutDefersItsSetLayoutAndReleasesItsPoolSet) {
    layout.layout = reinterpret_cast<VkDescriptorSetLayout>(uintptr_t{0xD5});
    layout.poolSet = 0x02000004;
    layout.mapCapacity = 8;
    // One block of 16 words holds the map, eight keys followed by eight values. mapValues points
    // into its middle, so freeing mapKeys frees both and mapValues must not be freed by itself.
    layout.mapKeys = static_cast<uint64_t*>(std::malloc(16 * sizeof(uint64_t)));
    layout.mapValues = layout.mapKeys + 8;
    ASSERT_TRUE(appendToArray(layout.bindings, VkDescriptorSetLayoutBinding{}));
    destroyResourceListLayoutHandler(&context, nullptr, 50);
    EXPECT_EQ(layout.mapKeys, nullptr); // LeakSanitizer sees the map and the bindings freed
    EXPECT_EQ(layout.bindings, nullptr);
    // This local hides the fixture's member of the same name, which is a resource list and not a
    // list of deferred objects.
    const std::vector<QVRVulkanDeferredDestroy> list = deferred();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].kind, QVRVulkanDeferredKind_DescriptorSetLayout);
    EXPECT_EQ(list[0].handle, 0xD5u);
    EXPECT_TRUE(releasedPoolSets.empty());
    // The list has to be emptied before finishSubmission, which would otherwise pass the made-up
    // handle 0xD5 to a destroy function.
    releaseArray(frame.deferred); // nothing in it is a real object
    finishSubmission(&state, 0);
    EXPECT_EQ(releasedPoolSets, std::vector<uint32_t>{0x02000004});
}

// What a test needs to know of one vkCmdBlitImage call. The region is held by value, because the
// caller's array is valid for the length of the call alone.
struct RecordedBlit {
    VkImage source;
    VkImage destination;
    VkImageBlit region;
    VkFilter filter;
};
std::vector<RecordedBlit> blits;
// The features reported for any format. Tests set or clear bits here to decide which blits and
// filters the code under test may use.
VkFormatFeatureFlags offeredFeatures = 0;

// Stands in for vkCmdBlitImage. It expects a single region per call, since it keeps the first one
// and a further region would go unnoticed.
VKAPI_ATTR void VKAPI_CALL recordBlit(VkCommandBuffer, VkImage source, VkImageLayout, VkImage destination,
                                      VkImageLayout, uint32_t count, const VkImageBlit* regions, VkFilter filter) {
    ASSERT_EQ(count, 1u);
    blits.push_back({source, destination, regions[0], filter});
}
// Fills in the optimal-tiling features and leaves those for linear tiling and buffers at 0, so
// code that looked at the wrong field would find no blit support.
VKAPI_ATTR void VKAPI_CALL offerFeatures(VkPhysicalDevice, VkFormat, VkFormatProperties* properties) {
    *properties = {0, offeredFeatures, 0};
}

// Sets up two textures of 64 by 32 texels with 7 mips and 2 layers, at handles 7 and 8, and lets
// each test choose the format features. Blits and barriers are recorded, so a refused blit shows
// as an empty record.
class TextureBlits : public ResourceStates {
protected:
    void SetUp() override {
        ResourceStates::SetUp();
        savedBlit = vkCmdBlitImage;
        savedFeatures = vkGetPhysicalDeviceFormatProperties;
        vkCmdBlitImage = recordBlit;
        vkGetPhysicalDeviceFormatProperties = offerFeatures;
        blits.clear();
        // Both blit directions are offered but linear filtering is not, so a test that wants a
        // filtered blit has to add that bit.
        offeredFeatures = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
        state.adapter = &adapter;
        texture.format = formatNamed("R8G8B8A8_UNORM");
        texture.width = 64;
        texture.height = 32;
        texture.depth = 1;
        texture.mipCount = 7;
        texture.layers = 2;
        // Copied after the size, format and layer fields are set, so the two textures differ in
        // nothing but their image handle.
        other = texture;
        other.image = reinterpret_cast<VkImage>(uintptr_t{0x6100});
        payloads[8] = {QVRLayeredResourceType_Texture, &other};
    }
    void TearDown() override {
        vkCmdBlitImage = savedBlit;
        vkGetPhysicalDeviceFormatProperties = savedFeatures;
        ResourceStates::TearDown();
    }
    // Mip 0 of texture 7, both layers, onto mip 1 of texture 8.
    static QVRVulkanBlit halving(uint32_t filter) {
        // The words are the texture, the box's origin, its size, first layer, layer count and mip,
        // then the states before and after. The source covers mip 0 completely: 64 by 32 by 1.
        const QVRVulkanBlitSide source{7, 0, 0, 0, 64, 32, 1, 0, 2, 0, QVRResourceState_CopyDest,
                                       QVRResourceState_ShaderRead};
        // Mip 1 of the same chain is 32 by 16, so this box also fills its mip exactly. The state
        // before is None, because the old contents are overwritten.
        const QVRVulkanBlitSide destination{8, 0, 0, 0, 32, 16, 1, 0, 2, 1, QVRResourceState_None,
                                            QVRResourceState_ShaderRead};
        return {source, destination, filter};
    }

    QVRVulkanAdapter adapter{};
    QVRVulkanTexture other{};
    PFN_vkCmdBlitImage savedBlit = nullptr;
    PFN_vkGetPhysicalDeviceFormatProperties savedFeatures = nullptr;
};

// A blit that is accepted produces a barrier for each texture, the blit itself, and another
// barrier for each texture. The source comes first in both pairs.
TEST_F(TextureBlits, ABlitTransitionsBothTexturesAroundOneRegion) {
    offeredFeatures |= VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
    blitTexture(context, halving(1));
    ASSERT_EQ(blits.size(), 1u);
    const RecordedBlit& blit = blits[0];
    EXPECT_EQ(blit.source, fakeImage);
    EXPECT_EQ(blit.destination, other.image);
    EXPECT_EQ(blit.filter, VK_FILTER_LINEAR);
    EXPECT_EQ(blit.region.srcSubresource.mipLevel, 0u);
    EXPECT_EQ(blit.region.srcSubresource.layerCount, 2u);
    EXPECT_EQ(blit.region.dstSubresource.mipLevel, 1u);
    EXPECT_EQ(blit.region.srcOffsets[1].x, 64);
    // Vulkan describes a blit box by two corners, so the second offset is the origin plus the
    // size: 0 + 64 and 0 + 32 here.
    EXPECT_EQ(blit.region.srcOffsets[1].y, 32);
    EXPECT_EQ(blit.region.dstOffsets[1].x, 32);
    EXPECT_EQ(blit.region.dstOffsets[1].z, 1);
    // Into the copy states, then on to the states after.
    ASSERT_EQ(barriers.size(), 4u);
    EXPECT_EQ(barriers[0].images.at(0).newLayout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    EXPECT_EQ(barriers[1].images.at(0).newLayout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // The barrier names the blitted mip. The other mips of the destination may be in use in
    // another layout and must not be moved with it.
    EXPECT_EQ(barriers[1].images.at(0).subresourceRange.baseMipLevel, 1u);
    EXPECT_EQ(barriers[2].images.at(0).newLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(barriers[3].images.at(0).image, other.image);
}

// Filters 1 and 2 are valid values that the format cannot do, and the blit is dropped. Filter 5 is
// no filter at all, and is logged and replaced by nearest, which needs no extra feature.
TEST_F(TextureBlits, AFilterTheSourceFormatCannotDoRecordsNothing) {
    test::LogCapture log;
    blitTexture(context, halving(1)); // no linear filtering offered
    blitTexture(context, halving(2)); // nor cubic
    EXPECT_TRUE(blits.empty());
    // The check comes before the transitions. If it came after them, a refused blit would leave
    // its textures in copy states.
    EXPECT_TRUE(barriers.empty());
    blitTexture(context, halving(5)); // logged, and nearest
    ASSERT_EQ(blits.size(), 1u);
    EXPECT_EQ(blits[0].filter, VK_FILTER_NEAREST);
    const std::vector<std::string> logged = log.messages();
    EXPECT_EQ(countOf(logged, "invalid texture filter (5)"), 1u);
}

// Filter 0 is used throughout so that filtering support plays no part, and each request is made
// wrong in one place. All of them must be refused before a barrier is recorded.
TEST_F(TextureBlits, BoxesOutsideTheirTexturesAndUnblittableFormatsRecordNothing) {
    test::LogCapture log;
    std::vector<QVRVulkanBlit> refused(5, halving(0));
    // The source's mip 0 is 64 texels wide, so 65 passes its edge by one.
    refused[0].source.width = 65;
    // With 7 mips the last index is 6.
    refused[1].destination.mip = 7;
    // The source still has two layers. Vulkan needs the same number on both sides of a blit.
    refused[2].destination.layerCount = 1;
    // Layers 1 and 2 are selected, but the texture has just 0 and 1.
    refused[3].source.baseLayer = 1;
    refused[4].destination.y = 1; // 16 rows from row 1 leave mip 1's 16
    for (const QVRVulkanBlit& blit : refused)
        blitTexture(context, blit);
    // The boxes are valid from here on, and the destination feature is what is missing. This is
    // the sixth message, after the five wrong boxes.
    offeredFeatures = VK_FORMAT_FEATURE_BLIT_SRC_BIT;
    blitTexture(context, halving(0));
    QVRVulkanBlit missing = halving(0);
    missing.destination.texture = 99;
    blitTexture(context, missing);
    EXPECT_TRUE(blits.empty());
    EXPECT_TRUE(barriers.empty());
    const std::vector<std::string> logged = log.messages();
    EXPECT_EQ(countOf(logged, "Blit outside its textures or between formats that cannot be blitted"), 6u);
    EXPECT_EQ(countOf(logged, "Access to an invalid Texture handle"), 1u);
}

// Walks through the attachment flags and the four operations they select. A flag value of 0 gives
// DONT_CARE for all four, so contents are kept or cleared only when asked for.
TEST_F(ResourceStates, AttachmentFlagsChooseLoadAndStoreOperations) {
    // A format with both aspects, so the stencil operations have something to act on and can
    // differ from those for depth.
    texture.format = formatNamed("D32_SFLOAT_S8_UINT");
    texture.samples = 4;
    struct Case {
        uint32_t flags;
        VkAttachmentLoadOp load;
        VkAttachmentStoreOp store;
        VkAttachmentLoadOp stencilLoad;
        VkAttachmentStoreOp stencilStore;
    };
    const Case cases[] = {
        {0x00, VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
         VK_ATTACHMENT_STORE_OP_DONT_CARE},
        {0x01, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
         VK_ATTACHMENT_STORE_OP_DONT_CARE},
        {0x03, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
         VK_ATTACHMENT_STORE_OP_DONT_CARE},
        {0x04, VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_STORE, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
         VK_ATTACHMENT_STORE_OP_DONT_CARE},
        {0x08, VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_ATTACHMENT_LOAD_OP_CLEAR,
         VK_ATTACHMENT_STORE_OP_DONT_CARE},
        {0x18, VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_ATTACHMENT_LOAD_OP_LOAD,
         VK_ATTACHMENT_STORE_OP_DONT_CARE},
        {0x26, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
         VK_ATTACHMENT_STORE_OP_STORE},
    };
    // Bit 0x01 clears, 0x02 loads and 0x04 stores; 0x08, 0x10 and 0x20 do the same for stencil.
    // Load wins over clear when both are set, as in 0x03 and 0x18. The value 0x26 is 0x20 + 0x04 +
    // 0x02: load and store for depth, store for stencil.
    for (const Case& c : cases) {
        QVRVulkanAttachment attachment{};
        attachment.texture = 7;
        attachment.flags = c.flags;
        VkAttachmentDescription description;
        ASSERT_TRUE(attachmentDescription(state, attachment, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                                          description));
        EXPECT_EQ(description.loadOp, c.load) << c.flags;
        EXPECT_EQ(description.storeOp, c.store) << c.flags;
        EXPECT_EQ(description.stencilLoadOp, c.stencilLoad) << c.flags;
        EXPECT_EQ(description.stencilStoreOp, c.stencilStore) << c.flags;
        // The attachment leaves its own format at 0, which means the format of the texture.
        EXPECT_EQ(description.format, VK_FORMAT_D32_SFLOAT_S8_UINT);
        EXPECT_EQ(description.samples, VK_SAMPLE_COUNT_4_BIT);
        EXPECT_EQ(description.initialLayout, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
        EXPECT_EQ(description.finalLayout, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    }
}

// The read-only flag changes the layout of a depth stencil attachment and is logged and ignored
// for a colour one. The same calls show that the attachment's format overrides the texture's and
// that a bad sample count falls back to 1.
TEST_F(ResourceStates, ReadOnlyAttachmentsAreValidForDepthStencilLayoutsOnly) {
    test::LogCapture log;
    texture.format = formatNamed("R8G8B8A8_UNORM");
    // Three is not a power of two and matches no Vulkan sample bit. It is reported for each
    // description built, hence two messages for the two successful calls.
    texture.samples = 3;
    QVRVulkanAttachment attachment{};
    attachment.texture = 7;
    attachment.format = formatNamed("R16_UNORM");
    attachment.flags = AttachmentFlag_ReadOnly;
    VkAttachmentDescription description;
    ASSERT_TRUE(attachmentDescription(state, attachment, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, description));
    EXPECT_EQ(description.initialLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    EXPECT_EQ(description.format, VK_FORMAT_R16_UNORM);
    EXPECT_EQ(description.samples, VK_SAMPLE_COUNT_1_BIT);
    ASSERT_TRUE(attachmentDescription(state, attachment, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, description));
    // Both ends of the pass must name the read-only layout. Were just one of them changed, the
    // pass would carry out a transition that the caller did not ask for.
    EXPECT_EQ(description.initialLayout, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL);
    EXPECT_EQ(description.finalLayout, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL);
    // The texture lookup fails before the samples are read, so this call adds no third message
    // about the sample count.
    attachment.texture = 99;
    EXPECT_FALSE(attachmentDescription(state, attachment, VK_IMAGE_LAYOUT_GENERAL, description));
    const std::vector<std::string> logged = log.messages();
    EXPECT_EQ(countOf(logged, "ReadOnly flag on a render pass attachment is only valid for depth stencil target"), 1u);
    EXPECT_EQ(countOf(logged, "invalid sample count (3)"), 2u);
    EXPECT_EQ(countOf(logged, "Access to an invalid Texture handle"), 1u);
}

// Checks how type, layers, samples and usage bits of a texture description become a
// VkImageCreateInfo, without creating an image. The adapter matters for the transient bit, which
// depends on lazily allocated memory.
TEST_F(ResourceStates, ImageInfoFollowsTypeUsageAndTheAdaptersMemory) {
    test::LogCapture log;
    QVRVulkanAdapter adapter{};
    state.adapter = &adapter;
    const uint32_t rgba8 = formatNamed("R8G8B8A8_UNORM");
    struct Case {
        uint32_t type, layers, samples, usage, lazilyAllocated;
        VkImageType imageType;
        uint32_t arrayLayers;
        VkSampleCountFlagBits sampleBits;
        VkImageUsageFlags imageUsage;
        VkImageCreateFlags flags;
    };
    // Both copy bits are added to images whatever the description asks for, except transient ones.
    // Vulkan does not allow the transient bit together with usages other than attachments.
    constexpr VkImageUsageFlags copies = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    // A cube with 1 layer becomes 6 array layers. Type 7 and 3 samples fall back to 2D and 1.
    // Usage 0x25 is 0x20 + 0x04 + 0x01, transient, colour attachment and sampled: without lazy
    // memory the transient wish is dropped, with it the sampled and copy bits are.
    const Case cases[] = {
        {1, 4, 1, 0x1, 0, VK_IMAGE_TYPE_2D, 4, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_SAMPLED_BIT | copies, 0},
        {3, 1, 1, 0x1, 0, VK_IMAGE_TYPE_2D, 6, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_SAMPLED_BIT | copies,
         VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT},
        {2, 1, 1, 0x2, 0, VK_IMAGE_TYPE_3D, 1, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_STORAGE_BIT | copies,
         VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT},
        {0, 1, 1, 0x40, 0, VK_IMAGE_TYPE_1D, 1, VK_SAMPLE_COUNT_1_BIT, copies, VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT},
        {7, 1, 3, 0x4, 0, VK_IMAGE_TYPE_2D, 1, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | copies, 0},
        // Transient only where memory can be lazily allocated.
        {1, 1, 4, 0x25, 0, VK_IMAGE_TYPE_2D, 1, VK_SAMPLE_COUNT_4_BIT,
         VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | copies, 0},
        {1, 1, 4, 0x25, 1, VK_IMAGE_TYPE_2D, 1, VK_SAMPLE_COUNT_4_BIT,
         VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT, 0},
        {1, 1, 1, 0x28, 1, VK_IMAGE_TYPE_2D, 1, VK_SAMPLE_COUNT_1_BIT,
         VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT, 0},
    };
    for (const Case& c : cases) {
        adapter.lazilyAllocatedMemory = c.lazilyAllocated;
        // The depth is 4 for the 3D case alone, since the other image types must have a depth of
        // 1.
        const QVRTextureDesc desc{c.type, 32, 32, c.type == 2 ? 4u : 1u, c.layers, 3, 0, c.samples, rgba8, c.usage,
                                  nullptr};
        const VkImageCreateInfo info = textureImageInfo(state, desc, 3);
        EXPECT_EQ(info.imageType, c.imageType) << c.type;
        EXPECT_EQ(info.arrayLayers, c.arrayLayers) << c.type;
        EXPECT_EQ(info.samples, c.sampleBits) << c.type;
        EXPECT_EQ(info.usage, c.imageUsage) << c.type << " " << c.usage;
        EXPECT_EQ(info.flags, c.flags) << c.type << " " << c.usage;
        EXPECT_EQ(info.mipLevels, 3u);
        EXPECT_EQ(info.format, VK_FORMAT_R8G8B8A8_UNORM);
        EXPECT_EQ(info.initialLayout, VK_IMAGE_LAYOUT_UNDEFINED);
    }
    const std::vector<std::string> logged = log.messages();
    EXPECT_EQ(countOf(logged, "invalid texture type (7)"), 1u);
    EXPECT_EQ(countOf(logged, "invalid sample count (3)"), 1u);
}

// Each usage flag adds Vulkan usage bits, and some also set the alignment. The three limits are
// given different values so that the result shows which of them was applied.
TEST_F(ResourceStates, BufferUsageFlagsSelectUsageAndTheLastMatchingAlignment) {
    QVRVulkanAdapter adapter{};
    VkPhysicalDeviceLimits& limits = adapter.properties.properties.limits;
    limits.minUniformBufferOffsetAlignment = 256;
    limits.minTexelBufferOffsetAlignment = 64;
    limits.minStorageBufferOffsetAlignment = 32;
    state.adapter = &adapter;
    constexpr VkBufferUsageFlags copies = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    constexpr VkBufferUsageFlags asInput = VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT |
                                           VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR;
    struct Case {
        uint32_t flags, rayTracing, transformFeedback;
        VkBufferUsageFlags usage;
        uint64_t alignment;
    };
    // Where several flags carry an alignment, the later match replaces the earlier one and the
    // larger is not sought: 0x5 gives the texel limit of 64 and 0xC the storage limit of 32,
    // although the uniform limit is 256. Without such a flag the alignment is 1.
    const Case cases[] = {
        {0x0, 0, 0, copies, 1},
        {0x4, 0, 0, copies | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, 256},
        {0x5, 0, 0, copies | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT, 64},
        {0xC, 0, 0, copies | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, 32},
        {0x2, 0, 0, copies | VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT, 64},
        {0x70, 0, 0,
         copies | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
             VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT,
         1},
        {0x10, 1, 0, copies | VK_BUFFER_USAGE_INDEX_BUFFER_BIT | asInput, 1},
        {0x180, 0, 0, copies, 1},
        {0x180, 0, 1,
         copies | VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_BUFFER_BIT_EXT |
             VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_COUNTER_BUFFER_BIT_EXT,
         1},
    };
    for (const Case& c : cases) {
        // Both switches are written for each case, so none inherits the setting of the case
        // before. Flag 0x10 gains the build input bits with ray tracing on, and 0x180 gains its
        // bits with transform feedback on.
        state.rayTracingPipeline = c.rayTracing;
        state.capabilities.transformFeedback = c.transformFeedback;
        const QVRVulkanBufferUsage usage = bufferUsage(state, c.flags);
        EXPECT_EQ(usage.usage, c.usage) << std::hex << c.flags;
        EXPECT_EQ(usage.alignment, c.alignment) << std::hex << c.flags;
    }
}

std::vector<VkBufferCopy> bufferCopies;
VKAPI_ATTR void VKAPI_CALL recordBufferCopy(VkCommandBuffer, VkBuffer, VkBuffer, uint32_t count,
                                            const VkBufferCopy* regions) {
    // The regions are copied out during the call, because the caller's array need not outlive it.
    bufferCopies.insert(bufferCopies.end(), regions, regions + count);
}

// Buffers made through the handler on the fake device, whose limits the
// test chooses: staging and memory come from the fake.
class FakeDeviceBuffers : public ResourceStates {
protected:
    void SetUp() override {
        ResourceStates::SetUp();
        fake.useSingleCoherentType(1ull << 28);
        fake.limits.minUniformBufferOffsetAlignment = 256;
        // The limits are copied by value, so they have to be set on the fake before this line to
        // reach the code under test.
        adapter.properties.properties.limits = fake.limits;
        const VmaAllocatorCreateInfo info{0, test::FakeVulkanDevice::physicalDevice(),
                                          test::FakeVulkanDevice::device(), nullptr, VK_NULL_HANDLE,
                                          VK_API_VERSION_1_1};
        // A failing ASSERT leaves SetUp early with state.pools still null. TearDown tests that
        // pointer before it takes the pools and the allocator apart.
        ASSERT_EQ(vmaCreateAllocator(&info, &state.allocator), VK_SUCCESS);
        const uint32_t families[queueKindCount] = {0, 0, 0};
        state.device = test::FakeVulkanDevice::device();
        state.adapter = &adapter;
        state.pools = createObjectPools(VK_NULL_HANDLE, state.device, state.allocator, families, {0, 0});
        ASSERT_NE(state.pools, nullptr);
        // The frame context from the base fixture is replaced by one bound to the fake device, its
        // allocator and the new pools, so that uploads find real staging memory.
        releaseFrameContext(&frame);
        initFrameContext(&frame, VK_NULL_HANDLE, state.device, state.allocator, state.pools);
        savedCopy = vkCmdCopyBuffer;
        vkCmdCopyBuffer = recordBufferCopy;
        bufferCopies.clear();
    }
    void TearDown() override {
        vkCmdCopyBuffer = savedCopy;
        if (state.pools) {
            // The order matters. The staging blocks are retired so that finishing the submission
            // can recycle them, the pools are destroyed after that, and the allocator goes last
            // because the pools were created on it.
            retireStagingBlocks(&frame);
            finishSubmission(&state, 0);
            destroyObjectPools(state.pools);
            // Leaves no dangling pointer for the base fixture's TearDown, which runs next.
            state.pools = nullptr;
            vmaDestroyAllocator(state.allocator);
        }
        ResourceStates::TearDown();
    }

    test::FakeVulkanDevice fake;
    QVRVulkanAdapter adapter{};
    PFN_vkCmdCopyBuffer savedCopy = nullptr;
};

// Follows one buffer from description to upload. The uniform alignment of 256 rounds the buffer's
// size from 100 up to 256, while the copy must stay at the 100 bytes the client supplied.
TEST_F(FakeDeviceBuffers, A100ByteUniformBufferIsMadeWith256BytesAndGets100) {
    std::vector<uint8_t> data(100);
    // Multiplying by the odd number 3 gives 100 different bytes even where the value wraps past
    // 255, so a shifted or repeated upload would not compare equal.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 3 + 1);
    const QVRInitialDataExtension initial{{CreateExtension_InitialData, nullptr}, data.data(), data.size(),
                                          QVRResourceState_UniformRead | QVRResourceState_FragmentShader};
    const QVRBufferDesc desc{{0x4}, 100, &initial.header};
    QVRVulkanBuffer buffer{};
    payloads[60] = {QVRLayeredResourceType_Buffer, &buffer};
    createBufferHandler(&context, &desc, 60);
    ASSERT_NE(buffer.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(buffer.size, 256u);
    EXPECT_EQ(fake.buffers.at(reinterpret_cast<uint64_t>(buffer.buffer)), 256u);
    ASSERT_EQ(bufferCopies.size(), 1u);
    // Copying 256 bytes here would read 156 bytes beyond the client's data in the staging block.
    EXPECT_EQ(bufferCopies[0].size, 100u);
    EXPECT_EQ(bufferCopies[0].dstOffset, 0u);
    // The staged bytes are the data, at the copy's source offset.
    const void* staged = static_cast<const uint8_t*>(frame.uploadBlock.allocationInfo.pMappedData) +
                         bufferCopies[0].srcOffset;
    EXPECT_EQ(std::memcmp(staged, data.data(), data.size()), 0);
    // The state after the upload is not made into a barrier of its own. Its stage and access are
    // gathered in the context: the fragment shader bit gives the stage and the uniform read bit
    // the access.
    EXPECT_EQ(context.accumulatedStages, VkPipelineStageFlags{VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT});
    EXPECT_EQ(context.accumulatedAccess, VkAccessFlags{VK_ACCESS_UNIFORM_READ_BIT});
    destroyBufferHandler(&context, nullptr, 60);
}

// The number of regions in each call is kept apart from the regions themselves, which are joined
// in one list. This lets a test check both the batching and the order across batches.
std::vector<uint32_t> copyRegionCounts;
std::vector<VkBufferImageCopy> copiedRegions;
uint32_t textureBlits = 0;

VKAPI_ATTR void VKAPI_CALL recordImageCopy(VkCommandBuffer, VkBuffer, VkImage, VkImageLayout, uint32_t count,
                                           const VkBufferImageCopy* regions) {
    copyRegionCounts.push_back(count);
    copiedRegions.insert(copiedRegions.end(), regions, regions + count);
}
VKAPI_ATTR void VKAPI_CALL countBlit(VkCommandBuffer, VkImage, VkImageLayout, VkImage, VkImageLayout, uint32_t,
                                     const VkImageBlit*, VkFilter) {
    ++textureBlits;
}
// Answers with generous limits for any format and usage, so that the adapter check does not get in
// the way of tests about uploads and mips.
VKAPI_ATTR VkResult VKAPI_CALL anyImage(VkPhysicalDevice, VkFormat, VkImageType, VkImageTiling, VkImageUsageFlags,
                                        VkImageCreateFlags, VkImageFormatProperties* properties) {
    *properties = {{16384, 16384, 2048}, 15, 2048, VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT, 1ull << 31};
    return VK_SUCCESS;
}

// Extends the buffer fixture with image copies, blits and format queries. Handle 61 refers to the
// texture record that the tests create into and TearDown destroys.
class FakeDeviceTextures : public FakeDeviceBuffers {
protected:
    void SetUp() override {
        FakeDeviceBuffers::SetUp();
        // The values follow the member order of the unnamed struct: copy, blit, image properties,
        // format properties.
        saved = {vkCmdCopyBufferToImage, vkCmdBlitImage, vkGetPhysicalDeviceImageFormatProperties,
                 vkGetPhysicalDeviceFormatProperties};
        vkCmdCopyBufferToImage = recordImageCopy;
        vkCmdBlitImage = countBlit;
        vkGetPhysicalDeviceImageFormatProperties = anyImage;
        vkGetPhysicalDeviceFormatProperties = offerFeatures;
        // Linear filtering is among the features by default because generating mips depends on it.
        // One test below takes it away.
        offeredFeatures = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT |
                          VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
        copyRegionCounts.clear();
        copiedRegions.clear();
        textureBlits = 0;
        payloads[61] = {QVRLayeredResourceType_Texture, &made};
    }
    void TearDown() override {
        // This comes first, while the frame can still take deferred objects. The base TearDown
        // then finishes the submission before it destroys the allocator. A record whose creation
        // was refused holds no image and passes through as well.
        destroyTextureHandler(&context, nullptr, 61);
        vkCmdCopyBufferToImage = saved.copy;
        vkCmdBlitImage = saved.blit;
        vkGetPhysicalDeviceImageFormatProperties = saved.imageProperties;
        vkGetPhysicalDeviceFormatProperties = saved.formatProperties;
        FakeDeviceBuffers::TearDown();
    }

    QVRVulkanTexture made{};
    struct {
        PFN_vkCmdCopyBufferToImage copy;
        PFN_vkCmdBlitImage blit;
        PFN_vkGetPhysicalDeviceImageFormatProperties imageProperties;
        PFN_vkGetPhysicalDeviceFormatProperties formatProperties;
    } saved{};
};

// 3 layers x 6 mips: 18 regions, consecutive in staging, 16 per copy.
TEST_F(FakeDeviceTextures, InitialDataRegionsFollowLayerThenMipAndAreBatchedBy16) {
    const uint32_t rgba8 = formatNamed("R8G8B8A8_UNORM");
    // The mips of 32 by 20 hold 640, 160, 40, 8, 2 and 1 texels, 851 in all. Three layers of
    // 4-byte texels make 10212 bytes.
    std::vector<uint8_t> data(3 * (32 * 20 + 16 * 10 + 8 * 5 + 4 * 2 + 2 * 1 + 1 * 1) * 4, 0x5A);
    const QVRInitialDataExtension initial{{CreateExtension_InitialData, nullptr}, data.data(), data.size(),
                                          QVRResourceState_CopySource};
    const QVRTextureDesc desc{QVRTextureDimension_2D, 32, 20, 1, 3, 6, 0, 1, rgba8, 0x1, &initial.header};
    createTextureHandler(&context, &desc, 61);
    ASSERT_NE(made.image, VK_NULL_HANDLE);
    EXPECT_EQ(copyRegionCounts, (std::vector<uint32_t>{16, 2}));
    ASSERT_EQ(copiedRegions.size(), 18u);
    // The first offset need not be 0, as the data may start anywhere in the staging block. The
    // later ones are checked relative to it.
    uint64_t offset = copiedRegions[0].bufferOffset;
    for (uint32_t i = 0; i < 18; ++i) {
        const VkBufferImageCopy& region = copiedRegions[i];
        // Region 7, for example, is layer 7 / 6 = 1 and mip 7 % 6 = 1, which is 16 by 10 texels.
        EXPECT_EQ(region.imageSubresource.baseArrayLayer, i / 6);
        EXPECT_EQ(region.imageSubresource.mipLevel, i % 6);
        EXPECT_EQ(region.imageExtent.width, std::max(32u >> (i % 6), 1u));
        EXPECT_EQ(region.imageExtent.height, std::max(20u >> (i % 6), 1u));
        EXPECT_EQ(region.bufferOffset, offset) << i;
        // Rows are packed without padding, so a region starts exactly where the one before it
        // ended.
        offset += uint64_t{region.imageExtent.width} * region.imageExtent.height * 4;
    }
    EXPECT_EQ(offset - copiedRegions[0].bufferOffset, data.size());
    EXPECT_EQ(textureBlits, 0u);
}

// With generation requested, the client's data covers mip 0 alone, and the lower mips are made by
// blitting. The requested mip count is also brought down to what the size allows.
TEST_F(FakeDeviceTextures, GeneratedMipsTakeMip0AloneAndRecordOneBlitPerLowerMip) {
    const uint32_t rgba8 = formatNamed("R8G8B8A8_UNORM");
    std::vector<uint8_t> data(256 * 256 * 4, 0x11);
    const QVRInitialDataExtension initial{{CreateExtension_InitialData, nullptr}, data.data(), data.size(),
                                          QVRResourceState_CopySource};
    // 20 mips are asked for, but 256 halves to 1 in 8 steps, so the full chain has 9. The 1 after
    // the 20 asks for the mips to be generated.
    const QVRTextureDesc desc{QVRTextureDimension_2D, 256, 256, 1, 1, 20, 1, 1, rgba8, 0x1, &initial.header};
    createTextureHandler(&context, &desc, 61);
    EXPECT_EQ(made.mipCount, 9u);
    EXPECT_EQ(copiedRegions.size(), 1u);
    // Mip 0 comes from the upload, so the 9 mips need 8 blits.
    EXPECT_EQ(textureBlits, 8u);
    EXPECT_EQ(made.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
}

// The result that smallImages returns. A test can change it to make the format query itself fail,
// which is a different case from limits that are too small.
VkResult imageSupport = VK_SUCCESS;
// Offers at most 1024 by 1024 by 1, 11 mips, 4 layers and a single sample, so that small
// descriptions can already go beyond what the adapter makes.
VKAPI_ATTR VkResult VKAPI_CALL smallImages(VkPhysicalDevice, VkFormat, VkImageType, VkImageTiling, VkImageUsageFlags,
                                           VkImageCreateFlags, VkImageFormatProperties* properties) {
    *properties = {{1024, 1024, 1}, 11, 4, VK_SAMPLE_COUNT_1_BIT, 1ull << 31};
    return imageSupport;
}

// Descriptions come from clients: what the adapter cannot make is refused
// before Vulkan sees it, and nothing is left in the payload.
TEST_F(FakeDeviceTextures, DescriptionsTheAdapterCannotMakeAreRefused) {
    test::LogCapture log;
    vkGetPhysicalDeviceImageFormatProperties = smallImages;
    const uint32_t rgba8 = formatNamed("R8G8B8A8_UNORM");
    const QVRTextureDesc refused[] = {
        {QVRTextureDimension_2D, 2048, 16, 1, 1, 1, 0, 1, rgba8, 0x1, nullptr}, // wider than offered
        {QVRTextureDimension_2D, 16, 16, 1, 5, 1, 0, 1, rgba8, 0x1, nullptr},   // more layers
        {QVRTextureDimension_2D, 16, 16, 1, 1, 1, 0, 4, rgba8, 0x1, nullptr},   // 4 samples
        {QVRTextureDimension_2D, 0, 16, 1, 1, 1, 0, 1, rgba8, 0x1, nullptr},    // empty
        {QVRTextureDimension_2D, 16, 16, 1, 1, 1, 0, 1, 0, 0x1, nullptr},       // no Vulkan format
    };
    for (const QVRTextureDesc& desc : refused) {
        createTextureHandler(&context, &desc, 61);
        EXPECT_EQ(made.image, VK_NULL_HANDLE);
    }
    // The description that follows is within all the limits. This time the query reports that the
    // format and usage are not supported together.
    imageSupport = VK_ERROR_FORMAT_NOT_SUPPORTED;
    const QVRTextureDesc unsupported{QVRTextureDimension_2D, 16, 16, 1, 1, 1, 0, 1, rgba8, 0x1, nullptr};
    createTextureHandler(&context, &unsupported, 61);
    // Put back straight after the call, because the variable outlives this test.
    imageSupport = VK_SUCCESS;
    EXPECT_EQ(made.image, VK_NULL_HANDLE);
    // The null handle in the record could also follow from a creation that was undone. The empty
    // map shows that no image remains on the device either.
    EXPECT_TRUE(fake.images.empty());
    const std::vector<std::string> logged = log.messages();
    EXPECT_EQ(countOf(logged, "Texture description not supported by the adapter"), std::size(refused) + 1);
}

// Generating mips needs linear filtering. Without it the upload of mip 0 is kept, the blits are
// left out with a message, and the texture must still end in the state that the client asked for.
TEST_F(FakeDeviceTextures, MipsOfAFormatWithoutLinearBlitsAreLoggedAndLeftInCopySource) {
    test::LogCapture log;
    offeredFeatures = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    const uint32_t r32 = formatNamed("R32_SFLOAT");
    std::vector<uint8_t> data(64 * 64 * 4);
    const QVRInitialDataExtension initial{{CreateExtension_InitialData, nullptr}, data.data(), data.size(),
                                          QVRResourceState_FragmentShader | QVRResourceState_ShaderRead};
    // 64 halves to 1 in 6 steps, so 7 mips are the complete chain and the count is not reduced.
    const QVRTextureDesc desc{QVRTextureDimension_2D, 64, 64, 1, 1, 7, 1, 1, r32, 0x1, &initial.header};
    createTextureHandler(&context, &desc, 61);
    EXPECT_EQ(textureBlits, 0u);
    EXPECT_EQ(copiedRegions.size(), 1u);
    EXPECT_EQ(made.layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // Every mip left CopySource for the state after, not only mip 0.
    ASSERT_FALSE(barriers.empty());
    const VkImageMemoryBarrier& last = barriers.back().images.at(0);
    EXPECT_EQ(last.oldLayout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // The final barrier takes in the whole chain. If it covered less, the record's single layout
    // value would be wrong for the mips left out.
    EXPECT_EQ(last.subresourceRange.levelCount, 7u);
    const std::vector<std::string> logged = log.messages();
    EXPECT_EQ(countOf(logged, "Mips of pixel format " + std::to_string(r32) + " cannot be generated"), 1u);
}

// The image is created all the same, but its upload is dropped when the rows do not add up to the
// size of the texture. Copying would read past the staged data.
TEST_F(FakeDeviceTextures, RowsOfStridedDataMustHoldExactlyTheTexture) {
    test::LogCapture log;
    const uint32_t rgba8 = formatNamed("R8G8B8A8_UNORM");
    // The source has room for 16 full rows of 64 bytes, so the mismatch lies in the row count of
    // the extension and not in the memory behind it.
    std::vector<uint8_t> source(16 * 64);
    const QVRStridedInitialDataExtension rows{{CreateExtension_StridedInitialData, nullptr}, source.data(), 0, 15, 64,
                                              64, QVRResourceState_CopySource};
    const QVRTextureDesc desc{QVRTextureDimension_2D, 16, 16, 1, 1, 1, 0, 1, rgba8, 0x1, &rows.header};
    createTextureHandler(&context, &desc, 61); // 15 rows of 64 bytes for 16
    EXPECT_NE(made.image, VK_NULL_HANDLE);
    EXPECT_TRUE(copiedRegions.empty());
    // With no upload there was no transition, so the image is still in the layout it was created
    // with.
    EXPECT_EQ(made.layout, VK_IMAGE_LAYOUT_UNDEFINED);
    EXPECT_EQ(countOf(log.messages(), "unexpected texture data size"), 1u);
}

TEST_F(FakeDeviceBuffers, EmptyOrUnallocatableBuffersAreRefusedAndLeaveNothing) {
    test::LogCapture log;
    QVRVulkanBuffer buffer{};
    payloads[62] = {QVRLayeredResourceType_Buffer, &buffer};
    const QVRBufferDesc empty{{0x20}, 0, nullptr};
    createBufferHandler(&context, &empty, 62);
    // The uniform alignment rounds up to a multiple of 256. The next one above this size is 2 to
    // the power of 64, which wraps to 0 and would turn a huge request into an empty buffer.
    const QVRBufferDesc huge{{0x4}, ~uint64_t{0} - 8, nullptr}; // rounding up would wrap
    createBufferHandler(&context, &huge, 62);
    // Set just before the third request, so the first two are refused for their sizes and not by
    // the allocator. The request is for 1 GiB where 1 MiB can be allocated.
    fake.maxAllocationSize = 1 << 20;
    const QVRBufferDesc tooBig{{0x20}, 1ull << 30, nullptr};
    createBufferHandler(&context, &tooBig, 62);
    EXPECT_EQ(buffer.buffer, VK_NULL_HANDLE);
    // The third buffer fails during allocation, so whatever had been made by then must be undone
    // and the record left null.
    EXPECT_EQ(buffer.allocation, nullptr);
    EXPECT_TRUE(fake.buffers.empty());
    EXPECT_EQ(countOf(log.messages(), "Buffer creation failed"), 3u);
}

// Begin and end calls go into one list, which keeps their order relative to each other. The name
// points to a string literal and needs no owner.
struct QueryCall {
    const char* name;
    VkQueryPool pool;
    uint32_t index;
};
std::vector<QueryCall> queryCalls;

VKAPI_ATTR void VKAPI_CALL recordBeginQuery(VkCommandBuffer, VkQueryPool pool, uint32_t index, VkQueryControlFlags) {
    queryCalls.push_back({"begin", pool, index});
}
VKAPI_ATTR void VKAPI_CALL recordEndQuery(VkCommandBuffer, VkQueryPool pool, uint32_t index) {
    queryCalls.push_back({"end", pool, index});
}

// Query pools come from object pools over the fake device; transform
// feedback is on unless a test turns it off.
class StreamQueries : public ::testing::Test {
protected:
    void SetUp() override {
        test::useBackendServices();
        // The query messages are logged once and then suppressed. Without this reset a test could
        // find its message already used up by an earlier one.
        resetQueryLogOnce();
        fake.useSingleCoherentType(1ull << 28);
        const VmaAllocatorCreateInfo info{0, test::FakeVulkanDevice::physicalDevice(),
                                          test::FakeVulkanDevice::device(), nullptr, VK_NULL_HANDLE,
                                          VK_API_VERSION_1_1};
        ASSERT_EQ(vmaCreateAllocator(&info, &state.allocator), VK_SUCCESS);
        const uint32_t families[queueKindCount] = {0, 0, 0};
        state.device = test::FakeVulkanDevice::device();
        state.pools = createObjectPools(VK_NULL_HANDLE, state.device, state.allocator, families, {0, 1});
        ASSERT_NE(state.pools, nullptr);
        initFrameContext(&frame, VK_NULL_HANDLE, state.device, state.allocator, state.pools);
        state.frameContexts = &frame;
        state.adapter = &adapter;
        adapter.transformFeedbackFeature = 1;
        state.queueKinds[QueueKind_Graphics].count = 1;
        // The queries are recorded into the open command buffer of the context's queue, so the
        // single graphics queue needs one.
        state.queueKinds[QueueKind_Graphics].queues[0].openCommandBuffer = fakeCommandBuffer;
        context = {&state, &frame, 0, 0, QueueKind_Graphics, 0};
        savedBegin = vkCmdBeginQuery;
        savedEnd = vkCmdEndQuery;
        vkCmdBeginQuery = recordBeginQuery;
        vkCmdEndQuery = recordEndQuery;
        queryCalls.clear();
    }
    void TearDown() override {
        vkCmdBeginQuery = savedBegin;
        vkCmdEndQuery = savedEnd;
        // SetUp can stop early at an ASSERT. The pointers are restored in any case, but without
        // pools there is nothing further to take apart.
        if (!state.pools)
            return;
        // The submission is finished while the frame and its pools still exist. The frame is
        // released next, then the pools, and the allocator beneath them last.
        finishSubmission(&state, 0);
        releaseFrameContext(&frame);
        destroyObjectPools(state.pools);
        vmaDestroyAllocator(state.allocator);
    }

    test::FakeVulkanDevice fake;
    QVRVulkanAdapter adapter{};
    QVRVulkanDeviceState state{};
    QVRVulkanFrameContext frame{};
    QVRVulkanExecutionContext context{};
    // A pair of values for each query. As a member it is still alive when TearDown finishes the
    // submission, so the addresses given to beginQuery stay valid until then.
    uint64_t results[80][2]{};
    PFN_vkCmdBeginQuery savedBegin = nullptr;
    PFN_vkCmdEndQuery savedEnd = nullptr;
};

// Queries are matched by the caller's key and need not be nested: A is opened first and also
// closed first, while B is still open. Each end must use the pool and index its begin received.
TEST_F(StreamQueries, QueriesOpenAndCloseByKeyInAnyOrder) {
    beginQuery(context, 0xA, results[0]);
    beginQuery(context, 0xB, results[1]);
    ASSERT_EQ(queryCalls.size(), 2u);
    // The pool was not reset on the host: once, on the command buffer,
    // before its first query.
    ASSERT_EQ(fake.callsNamed("vkCmdResetQueryPool").size(), 1u);
    // The reset covers the whole pool, so later queries from it need no reset of their own.
    EXPECT_EQ(fake.callsNamed("vkCmdResetQueryPool")[0].value, uint64_t{queryPoolCapacity});
    EXPECT_EQ(queryCalls[0].index, 0u);
    EXPECT_EQ(queryCalls[1].index, 1u);
    endQuery(context, 0xA);
    endQuery(context, 0xB);
    ASSERT_EQ(queryCalls.size(), 4u);
    EXPECT_STREQ(queryCalls[2].name, "end");
    EXPECT_EQ(queryCalls[2].index, 0u);
    EXPECT_EQ(queryCalls[3].index, 1u);
    EXPECT_EQ(queryCalls[3].pool, queryCalls[1].pool);
    // The mask has one bit for each open query, and the key of a closed slot is overwritten so
    // that a second end with the same key finds nothing.
    EXPECT_EQ(context.queries.mask, 0u);
    EXPECT_EQ(context.queries.keys[0], closedQueryKey);
    beginQuery(context, 0xC, results[2]); // bit 0 is free again
    EXPECT_EQ(context.queries.mask, 1u);
    endQuery(context, 0xC);
}

// The open queries are tracked in one 64-bit mask, which sets the limit of 64. Two attempts beyond
// it and two unmatched ends each leave a single message.
TEST_F(StreamQueries, A65thOverlappingQueryAndAnUnmatchedEndAreLoggedOnce) {
    test::LogCapture log;
    for (uint64_t key = 0; key < 66; ++key)
        beginQuery(context, key, results[key]);
    // Keys 0 to 63 begin. Keys 64 and 65 are refused without reaching Vulkan, as no bit is left
    // for them.
    EXPECT_EQ(queryCalls.size(), 64u);
    EXPECT_EQ(context.queries.mask, ~uint64_t{0});
    // Neither key was opened. An end recorded for them would name a query that is not active, so
    // nothing may be recorded while all 64 slots are taken.
    endQuery(context, 1000);
    endQuery(context, 1001);
    for (uint64_t key = 0; key < 64; ++key)
        endQuery(context, key);
    // The 64 begins and their 64 ends. The refused queries and the unmatched ends have added
    // nothing.
    EXPECT_EQ(queryCalls.size(), 128u);
    const std::vector<std::string> logged = log.messages();
    EXPECT_EQ(countOf(logged, "Too many overlapping transform feedback queries"), 1u);
    EXPECT_EQ(countOf(logged, "No matching query"), 1u);
}

// Without the feature beginQuery returns before it takes a pool, so no query pool is created and
// no bit of the mask is set.
TEST_F(StreamQueries, AnAdapterWithoutTransformFeedbackRecordsNothing) {
    adapter.transformFeedbackFeature = 0;
    beginQuery(context, 1, results[0]);
    EXPECT_TRUE(queryCalls.empty());
    EXPECT_TRUE(fake.callsNamed("vkCreateQueryPool").empty());
    EXPECT_EQ(context.queries.mask, 0u);
}

} // namespace
} // namespace korvalith::render::vulkan
