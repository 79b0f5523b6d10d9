// Ray tracing on a hand-made device state that enabled ray-tracing
// pipelines, with memory from the fake device and every ray-tracing call
// recorded behind volk's pointers (lavapipe has none of the extensions):
// acceleration-structure builds and updates, shader binding tables and
// their layout, group numbering of the ray-tracing variant, TraceRays, and
// that all of it records nothing on a device without ray tracing.
#include "korvalith/render/qvr_command_payloads.h"
#include "render/contexts/description_copy.h"
#include "render/memory/qvr_array.h"
#include "render/vulkan/commands/command_execution.h"
#include "render/vulkan/frames/object_pools.h"
#include "render/vulkan/frames/submission_completion.h"
#include "render/vulkan/growable_array.h"
#include "render/vulkan/hash_map.h"
#include "render/vulkan/pipelines/pipeline_binding.h"
#include "render/vulkan/pipelines/pipeline_variants.h"
#include "render/vulkan/ray_tracing/acceleration_structures.h"
#include "render/vulkan/ray_tracing/shader_binding_tables.h"
#include "fake_vulkan_device.h"
#include "vulkan/resources/recorded_device.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

namespace korvalith::render::vulkan {
namespace {

using test::barriers;
using test::countOf;
using test::formatNamed;
using test::payloads;

// Addresses the fakes hand out: a buffer's is its handle shifted up, a
// structure's its handle in a range of its own.
uint64_t fakeBufferAddress(VkBuffer buffer) { return reinterpret_cast<uint64_t>(buffer) << 20; }
// The first structure, 0x900, gets 0xAC0000000900, while buffer 0x71 gets 0x7100000. The ranges
// lie far apart, so an address taken from the wrong kind of object cannot pass a comparison by
// chance.
uint64_t fakeStructureAddress(VkAccelerationStructureKHR structure) {
    return 0xAC0000000000 | reinterpret_cast<uint64_t>(structure);
}
// Sizes the fake reports for a build: they grow with the primitives.
VkDeviceSize fakeStructureSize(uint64_t primitives) { return 1024 + 256 * primitives; }
// Build and update scratch sizes differ so that a test can tell from the size of the scratch
// buffer which of the two the code asked for.
constexpr VkDeviceSize fakeBuildScratch = 2048;
constexpr VkDeviceSize fakeUpdateScratch = 768;
// Used both as the adapter's reported handle size and as the number of bytes groupHandles writes
// per group; the two have to agree for the table offsets in the tests to hold.
constexpr uint32_t handleSize = 32;

// One entry of a vkCmdBuildAccelerationStructuresKHR call. Geometries and ranges are copied into
// vectors because the caller's arrays need only live for the duration of the call, while the tests
// look at them afterwards.
struct RecordedBuild {
    VkAccelerationStructureTypeKHR type;
    VkBuildAccelerationStructureModeKHR mode;
    VkBuildAccelerationStructureFlagsKHR flags;
    // In the update tests this equals destination, which is how an update in place shows.
    VkAccelerationStructureKHR source;
    VkAccelerationStructureKHR destination;
    std::vector<VkAccelerationStructureGeometryKHR> geometries;
    // Parallel to geometries: ranges[g] belongs to geometries[g].
    std::vector<VkAccelerationStructureBuildRangeInfoKHR> ranges;
    // The address alone; tests find the buffer behind it by running the handles in fake.buffers
    // through fakeBufferAddress.
    VkDeviceAddress scratch;
};

// A buffer copy together with the data it would have moved. The bytes are taken while the copy is
// being recorded, so they stay readable after the staging memory is reused or freed.
struct RecordedCopy {
    VkBuffer source;
    VkBuffer destination;
    std::vector<VkBufferCopy> regions;
    std::vector<uint8_t> bytes; // the source bytes of every region, in order
};

// What the fakes saw since the last reset. Tests assign {} to it after their preparations, so that
// the counts that follow cover only the operation under test.
struct Recorded {
    // Holds only the entry points whose fakes push a name: size queries, address queries and
    // structure creation leave no entry here, so an empty list alone does not rule those out.
    std::vector<std::string> calls;
    std::vector<RecordedBuild> builds;
    std::vector<RecordedCopy> copies;
    std::vector<std::vector<uint32_t>> sizeQueries; // maximum primitive counts
    std::vector<VkAccelerationStructureCreateInfoKHR> structures;
    std::vector<VkRayTracingShaderGroupCreateInfoKHR> groups;
    uint32_t maxRecursion = 0;
    uint32_t pipelineStages = 0;
    std::array<uint32_t, 3> handleQuery{}; // first group, count, bytes
    // In the argument order of vkCmdTraceRaysKHR: ray generation, miss, hit, callable.
    std::array<VkStridedDeviceAddressRegionKHR, 4> traced{};
    std::array<uint32_t, 3> traceSize{};
    VkPipelineBindPoint boundPoint{};
};
// Global because Vulkan entry points are plain functions with no user pointer through which a
// fixture could be reached.
Recorded recorded;
// Set by SetUp and cleared by TearDown; copyBuffer reads the memory of the running test's fake
// device through it.
test::FakeVulkanDevice* activeFake = nullptr;
// Not reset between tests, so a structure handle is not handed out twice in one run and a stale
// one cannot match a new structure.
uint64_t nextStructure = 0x900;

// Stands in for the copy by reading its source. It looks up which memory the source buffer is
// bound to and at what offset, then appends the bytes of each region in turn. Three regions of 64
// bytes give 192 bytes with region r at 64 * r, whatever the source offsets were. The destination
// memory is not written, so tests check copy.bytes instead.
VKAPI_ATTR void VKAPI_CALL copyBuffer(VkCommandBuffer, VkBuffer source, VkBuffer destination, uint32_t count,
                                      const VkBufferCopy* regions) {
    recorded.calls.push_back("vkCmdCopyBuffer");
    RecordedCopy copy{source, destination, {regions, regions + count}, {}};
    // The map gives the memory handle first and the offset within it second. at() throws for a
    // source buffer that was not bound to memory, which fails the test at once.
    const auto binding = activeFake->bindings.at(reinterpret_cast<uint64_t>(source));
    const char* bytes = activeFake->memory.at(binding.first).bytes + binding.second;
    for (uint32_t i = 0; i < count; ++i)
        copy.bytes.insert(copy.bytes.end(), bytes + regions[i].srcOffset, bytes + regions[i].srcOffset + regions[i].size);
    recorded.copies.push_back(std::move(copy));
}
VKAPI_ATTR VkDeviceAddress VKAPI_CALL bufferAddress(VkDevice, const VkBufferDeviceAddressInfo* info) {
    return fakeBufferAddress(info->buffer);
}
// Derives the structure size from the sum over all geometries: counts {2, 6} add up to 8 and
// report 1024 + 256 * 8 = 3072 bytes. The scratch sizes are constant, so they identify the kind of
// build and not its size.
VKAPI_ATTR void VKAPI_CALL buildSizes(VkDevice, VkAccelerationStructureBuildTypeKHR,
                                      const VkAccelerationStructureBuildGeometryInfoKHR* build, const uint32_t* counts,
                                      VkAccelerationStructureBuildSizesInfoKHR* sizes) {
    std::vector<uint32_t> maxCounts(counts, counts + build->geometryCount);
    uint64_t primitives = 0;
    for (uint32_t count : maxCounts)
        primitives += count;
    recorded.sizeQueries.push_back(maxCounts);
    sizes->accelerationStructureSize = fakeStructureSize(primitives);
    sizes->buildScratchSize = fakeBuildScratch;
    sizes->updateScratchSize = fakeUpdateScratch;
}
// Keeps a shallow copy of the create info: plain fields such as type, size and buffer stay valid,
// but a pNext chain must not be followed later.
VKAPI_ATTR VkResult VKAPI_CALL createStructure(VkDevice, const VkAccelerationStructureCreateInfoKHR* info,
                                               const VkAllocationCallbacks*, VkAccelerationStructureKHR* structure) {
    recorded.structures.push_back(*info);
    *structure = reinterpret_cast<VkAccelerationStructureKHR>(nextStructure++);
    return VK_SUCCESS;
}
// Only the fact of the call is kept. Destruction is deferred in the code under test, so this entry
// shows that the deferred work has really run.
VKAPI_ATTR void VKAPI_CALL destroyStructure(VkDevice, VkAccelerationStructureKHR, const VkAllocationCallbacks*) {
    recorded.calls.push_back("vkDestroyAccelerationStructureKHR");
}
VKAPI_ATTR VkDeviceAddress VKAPI_CALL structureAddress(VkDevice,
                                                       const VkAccelerationStructureDeviceAddressInfoKHR* info) {
    return fakeStructureAddress(info->accelerationStructure);
}
// Flattens a call with several builds into one RecordedBuild each, so a test reads the builds in
// order without caring how they were batched.
VKAPI_ATTR void VKAPI_CALL buildStructures(VkCommandBuffer, uint32_t count,
                                           const VkAccelerationStructureBuildGeometryInfoKHR* builds,
                                           const VkAccelerationStructureBuildRangeInfoKHR* const* ranges) {
    recorded.calls.push_back("vkCmdBuildAccelerationStructuresKHR");
    for (uint32_t i = 0; i < count; ++i) {
        const VkAccelerationStructureBuildGeometryInfoKHR& build = builds[i];
        recorded.builds.push_back({build.type, build.mode, build.flags, build.srcAccelerationStructure,
                                   build.dstAccelerationStructure,
                                   {build.pGeometries, build.pGeometries + build.geometryCount},
                                   {},
                                   build.scratchData.deviceAddress});
        // ranges holds one pointer per build, each to as many entries as that build has
        // geometries. They are appended here because the braced initialiser above has no pointer
        // pair for them.
        for (uint32_t g = 0; g < build.geometryCount; ++g)
            recorded.builds.back().ranges.push_back(ranges[i][g]);
    }
}
// Looks at the first create info only and hands back the same pipeline handle each time. The
// number of entries it leaves in calls is therefore what shows whether a variant was reused or
// made again.
VKAPI_ATTR VkResult VKAPI_CALL createRayTracingPipelines(VkDevice, VkDeferredOperationKHR, VkPipelineCache,
                                                         uint32_t, const VkRayTracingPipelineCreateInfoKHR* info,
                                                         const VkAllocationCallbacks*, VkPipeline* pipeline) {
    recorded.calls.push_back("vkCreateRayTracingPipelinesKHR");
    recorded.groups.assign(info->pGroups, info->pGroups + info->groupCount);
    recorded.maxRecursion = info->maxPipelineRayRecursionDepth;
    recorded.pipelineStages = info->stageCount;
    *pipeline = reinterpret_cast<VkPipeline>(uintptr_t{0xBEE0});
    return VK_SUCCESS;
}
// Group g's handle is handleSize bytes of 0x10 + g.
VKAPI_ATTR VkResult VKAPI_CALL groupHandles(VkDevice, VkPipeline, uint32_t first, uint32_t count, size_t bytes,
                                            void* data) {
    // Only the latest query is kept; a table test expects one query that covers the whole
    // pipeline.
    recorded.handleQuery = {first, count, static_cast<uint32_t>(bytes)};
    // Asked for 7 groups from 0, it fills bytes 192 to 223 with 0x16 for group 6. The test against
    // bytes stops the loop before a group that would not fit into the caller's buffer.
    for (uint32_t g = 0; g < count && (g + 1) * handleSize <= bytes; ++g)
        std::memset(static_cast<uint8_t*>(data) + g * handleSize, 0x10 + first + g, handleSize);
    return VK_SUCCESS;
}
// Copies the four regions by value, since they may be locals of the caller. All four pointers are
// dereferenced, as Vulkan requires them to be valid even for an empty region.
VKAPI_ATTR void VKAPI_CALL traceRays(VkCommandBuffer, const VkStridedDeviceAddressRegionKHR* generation,
                                     const VkStridedDeviceAddressRegionKHR* miss,
                                     const VkStridedDeviceAddressRegionKHR* hit,
                                     const VkStridedDeviceAddressRegionKHR* callable, uint32_t width, uint32_t height,
                                     uint32_t depth) {
    recorded.calls.push_back("vkCmdTraceRaysKHR");
    recorded.traced = {*generation, *miss, *hit, *callable};
    recorded.traceSize = {width, height, depth};
}
VKAPI_ATTR void VKAPI_CALL bindPipeline(VkCommandBuffer, VkPipelineBindPoint point, VkPipeline) {
    recorded.calls.push_back("vkCmdBindPipeline");
    recorded.boundPoint = point;
}
VKAPI_ATTR void VKAPI_CALL pushConstants(VkCommandBuffer, VkPipelineLayout, VkShaderStageFlags, uint32_t, uint32_t,
                                         const void*) {
    recorded.calls.push_back("vkCmdPushConstants");
}

#define KORVALITH_RAY_TRACING_FAKES(X)                                \
    X(vkCmdCopyBuffer, copyBuffer)                                    \
    X(vkGetBufferDeviceAddressKHR, bufferAddress)                     \
    X(vkGetAccelerationStructureBuildSizesKHR, buildSizes)            \
    X(vkCreateAccelerationStructureKHR, createStructure)              \
    X(vkDestroyAccelerationStructureKHR, destroyStructure)            \
    X(vkGetAccelerationStructureDeviceAddressKHR, structureAddress)   \
    X(vkCmdBuildAccelerationStructuresKHR, buildStructures)           \
    X(vkCreateRayTracingPipelinesKHR, createRayTracingPipelines)      \
    X(vkGetRayTracingShaderGroupHandlesKHR, groupHandles)             \
    X(vkCmdTraceRaysKHR, traceRays)                                   \
    X(vkCmdBindPipeline, bindPipeline)                                \
    X(vkCmdPushConstants, pushConstants)

// Fixture that gives the handlers a device state with ray tracing switched on. Allocator, object
// pools and frame context are the real ones working on the fake device, while the entry points
// listed above are swapped for recording fakes from SetUp to TearDown. Buffers live under handles
// 60 and 61, a pipeline goes under 50, and structures go wherever a test puts them with
// structureAt.
class RayTracingDevice : public test::ResourceStates {
protected:
    void SetUp() override {
        ResourceStates::SetUp();
        activeFake = &fake;
        adapter.properties.properties.limits = fake.limits;
        // The offsets expected by the table tests follow from these three values. A 32-byte handle
        // with 8 inline bytes rounds up to a 64-byte stride, and each region starts at a multiple
        // of 64.
        adapter.rayTracingProperties.shaderGroupHandleSize = handleSize;
        adapter.rayTracingProperties.shaderGroupHandleAlignment = 32;
        adapter.rayTracingProperties.shaderGroupBaseAlignment = 64;
        const VmaAllocatorCreateInfo info{0, test::FakeVulkanDevice::physicalDevice(),
                                          test::FakeVulkanDevice::device(), nullptr, VK_NULL_HANDLE,
                                          VK_API_VERSION_1_1};
        ASSERT_EQ(vmaCreateAllocator(&info, &state.allocator), VK_SUCCESS);
        // All queue kinds share family 0.
        const uint32_t families[queueKindCount] = {0, 0, 0};
        state.device = test::FakeVulkanDevice::device();
        state.adapter = &adapter;
        // The switch the ray-tracing handlers go by: the last test of ShaderBindingTables sets it
        // to 0 and expects the same handlers to record nothing.
        state.rayTracingPipeline = 1;
        state.pools = createObjectPools(VK_NULL_HANDLE, state.device, state.allocator, families, {0, 0});
        ASSERT_NE(state.pools, nullptr);
        // The frame context is initialised a second time so that it works with the allocator and
        // pools made just above; the old contents have to be released first.
        releaseFrameContext(&frame);
        initFrameContext(&frame, VK_NULL_HANDLE, state.device, state.allocator, state.pools);
// The old pointer is saved before it is overwritten; the other way round, TearDown would put the
// fake back.
#define KORVALITH_INSTALL(entry, standIn) \
    saved.entry = entry;                  \
    entry = standIn;
        KORVALITH_RAY_TRACING_FAKES(KORVALITH_INSTALL)
#undef KORVALITH_INSTALL
        recorded = {};
        // Some messages are logged only once per process. Without these resets a test that expects
        // one would fail whenever an earlier test had already caused it.
        resetAccelerationStructureLogOnce();
        resetPipelineBindingLogOnce();
        // Handles 60 and 61 are the vertex and index buffer that the geometry records and shader
        // record patches in this file name.
        payloads[60] = {QVRLayeredResourceType_Buffer, &vertices};
        payloads[61] = {QVRLayeredResourceType_Buffer, &indices};
        // Invented handles with no memory behind them, giving the addresses 0x7100000 and
        // 0x7200000. They were not created through the fake device, so fake.buffers does not list
        // them.
        vertices.buffer = reinterpret_cast<VkBuffer>(uintptr_t{0x71});
        indices.buffer = reinterpret_cast<VkBuffer>(uintptr_t{0x72});
    }

