// Pipeline creation on a hand-made device state: the payload a description
// leaves, pipeline layouts and their set checks, ray-tracing groups,
// push-constant ranges and refused shader blobs. Layout and module
// creation are recorded behind volk's pointers.
#include "render/vulkan/growable_array.h"
#include "render/vulkan/pipelines/pipelines.h"
#include "render/vulkan/resources/resource_lists.h"
#include "vulkan/resources/recorded_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace korvalith::render::vulkan {
namespace {

using test::payloads;

// Pipeline descriptions are built from plain vectors and passed to the creation handler, which
// writes into a payload owned by the fixture. Fake layout and module functions copy what they are
// given, so a test can check the payload and also what would have reached Vulkan. The handler
// checks the layout before it makes any shader module, which is why a refused layout leaves the
// module record empty while a refused blob may follow a module already made. A test that creates
// more than once destroys and clears the payload first where the earlier attempt left something
// behind.
struct RecordedLayout {
    std::vector<VkDescriptorSetLayout> sets;
    std::vector<VkPushConstantRange> ranges;
};
std::vector<RecordedLayout> layouts;
// Both records are shared by all tests of the fixture and are cleared in SetUp.
std::vector<std::vector<uint32_t>> modules; // the code of each module
// Never reset, so handles stay distinct across tests, and never zero, so none looks like a null
// handle.
uint64_t nextHandle = 0x100;

VKAPI_ATTR VkResult VKAPI_CALL recordLayout(VkDevice, const VkPipelineLayoutCreateInfo* info,
                                            const VkAllocationCallbacks*, VkPipelineLayout* layout) {
    // Both arrays are copied, as the create info points to memory that is only promised for the
    // length of the call.
    layouts.push_back({{info->pSetLayouts, info->pSetLayouts + info->setLayoutCount},
                       {info->pPushConstantRanges, info->pPushConstantRanges + info->pushConstantRangeCount}});
    *layout = reinterpret_cast<VkPipelineLayout>(nextHandle++);
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL recordModule(VkDevice, const VkShaderModuleCreateInfo* info,
                                            const VkAllocationCallbacks*, VkShaderModule* module) {
    // Vulkan gives codeSize in bytes while pCode points to 32-bit words, hence the division by 4.
    modules.emplace_back(info->pCode, info->pCode + info->codeSize / 4);
    *module = reinterpret_cast<VkShaderModule>(nextHandle++);
    return VK_SUCCESS;
}

// Three different values, so the order of sets in a recorded layout shows which kind landed at
// which index.
const auto emptySets = reinterpret_cast<VkDescriptorSetLayout>(uintptr_t{0xE0});
const auto dynamicSets = reinterpret_cast<VkDescriptorSetLayout>(uintptr_t{0xD0});
const auto listSets = reinterpret_cast<VkDescriptorSetLayout>(uintptr_t{0xC0});

// A blob of the given code words and entry name; `cut` bytes short.
std::vector<uint8_t> blob(std::vector<uint32_t> code, const std::string& name, size_t cut = 0) {
    // The last header field is the code size in bytes. The blob is the header, the code, then the
    // name with its zero: two words and "main" give 16 + 8 + 5 = 29 bytes.
    const QVRShaderBlobHeader header{0x4444, 1, 0, static_cast<uint32_t>(code.size() * 4)};
    std::vector<uint8_t> bytes(sizeof header + code.size() * 4 + name.size() + 1);
    std::memcpy(bytes.data(), &header, sizeof header);
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!code.empty())
        std::memcpy(bytes.data() + sizeof header, code.data(), code.size() * 4);
    std::memcpy(bytes.data() + sizeof header + code.size() * 4, name.c_str(), name.size() + 1);
    // Shortens the blob from its end while the header keeps its numbers; a cut of 1 removes just
    // the name's terminating zero.
    bytes.resize(bytes.size() - cut);
    return bytes;
}

// Handle 40 resolves to a resource-list layout and handle 60 to the pipeline payload that the
// handler fills in place. No device is needed, because the two creation functions are replaced.
class PipelineCreation : public test::ResourceStates {
protected:
    void SetUp() override {
        ResourceStates::SetUp();
        savedLayout = vkCreatePipelineLayout;
        savedModule = vkCreateShaderModule;
        vkCreatePipelineLayout = recordLayout;
        vkCreateShaderModule = recordModule;
        layouts.clear();
        modules.clear();
        // The low limit lets the tests reach the first refused set index, 8, with small numbers.
        adapter.properties.properties.limits.maxBoundDescriptorSets = 8;
        state.adapter = &adapter;
        state.emptySetLayout = emptySets;
        state.dynamicUniformSetLayout = dynamicSets;
        listLayout.layout = listSets;
        payloads[40] = {QVRLayeredResourceType_ResourceListLayout, &listLayout};
        payloads[60] = {QVRLayeredResourceType_Pipeline, &pipeline};
        vertex = blob({0x07230203, 1, 2, 3}, "main");
        fragment = blob({0x07230203, 4, 5}, "shade");
    }

