// The Vulkan backend's command recording on lavapipe, through the renderer
// as the GPU engine drives it, with ratios against references measured in
// the same iterations:
//
// BM_RecordingPerPassAgainstFenceSubmit: a frame of 32 render passes, each
// clearing a 16x16 RGBA8 target and drawing one pushed-colour triangle
// with a pipeline variant made before timing. Counters: the backend's
// executeSubmission time per pass (command recording, plus the frame's one
// queue submission spread over its passes), a fence-only vkQueueSubmit and
// wait on the same queue, and their ratio (pass / fence submit).
//
// BM_FirstDrawAgainstThousandthDraw: one pass with one draw of a pipeline
// whose fragment stage is new (a constant no earlier pipeline used, so the
// driver compiles it: an LLVM compile on lavapipe unless Mesa's disk cache
// holds it), against the same frame drawing a variant drawn 999 times
// before. Counters: the submitted-to-complete time of each frame and their
// ratio (first / thousandth). Mesa's shader cache lives in the build tree
// (mesa_shader_cache beside this program); "warm_cache" says whether it
// held entries when the run started (1) or was empty (0): delete the
// directory for a cold run.
//
// LP_NUM_THREADS is 2 unless set.
#include "korvalith/render/qvr_command_payloads.h"
#include "korvalith/render/qvr_renderer.h"
#include "korvalith/render/qvr_shader_compiler.h"
#include "korvalith/render/qvr_vulkan_backend.h"
#include "render/memory/page_heap.h"
#include "render/registry/module_lifecycle.h"
#include "render/renderer/renderer_module.h"
#include "render/resources/layered_resource_table.h"
#include "render/vulkan/backend_services.h"
#include "render/vulkan/devices/vulkan_state.h"
#include "render/vulkan/pipelines/pipelines.h"
#include "render/vulkan/resources/attachments.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace korvalith::render;
using namespace korvalith::render::vulkan;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t passesPerFrame = 32;
constexpr uint32_t targetSide = 16;

double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

// Before any loader opens: Mesa's cache goes to the build tree, and the
// lavapipe tests' driver pinning applies (lavapipe_fixture.cpp).
bool cacheWasWarm() {
    static const bool warm = [] {
        setenv("MESA_SHADER_CACHE_DIR", KORVALITH_BENCH_MESA_CACHE, 1);
        setenv("MESA_GLSL_CACHE_DIR", KORVALITH_BENCH_MESA_CACHE, 1);
        unsetenv("MESA_SHADER_CACHE_DISABLE");
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(KORVALITH_BENCH_MESA_CACHE, error))
            if (entry.is_regular_file())
                return true;
        return false;
    }();
    return warm;
}
const bool cacheChecked = cacheWasWarm();

template <typename Table>
Table* acquire(const char* name) {
    void* block = nullptr;
    qvrGetInterfaceRegistry()->acquireInterface(name, sizeof(Table), &block);
    return static_cast<Table*>(block);
}

// executeSubmission of the lavapipe device, timed: the renderer reaches
// the backend through a copy of its device whose renderer table points here.
const QVRDevice* backendDevice = nullptr;
IQVRDeviceRenderer timedRenderer{};
void (*backendExecute)(void*, uint32_t, uint64_t, QVRCommandList* const*, uint64_t, QVRResourceContext* const*) = nullptr;
std::atomic<uint64_t> executeNanoseconds{0};