    // Takes things down in the order they depend on each other. The structures go first, which
    // only queues their Vulkan objects on the frame; finishSubmission then carries out the queued
    // destruction; only after that may the pools and the allocator go. The fakes have to stay
    // installed until then, because the queued work still calls vkDestroyAccelerationStructureKHR.
    void TearDown() override {
        // With ray tracing switched off the creation handler makes nothing, so there is nothing to
        // give back.
        for (auto& [handle, structure] : structures)
            if (state.rayTracingPipeline)
                destroyAccelerationStructureHandler(&context, nullptr, handle);
        // The test assembled this pipeline by hand, so no destroy handler is run for it and its
        // state block and arrays are released one by one.
        freePipelineStateBlock(pipeline.state);
        releaseArray(pipeline.stages);
        releaseArray(pipeline.groupIndices);
        releaseHashMap(context.binding.localMap);
        releaseArray(context.binding.localPipelines);
        releaseArray(context.binding.localOwners);
        if (state.pools) {
            // Staging blocks are retired from the frame before the submission is finished, so that
            // the memory behind the recorded uploads is released with it.
            retireStagingBlocks(&frame);
            finishSubmission(&state, 0);
            destroyObjectPools(state.pools);
            state.pools = nullptr;
            vmaDestroyAllocator(state.allocator);
        }
#define KORVALITH_RESTORE(entry, standIn) entry = saved.entry;
        // Comes after finishSubmission, which still needs the recording destroy function.
        KORVALITH_RAY_TRACING_FAKES(KORVALITH_RESTORE)
#undef KORVALITH_RESTORE
        activeFake = nullptr;
        ResourceStates::TearDown();
    }

    // A payload under `handle` for the creation handler to fill.
    QVRVulkanAccelerationStructure& structureAt(QVRResourceHandle handle) {
        // std::map does not move its elements, so both the returned reference and the pointer in
        // payloads stay good while a test adds structures under other handles.
        auto& structure = structures[handle];
        // Starts from an empty payload when a handle is used again. Whatever the old one held must
        // have been destroyed before, since its Vulkan handles are overwritten here.
        structure = {};
        payloads[handle] = {QVRLayeredResourceType_AccelerationStructure, &structure};
        return structure;
    }