    void TearDown() override {
        // Frees what the last create left in the payload. It may also run after a refused creation
        // or a destroy of the test's own.
        destroyPipelineHandler(&context, nullptr, 60);
        vkCreatePipelineLayout = savedLayout;
        vkCreateShaderModule = savedModule;
        ResourceStates::TearDown();
    }

    // The stage points into the given bytes and does not copy them, so they must outlive the
    // create call.
    QVRPipelineStage stageOf(uint32_t bit, const std::vector<uint8_t>& bytes, uint32_t group = 0) {
        return {bit, group, bytes.size(), bytes.data()};
    }

    // The description only points into the vectors. They are arguments of this call, so they last
    // until the handler returns.
    void create(uint32_t type, const std::vector<QVRPipelineStage>& stages,
                const std::vector<QVRVulkanShaderInput>& inputs = {},
                const std::vector<QVRPushConstantRangeDesc>& ranges = {},
                const std::vector<QVRPipelineValueList>& blocks = {}) {
        const QVRPipelineDesc desc{type,
                                   static_cast<uint32_t>(stages.size()),
                                   stages.data(),
                                   static_cast<uint32_t>(blocks.size()),
                                   blocks.data(),
                                   static_cast<uint32_t>(inputs.size()),
                                   inputs.data(),
                                   static_cast<uint32_t>(ranges.size()),
                                   ranges.data()};
        createPipelineHandler(&context, &desc, 60);
    }