void timedExecute(void* userData, uint32_t slot, uint64_t listCount, QVRCommandList* const* lists,
                  uint64_t contextCount, QVRResourceContext* const* contexts) {
    const auto start = Clock::now();
    backendExecute(userData, slot, listCount, lists, contextCount, contexts);
    executeNanoseconds += uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

void* timedInterface(void* userData, uint64_t id) {
    void* table = backendDevice->queryDeviceInterface(userData, id);
    if (id != QVR_DEVICE_RENDERER_INTERFACE_ID || !table)
        return table;
    timedRenderer = *static_cast<const IQVRDeviceRenderer*>(table);
    backendExecute = timedRenderer.executeSubmission;
    timedRenderer.executeSubmission = timedExecute;
    return &timedRenderer;
}

struct RecordingWorld {
    IQVRRenderer* renderer = nullptr;
    IQVRRenderBackend* backend = nullptr;
    QVRDevice* device = nullptr;
    QVRDevice timedDevice{};
    QVRResourceHandle target = 0;
    std::vector<QVRResourceHandle> pipelines;
    std::vector<uint8_t> vertexBlob;
    uint64_t nextKey = 1;
    VkFence fence = VK_NULL_HANDLE;

    bool open() {
        unsetenv(QVR_DEBUG_ALLOCATOR_VARIABLE);
        const IQVRInterfaceRegistry* registry = qvrGetInterfaceRegistry();
        if (!setPageHeapReservation(uint64_t{256} << 20))
            return false;
        loadModules(registry, frameworkServiceModules());
        if (!setResourceTableCapacity(4 * resourceCommitStep))
            return false;
        qvrRendererModuleEntry(registry, QVRModuleReason_Load);
        renderer = acquire<IQVRRenderer>("IQVRRenderer");
        qvrVulkanBackendModuleEntry(registry, QVRModuleReason_Load);
        backend = acquire<IQVRRenderBackend>("IQVRRenderBackend");
        if (!renderer || !backend)
            return false;
        QVRAdapterDesc adapters[QVRMaxAdapters];
        uint32_t count = 0;
        backend->enumerateAdapters(&count, adapters);
        QVRDeviceDesc desc{};
        desc.graphicsQueueCount = 1;
        backend->createDevices(1, &desc, &device);
        if (!device)
            return false;
        backendDevice = device;
        timedDevice = *device;
        timedDevice.queryDeviceInterface = timedInterface;
        renderer->registerDevice(0, &timedDevice);

        const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        vkCreateFence(state().device, &fenceInfo, nullptr, &fence);
        vertexBlob = compile(fullScreenVertex, QVRShaderStage_Vertex);
        QVRResourceContext* context = newContext();
        const QVRTextureDesc textureDesc{QVRTextureDimension_2D, targetSide, targetSide, 1, 1, 1, 0, 1,
                                         acquire<IQVRPixelFormatHelpers>("IQVRPixelFormatHelpers")
                                             ->formatFromName("R8G8B8A8_UNORM"),
                                         0x5, nullptr};
        context->createTexture(context->userData, &textureDesc, &target);
        submit(context, nullptr);
        return fence && target && !vertexBlob.empty();
    }

    ~RecordingWorld() {
        if (device) {
            QVRResourceContext* context = newContext();
            for (QVRResourceHandle pipeline : pipelines)
                context->destroyPipeline(context->userData, pipeline);
            if (target)
                context->destroyTexture(context->userData, target);
            submit(context, nullptr);
            vkDestroyFence(state().device, fence, nullptr);
            renderer->unregisterDevice(0);
            backend->destroyDevices(1, &device);
        }
        const IQVRInterfaceRegistry* registry = qvrGetInterfaceRegistry();
        if (backend)
            qvrVulkanBackendModuleEntry(registry, QVRModuleReason_Unload);
        if (renderer)
            qvrRendererModuleEntry(registry, QVRModuleReason_Unload);
        unloadModules(registry, frameworkServiceModules());
    }

    QVRVulkanDeviceState& state() const { return *static_cast<QVRVulkanDeviceState*>(device->userData); }

    static constexpr const char* fullScreenVertex = R"(#version 450
void main() {
    vec2 corner = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
)";

    // The pushed colour scaled by a constant of its own: each scale is a
    // fragment stage no other pipeline of the run has.
    static std::string scaledColourFragment(uint32_t variant) {
        char text[320];
        std::snprintf(text, sizeof text, R"(#version 450
layout(push_constant) uniform Pushed { vec4 value; } pushed;
layout(location = 0) out vec4 colour;
void main() {
    colour = pushed.value * %u.0 / 1048576.0;
}
)",
                      1048576u - variant);
        return text;
    }

    static std::vector<uint8_t> compile(const std::string& glsl, uint32_t stage) {
        const auto* compiler = acquire<IQVRShaderCompiler2>("IQVRShaderCompiler2");
        QVRShaderSourceDesc2 desc{};
        desc.code = glsl.data();
        desc.codeSize = glsl.size();
        desc.entryPoint = "main";
        desc.stage = stage;
        desc.kind = QVRShaderSourceKind_Glsl;
        QVRBlob blob{};
        if (!compiler || !compiler->CompileShader2 ||
            compiler->CompileShader2(&desc, QVRShaderBinaryType_SpirV, &backendAllocator(), &blob) !=
                QVRShaderStatus_Success)
            return {};
        std::vector<uint8_t> bytes(static_cast<const uint8_t*>(blob.data),
                                   static_cast<const uint8_t*>(blob.data) + blob.size);
        backendAllocator().free(backendAllocator().userData, blob.data);
        return bytes;
    }

    QVRResourceContext* newContext() {
        QVRResourceContext* context = nullptr;
        renderer->createResourceContexts(1, &context);
        return context;
    }
    QVRCommandList* newList() {
        QVRCommandList* list = nullptr;
        renderer->createCommandLists(1, &list);
        return list;
    }
    void submit(QVRResourceContext* context, QVRCommandList* list) {
        renderer->waitSubmission(renderer->submit(context ? 1 : 0, &context, list ? 1 : 0, &list),
                                 QVRSubmissionState_Complete);
    }

    // A triangle-list pipeline without culling, with a 16-byte push range.
    QVRResourceHandle createPipeline(const std::vector<uint8_t>& fragmentBlob) {
        const QVRPipelineStage stages[] = {{VK_SHADER_STAGE_VERTEX_BIT, 0, vertexBlob.size(), vertexBlob.data()},
                                           {VK_SHADER_STAGE_FRAGMENT_BIT, 0, fragmentBlob.size(), fragmentBlob.data()}};
        static const uint64_t states[] = {uint64_t{VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST} << 32 | RenderState_Topology,
                                          uint64_t{VK_CULL_MODE_NONE} << 32 | RenderState_CullMode};
        const QVRPipelineValueList blocks[] = {{2, states}};
        const QVRPushConstantRangeDesc range{16, 0, VK_SHADER_STAGE_FRAGMENT_BIT};
        const QVRPipelineDesc desc{PipelineType_Graphics, 2, stages, 1, blocks, 0, nullptr, 1, &range};
        QVRResourceContext* context = newContext();
        QVRResourceHandle handle = 0;
        context->createPipeline(context->userData, &desc, &handle);
        submit(context, nullptr);
        return handle;
    }

    void destroyPipeline(QVRResourceHandle pipeline) {
        QVRResourceContext* context = newContext();
        context->destroyPipeline(context->userData, pipeline);
        submit(context, nullptr);
    }

    // One pass clearing the target and drawing one triangle.
    void recordPass(QVRCommandList* list, QVRResourceHandle pipeline) {
        auto& pass = *static_cast<QVRBeginRenderPassPayload*>(list->beginRenderPass(list->userData, nextKey++));
        pass = {};
        pass.colourCount = 1;
        QVRRenderPassAttachment& colour = pass.colour[0];
        colour.texture = target;
        colour.viewType = VK_IMAGE_VIEW_TYPE_2D;
        colour.mipCount = 1;
        colour.layerCount = 1;
        colour.flags = AttachmentFlag_Clear | AttachmentFlag_Store;
        colour.before = QVRResourceState_None;
        colour.after = QVRResourceState_CopySource;
        void* bindings = nullptr;
        void* bytes = nullptr;
        auto* draw = static_cast<QVRDrawPayload*>(list->draw(list->userData, nextKey++, 0, 16, &bindings, &bytes));
        *draw = {pipeline, 0, 0, 3, 1, 0, 0, 0};
        const float colourValue[4] = {0.25f, 0.5f, 0.75f, 1.0f};
        std::memcpy(bytes, colourValue, sizeof colourValue);
        *static_cast<uint32_t*>(list->endRenderPass(list->userData, nextKey++)) = 0;
    }

    // Seconds from submission to completion of a frame of `passes` passes.
    double frame(QVRResourceHandle pipeline, uint32_t passes) {
        QVRCommandList* list = newList();
        for (uint32_t i = 0; i < passes; ++i)
            recordPass(list, pipeline);
        const auto start = Clock::now();
        submit(nullptr, list);
        return seconds(start, Clock::now());
    }

    // An empty submission signalling a fence, and its wait, on the queue
    // the backend records to (idle between frames).
    double fenceSubmit() {
        const VkQueue queue = state().queueKinds[QueueKind_Graphics].queues[0].queue;
        const auto start = Clock::now();
        vkQueueSubmit(queue, 0, nullptr, fence);
        vkWaitForFences(state().device, 1, &fence, VK_TRUE, UINT64_MAX);
        const double elapsed = seconds(start, Clock::now());
        vkResetFences(state().device, 1, &fence);
        return elapsed;
    }
};