    // Builds the description and runs the creation handler. The caller registers the payload with
    // structureAt first, because the handler finds the structure to fill through the handle. Type
    // 1 is bottom level and takes geometries; type 0 is top level and takes instances.
    void create(QVRResourceHandle handle, uint32_t type, uint32_t flags, uint32_t geometryCount,
                const void* geometries, uint32_t instanceCount = 0, const void* instances = nullptr) {
        QVRAccelerationStructureDesc desc{{}, geometryCount, geometries, instanceCount, instances};
        const uint32_t head[2] = {type, flags};
        // Type and flags fill the first eight of the opaque bytes, four each, so create(40, 1, 4,
        // ...) starts with the words 1 and 4.
        std::memcpy(desc.opaque, head, sizeof head);
        createAccelerationStructureHandler(&context, &desc, handle);
    }

    // A ray-tracing pipeline payload under handle 50 with these stages
    // (stage bit, group index within its kind), numbered as pipeline
    // creation numbers them.
    void rayTracingPipeline(std::initializer_list<std::pair<VkShaderStageFlagBits, uint32_t>> stages,
                            uint32_t generation, uint32_t miss, uint32_t hit) {
        pipeline.valid = 1;
        pipeline.bindPoint = VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR;
        pipeline.layout = reinterpret_cast<VkPipelineLayout>(uintptr_t{0x4A});
        // The state block has to be there before the recursion depth can be written into it, hence
        // the null check in between.
        buildPipelineStateBlock(0, nullptr, pipeline.state);
        ASSERT_NE(pipeline.state.block, nullptr);
        pipeline.state.block->maxRayRecursionDepth = 3;
        pipeline.rayGenerationGroupCount = generation;
        pipeline.missGroupCount = miss;
        pipeline.hitGroupCount = hit;
        pipeline.groupCount = generation + miss + hit;
        for (const auto& [stage, index] : stages) {
            VkPipelineShaderStageCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
            info.stage = stage;
            appendToArray(pipeline.stages, info);
            // Turns an index within a kind into a group number. With 2 ray-generation, 3 miss and
            // 2 hit groups the kinds start at 0, 2 and 5, so miss group 2 becomes 4 and hit group
            // 1 becomes 6.
            const uint32_t first = stage == VK_SHADER_STAGE_RAYGEN_BIT_KHR ? 0
                                   : stage == VK_SHADER_STAGE_MISS_BIT_KHR ? generation
                                                                           : generation + miss;
            // A callable stage stays in the stage list and keeps its position there, but belongs
            // to no group. stages and groupIndices grow together, so entry i of one describes
            // entry i of the other.
            appendToArray(pipeline.groupIndices, stage == VK_SHADER_STAGE_CALLABLE_BIT_KHR ? noShaderGroup
                                                                                            : first + index);
        }
        payloads[50] = {QVRLayeredResourceType_Pipeline, &pipeline};
    }