    QVRVulkanAdapter adapter{};
    QVRVulkanResourceListLayout listLayout{};
    QVRVulkanPipeline pipeline{};
    std::vector<uint8_t> vertex;
    std::vector<uint8_t> fragment;
    PFN_vkCreatePipelineLayout savedLayout = nullptr;
    PFN_vkCreateShaderModule savedModule = nullptr;
};

TEST_F(PipelineCreation, AGraphicsDescriptionLeavesItsModulesLayoutInputsRangesAndStates) {
    test::LogCapture log;
    // Value in the high half, state identifier in the low half. 4 in the high half of the next one
    // comes out as VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP.
    const uint64_t cullNone = uint64_t{0} << 32 | 4;
    const uint64_t strip = uint64_t{4} << 32 | 0;
    const std::vector<uint64_t> states = {cullNone, strip};
    // The one input fills two sets: the list layout behind handle 40 goes to set 1, and a dynamic
    // uniform range of 256 bytes to set 0.
    create(PipelineType_Graphics, {stageOf(0x1, vertex), stageOf(0x10, fragment)}, {{40, 1, 256, 0}},
           {{64, 16, 0x11}}, {{2, states.data()}});
    EXPECT_TRUE(log.messages().empty());
    ASSERT_EQ(pipeline.valid, 1);
    EXPECT_EQ(pipeline.bindPoint, VK_PIPELINE_BIND_POINT_GRAPHICS);
    EXPECT_NE(pipeline.layout, VK_NULL_HANDLE);
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[0], (std::vector<uint32_t>{0x07230203, 1, 2, 3}));
    EXPECT_EQ(modules[1], (std::vector<uint32_t>{0x07230203, 4, 5}));
    ASSERT_EQ(arrayCount(pipeline.stages), 2u);
    EXPECT_EQ(pipeline.stages[0].sType, VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    EXPECT_EQ(pipeline.stages[0].stage, VK_SHADER_STAGE_VERTEX_BIT);
    EXPECT_EQ(pipeline.stages[1].stage, VK_SHADER_STAGE_FRAGMENT_BIT);
    // The stage must use the module made from its own blob, so the two arrays run in the same
    // order.
    EXPECT_EQ(pipeline.stages[1].module, pipeline.modules[1]);
    EXPECT_STREQ(pipeline.stages[0].pName, "main");
    EXPECT_STREQ(pipeline.stages[1].pName, "shade");
    EXPECT_EQ(pipeline.stages[1].pSpecializationInfo, nullptr);
    ASSERT_EQ(pipeline.shaderInputCount, 1u);
    EXPECT_EQ(pipeline.shaderInputs[0].dynamicUniformSize, 256u);
    ASSERT_EQ(pipeline.pushConstantRangeCount, 1u);
    // The description gives size, offset, stages (64, 16, 0x11), an order that differs from
    // VkPushConstantRange, so the fields are checked one by one.
    EXPECT_EQ(pipeline.pushConstantRanges[0].stageFlags, 0x11u);
    EXPECT_EQ(pipeline.pushConstantRanges[0].offset, 16u);
    EXPECT_EQ(pipeline.pushConstantRanges[0].size, 64u);
    ASSERT_NE(pipeline.state.block, nullptr);
    // Pins the byte size of the state block; adding or removing a member that changes it fails
    // here.
    EXPECT_EQ(pipeline.state.size, 1152u);
    EXPECT_EQ(pipeline.state.block->rasterization.cullMode, VK_CULL_MODE_NONE);
    EXPECT_EQ(pipeline.state.block->inputAssembly.topology, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
    // The dynamic buffer at set 0, the list at set 1.
    ASSERT_EQ(layouts.size(), 1u);
    EXPECT_EQ(layouts[0].sets, (std::vector<VkDescriptorSetLayout>{dynamicSets, listSets}));
    ASSERT_EQ(layouts[0].ranges.size(), 1u);
    EXPECT_EQ(layouts[0].ranges[0].size, 64u);
}

// Vulkan takes a layout's sets as an array indexed by set number, so gaps need a placeholder. With
// inputs at 0 and 3 the array has four entries, and 1 and 2 hold the empty layout.
TEST_F(PipelineCreation, SetsNoInputNamesBelowTheHighestKeepTheEmptyLayout) {
    create(PipelineType_Graphics, {stageOf(0x1, vertex)}, {{40, 0, 0, 0}, {0, 0, 128, 3}});
    ASSERT_EQ(layouts.size(), 1u);
    EXPECT_EQ(layouts[0].sets, (std::vector<VkDescriptorSetLayout>{listSets, emptySets, emptySets, dynamicSets}));
    EXPECT_EQ(pipeline.valid, 1);

    destroyPipelineHandler(&context, nullptr, 60);
    // The second description starts from a zeroed payload, so nothing of the first can be mistaken
    // for its result.
    pipeline = {};
    layouts.clear();
    create(PipelineType_Graphics, {stageOf(0x1, vertex)});
    ASSERT_EQ(layouts.size(), 1u);
    // With no inputs there is no highest set, and the layout has no sets at all.
    EXPECT_TRUE(layouts[0].sets.empty());
}

// A bad input stops creation before anything is made: no layout, no module, and a payload that
// stays invalid.
TEST_F(PipelineCreation, RefusedLayoutsLeaveThePipelineInvalidWithTheirMessage) {
    struct Case {
        std::vector<QVRVulkanShaderInput> inputs;
        std::string message;
    };
    // In order: two inputs claim set 2, one input uses set 2 for both its list and its dynamic
    // buffer, a list and then a dynamic buffer lie past the limit, and a handle has no payload.
    // Set 8 is refused because a limit of 8 allows 0 to 7.
    const std::vector<Case> cases = {
        {{{40, 2, 0, 0}, {0, 0, 64, 2}},
         "Conflict in PipelineDesc::shaderInputs[1], descriptor set 2 is used by another input"},
        {{{40, 2, 64, 2}}, "Conflict in PipelineDesc::shaderInputs[0], descriptor set 2 is used by another input"},
        {{{40, 8, 0, 0}}, "Descriptor set index 8 exceeds the maximum descriptor set count (8)"},
        {{{0, 0, 16, 100}}, "Descriptor set index 100 exceeds the maximum descriptor set count (8)"},
        {{{41, 0, 0, 0}}, "Access to an invalid ResourceListLayout handle"},
    };
    for (const Case& c : cases) {
        test::LogCapture log;
        destroyPipelineHandler(&context, nullptr, 60);
        pipeline = {};
        layouts.clear();
        modules.clear();
        create(PipelineType_Graphics, {stageOf(0x1, vertex)}, c.inputs);
        EXPECT_EQ(log.messages(), (std::vector<std::string>{c.message, "Pipeline creation failed, invalid layout"}));
        EXPECT_EQ(pipeline.valid, 0);
        EXPECT_TRUE(layouts.empty());
        // Shows that the layout is checked ahead of the shader blobs.
        EXPECT_TRUE(modules.empty()) << c.message;
    }
}

// The device's limit is capped, so 1000 counts as 64 and set 64 is the first index refused.
TEST_F(PipelineCreation, ALimitAbove64SetsIsHeldTo64) {
    adapter.properties.properties.limits.maxBoundDescriptorSets = 1000;
    test::LogCapture log;
    create(PipelineType_Graphics, {stageOf(0x1, vertex)}, {{0, 0, 64, 64}});
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Descriptor set index 64 exceeds the maximum descriptor set count (64)",
                                        "Pipeline creation failed, invalid layout"}));
}