void BM_RecordingPerPassAgainstFenceSubmit(benchmark::State& state) {
    RecordingWorld world;
    if (!world.open()) {
        state.SkipWithError("no lavapipe device");
        return;
    }
    const QVRResourceHandle pipeline =
        world.createPipeline(RecordingWorld::compile(RecordingWorld::scaledColourFragment(0), QVRShaderStage_Fragment));
    world.pipelines.push_back(pipeline);
    world.frame(pipeline, passesPerFrame); // the variant is made here
    double recording = 0, fence = 0, frames = 0;
    for (auto _ : state) {
        executeNanoseconds = 0;
        frames += world.frame(pipeline, passesPerFrame);
        recording += double(executeNanoseconds.load()) * 1e-9;
        fence += world.fenceSubmit();
    }
    const double iterations = double(state.iterations());
    const double perPass = recording / iterations / passesPerFrame;
    state.counters["pass_us"] = perPass * 1e6;
    state.counters["fence_submit_us"] = fence / iterations * 1e6;
    state.counters["frame_ms"] = frames / iterations * 1e3;
    state.counters["pass/fence_submit"] = perPass / (fence / iterations);
}

BENCHMARK(BM_RecordingPerPassAgainstFenceSubmit)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_FirstDrawAgainstThousandthDraw(benchmark::State& state) {
    RecordingWorld world;
    if (!world.open()) {
        state.SkipWithError("no lavapipe device");
        return;
    }
    const QVRResourceHandle warm =
        world.createPipeline(RecordingWorld::compile(RecordingWorld::scaledColourFragment(0), QVRShaderStage_Fragment));
    world.pipelines.push_back(warm);
    for (uint32_t drawn = 0; drawn < 999; drawn += passesPerFrame)
        world.frame(warm, std::min(passesPerFrame, 999 - drawn));
    double first = 0, thousandth = 0;
    uint32_t variant = 1;
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<uint8_t> fragment =
            RecordingWorld::compile(RecordingWorld::scaledColourFragment(variant++), QVRShaderStage_Fragment);
        const QVRResourceHandle fresh = world.createPipeline(fragment);
        state.ResumeTiming();
        first += world.frame(fresh, 1);
        thousandth += world.frame(warm, 1);
        state.PauseTiming();
        world.destroyPipeline(fresh);
        state.ResumeTiming();
    }
    const double iterations = double(state.iterations());
    state.counters["first_ms"] = first / iterations * 1e3;
    state.counters["thousandth_ms"] = thousandth / iterations * 1e3;
    state.counters["first/thousandth"] = first / thousandth;
    state.counters["warm_cache"] = cacheWasWarm() ? 1 : 0;
}

BENCHMARK(BM_FirstDrawAgainstThousandthDraw)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