    test::FakeVulkanDevice fake;
    QVRVulkanAdapter adapter{};
    QVRVulkanBuffer vertices{};
    QVRVulkanBuffer indices{};
    QVRVulkanPipeline pipeline{};
    // Holds the structures a test has registered; TearDown destroys what is still in it.
    std::map<QVRResourceHandle, QVRVulkanAccelerationStructure> structures;
    // One field per faked entry point, typed with Vulkan's own function pointer type, so a fake
    // with a wrong signature fails to compile when it is installed.
    struct {
#define KORVALITH_SAVED_FIELD(entry, standIn) PFN_##entry entry;
        KORVALITH_RAY_TRACING_FAKES(KORVALITH_SAVED_FIELD)
#undef KORVALITH_SAVED_FIELD
    } saved{};
};

// Tells whether a destruction is waiting on the frame. Kind and handle both have to match, since
// handles of different kinds of objects may share a number.
bool deferred(const QVRVulkanFrameContext& frame, QVRVulkanDeferredKind kind, uint64_t handle) {
    for (uint32_t i = 0; i < arrayCount(frame.deferred); ++i)
        if (frame.deferred[i].kind == kind && frame.deferred[i].handle == handle)
            return true;
    return false;
}

// Accepts a barrier of exactly one global memory barrier and no image barriers. Stages and access
// masks are compared for equality, so an extra bit fails as well as a missing one.
bool isGlobalBarrier(const test::RecordedBarrier& barrier, VkPipelineStageFlags source,
                     VkPipelineStageFlags destination, VkAccessFlags sourceAccess, VkAccessFlags destinationAccess) {
    return barrier.sourceStages == source && barrier.destinationStages == destination &&
           barrier.memory.size() == 1 && barrier.images.empty() && barrier.memory[0].srcAccessMask == sourceAccess &&
           barrier.memory[0].dstAccessMask == destinationAccess;
}

// A TraceRays payload as the framework records it: the push-constant byte
// count follows the entry count.
struct TraceCommand {
    QVRTraceRaysPayload payload;
    // The tests' initialisers stop at the payload, which leaves this zero: their traces carry no
    // push constants.
    uint32_t pushByteCount;
};

constexpr auto buildStage = VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR;
constexpr auto rayStage = VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR;
constexpr auto structureWrite = VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR;
constexpr auto structureRead = VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR;

// A record with fixed values that tests can recompute: highest vertex 11, stride 12 (three
// floats), vertices in buffer 60 at 0x40, indices in buffer 61 at 0x80, and a transform offset of
// 0x30 with no transform buffer. Only index format and primitive count vary.
QVRAccelerationTriangles triangles(uint32_t indexFormat, uint32_t primitives) {
    return {0, VK_GEOMETRY_OPAQUE_BIT_KHR, primitives, indexFormat, 11, formatNamed("R32G32B32_SFLOAT"), 12, 60, 61, 0,
            0x40, 0x80, 0x30};
}

// Runs one geometry through creation for each index format. The numbers 4, 2 and 0 map to 32-bit,
// 16-bit and no indices; 7 is not known and falls back to 16-bit with one message. The rest of the
// build has to come out the same in each case.
TEST_F(RayTracingDevice, ABottomLevelTriangleGeometryTakesItsIndexTypeAndBufferAddresses) {
    struct Case {
        uint32_t indexFormat;
        VkIndexType indexType;
        size_t messages;
    } const cases[] = {
        {4, VK_INDEX_TYPE_UINT32, 0},
        {0, VK_INDEX_TYPE_NONE_KHR, 0},
        {2, VK_INDEX_TYPE_UINT16, 0},
        {7, VK_INDEX_TYPE_UINT16, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.indexFormat);
        recorded = {};
        barriers.clear();
        test::LogCapture log;
        const QVRAccelerationTriangles record = triangles(c.indexFormat, 5);
        QVRVulkanAccelerationStructure& blas = structureAt(40);
        create(40, 1, VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR, 1, &record);
        EXPECT_EQ(countOf(log.messages(), "invalid index format (7)"), c.messages);

        ASSERT_EQ(recorded.builds.size(), 1u);
        const RecordedBuild& build = recorded.builds[0];
        EXPECT_EQ(build.type, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR);
        EXPECT_EQ(build.mode, VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR);
        EXPECT_EQ(build.flags, VkBuildAccelerationStructureFlagsKHR{VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR});
        EXPECT_EQ(build.destination, blas.structure);
        ASSERT_EQ(build.geometries.size(), 1u);
        const VkAccelerationStructureGeometryKHR& geometry = build.geometries[0];
        EXPECT_EQ(geometry.geometryType, VK_GEOMETRY_TYPE_TRIANGLES_KHR);
        EXPECT_EQ(geometry.flags, VkGeometryFlagsKHR{VK_GEOMETRY_OPAQUE_BIT_KHR});
        const VkAccelerationStructureGeometryTrianglesDataKHR& data = geometry.geometry.triangles;
        EXPECT_EQ(data.indexType, c.indexType);
        EXPECT_EQ(data.vertexFormat, VK_FORMAT_R32G32B32_SFLOAT);
        EXPECT_EQ(data.vertexStride, 12u);
        EXPECT_EQ(data.maxVertex, 11u);
        // Handle 0x71 has address 0x7100000, so the vertex data is expected at 0x7100040 and, one
        // line on, the index data at 0x7200080.
        EXPECT_EQ(data.vertexData.deviceAddress, fakeBufferAddress(vertices.buffer) + 0x40);
        EXPECT_EQ(data.indexData.deviceAddress, fakeBufferAddress(indices.buffer) + 0x80);
        EXPECT_EQ(data.transformData.deviceAddress, 0x30u); // no transform buffer: the offset alone
        ASSERT_EQ(build.ranges.size(), 1u);
        EXPECT_EQ(build.ranges[0].primitiveCount, 5u);
        EXPECT_EQ(recorded.sizeQueries, (std::vector<std::vector<uint32_t>>{{5}}));

        // The structure fills a buffer of the reported size; the scratch
        // buffer is deferred at once and its address given to the build.
        ASSERT_EQ(recorded.structures.size(), 1u);
        EXPECT_EQ(recorded.structures[0].type, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR);
        // Five primitives: 1024 + 256 * 5 = 2304 bytes. The backing buffer has to be created with
        // that same size.
        EXPECT_EQ(recorded.structures[0].size, fakeStructureSize(5));
        EXPECT_EQ(recorded.structures[0].buffer, blas.buffer);
        EXPECT_EQ(fake.buffers.at(reinterpret_cast<uint64_t>(blas.buffer)), fakeStructureSize(5));
        // The structure does not keep its scratch buffer, so it is searched for among the fake
        // device's buffers by size and by the address the build was given.
        bool scratchDeferred = false;
        for (const auto& [handle, size] : fake.buffers)
            if (size == fakeBuildScratch && fakeBufferAddress(reinterpret_cast<VkBuffer>(handle)) == build.scratch)
                scratchDeferred = deferred(frame, QVRVulkanDeferredKind_Buffer, handle);
        EXPECT_TRUE(scratchDeferred);
        ASSERT_FALSE(barriers.empty());
        // Build to build: a top-level build recorded later reads this structure, so the write has
        // to be visible to the build stage.
        EXPECT_TRUE(isGlobalBarrier(barriers.back(), buildStage, buildStage, structureWrite, structureRead));
        // Destroyed and taken out of the map, so that the next case can reuse handle 40 and
        // TearDown does not meet it again.
        destroyAccelerationStructureHandler(&context, nullptr, 40);
        structures.erase(40);
    }
}

TEST_F(RayTracingDevice, BoxGeometriesBuildFromTheirBufferAndUnknownKindsAreLeftOut) {
    // Each record is padded to 64 bytes, the distance at which the handler steps through geometry
    // records; a bare array of the smaller box record would put the second one in the wrong place.
    struct {
        QVRAccelerationBoxes boxes;
        uint8_t rest[64 - sizeof(QVRAccelerationBoxes)];
    } records[2] = {};
    // Kind 1 is boxes: 9 of them in buffer 60 from offset 0x100, 24 bytes apart, which is the size
    // of Vulkan's six-float box.
    records[0].boxes = {1, 0, 9, 60, 0x100, 24};
    // Kind 5 is not known. It must add neither a geometry nor a range, so the build keeps one
    // geometry with 9 primitives and the 3 from here does not appear.
    records[1].boxes = {5, 0, 3, 60, 0, 24};
    test::LogCapture log;
    structureAt(40);
    create(40, 1, 0, 2, records);
    EXPECT_EQ(countOf(log.messages(), "invalid geometry kind (5)"), 1u);
    ASSERT_EQ(recorded.builds.size(), 1u);
    ASSERT_EQ(recorded.builds[0].geometries.size(), 1u);
    const VkAccelerationStructureGeometryKHR& geometry = recorded.builds[0].geometries[0];
    EXPECT_EQ(geometry.geometryType, VK_GEOMETRY_TYPE_AABBS_KHR);
    EXPECT_EQ(geometry.geometry.aabbs.data.deviceAddress, fakeBufferAddress(vertices.buffer) + 0x100);
    EXPECT_EQ(geometry.geometry.aabbs.stride, 24u);
    EXPECT_EQ(recorded.builds[0].ranges[0].primitiveCount, 9u);
}

// 64-byte instance records naming bottom-level structures.
std::vector<QVRAccelerationInstance> instancesNaming(std::initializer_list<QVRResourceHandle> bottom) {
    std::vector<QVRAccelerationInstance> instances;
    uint32_t slot = 0;
    for (QVRResourceHandle handle : bottom) {
        QVRAccelerationInstance instance{};
        // Byte i of record n is i + 3 * n, so records that were swapped, shifted or written twice
        // show up in a byte comparison.
        for (uint32_t i = 0; i < sizeof instance.instance; ++i)
            instance.instance[i] = static_cast<uint8_t>(i + 3 * slot);
        instance.bottomLevel = handle;
        // Slots count up from 0 in list order, as creation places its records.
        instance.slot = slot++;
        instances.push_back(instance);
    }
    return instances;
}

// Creation uploads the 64-byte records to the instance buffer and, on the way, replaces the handle
// in each with a device address. The first 56 bytes go through unchanged, and the last 8 become
// the reference that Vulkan reads from an instance.
TEST_F(RayTracingDevice, TopLevelInstancesGetTheirBottomLevelAddressAndAMissingOneGetsZero) {
    const QVRAccelerationTriangles record = triangles(4, 1);
    QVRVulkanAccelerationStructure& blas = structureAt(41);
    // The bottom-level structure has to exist first, because its address goes into the instance
    // records. The recording is then cleared so that only the top-level build is counted.
    create(41, 1, 0, 1, &record);
    ASSERT_NE(blas.structure, VK_NULL_HANDLE);
    recorded = {};
    barriers.clear();
    test::LogCapture log;
    // Handle 42 has no payload, which accounts for the one message expected below.
    const auto instances = instancesNaming({41, 42, 41});
    QVRVulkanAccelerationStructure& tlas = structureAt(43);
    create(43, 0, 0, 0, nullptr, 3, instances.data());
    EXPECT_EQ(countOf(log.messages(), "Access to an invalid AccelerationStructure handle"), 1u);

    ASSERT_EQ(recorded.copies.size(), 1u);
    const RecordedCopy& copy = recorded.copies[0];
    EXPECT_EQ(copy.destination, tlas.instanceBuffer);
    ASSERT_EQ(copy.regions.size(), 1u);
    EXPECT_EQ(copy.regions[0].size, 192u);
    EXPECT_EQ(fake.buffers.at(reinterpret_cast<uint64_t>(tlas.instanceBuffer)), 192u);
    // The missing structure becomes reference 0, which Vulkan treats as an inactive instance, so
    // the slots after it keep their places.
    const uint64_t references[3] = {fakeStructureAddress(blas.structure), 0, fakeStructureAddress(blas.structure)};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(std::memcmp(copy.bytes.data() + i * 64, instances[i].instance, 56), 0) << i;
        uint64_t reference;
        std::memcpy(&reference, copy.bytes.data() + i * 64 + 56, 8);
        EXPECT_EQ(reference, references[i]) << i;
    }
    ASSERT_EQ(recorded.builds.size(), 1u);
    const RecordedBuild& build = recorded.builds[0];
    EXPECT_EQ(build.type, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR);
    ASSERT_EQ(build.geometries.size(), 1u);
    EXPECT_EQ(build.geometries[0].geometryType, VK_GEOMETRY_TYPE_INSTANCES_KHR);
    EXPECT_EQ(build.geometries[0].geometry.instances.arrayOfPointers, VK_FALSE);
    EXPECT_EQ(build.geometries[0].geometry.instances.data.deviceAddress, fakeBufferAddress(tlas.instanceBuffer));
    // Still three: the instance with the missing structure counts.
    EXPECT_EQ(build.ranges[0].primitiveCount, 3u);
    EXPECT_EQ(recorded.sizeQueries, (std::vector<std::vector<uint32_t>>{{3}}));
    // The first barrier lets the build read the uploaded records, the second lets shaders trace
    // against the finished structure. Their order follows copy, build, trace.
    ASSERT_EQ(barriers.size(), 2u);
    EXPECT_TRUE(isGlobalBarrier(barriers[0], VK_PIPELINE_STAGE_TRANSFER_BIT, buildStage, VK_ACCESS_TRANSFER_WRITE_BIT,
                                structureRead));
    EXPECT_TRUE(isGlobalBarrier(barriers[1], buildStage, rayStage, structureWrite, structureRead));
}

// Type 2 is neither bottom nor top level. The fallback has to reach both the created structure and
// the recorded build, since Vulkan wants the two to agree.
TEST_F(RayTracingDevice, AnUnknownStructureTypeIsLoggedAndBuildsATopLevelStructure) {
    test::LogCapture log;
    const auto instances = instancesNaming({0});
    structureAt(43);
    create(43, 2, 0, 0, nullptr, 1, instances.data());
    const auto messages = log.messages();
    // ASSERT rather than EXPECT, because the next line indexes the first entry of the log.
    ASSERT_EQ(countOf(messages, "invalid acceleeration structure type (2)"), 1u);
    EXPECT_EQ(log.categories()[0], "EnumTranslatorVK");
    ASSERT_EQ(recorded.structures.size(), 1u);
    EXPECT_EQ(recorded.structures[0].type, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR);
    ASSERT_EQ(recorded.builds.size(), 1u);
    EXPECT_EQ(recorded.builds[0].type, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR);
}

// An update writes the given records into their slots of the instance buffer, at most 64 regions
// to a copy, and then rebuilds in place over all instances: 130 records make copies of 64, 64 and
// 2 regions. With no records there is no copy, yet the barriers and the build are still recorded.
TEST_F(RayTracingDevice, TopLevelUpdatesCopyRecordsSixtyFourAtATimeAndUpdateEveryInstance) {
    const QVRAccelerationTriangles record = triangles(4, 1);
    QVRVulkanAccelerationStructure& blas = structureAt(41);
    create(41, 1, 0, 1, &record);
    std::vector<QVRAccelerationInstance> created(200);
    for (QVRAccelerationInstance& instance : created)
        instance.bottomLevel = 41;
    QVRVulkanAccelerationStructure& tlas = structureAt(43);
    // Without the allow-update flag the handler would refuse, as a later test shows.
    create(43, 0, VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_UPDATE_BIT_KHR, 0, nullptr, 200, created.data());

    struct Case {
        uint32_t records;
        std::vector<uint32_t> regionsPerCopy;
    } const cases[] = {{130, {64, 64, 2}}, {64, {64}}, {0, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.records);
        recorded = {};
        barriers.clear();
        std::vector<QVRAccelerationInstance> updates(c.records);
        for (uint32_t i = 0; i < c.records; ++i) {
            updates[i].bottomLevel = 41;
            // 7 and 200 share no factor, so 130 records get 130 different slots. Record 30 goes to
            // 210 % 200 = 10, which shows that the destination comes from the slot and not from
            // the record's position.
            updates[i].slot = (i * 7) % 200;
            // Marks the record with its own number; 129 at most, so it fits into a byte without
            // wrapping.
            updates[i].instance[0] = static_cast<uint8_t>(i);
        }
        const QVRTopLevelUpdate update{43, c.records, updates.data()};
        updateTopLevelStructureHandler(&context, &update, 0);

        std::vector<uint32_t> regionsPerCopy;
        // Runs on across the copies, so the records are expected in their original order. Region 1
        // of the second copy is record 65: slot 455 % 200 = 55, byte offset 3520.
        uint32_t i = 0;
        for (const RecordedCopy& copy : recorded.copies) {
            regionsPerCopy.push_back(static_cast<uint32_t>(copy.regions.size()));
            EXPECT_EQ(copy.destination, tlas.instanceBuffer);
            for (size_t r = 0; r < copy.regions.size(); ++r, ++i) {
                EXPECT_EQ(copy.regions[r].dstOffset, uint64_t{updates[i].slot} * 64) << i;
                EXPECT_EQ(copy.regions[r].size, 64u);
                EXPECT_EQ(copy.bytes[r * 64], static_cast<uint8_t>(i));
                uint64_t reference;
                std::memcpy(&reference, copy.bytes.data() + r * 64 + 56, 8);
                EXPECT_EQ(reference, fakeStructureAddress(blas.structure));
            }
        }
        EXPECT_EQ(regionsPerCopy, c.regionsPerCopy);
        // The order is: earlier traces finish before the copy overwrites the records, the copy
        // finishes before the build reads them, earlier traces finish before the build overwrites
        // the structure, and the build finishes before later traces. Dropping one would let a
        // trace or build meet half-written data.
        ASSERT_EQ(barriers.size(), 4u);
        EXPECT_TRUE(isGlobalBarrier(barriers[0], rayStage, VK_PIPELINE_STAGE_TRANSFER_BIT, structureRead,
                                    VK_ACCESS_TRANSFER_WRITE_BIT));
        EXPECT_TRUE(isGlobalBarrier(barriers[1], VK_PIPELINE_STAGE_TRANSFER_BIT, buildStage,
                                    VK_ACCESS_TRANSFER_WRITE_BIT, structureRead));
        EXPECT_TRUE(isGlobalBarrier(barriers[2], rayStage, buildStage, structureRead, structureWrite));
        EXPECT_TRUE(isGlobalBarrier(barriers[3], buildStage, rayStage, structureWrite, structureRead));
        ASSERT_EQ(recorded.builds.size(), 1u);
        const RecordedBuild& build = recorded.builds[0];
        EXPECT_EQ(build.mode, VK_BUILD_ACCELERATION_STRUCTURE_MODE_UPDATE_KHR);
        // Source and destination are the same structure, so its address, and the references to it,
        // stay as they were.
        EXPECT_EQ(build.source, tlas.structure);
        EXPECT_EQ(build.destination, tlas.structure);
        // The build covers all 200 instances no matter how many records were sent; Vulkan does not
        // allow an update to change the primitive count.
        EXPECT_EQ(build.ranges[0].primitiveCount, 200u);
        EXPECT_EQ(build.geometries[0].geometry.instances.data.deviceAddress, fakeBufferAddress(tlas.instanceBuffer));
    }
}

// Four instances have slots 0 to 3, so slot 4 is the first one out of range. Its record is dropped
// and the two around it are still copied, to offsets 192 and 64 in the order they were given.
TEST_F(RayTracingDevice, AnUpdateRecordForASlotBeyondTheInstancesIsSkippedWithAMessage) {
    std::vector<QVRAccelerationInstance> created(4);
    structureAt(43);
    create(43, 0, VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_UPDATE_BIT_KHR, 0, nullptr, 4, created.data());
    recorded = {};
    std::vector<QVRAccelerationInstance> updates(3);
    updates[0].slot = 3;
    updates[1].slot = 4;
    updates[2].slot = 1;
    test::LogCapture log;
    const QVRTopLevelUpdate update{43, 3, updates.data()};
    updateTopLevelStructureHandler(&context, &update, 0);
    EXPECT_EQ(countOf(log.messages(), "TLAS update record 1: instance slot 4 is beyond the 4 instances"), 1u);
    ASSERT_EQ(recorded.copies.size(), 1u);
    ASSERT_EQ(recorded.copies[0].regions.size(), 2u);
    EXPECT_EQ(recorded.copies[0].regions[0].dstOffset, 3u * 64);
    EXPECT_EQ(recorded.copies[0].regions[1].dstOffset, 1u * 64);
}

// Both structures are made with flags 0. The updates are refused before anything is recorded,
// barriers included, since these belong to the build they guard.
TEST_F(RayTracingDevice, StructuresWithoutAllowUpdateAreNotUpdatedAndSaySoOnce) {
    const QVRAccelerationTriangles record = triangles(4, 2);
    structureAt(41);
    create(41, 1, 0, 1, &record);
    std::vector<QVRAccelerationInstance> created(2);
    structureAt(43);
    create(43, 0, 0, 0, nullptr, 2, created.data());
    recorded = {};
    barriers.clear();
    test::LogCapture log;
    const QVRTopLevelUpdate update{43, 2, created.data()};
    const uint32_t bottom = 41;
    // Two rounds for one expected message each: the second round shows that the message is not
    // repeated.
    for (int i = 0; i < 2; ++i) {
        updateTopLevelStructureHandler(&context, &update, 0);
        updateBottomLevelStructureHandler(&context, &bottom, 0);
    }
    EXPECT_EQ(countOf(log.messages(), "TLAS is not updatable"), 1u);
    EXPECT_EQ(countOf(log.messages(), "BLAS is not updatable"), 1u);
    EXPECT_TRUE(recorded.calls.empty());
    EXPECT_TRUE(barriers.empty());
}

// The update call carries only a handle, so index types, addresses and counts must come from what
// creation kept with the structure. Two geometries with different index formats and counts show
// that the whole list is kept, in order.
TEST_F(RayTracingDevice, AnUpdatableBottomLevelStructureUpdatesInPlaceFromItsGeometries) {
    const QVRAccelerationTriangles records[2] = {triangles(4, 2), triangles(0, 6)};
    QVRVulkanAccelerationStructure& blas = structureAt(41);
    create(41, 1, VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_UPDATE_BIT_KHR, 2, records);
    recorded = {};
    barriers.clear();
    const uint32_t bottom = 41;
    updateBottomLevelStructureHandler(&context, &bottom, 0);
    ASSERT_EQ(recorded.builds.size(), 1u);
    const RecordedBuild& build = recorded.builds[0];
    EXPECT_EQ(build.mode, VK_BUILD_ACCELERATION_STRUCTURE_MODE_UPDATE_KHR);
    EXPECT_EQ(build.type, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR);
    EXPECT_EQ(build.source, blas.structure);
    EXPECT_EQ(build.destination, blas.structure);
    ASSERT_EQ(build.geometries.size(), 2u);
    EXPECT_EQ(build.geometries[1].geometry.triangles.indexType, VK_INDEX_TYPE_NONE_KHR);
    EXPECT_EQ(build.ranges[0].primitiveCount, 2u);
    EXPECT_EQ(build.ranges[1].primitiveCount, 6u);
    // The scratch buffer has to have the smaller update size, match the address in the build and
    // already be queued for destruction, all three at once.
    bool scratchOfUpdateSize = false;
    for (const auto& [handle, size] : fake.buffers)
        scratchOfUpdateSize |= size == fakeUpdateScratch &&
                               fakeBufferAddress(reinterpret_cast<VkBuffer>(handle)) == build.scratch &&
                               deferred(frame, QVRVulkanDeferredKind_Buffer, handle);
    EXPECT_TRUE(scratchOfUpdateSize);
    // Two barriers where a top-level update has four: there are no instance records to copy, so
    // the pair around the transfer is absent.
    ASSERT_EQ(barriers.size(), 2u);
    EXPECT_TRUE(isGlobalBarrier(barriers[0], rayStage, buildStage, structureRead, structureWrite));
    EXPECT_TRUE(isGlobalBarrier(barriers[1], buildStage, rayStage, structureWrite, structureRead));
}

TEST_F(RayTracingDevice, DestructionDefersTheStructureItsBuffersAndAllocations) {
    std::vector<QVRAccelerationInstance> created(2);
    QVRVulkanAccelerationStructure& tlas = structureAt(43);
    create(43, 0, 0, 0, nullptr, 2, created.data());
    // The handles are copied out first, because the payload they live in is erased from the map
    // before the checks.
    const QVRVulkanAccelerationStructure made = tlas;
    destroyAccelerationStructureHandler(&context, nullptr, 43);
    structures.erase(43);
    EXPECT_TRUE(deferred(frame, QVRVulkanDeferredKind_AccelerationStructure, reinterpret_cast<uint64_t>(made.structure)));
    EXPECT_TRUE(deferred(frame, QVRVulkanDeferredKind_Buffer, reinterpret_cast<uint64_t>(made.buffer)));
    EXPECT_TRUE(deferred(frame, QVRVulkanDeferredKind_Allocation, reinterpret_cast<uint64_t>(made.allocation)));
    EXPECT_TRUE(deferred(frame, QVRVulkanDeferredKind_Buffer, reinterpret_cast<uint64_t>(made.instanceBuffer)));
    EXPECT_TRUE(
        deferred(frame, QVRVulkanDeferredKind_Allocation, reinterpret_cast<uint64_t>(made.instanceAllocation)));
    // Up to here the destruction was only queued on the frame; finishing the submission is what
    // makes the call to Vulkan.
    finishSubmission(&state, 0);
    EXPECT_EQ(countOf(recorded.calls, "vkDestroyAccelerationStructureKHR"), 1u);
}

// A stride is handle size plus largest inline data, rounded up to the handle alignment; a region
// starts at the end of the previous one, rounded up to the base alignment. In the second row 32 +
// 8 rounds to 64, two records end at 128, three of 32 bytes end at 224, which rounds to 256, and
// one of 64 ends at 320, the total.
TEST(ShaderBindingTableLayout, StridesHoldTheHandleAndLargestInlineDataAndRegionsAlignToTheBase) {
    struct Case {
        uint32_t handleSize, handleAlignment, baseAlignment;
        uint32_t counts[3];
        // The largest inline size per region decides, since all records of a region share one
        // stride. In the third row 32 + 4 rounds to 48 and 32 + 17 = 49 rounds to 64 at an
        // alignment of 16.
        uint32_t largestInline[3];
        uint64_t strides[3];
        uint64_t offsets[3];
        uint64_t total;
    } const cases[] = {
        // One ray-generation record without inline data: 64 bytes before the miss region.
        {32, 32, 64, {1, 0, 0}, {0, 0, 0}, {32, 32, 32}, {0, 64, 64}, 64},
        {32, 32, 64, {2, 3, 1}, {8, 0, 16}, {64, 32, 64}, {0, 128, 256}, 320},
        {32, 16, 64, {1, 1, 4}, {4, 17, 0}, {48, 64, 32}, {0, 64, 128}, 256},
        {16, 8, 32, {0, 0, 0}, {0, 0, 0}, {16, 16, 16}, {0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        const QVRShaderBindingTableLayout layout =
            shaderBindingTableLayout(c.handleSize, c.handleAlignment, c.baseAlignment, c.counts, c.largestInline);
        for (int r = 0; r < 3; ++r) {
            // The pointer difference is the row number, printed with a failure to tell which case
            // it was.
            EXPECT_EQ(layout.strides[r], c.strides[r]) << &c - cases << " region " << r;
            EXPECT_EQ(layout.offsets[r], c.offsets[r]) << &c - cases << " region " << r;
        }
        EXPECT_EQ(layout.total, c.total) << &c - cases;
    }
}

// A record description in growable arrays of the test's own allocations,
// as a caller would build one; freed by the test.
struct OwnedShaderRecord {
    // Both pointers in it name the first element; the count sits in a header directly before it.
    QVRShaderRecordDesc desc{};
    OwnedShaderRecord(std::vector<uint8_t> bytes, std::vector<QVRShaderRecordPatch> patches) {
        desc.bytes = grown(bytes);
        desc.patches = grown(patches);
    }
    ~OwnedShaderRecord() { release(); }
    // Copying is ruled out because two owners would free the same arrays.
    OwnedShaderRecord(const OwnedShaderRecord&) = delete;
    OwnedShaderRecord& operator=(const OwnedShaderRecord&) = delete;
    // Overwrites and frees the arrays.
    void release() {
        // scrub leaves null behind, so the destructor may run after an explicit release without
        // freeing twice.
        scrub(desc.bytes);
        scrub(desc.patches);
    }

    template <typename T>
    static T* grown(const std::vector<T>& values) {
        // An empty list is a null pointer, with no header to read.
        if (values.empty())
            return nullptr;
        auto* header = static_cast<QVRArrayHeader*>(std::malloc(sizeof(QVRArrayHeader) + values.size() * sizeof(T)));
        *header = {static_cast<uint32_t>(values.size()), static_cast<uint32_t>(values.size())};
        // The elements start right behind the header, and the pointer returned is to them, which
        // is the form arrayHeader expects.
        std::memcpy(header + 1, values.data(), values.size() * sizeof(T));
        return reinterpret_cast<T*>(header + 1);
    }
    template <typename T>
    static void scrub(T*& first) {
        if (!first)
            return;
        // Steps back from the first element to the header, which is the address malloc returned
        // and so the one to free.
        QVRArrayHeader* header = &arrayHeader(first);
        // Overwriting before freeing makes a late read visible: a reader that still held the old
        // pointer would find 0xEE instead of bytes that happen to be intact.
        std::memset(static_cast<void*>(header), 0xEE, sizeof *header + header->count * sizeof(T));
        std::free(header);
        first = nullptr;
    }
};

// Two ray-generation groups, three miss groups and two hit groups (one
// triangles, one procedural), with a callable stage in no group.
void sevenGroupPipeline(std::function<void(std::initializer_list<std::pair<VkShaderStageFlagBits, uint32_t>>,
                                           uint32_t, uint32_t, uint32_t)> make) {
    // The order is mixed on purpose of the checks: miss group 2 comes before miss group 1 and the
    // callable stage sits among the hit stages. Code that took the position in the stage list for
    // the group number would be found out.
    make({{VK_SHADER_STAGE_RAYGEN_BIT_KHR, 0},
          {VK_SHADER_STAGE_RAYGEN_BIT_KHR, 1},
          {VK_SHADER_STAGE_MISS_BIT_KHR, 0},
          {VK_SHADER_STAGE_MISS_BIT_KHR, 2},
          {VK_SHADER_STAGE_MISS_BIT_KHR, 1},
          {VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR, 0},
          {VK_SHADER_STAGE_ANY_HIT_BIT_KHR, 0},
          {VK_SHADER_STAGE_CALLABLE_BIT_KHR, 0},
          {VK_SHADER_STAGE_INTERSECTION_BIT_KHR, 1},
          {VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR, 1}},
         2, 3, 2);
}

// Adds to the fixture a ray-tracing pipeline of seven groups under handle 50 and an empty table
// payload under 70, so a test only has to describe the records.
class ShaderBindingTables : public RayTracingDevice {
protected:
    void SetUp() override {
        RayTracingDevice::SetUp();
        sevenGroupPipeline([this](auto stages, uint32_t g, uint32_t m, uint32_t h) { rayTracingPipeline(stages, g, m, h); });
        payloads[70] = {QVRLayeredResourceType_ShaderBindingTable, &table};
    }
    void TearDown() override {
        // The table goes before the base class takes down the frame and the allocator, since
        // destroying it needs both.
        destroyShaderBindingTableHandler(&context, nullptr, 70);
        RayTracingDevice::TearDown();
    }

    QVRVulkanShaderBindingTable table{};
};

// Even a table without records makes the pipeline variant, which lets this test look at the groups
// alone. Groups have to follow the numbering of groupIndices, while the shader fields in them are
// positions in the stage list.
TEST_F(ShaderBindingTables, TheVariantNumbersGroupsRayGenerationThenMissThenHit) {
    const QVRShaderBindingTableDesc desc{50, 0, 0, 0, nullptr, nullptr, nullptr};
    createShaderBindingTableHandler(&context, &desc, 70);
    ASSERT_EQ(recorded.groups.size(), 7u);
    // The callable stage is among the ten although no group uses it.
    EXPECT_EQ(recorded.pipelineStages, 10u);
    EXPECT_EQ(recorded.maxRecursion, 3u);
    constexpr uint32_t unused = VK_SHADER_UNUSED_KHR;
    // Read with the stage list: miss group 1 is stage 4 and miss group 2 is stage 3, hence 4
    // before 3. The last group has an intersection stage, 8, which makes it procedural; the one
    // before has closest hit 5 and any hit 6 and stays a triangle group.
    struct Group {
        VkRayTracingShaderGroupTypeKHR type;
        uint32_t general, closestHit, anyHit, intersection;
    } const expected[] = {
        {VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR, 0, unused, unused, unused},
        {VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR, 1, unused, unused, unused},
        {VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR, 2, unused, unused, unused},
        {VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR, 4, unused, unused, unused},
        {VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR, 3, unused, unused, unused},
        {VK_RAY_TRACING_SHADER_GROUP_TYPE_TRIANGLES_HIT_GROUP_KHR, unused, 5, 6, unused},
        {VK_RAY_TRACING_SHADER_GROUP_TYPE_PROCEDURAL_HIT_GROUP_KHR, unused, 9, unused, 8},
    };
    for (uint32_t g = 0; g < 7; ++g) {
        const VkRayTracingShaderGroupCreateInfoKHR& group = recorded.groups[g];
        EXPECT_EQ(group.type, expected[g].type) << g;
        EXPECT_EQ(group.generalShader, expected[g].general) << g;
        EXPECT_EQ(group.closestHitShader, expected[g].closestHit) << g;
        EXPECT_EQ(group.anyHitShader, expected[g].anyHit) << g;
        EXPECT_EQ(group.intersectionShader, expected[g].intersection) << g;
    }
}

TEST_F(ShaderBindingTables, RecordsHoldTheirGroupHandleThenInlineDataWithPatchedAddresses) {
    // Eight inline bytes: with the 32-byte handle that is 40, rounded up to a stride of 64.
    OwnedShaderRecord generation({1, 2, 3, 4, 5, 6, 7, 8}, {});
    std::vector<uint8_t> hitBytes(16, 0xCD);
    // The patch writes an address at byte 8 of the inline data: that of buffer 60 plus 0x10. The
    // filler 0xCD shows which bytes were left alone.
    OwnedShaderRecord hit(hitBytes, {{8, 60, 0x10}});
    // The zero stands for a record without a description, which still gets its group handle.
    const uint64_t generationRecords[2] = {reinterpret_cast<uintptr_t>(&generation.desc), 0};
    const uint64_t missRecords[3] = {0, 0, 0};
    const QVRShaderHitRecord hits[1] = {{1, 0, &hit.desc}};
    const QVRShaderBindingTableDesc desc{50, 2, 3, 1, generationRecords, missRecords, hits};
    barriers.clear();
    createShaderBindingTableHandler(&context, &desc, 70);

    // One query for all seven groups, 224 bytes, instead of one for each record.
    EXPECT_EQ(recorded.handleQuery, (std::array<uint32_t, 3>{0, 7, 7 * handleSize}));
    ASSERT_NE(table.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(fake.buffers.at(reinterpret_cast<uint64_t>(table.buffer)), 320u);
    const uint64_t address = fakeBufferAddress(table.buffer);
    const VkStridedDeviceAddressRegionKHR regions[4] = {
        {address, 64, 64}, {address + 128, 32, 32}, {address + 256, 64, 64}, {0, 0, 0}};
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(table.regions[r].deviceAddress, regions[r].deviceAddress) << r;
        EXPECT_EQ(table.regions[r].stride, regions[r].stride) << r;
        EXPECT_EQ(table.regions[r].size, regions[r].size) << r;
    }

    ASSERT_EQ(recorded.copies.size(), 1u);
    const RecordedCopy& copy = recorded.copies[0];
    EXPECT_EQ(copy.destination, table.buffer);
    ASSERT_EQ(copy.regions.size(), 1u);
    EXPECT_EQ(copy.regions[0].dstOffset, 0u);
    EXPECT_EQ(copy.regions[0].size, 320u);
    const uint8_t* bytes = copy.bytes.data();
    // (offset, group): ray generation 0 and 1, miss 0-2, the hit entry of
    // hit group 1 after two ray-generation and three miss records.
    const std::pair<uint32_t, uint8_t> handles[] = {{0, 0x10},   {64, 0x11},  {128, 0x12},
                                                    {160, 0x13}, {192, 0x14}, {256, 0x16}};
    for (const auto& [offset, value] : handles)
        EXPECT_EQ(std::vector<uint8_t>(bytes + offset, bytes + offset + handleSize),
                  std::vector<uint8_t>(handleSize, value))
            << offset;
    // Inline data follows the handle directly, so the first record has it from byte 32.
    EXPECT_EQ(std::vector<uint8_t>(bytes + 32, bytes + 40), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // The hit record starts at 256 and its inline data at 288. The first eight bytes keep their
    // filler, and the patched address follows at 296.
    EXPECT_EQ(std::vector<uint8_t>(bytes + 288, bytes + 296), std::vector<uint8_t>(8, 0xCD));
    uint64_t patched;
    std::memcpy(&patched, bytes + 296, 8);
    // 0x7100000 + 0x10 = 0x7100010.
    EXPECT_EQ(patched, fakeBufferAddress(vertices.buffer) + 0x10);
    ASSERT_FALSE(barriers.empty());
    EXPECT_TRUE(isGlobalBarrier(barriers.back(), VK_PIPELINE_STAGE_TRANSFER_BIT, rayStage,
                                VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT));

    // TraceRays passes the four regions on.
    const TraceCommand trace{{50, 70, 0, 16, 8, 1, 0}};
    executeCommand(context, QVRCommandKind_TraceRays, &trace.payload);
    EXPECT_EQ(recorded.boundPoint, VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR);
    EXPECT_EQ(countOf(recorded.calls, "vkCreateRayTracingPipelinesKHR"), 1u); // the table's variant is reused
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(recorded.traced[r].deviceAddress, regions[r].deviceAddress) << r;
        EXPECT_EQ(recorded.traced[r].size, regions[r].size) << r;
    }
    EXPECT_EQ(recorded.traceSize, (std::array<uint32_t, 3>{16, 8, 1}));
}

// No records means a total of zero bytes, and Vulkan does not allow a buffer of size 0. The trace
// is still recorded, with empty regions.
TEST_F(ShaderBindingTables, ATableWithoutRecordsMakesNoBufferAndTraceRaysPassesZeroRegions) {
    const QVRShaderBindingTableDesc desc{50, 0, 0, 0, nullptr, nullptr, nullptr};
    createShaderBindingTableHandler(&context, &desc, 70);
    EXPECT_EQ(table.buffer, VK_NULL_HANDLE);
    EXPECT_TRUE(recorded.copies.empty());
    const TraceCommand trace{{50, 70, 0, 4, 4, 1, 0}};
    executeCommand(context, QVRCommandKind_TraceRays, &trace.payload);
    // This count carries the check: the regions in recorded start out as zeros, so the loop below
    // would pass even if no trace had been recorded.
    ASSERT_EQ(countOf(recorded.calls, "vkCmdTraceRaysKHR"), 1u);
    for (const VkStridedDeviceAddressRegionKHR& region : recorded.traced) {
        EXPECT_EQ(region.deviceAddress, 0u);
        EXPECT_EQ(region.size, 0u);
    }
}

TEST_F(ShaderBindingTables, HitGroupsBeyondThePipelineAndPatchesBeyondTheirBytesAreLoggedAndLeftOut) {
    // A patch writes 8 bytes. At byte 8 it would end at 16, past the 12 inline bytes, and is
    // dropped; at byte 4 it ends at exactly 12 and is kept.
    OwnedShaderRecord hit(std::vector<uint8_t>(12, 0x77), {{8, 60, 0}, {4, 60, 0x20}});
    // Hit entries are numbered after the table's own ray-generation and miss records, of which
    // there are none here: the entries ask for groups 9 and 1, and only 9 lies beyond the
    // pipeline's seven.
    const QVRShaderHitRecord hits[2] = {{9, 0, &hit.desc}, {1, 0, &hit.desc}};
    const QVRShaderBindingTableDesc desc{50, 0, 0, 2, nullptr, nullptr, hits};
    test::LogCapture log;
    createShaderBindingTableHandler(&context, &desc, 70);
    const auto messages = log.messages();
    EXPECT_EQ(countOf(messages, "Shader binding table record names group 9 of a pipeline with 7 groups"), 1u);
    // Twice, because both hit entries use the same description. The entry with the bad group is
    // still gone through and keeps its place in the table.
    EXPECT_EQ(countOf(messages, "Shader record patch at byte 8 lies outside its 12 bytes"), 2u);
    ASSERT_EQ(recorded.copies.size(), 1u);
    const uint8_t* bytes = recorded.copies[0].bytes.data();
    // Hit stride: 32 + 12 aligned to 32.
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + handleSize), std::vector<uint8_t>(handleSize, 0));
    EXPECT_EQ(std::vector<uint8_t>(bytes + 64, bytes + 64 + handleSize), std::vector<uint8_t>(handleSize, 0x11));
    uint64_t patched;
    // Second record at 64, handle of 32, patch at byte 4: the address lies at byte 100.
    std::memcpy(&patched, bytes + 64 + handleSize + 4, 8);
    EXPECT_EQ(patched, fakeBufferAddress(vertices.buffer) + 0x20);
}

// The framework copies every record description a table points to, so
// the caller may free its own right after recording the creation.
TEST_F(ShaderBindingTables, RecordDescriptionsFreedAfterTheCallAreStillWritten) {
    // Descriptions and the arrays that point to them are all on the heap, so that each can be
    // freed before the handler runs.
    auto* generation = new OwnedShaderRecord({9, 8, 7, 6}, {});
    auto* hit = new OwnedShaderRecord(std::vector<uint8_t>(16, 0x42), {{0, 60, 0x8}});
    auto* generationRecords = new uint64_t[1]{reinterpret_cast<uintptr_t>(&generation->desc)};
    auto* hits = new QVRShaderHitRecord[1]{{0, 0, &hit->desc}};
    QVRShaderBindingTableDesc desc{50, 1, 0, 1, generationRecords, nullptr, hits};

    // Collects what the copier allocates. The allocator has no free function set, so the test
    // releases the blocks itself at the end.
    std::vector<void*> blocks;
    QVRAllocator allocator{};
    allocator.userData = &blocks;
    allocator.alloc = [](void* user, uint64_t size, uint32_t) -> void* {
        // aligned_alloc wants a size that is a multiple of the alignment, so 20 bytes become 32.
        void* block = std::aligned_alloc(16, (size + 15) / 16 * 16);
        static_cast<std::vector<void*>*>(user)->push_back(block);
        return block;
    };
    render::DescriptionCopier copier(allocator);
    // At first a plain copy that shares its pointers with desc; bindingTable then has to replace
    // them with pointers into its own blocks.
    QVRShaderBindingTableDesc copy = desc;
    ASSERT_TRUE(copier.bindingTable(copy));
    // The destructor overwrites the arrays before freeing them, so if the copy still pointed at
    // one, the checks below would meet other bytes than 9, 8, 7, 6 and 0x42.
    delete generation;
    delete hit;
    delete[] generationRecords;
    delete[] hits;

    createShaderBindingTableHandler(&context, &copy, 70);
    ASSERT_EQ(recorded.copies.size(), 1u);
    const uint8_t* bytes = recorded.copies[0].bytes.data();
    EXPECT_EQ(std::vector<uint8_t>(bytes + handleSize, bytes + handleSize + 4), (std::vector<uint8_t>{9, 8, 7, 6}));
    // The start of the hit region is taken from the table instead of being fixed here: one
    // ray-generation record of 32 + 4 bytes rounds to 64, and the hit region follows there.
    const uint64_t hitStart = table.regions[ShaderBindingRegion_Hit].deviceAddress - fakeBufferAddress(table.buffer);
    EXPECT_EQ(std::vector<uint8_t>(bytes + hitStart, bytes + hitStart + handleSize),
              std::vector<uint8_t>(handleSize, 0x11)); // group 1: after the one ray-generation record
    uint64_t patched;
    std::memcpy(&patched, bytes + hitStart + handleSize, 8);
    EXPECT_EQ(patched, fakeBufferAddress(vertices.buffer) + 0x8);
    EXPECT_EQ(std::vector<uint8_t>(bytes + hitStart + handleSize + 8, bytes + hitStart + handleSize + 16),
              std::vector<uint8_t>(8, 0x42));
    // Only now, since the handler above read the records from these blocks.
    for (void* block : blocks)
        std::free(block);
}

TEST_F(ShaderBindingTables, WithoutRayTracingPipelinesNothingIsRecorded) {
    // Switched off after SetUp, so the fakes are in place and would record a call if one were
    // made.
    state.rayTracingPipeline = 0;
    OwnedShaderRecord record({1, 2, 3, 4}, {});
    const uint64_t generationRecords[1] = {reinterpret_cast<uintptr_t>(&record.desc)};
    const QVRShaderBindingTableDesc tableDesc{50, 1, 0, 0, generationRecords, nullptr, nullptr};
    const QVRAccelerationTriangles triangle = triangles(4, 1);
    std::vector<QVRAccelerationInstance> instances(2);
    const QVRTopLevelUpdate update{43, 2, instances.data()};
    const uint32_t bottom = 41;
    const TraceCommand trace{{50, 70, 0, 4, 4, 1, 0}};
    // The payloads are registered as usual; if the handles could not be found, an empty recording
    // would say nothing about the switch.
    QVRVulkanAccelerationStructure& blas = structureAt(41);
    QVRVulkanAccelerationStructure& tlas = structureAt(43);
    barriers.clear();
    test::LogCapture log;

    // Goes through the whole life of both structures and the table, creation, update, trace and
    // destruction, with allow-update set so that the updates are not refused for another reason.
    create(41, 1, VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_UPDATE_BIT_KHR, 1, &triangle);
    create(43, 0, VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_UPDATE_BIT_KHR, 0, nullptr, 2, instances.data());
    updateBottomLevelStructureHandler(&context, &bottom, 0);
    updateTopLevelStructureHandler(&context, &update, 0);
    createShaderBindingTableHandler(&context, &tableDesc, 70);
    executeCommand(context, QVRCommandKind_TraceRays, &trace.payload);
    destroyShaderBindingTableHandler(&context, nullptr, 70);
    destroyAccelerationStructureHandler(&context, nullptr, 41);
    destroyAccelerationStructureHandler(&context, nullptr, 43);

    EXPECT_TRUE(recorded.calls.empty());
    EXPECT_TRUE(recorded.structures.empty());
    EXPECT_TRUE(recorded.groups.empty());
    EXPECT_TRUE(barriers.empty());
    EXPECT_TRUE(log.messages().empty());
    // The payloads must stay untouched too: creation was given the allow-update flag and two
    // instances, and neither may appear.
    EXPECT_EQ(blas.buildFlags, 0u);
    EXPECT_EQ(tlas.instanceCount, 0u);
    EXPECT_EQ(table.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(arrayCount(frame.deferred), 0u);
    EXPECT_TRUE(fake.buffers.empty());
}

// Buffers as CreateBuffer makes them (1 MiB, device-only, owned by their
// payload) in 8 MiB blocks of the fake device's 64 MiB heap.
class AddressedBuffers : public ShaderBindingTables {
protected:
    void SetUp() override {
        // Comes before the base SetUp, because the allocator reads the memory types and heap sizes
        // when it is created.
        fake.useSingleCoherentType(64ull << 20);
        ShaderBindingTables::SetUp();
    }

    // Creates a buffer into the payload, replacing the handle it had. The caller destroys it
    // again.
    VmaAllocation place(QVRVulkanBuffer& payload) {
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = 1 << 20;
        info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                     VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
        VmaAllocationCreateInfo create{};
        create.usage = VMA_MEMORY_USAGE_GPU_ONLY;
        EXPECT_EQ(vmaCreateBuffer(state.allocator, &info, &create, &payload.buffer, &payload.allocation, nullptr),
                  VK_SUCCESS);
        // The user data leads from an allocation back to its payload, for code that has only the
        // allocation in hand.
        vmaSetAllocationUserData(state.allocator, payload.allocation, &payload);
        return payload.allocation;
    }

    // Two allocations with the same device memory lie in the same allocator block.
    VkDeviceMemory memoryOf(VmaAllocation allocation) {
        VmaAllocationInfo info{};
        vmaGetAllocationInfo(state.allocator, allocation, &info);
        return info.deviceMemory;
    }

    // Whether the allocator's first pass would move `allocation`. No move
    // is made: every planned one is ignored.
    bool plannedToMove(VmaAllocation allocation) {
        // The zeros set no limit on bytes or moves for a pass.
        const VmaDefragmentationInfo info{VMA_DEFRAGMENTATION_FLAG_ALGORITHM_FULL_BIT, nullptr, 0, 0};
        VmaDefragmentationContext defragmentation = nullptr;
        EXPECT_EQ(vmaBeginDefragmentation(state.allocator, &info, &defragmentation), VK_SUCCESS);
        bool planned = false;
        VmaDefragmentationPassMoveInfo pass{};
        // VK_INCOMPLETE means that moves are planned and the pass has to be ended; with VK_SUCCESS
        // there are none and no pass is open.
        if (vmaBeginDefragmentationPass(state.allocator, defragmentation, &pass) == VK_INCOMPLETE) {
            for (uint32_t i = 0; i < pass.moveCount; ++i) {
                planned = planned || pass.pMoves[i].srcAllocation == allocation;
                // The default operation is a copy, after which ending the pass would rebind the
                // allocation to its new place although no data was moved. Ignoring each move
                // leaves the memory as it is for the next case.
                pass.pMoves[i].operation = VMA_DEFRAGMENTATION_MOVE_OPERATION_IGNORE;
            }
            vmaEndDefragmentationPass(state.allocator, defragmentation, &pass);
        }
        // Has to follow each successful begin, whether or not there was a pass.
        vmaEndDefragmentation(state.allocator, defragmentation, nullptr);
        return planned;
    }
};

// Eight buffers fill a block and the vertex buffer (handle 60) starts a
// second; two of the eight go. The vertex buffer alone in its block would
// move into the fuller one, unless its device address went out, into a
// shader record or a bottom-level geometry: those keep the address, so the
// buffer stays where it is.
TEST_F(AddressedBuffers, ABufferWhoseDeviceAddressWentOutIsNeverMoved) {
    // The patch at byte 8 puts the address of buffer 60 into the record, which is what gives the
    // address out.
    OwnedShaderRecord hit(std::vector<uint8_t>(16, 0), {{8, 60, 0}});
    const QVRShaderHitRecord hits[1] = {{0, 0, &hit.desc}};
    const QVRShaderBindingTableDesc tableDesc{50, 0, 0, 1, nullptr, nullptr, hits};
    const QVRAccelerationTriangles geometry = triangles(4, 1); // vertices 60, indices 61
    // The first case is the control: if the buffer did not move there, its staying put in the
    // others would prove nothing.
    struct Case {
        const char* use;
        std::function<void()> takeAddress;
        bool moves;
    } const cases[] = {
        {"no address given out", [] {}, true},
        {"shader record", [&] { createShaderBindingTableHandler(&context, &tableDesc, 70); }, false},
        {"bottom-level geometry",
         [&] {
             structureAt(80);
             create(80, 1, 0, 1, &geometry);
         },
         false},
    };
    for (const Case& c : cases) {
        std::vector<QVRVulkanBuffer> fillers(8);
        for (QVRVulkanBuffer& filler : fillers)
            place(filler);
        const VmaAllocation lone = place(vertices);
        // These two checks make sure of the starting point: the eight fillers share a block, and
        // the vertex buffer lies in another.
        ASSERT_EQ(memoryOf(fillers[7].allocation), memoryOf(fillers[0].allocation)) << c.use;
        ASSERT_NE(memoryOf(lone), memoryOf(fillers[0].allocation)) << c.use;
        // Frees 2 MiB in the first block, so there is room for the 1 MiB vertex buffer to move
        // into.
        for (uint32_t i = 0; i < 2; ++i)
            vmaDestroyBuffer(state.allocator, fillers[i].buffer, fillers[i].allocation);
        c.takeAddress();
        EXPECT_EQ(plannedToMove(lone), c.moves) << c.use;

        // Removes what the case made, so that the next starts from the same empty blocks. Only the
        // last case registers structure 80, hence the check before destroying it.
        destroyShaderBindingTableHandler(&context, nullptr, 70);
        if (structures.count(80))
            destroyAccelerationStructureHandler(&context, nullptr, 80);
        // Staging memory and queued destructions share the allocator with the buffers. They are
        // worked off here, or they would change the placement in the next case.
        retireStagingBlocks(&frame);
        finishSubmission(&state, 0);
        for (uint32_t i = 2; i < fillers.size(); ++i)
            vmaDestroyBuffer(state.allocator, fillers[i].buffer, fillers[i].allocation);
        vmaDestroyBuffer(state.allocator, vertices.buffer, vertices.allocation);
        // Handle 60 stays registered, so its payload is emptied to keep it from naming the
        // destroyed buffer.
        vertices = {};
    }
}

} // namespace
} // namespace korvalith::render::vulkan