// The stage count is checked before the handler writes anything, which the byte comparison with a
// zeroed payload shows.
TEST_F(PipelineCreation, AComputeDescriptionWithTwoStagesIsRefusedBeforeThePayloadIsTouched) {
    test::LogCapture log;
    create(PipelineType_Compute, {stageOf(0x20, vertex), stageOf(0x20, fragment)});
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Compute pipeline descriptor must contains exactly one stage"});
    const QVRVulkanPipeline untouched{};
    EXPECT_EQ(std::memcmp(&pipeline, &untouched, sizeof pipeline), 0);
    EXPECT_TRUE(layouts.empty());

    // The same payload can be used straight away, as the refused call left nothing in it to
    // release.
    create(PipelineType_Compute, {stageOf(0x20, vertex)});
    EXPECT_EQ(pipeline.valid, 1);
    EXPECT_EQ(pipeline.bindPoint, VK_PIPELINE_BIND_POINT_COMPUTE);
}

// Group numbers run through all ray-generation groups, then miss, then hit, and a stage's own
// index counts within its kind. With one raygen and two miss groups, miss 1 becomes 1 + 1 = 2 and
// hit 0 becomes 1 + 2 + 0 = 3.
TEST_F(PipelineCreation, RayTracingStagesAreGroupedRaygenThenMissThenHit) {
    create(PipelineType_RayTracing,
           {stageOf(0x100, vertex, 0), stageOf(0x800, vertex, 0), stageOf(0x800, vertex, 1), stageOf(0x400, vertex, 0),
            stageOf(0x2000, vertex, 0)});
    ASSERT_EQ(pipeline.valid, 1);
    EXPECT_EQ(pipeline.bindPoint, VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR);
    EXPECT_EQ(pipeline.rayGenerationGroupCount, 1u);
    EXPECT_EQ(pipeline.missGroupCount, 2u);
    EXPECT_EQ(pipeline.hitGroupCount, 1u);
    EXPECT_EQ(pipeline.groupCount, 4u);
    ASSERT_EQ(arrayCount(pipeline.groupIndices), 5u);
    const uint32_t expected[] = {0, 1, 2, 3, noShaderGroup}; // the callable stage has no group
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(pipeline.groupIndices[i], expected[i]) << "stage " << i;
}

TEST_F(PipelineCreation, AGroupIndexNoStageCanFillIsRefused) {
    test::LogCapture log;
    // A count that includes this index would be the index plus one, which wraps to 0 in 32 bits.
    create(PipelineType_RayTracing, {stageOf(0x100, vertex, 0), stageOf(0x800, vertex, 0xFFFFFFFF)});
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"Pipeline creation failed, invalid shader group index 4294967295"});
    EXPECT_EQ(pipeline.valid, 0);
}

TEST_F(PipelineCreation, SeventeenPushConstantRangesAreCutToSixteenWithAMessage) {
    std::vector<QVRPushConstantRangeDesc> ranges;
    // Ranges of 4 bytes laid end to end, so the offset tells which range is which.
    for (uint32_t i = 0; i < 17; ++i)
        ranges.push_back({4, 4 * i, 0x10});
    test::LogCapture log;
    create(PipelineType_Graphics, {stageOf(0x1, vertex)}, {}, ranges);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"pushConstantRangeCount > 16"});
    ASSERT_EQ(layouts.size(), 1u);
    ASSERT_EQ(layouts[0].ranges.size(), 16u);
    // The first sixteen are kept: range 15 starts at 4 * 15 = 60, and the one at 64 is dropped.
    EXPECT_EQ(layouts[0].ranges[15].offset, 60u);
    EXPECT_EQ(pipeline.pushConstantRangeCount, 17u);
    EXPECT_EQ(pipeline.valid, 1);
}

// The bad blob is always the second stage, after a good vertex stage, so the test also shows that
// stages are handled in order and that a late failure still leaves the pipeline invalid.
TEST_F(PipelineCreation, BlobsThatAreMissingOrDoNotHoldTheirPartsAreRefused) {
    struct Case {
        std::vector<uint8_t> bytes;
        // Needed besides the bytes because the case is about the stage's code pointer being null,
        // which is set by hand below.
        bool null;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, true, "Shader blob is NULL"},
        {blob({1, 2}, "main", 1), false, "Shader blob is invalid"},  // no terminating zero
        {blob({1, 2}, "", 1), false, "Shader blob is invalid"},      // no name at all
        {blob({}, "main"), false, "Shader blob is invalid"},         // no code
        {std::vector<uint8_t>(15), false, "Shader blob is invalid"}, // shorter than its header
    };
    for (const Case& c : cases) {
        // The module of the good stage was kept by the case before, so it is released before the
        // payload is zeroed.
        destroyPipelineHandler(&context, nullptr, 60);
        pipeline = {};
        modules.clear();
        test::LogCapture log;
        QVRPipelineStage stage = stageOf(0x10, c.bytes);
        if (c.null)
            stage.code = nullptr;
        create(PipelineType_Graphics, {stageOf(0x1, vertex), stage});
        EXPECT_EQ(log.messages(), std::vector<std::string>{c.message});
        EXPECT_EQ(pipeline.valid, 0);
        EXPECT_EQ(modules.size(), 1u) << "the first stage was made";
    }
    // A blob whose code size is not whole words.
    std::vector<uint8_t> odd = blob({1, 2}, "main");
    // Byte 12 is the low byte of the header's code size, which falls from 8 to 7 and is no longer
    // a multiple of 4.
    odd[12] = 7;
    destroyPipelineHandler(&context, nullptr, 60);
    pipeline = {};
    test::LogCapture log;
    create(PipelineType_Graphics, {stageOf(0x1, odd)});
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Shader blob is invalid"});
}

// Unknown values do not stop creation: they are logged and replaced, stages by the vertex stage
// and the type by graphics. 0x4000 is 16384 in the message, and 0x3 is refused because it sets two
// bits where one stage is expected. The stages are translated before the pipeline type.
TEST_F(PipelineCreation, UnknownStageBitsAndPipelineTypesAreLoggedAndReplaced) {
    test::LogCapture log;
    create(7, {stageOf(0x4000, vertex), stageOf(0x3, vertex)});
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"invalid stage type (16384)", "invalid stage type (3)",
                                                        "invalid pipeline type (7)"}));
    EXPECT_EQ(log.categories(),
              (std::vector<std::string>{"EnumTranslatorVK", "EnumTranslatorVK", "EnumTranslatorVK"}));
    ASSERT_EQ(pipeline.valid, 1);
    EXPECT_EQ(pipeline.stages[0].stage, VK_SHADER_STAGE_VERTEX_BIT);
    EXPECT_EQ(pipeline.stages[1].stage, VK_SHADER_STAGE_VERTEX_BIT);
    EXPECT_EQ(pipeline.bindPoint, VK_PIPELINE_BIND_POINT_GRAPHICS);
}

// Vulkan objects go to the frame's deferred list to be destroyed later, while the payload's own
// memory is released at once.
TEST_F(PipelineCreation, DestroyingDefersTheLayoutAndModulesAndFreesTheRest) {
    create(PipelineType_Graphics, {stageOf(0x1, vertex), stageOf(0x10, fragment)});
    ASSERT_EQ(pipeline.valid, 1);
    // The handles are copied out first, because destroying clears the payload they are read from.
    const auto layout = reinterpret_cast<uint64_t>(pipeline.layout);
    const auto module1 = reinterpret_cast<uint64_t>(pipeline.modules[1]);
    destroyPipelineHandler(&context, nullptr, 60);
    EXPECT_EQ(pipeline.valid, 0);
    EXPECT_EQ(pipeline.state.block, nullptr);
    EXPECT_EQ(pipeline.stages, nullptr);
    EXPECT_EQ(pipeline.entryNames, nullptr);
    // One layout and two modules, with the layout first, so entry 2 is the second stage's module.
    ASSERT_EQ(arrayCount(frame.deferred), 3u);
    EXPECT_EQ(frame.deferred[0].kind, QVRVulkanDeferredKind_PipelineLayout);
    EXPECT_EQ(frame.deferred[0].handle, layout);
    EXPECT_EQ(frame.deferred[2].kind, QVRVulkanDeferredKind_ShaderModule);
    EXPECT_EQ(frame.deferred[2].handle, module1);
    setArrayCount(frame.deferred, 0);
}

} // namespace
} // namespace korvalith::render::vulkan
