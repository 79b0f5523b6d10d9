// The Vulkan engine's device layer on lavapipe, through a real engine
// context: frames of up to 32 passes, render passes reopened with their
// content, clears, copies, mappings and readbacks, and the built-in
// shaders' SPIR-V.
#include "engine/gpu/gpu_context.h"
#include "engine/gpu/gpu_instance_batcher.h"
#include "engine/gpu/gpu_programs.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "korvalith/engine_api.h"
#include "korvalith/render/qvr_shader_compiler.h"
#include "korvalith/render/qvr_vulkan_backend.h"
#include "engine/vk/builtin_shader_texts.h"
#include "engine/vk/device_programs.h"
#include "engine/vk/device_state.h"
#include "shaders/spirv_tool_runs.h"
#include "vulkan/lavapipe_fixture.h"

#include <gtest/gtest.h>
#include <volk.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace korvalith::engine::gpu {
namespace {

struct LogLine {
    uint32_t level;
    std::string category;
    std::string message;
};

// Lines arrive from the render thread and from the framework's completion
// thread.
struct LogCollector {
    std::mutex mutex;
    std::vector<LogLine> lines;
    QVRLogListener listener{onLine, this};

    static void onLine(void* self, uint32_t level, const char* category, const char* message) {
        auto& collector = *static_cast<LogCollector*>(self);
        std::lock_guard lock(collector.mutex);
        collector.lines.push_back({level, category ? category : "", message ? message : ""});
    }
    std::vector<LogLine> snapshot() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// The locations of a compiled shader's Output variables, read from
// spirv-dis's text, in the order of their decorations.
std::vector<std::string> outputLocations(const void* blob, uint64_t size) {
    const std::string text = render::test::disassembleSpirv(render::test::blobWords(blob, size));
    std::vector<std::pair<std::string, std::string>> decorated; // (id, location)
    std::vector<std::string> outputs;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
        if (w.size() == 4 && w[0] == "OpDecorate" && w[2] == "Location") decorated.emplace_back(w[1], w[3]);
        if (w.size() == 5 && w[1] == "=" && w[2] == "OpVariable" && w[4] == "Output") outputs.push_back(w[0]);
    }
    std::vector<std::string> locations;
    for (const auto& [id, location] : decorated)
        if (std::find(outputs.begin(), outputs.end(), id) != outputs.end()) locations.push_back(location);
    return locations;
}

class LavapipeEngineDevice : public ::testing::Test {
protected:
    void SetUp() override { open(KorvalithApiVersion_AdapterIndex, 0); }

    void open(uint32_t interfaceVersion, uint32_t adapterIndex) {
        setDeviceTestHooks({render::vulkan::test::validationRun(), &log.listener});
        KorvalithDevice_ platform{};
        platform.adapterIndex = adapterIndex;
        ASSERT_EQ(korvalithContextInitImpl(&context, &platform, interfaceVersion, 0), KorvalithErrorCode_None);
        gpu = &gpuContextOf(*context);
        backend = &gpu->backend;
        device = backend->device;
        ASSERT_NE(device, nullptr);
    }

    void close() {
        if (context) {
            EXPECT_EQ(korvalithContextRelease(context), KorvalithErrorCode_None);
        }
        context = nullptr;
        setDeviceTestHooks({});
    }

    void TearDown() override {
        close();
        if (render::vulkan::test::validationRun())
            for (const LogLine& line : log.snapshot())
                if (line.category == "Vulkan" && line.message.rfind("[", 0) == 0 &&
                    line.message.find("] Code ") != std::string::npos)
                    ADD_FAILURE() << line.message;
    }

    bool logged(const std::string& category, const std::string& message) {
        for (const LogLine& line : log.snapshot())
            if (line.category == category && line.message == message)
                return true;
        return false;
    }

    // A lease of a new exclusive texture drawn into and sampled.
    // The lease as a pass target cleared to transparent black, its pass
    // kept open for the draws that follow.
    void openClearedTarget(PassTarget& target, GpuTextureRef& lease) {
        initPassTargetOfLease(target, *backend, lease);
        const float black[4] = {0, 0, 0, 0};
        target.flags |= PassFlag_KeepOpen;
        clearTarget(target, black);
    }

    GpuTextureRef* texture(GpuPixelFormat format, uint32_t log2Size, uint32_t channels, uint8_t usage = 0x03) {
        GpuTextureDesc desc{};
        desc.log2Width = uint8_t(log2Size);
        desc.log2Height = uint8_t(log2Size);
        desc.dimension = 2;
        desc.format = format;
        desc.usage = usage;
        desc.mipCount = 1;
        GpuTextureRef* lease = acquireTexture(*backend->textures, desc, channels | kExclusiveLease, nullptr, 0);
        EXPECT_NE(lease, nullptr);
        leases.push_back(lease);
        return lease;
    }

    template <typename Texel>
    std::vector<Texel> read(GpuTextureRef& lease, GpuPixelFormat format, uint8_t destinationMask, uint32_t texels) {
        std::vector<Texel> pixels(texels * channelCountOf(format), Texel{0});
        PixelLayout layout{};
        const GpuTextureDesc& desc = lease.texture->desc;
        layout.log2Width = desc.log2Width;
        layout.log2Height = desc.log2Height;
        layout.format = format;
        layout.channelOrder = ChannelOrder_RGBA;
        readTexture(*backend, *lease.texture, lease.channelMask, reinterpret_cast<uint8_t*>(pixels.data()), layout,
                    destinationMask);
        return pixels;
    }

    void releaseLeases() {
        for (GpuTextureRef* lease : leases)
            releaseTexture(*backend->textures, lease);
        leases.clear();
    }

    LogCollector log;
    KorvalithContext_* context = nullptr;
    BackendContext* gpu = nullptr;
    GpuBackendRecord* backend = nullptr;
    GpuDeviceState* device = nullptr;
    std::vector<GpuTextureRef*> leases;
};

TEST_F(LavapipeEngineDevice, AnAdapterIndexEqualToTheAdapterCountSelectsAdapterZeroAndLogs) {
    void* table = nullptr;
    qvrGetInterfaceRegistry()->acquireInterface("IQVRRenderBackend", QVRInterfaceSize_IQVRRenderBackend, &table);
    uint32_t count = 0;
    QVRAdapterDesc adapters[QVRMaxAdapters];
    static_cast<IQVRRenderBackend*>(table)->enumerateAdapters(&count, adapters);
    ASSERT_GE(count, 1u);
    EXPECT_FALSE(logged("TRV Context creation", "adapter index out of bound"));
    close();
    open(KorvalithApiVersion_AdapterIndex + 1, count);
    EXPECT_TRUE(logged("TRV Context creation", "adapter index out of bound"));
    EXPECT_NE(korvalithContextGetOpaqueGraphicsDevice(context), nullptr);
}

// A framework module that registers nothing leaves its interface unfound:
// a context that needs the renderer, the render backend or the logger of a
// module left out is refused as a platform failure, and the next context,
// with every module, gets its device.
TEST_F(LavapipeEngineDevice, AContextWhoseRendererBackendOrLoggerIsNotFoundIsRefused) {
    close();
    using Edit = void (*)(render::FrameworkModules&);
    const Edit leftOut[] = {[](render::FrameworkModules& modules) { modules.renderer = nullptr; },
                            [](render::FrameworkModules& modules) { modules.vulkanBackend = nullptr; },
                            [](render::FrameworkModules& modules) { modules.logger = nullptr; }};
    for (size_t i = 0; i < std::size(leftOut); ++i) {
        DeviceTestHooks hooks;
        hooks.editModules = leftOut[i];
        setDeviceTestHooks(hooks);
        KorvalithDevice_ platform{};
        KorvalithContext_* refused = nullptr;
        EXPECT_EQ(korvalithContextInitImpl(&refused, &platform, KorvalithApiVersion_AdapterIndex, 0),
                  KorvalithErrorCode_PlatformInitFailed)
            << i;
        EXPECT_EQ(refused, nullptr) << i;
    }
    open(KorvalithApiVersion_AdapterIndex, 0);
    EXPECT_NE(korvalithContextGetOpaqueGraphicsDevice(context), nullptr);
}

TEST_F(LavapipeEngineDevice, TheThirtySecondClosedPassSubmitsTheFrameAndTheThirtyFirstDoesNot) {
    GpuTextureRef* lease = texture(GpuFormat_RGBA8, 3, 4);
    waitGpuIdle(*device);
    const uint32_t frames = device->frameCount;
    const float grey[4] = {0.25f, 0.25f, 0.25f, 1.0f};
    for (uint32_t pass = 1; pass <= 31; ++pass) {
        PassTarget target;
        initPassTargetOfLease(target, *backend, *lease);
        clearTarget(target, grey);
        ASSERT_EQ(device->closedPasses, pass);
    }
    EXPECT_EQ(device->frameCount, frames);
    PassTarget target;
    initPassTargetOfLease(target, *backend, *lease);
    clearTarget(target, grey);
    EXPECT_EQ(device->frameCount, frames + 1);
    EXPECT_EQ(device->closedPasses, 0u);
    const std::vector<uint8_t> pixels = read<uint8_t>(*lease, GpuFormat_RGBA8, 15, 64);
    EXPECT_EQ(pixels[0], 64); // 63.75 rounds to the nearest
    releaseLeases();
}

// A clear opens the pass; the fill that follows uploads its colour block,
// which ends the pass, and the reopened pass keeps the clear outside the
// fill's scissor rectangle.
TEST_F(LavapipeEngineDevice, APassThatUploadsUniformsReopensWithKeepContent) {
    GpuTextureRef* lease = texture(GpuFormat_RGBA8, 3, 4);
    PassTarget target;
    initPassTargetOfLease(target, *backend, *lease);
    target.flags |= PassFlag_KeepOpen;
    const float blue[4] = {0, 0, 1, 1};
    clearTarget(target, blue);
    ASSERT_TRUE(target.flags & PassFlag_Open);
    // The fill's scissor rectangle, as a cropped pass sets it.
    target.x0 = 2;
    target.y0 = 1;
    target.x1 = 6;
    target.y1 = 4;
    const float red[4] = {1, 0, 0, 1};
    fillTargetByDraw(target, red);
    EXPECT_EQ(device->passFlags & (DevicePass_Clear | DevicePass_Keep), uint32_t(DevicePass_Keep));
    closeTargetPass(target);
    const std::vector<uint8_t> pixels = read<uint8_t>(*lease, GpuFormat_RGBA8, 15, 64);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
            const bool inside = x >= 2 && x < 6 && y >= 1 && y < 4;
            const uint8_t* texel = &pixels[(y * 8 + x) * 4];
            EXPECT_EQ(texel[0], inside ? 255 : 0) << x << ", " << y;
            EXPECT_EQ(texel[2], inside ? 0 : 255) << x << ", " << y;
            EXPECT_EQ(texel[3], 255);
        }
    releaseLeases();
}

// A frame that ends while a pass is open closes the pass in the command
// list, which gives no room for it when its memory or its 32 chunks have
// run out: the frame is still submitted (the backend closes a pass left
// open at the end of the list), and the clear drawn in the pass is kept.
TEST_F(LavapipeEngineDevice, AFrameEndingInAPassWhoseEndFindsNoRoomIsStillSubmitted) {
    GpuTextureRef* lease = texture(GpuFormat_RGBA8, 3, 4);
    PassTarget target;
    initPassTargetOfLease(target, *backend, *lease);
    target.flags |= PassFlag_KeepOpen;
    const float blue[4] = {0, 0, 1, 1};
    clearTarget(target, blue);
    ASSERT_TRUE(device->passOpen);
    const uint32_t frames = device->frameCount;
    // This frame's list only: the next frame's list gets the framework's
    // own table.
    device->commands->endRenderPass = [](void*, uint64_t) -> void* { return nullptr; };
    waitGpuIdle(*device);
    EXPECT_EQ(device->frameCount, frames + 1);
    EXPECT_FALSE(device->passOpen);
    closeTargetPass(target);
    const std::vector<uint8_t> pixels = read<uint8_t>(*lease, GpuFormat_RGBA8, 15, 64);
    for (uint32_t texel = 0; texel < 64; ++texel) {
        EXPECT_EQ(pixels[texel * 4 + 0], 0) << texel;
        EXPECT_EQ(pixels[texel * 4 + 2], 255) << texel;
        EXPECT_EQ(pixels[texel * 4 + 3], 255) << texel;
    }
    releaseLeases();
}

TEST_F(LavapipeEngineDevice, AGreyTextureReadIntoRgbaWithAllChannelsGoesThroughAFourChannelCopy) {
    PixelLayout layout{};
    layout.log2Width = 2;
    layout.log2Height = 2;
    layout.format = GpuFormat_R8;
    std::vector<uint8_t> grey(16);
    for (uint32_t i = 0; i < 16; ++i)
        grey[i] = uint8_t(i * 16 + 3);
    GpuTextureRef* lease = uploadImage(*backend, GpuUsage_Sampled, 2, grey.data(), layout, 1);
    ASSERT_NE(lease, nullptr);
    leases.push_back(lease);
    EXPECT_EQ(lease->texture->desc.format, GpuFormat_R8);
    const std::vector<uint8_t> pixels = read<uint8_t>(*lease, GpuFormat_RGBA8, 15, 16);
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(pixels[i * 4 + 0], grey[i]) << i;
        EXPECT_EQ(pixels[i * 4 + 1], grey[i]) << i;
        EXPECT_EQ(pixels[i * 4 + 2], grey[i]) << i;
        EXPECT_EQ(pixels[i * 4 + 3], 255) << i;
    }
    releaseLeases();
}

TEST_F(LavapipeEngineDevice, ALevelMappedForWritingIsSampledWithTheWrittenPixelsAfterItsAccessEnds) {
    GpuTextureRef* lease = texture(GpuFormat_RGBA16, 2, 4);
    DeviceTexture& record = deviceTexture(*lease->texture);
    PixelLayout layout{};
    auto* pixels = reinterpret_cast<uint16_t*>(mapTextureLevel(record, *backend, TextureAccess_Write, &layout, 0));
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(layout.rowPitch, 4u * 8);
    std::vector<uint16_t> written(64);
    for (uint32_t i = 0; i < 64; ++i)
        written[i] = uint16_t(i * 1021 + 7);
    std::memcpy(pixels, written.data(), written.size() * 2);
    endTextureAccess(record, *backend, 0);
    EXPECT_EQ(record.levelStates[0], uint64_t(DeviceState_Sampled));
    EXPECT_EQ(read<uint16_t>(*lease, GpuFormat_RGBA16, 15, 16), written);
    releaseLeases();
}

// The device converts after the layer lowered exact halves: 0.5 stores 127
// in eight bits and 32767 in sixteen; floats keep the colour.
TEST_F(LavapipeEngineDevice, ClearsLowerExactHalvesBeforeTheDeviceConverts) {
    const float half[4] = {0.5f, 0.25f, 1.0f, 0.5f};
    {
        GpuTextureRef* lease = texture(GpuFormat_RGBA8, 2, 4);
        PassTarget target;
        initPassTargetOfLease(target, *backend, *lease);
        clearTarget(target, half);
        const std::vector<uint8_t> pixels = read<uint8_t>(*lease, GpuFormat_RGBA8, 15, 16);
        EXPECT_EQ(pixels[0], 127);
        EXPECT_EQ(pixels[1], 64); // 63.75
        EXPECT_EQ(pixels[2], 255);
        EXPECT_EQ(pixels[3], 127);
    }
    {
        GpuTextureRef* lease = texture(GpuFormat_RGBA16, 2, 4);
        PassTarget target;
        initPassTargetOfLease(target, *backend, *lease);
        clearTarget(target, half);
        const std::vector<uint16_t> pixels = read<uint16_t>(*lease, GpuFormat_RGBA16, 15, 16);
        EXPECT_EQ(pixels[0], 32767);
        EXPECT_EQ(pixels[3], 32767);
    }
    {
        GpuTextureRef* lease = texture(GpuFormat_RGBA32F, 2, 4);
        PassTarget target;
        initPassTargetOfLease(target, *backend, *lease);
        clearTarget(target, half);
        const std::vector<float> pixels = read<float>(*lease, GpuFormat_RGBA32F, 15, 16);
        EXPECT_EQ(pixels[0], 0.5f);
        EXPECT_EQ(pixels[1], 0.25f);
    }
    releaseLeases();
}

// A one-channel lease on channel 2 of a shared texture copied into a
// four-channel target: grey in R, G and B, alpha 1.
TEST_F(LavapipeEngineDevice, ACopyFromOneChannelSpreadsItAsGrey) {
    GpuTextureRef* source = texture(GpuFormat_RGBA8, 2, 4);
    PassTarget fill;
    initPassTargetOfLease(fill, *backend, *source);
    const float colour[4] = {0.2f, 0.4f, 0.8f, 1.0f};
    clearTarget(fill, colour);
    GpuTextureRef* target = texture(GpuFormat_RGBA8, 2, 4);
    PassTarget copy;
    initPassTargetOfLease(copy, *backend, *target);
    drawCopyPass(*backend, copy, *source->texture, 0x4, nullptr, nullptr);
    const std::vector<uint8_t> pixels = read<uint8_t>(*target, GpuFormat_RGBA8, 15, 16);
    EXPECT_EQ(pixels[0], 204);
    EXPECT_EQ(pixels[1], 204);
    EXPECT_EQ(pixels[2], 204);
    EXPECT_EQ(pixels[3], 255);
    releaseLeases();
}

// Every built-in shader of the engine compiles and its module passes
// spirv-val.
TEST_F(LavapipeEngineDevice, EveryBuiltInShaderPassesSpirvVal) {
    uint32_t compiled = 0;
    const auto check = [&](const BuiltinShaderText& text, uint32_t stage, uint32_t number,
                           const char* preamble = nullptr) {
        if (!text.text)
            return;
        uint64_t size = 0;
        void* blob = nullptr;
        ASSERT_TRUE(compileShaderText(*device, text.text, text.length, stage, 0, size, blob, preamble)) << number;
        EXPECT_EQ(render::test::validateSpirv(render::test::blobWords(blob, size)), "") << number;
        std::free(blob);
        ++compiled;
    };
    for (uint32_t i = 0; i < kBuiltinVertexShaders; ++i)
        check(kGlslVertexShaders450[i], QVRShaderStage_Vertex, i);
    for (uint32_t i = 0; i < kBuiltinVertexShaders; ++i)
        check(kGlslVertexShaders450[i], QVRShaderStage_Vertex, 10 + i, kReducedVertexForms[i].define);
    for (uint32_t i = 0; i < kBuiltinFragmentPrograms; ++i)
        check(kGlslFragmentPrograms450[i], QVRShaderStage_Fragment, 100 + i);
    EXPECT_GE(compiled, 6u + 40u);
}

// A vertex shader's reduced form leaves out exactly the output it names,
// and a fragment program gets it exactly when its module reads nothing
// there: pattern shapes that use their parameter read location 3, the flat
// disc and the image instances do not; a copy reads the coordinate at
// location 1, a uniform fill does not.
TEST_F(LavapipeEngineDevice, AReducedVertexFormLeavesOutOnlyTheOutputItsProgramsNeverRead) {
    const auto blobOf = [&](const BuiltinShaderText& text, uint32_t stage, const char* preamble,
                            std::unique_ptr<void, decltype(&std::free)>& blob) {
        uint64_t size = 0;
        void* bytes = nullptr;
        EXPECT_TRUE(compileShaderText(*device, text.text, text.length, stage, 0, size, bytes, preamble));
        blob.reset(bytes);
        return size;
    };
    struct Case {
        uint32_t fragment;
        uint32_t location;
        bool reads;
    };
    // 41 square with soft edges of width p, 57 a shape that reads p; 45 a
    // flat disc, 55 image instances; 2 a copy, 3 a uniform fill.
    for (const Case& c : {Case{41, 3, true}, Case{57, 3, true}, Case{45, 3, false}, Case{55, 3, false},
                          Case{45, 1, true}, Case{2, 1, true}, Case{3, 1, false}}) {
        std::unique_ptr<void, decltype(&std::free)> blob(nullptr, &std::free);
        const uint64_t size = blobOf(kGlslFragmentPrograms450[c.fragment], QVRShaderStage_Fragment, nullptr, blob);
        EXPECT_EQ(shaderReadsInputLocation(blob.get(), size, c.location), c.reads)
            << "fragment " << c.fragment << " at location " << c.location;
    }
    for (uint32_t i = 0; i < kBuiltinVertexShaders; ++i) {
        std::unique_ptr<void, decltype(&std::free)> full(nullptr, &std::free), reduced(nullptr, &std::free);
        const uint64_t fullSize = blobOf(kGlslVertexShaders450[i], QVRShaderStage_Vertex, nullptr, full);
        const uint64_t reducedSize =
            blobOf(kGlslVertexShaders450[i], QVRShaderStage_Vertex, kReducedVertexForms[i].define, reduced);
        const std::vector<std::string> fullOutputs = outputLocations(full.get(), fullSize);
        std::vector<std::string> expected = fullOutputs;
        expected.erase(std::remove(expected.begin(), expected.end(), std::to_string(kReducedVertexForms[i].location)),
                       expected.end());
        EXPECT_EQ(expected.size() + 1, fullOutputs.size()) << "vertex shader " << i;
        EXPECT_EQ(outputLocations(reduced.get(), reducedSize), expected) << "vertex shader " << i;
    }
    // A blob that cannot be read counts as reading every location.
    const uint32_t garbage[8] = {};
    EXPECT_TRUE(shaderReadsInputLocation(garbage, sizeof garbage, 3));
    EXPECT_TRUE(shaderReadsInputLocation(nullptr, 0, 3));
}

// Pattern batches: the fourth instance draw since the last submit submits
// the frame, the third does not; each batch's instances reach the target
// through their input assembly, added up by the grey add blend.
TEST_F(LavapipeEngineDevice, TheFourthInstanceDrawSubmitsTheFrameAndTheThirdDoesNot) {
    GpuTextureRef* lease = texture(GpuFormat_R32F, 3, 1);
    ASSERT_TRUE(preparePatternDrawing(*gpu));
    // Shape 7, a square whose edges are hard with parameter 0.
    GpuProgram* shape = getProgram(gpu->programs, 2, 41);
    ASSERT_NE(shape, nullptr);
    PassTarget target;
    openClearedTarget(target, *lease);
    auto walk = std::make_unique<InstanceBatchWalk>();
    walk->backend = backend;
    walk->target = &target;
    walk->shapes[0].program = shape;
    walk->threadSlots = 1;
    walk->blendCodes[0] = InstanceBlend_GreyAdd;
    walk->blendCodes[1] = InstanceBlend_GreyMax;
    const float roi0[4] = {0, 0, 2, 2}, sz[4] = {8, 8, 0.125f, 0.125f};
    std::memcpy(walk->roi0, roi0, sizeof roi0);
    std::memcpy(walk->sz, sz, sizeof sz);
    walk->bound.key = -1;
    InstanceBatcher batcher{};
    ASSERT_TRUE(initInstanceBatcher(*backend, batcher));
    waitGpuIdle(*device);
    const uint32_t frames = device->frameCount;
    // One instance over the whole unit square, of intensity 0.125.
    const PatternInstance instance{{1, 1, 1}, 0.125f, {1, 1}, {0.5f, 0.5f}, {1, 1}, 0, 0};
    walk->walking = true;
    for (uint32_t draw = 1; draw <= 4; ++draw) {
        ASSERT_EQ(writeInstance(batcher, instance), InstanceWrite::Written);
        drawInstanceBatch(*walk, batcher, 0);
        if (draw < 4) {
            EXPECT_EQ(device->instanceDraws, draw);
            EXPECT_EQ(device->frameCount, frames) << "draw " << draw;
        }
    }
    EXPECT_EQ(device->frameCount, frames + 1);
    EXPECT_EQ(device->instanceDraws, 0u);
    walk->walking = false;
    ASSERT_EQ(writeInstance(batcher, instance), InstanceWrite::Written);
    drawInstanceBatch(*walk, batcher, 0); // a fifth, in the new frame
    endInstanceBatchState(*walk);
    releaseInstanceBuffers(*backend, batcher);
    closeTargetPass(target);
    const std::vector<float> pixels = read<float>(*lease, GpuFormat_R32F, 1, 64);
    EXPECT_FLOAT_EQ(pixels[4 * 8 + 4], 0.625f); // five instances of 0.125 at the centre
    releaseLeases();
}

// The slots' last batches of one key, at the end of a walk: every upload
// first, then one pass with a draw per batch, counted as one instance draw;
// drawn "over", the result shows that the slots blend in slot order.
TEST_F(LavapipeEngineDevice, TheSlotsLastBatchesOfAKeyAreDrawnInOnePassAsOneInstanceDraw) {
    constexpr uint32_t kSlots = 8;
    GpuTextureRef* lease = texture(GpuFormat_R32F, 3, 1);
    ASSERT_TRUE(preparePatternDrawing(*gpu));
    GpuProgram* shape = getProgram(gpu->programs, 2, 41); // shape 7, a hard square with parameter 0
    ASSERT_NE(shape, nullptr);
    PassTarget target;
    openClearedTarget(target, *lease);
    auto walk = std::make_unique<InstanceBatchWalk>();
    walk->backend = backend;
    walk->target = &target;
    walk->shapes[1].program = shape;
    walk->threadSlots = kSlots;
    walk->blendCodes[0] = InstanceBlend_GreyAdd;
    walk->blendCodes[1] = InstanceBlend_ColourOver;
    const float roi0[4] = {0, 0, 2, 2}, sz[4] = {8, 8, 0.125f, 0.125f};
    std::memcpy(walk->roi0, roi0, sizeof roi0);
    std::memcpy(walk->sz, sz, sizeof sz);
    walk->bound.key = -1;
    // Slot k: k + 1 squares over the whole target of value k / 7 and
    // intensity one half.
    for (uint32_t slot = 0; slot < kSlots; ++slot) {
        InstanceBatcher& batcher = walk->shapes[1].batchers[slot];
        ASSERT_TRUE(initInstanceBatcher(*backend, batcher));
        const float value = float(slot) / 7;
        const PatternInstance instance{{value, value, value}, 0.5f, {1, 1}, {0.5f, 0.5f}, {1, 1}, 0, 0};
        for (uint32_t n = 0; n <= slot; ++n) ASSERT_EQ(writeInstance(batcher, instance), InstanceWrite::Written);
    }
    waitGpuIdle(*device);
    const uint32_t frames = device->frameCount;
    flushInstanceBatches(*walk, true);
    EXPECT_EQ(device->instanceDraws, 1u);
    EXPECT_EQ(device->frameCount, frames);
    EXPECT_EQ(device->closedPasses, 0u); // the uploads came before the one pass opened
    EXPECT_EQ(device->passOpen, 1u);
    closeTargetPass(target);
    const std::vector<float> pixels = read<float>(*lease, GpuFormat_R32F, 1, 64);
    // Each square: value / 2 + destination / 2.
    float expected = 0;
    for (uint32_t slot = 0; slot < kSlots; ++slot)
        for (uint32_t n = 0; n <= slot; ++n) expected = float(slot) / 7 / 2 + expected / 2;
    EXPECT_NEAR(pixels[4 * 8 + 4], expected, 1e-5f);
    releaseLeases();
}

// Staging buffers (transfer sources) alive, and the most alive at once;
// the completion thread destroys them.
std::atomic<int64_t> liveStagingBuffers{0};
std::atomic<int64_t> peakStagingBuffers{0};
std::mutex stagingMutex;
std::vector<VkBuffer> stagingBuffers;
PFN_vkCreateBuffer realCreateBuffer = nullptr;
PFN_vkDestroyBuffer realDestroyBuffer = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL countingCreateBuffer(VkDevice device, const VkBufferCreateInfo* info,
                                                    const VkAllocationCallbacks* callbacks, VkBuffer* buffer) {
    const VkResult result = realCreateBuffer(device, info, callbacks, buffer);
    if (result == VK_SUCCESS && info->usage == VK_BUFFER_USAGE_TRANSFER_SRC_BIT) {
        std::lock_guard lock(stagingMutex);
        stagingBuffers.push_back(*buffer);
        const int64_t live = ++liveStagingBuffers;
        peakStagingBuffers = std::max(peakStagingBuffers.load(), live);
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL countingDestroyBuffer(VkDevice device, VkBuffer buffer,
                                                 const VkAllocationCallbacks* callbacks) {
    {
        std::lock_guard lock(stagingMutex);
        const auto found = std::find(stagingBuffers.begin(), stagingBuffers.end(), buffer);
        if (found != stagingBuffers.end()) {
            stagingBuffers.erase(found);
            --liveStagingBuffers;
        }
    }
    realDestroyBuffer(device, buffer, callbacks);
}

std::atomic<uint32_t> vertexBufferBinds{0};
PFN_vkCmdBindVertexBuffers realBindVertexBuffers = nullptr;

VKAPI_ATTR void VKAPI_CALL countingBindVertexBuffers(VkCommandBuffer commandBuffer, uint32_t first, uint32_t count,
                                                     const VkBuffer* buffers, const VkDeviceSize* offsets) {
    ++vertexBufferBinds;
    realBindVertexBuffers(commandBuffer, first, count, buffers, offsets);
}

class LavapipeShapeStrips : public LavapipeEngineDevice {
protected:
    void TearDown() override {
        if (realCreateBuffer) vkCreateBuffer = realCreateBuffer;
        if (realDestroyBuffer) vkDestroyBuffer = realDestroyBuffer;
        if (realBindVertexBuffers) vkCmdBindVertexBuffers = realBindVertexBuffers;
        realCreateBuffer = nullptr;
        realDestroyBuffer = nullptr;
        realBindVertexBuffers = nullptr;
        LavapipeEngineDevice::TearDown();
    }
};

// The pattern and vector input layouts take the device's two slots once;
// a third finds none. Strips drawn from the same pooled buffer bind it
// through the one input assembly it keeps, so the frame binds its vertex
// buffer once instead of once a draw.
TEST_F(LavapipeShapeStrips, InputLayoutsTakeTheTwoSlotsAndStripsShareTheirBuffersAssembly) {
    ASSERT_TRUE(preparePatternDrawing(*gpu));
    ASSERT_TRUE(prepareVectorDrawing(*gpu));
    ASSERT_EQ(device->patternInputLayout, 0);
    ASSERT_EQ(device->vectorInputLayout, 1);
    EXPECT_EQ(device->inputLayouts[0].stride, kInstanceBytes);
    EXPECT_EQ(device->inputLayouts[0].attributeCount, 3u);
    EXPECT_EQ(device->inputLayouts[0].attributes[2].location, 3u);
    EXPECT_EQ(device->inputLayouts[0].attributes[2].offset, 32u);
    EXPECT_EQ(device->inputLayouts[0].attributes[2].perInstance, 1u);
    EXPECT_EQ(device->inputLayouts[1].stride, 8u);
    EXPECT_EQ(device->inputLayouts[1].attributeCount, 1u);
    EXPECT_EQ(device->inputLayouts[1].attributes[0].perInstance, 0u);
    EXPECT_EQ(registerInputLayout(*device, device->inputLayouts[1]), -1);

    GpuTextureRef* lease = texture(GpuFormat_R32F, 3, 1);
    GpuProgram* fill = getProgram(gpu->programs, 1, 5);
    ASSERT_NE(fill, nullptr);
    PassTarget target;
    openClearedTarget(target, *lease);
    waitGpuIdle(*device);
    realBindVertexBuffers = vkCmdBindVertexBuffers;
    vkCmdBindVertexBuffers = countingBindVertexBuffers;
    vertexBufferBinds = 0;
    const float points[8] = {0, 0, 0.5f, 0, 0, 1, 0.5f, 1};
    const float white[4] = {1, 1, 1, 1};
    const uint32_t frames = device->frameCount;
    for (uint32_t i = 0; i < kInstanceDrawsPerFrame - 1; ++i) {
        std::memcpy(device->uniformBytes, white, sizeof white);
        drawShapeStrip(target, *fill, nullptr, 0, points, 4, false);
    }
    closeTargetPass(target);
    waitGpuIdle(*device);
    EXPECT_EQ(device->frameCount, frames + 1); // the three strips ran in one frame
    EXPECT_EQ(vertexBufferBinds.load(), 1u);
    const std::vector<float> pixels = read<float>(*lease, GpuFormat_R32F, 1, 64);
    EXPECT_FLOAT_EQ(pixels[3 * 8 + 1], 1.0f);
    releaseLeases();
}

// A vector list of 10,000 strips counts each strip like an instance batch:
// the frame is submitted every fourth, so the staging ranges of the
// strips' uploads are released as the list goes on instead of all living
// until its end; the strips still reach the target.
TEST_F(LavapipeShapeStrips, TenThousandStripsHoldBoundedStagingMemory) {
    GpuTextureRef* lease = texture(GpuFormat_R32F, 3, 1);
    ASSERT_TRUE(prepareVectorDrawing(*gpu));
    GpuProgram* fill = getProgram(gpu->programs, 1, 5);
    ASSERT_NE(fill, nullptr);
    PassTarget target;
    openClearedTarget(target, *lease);
    waitGpuIdle(*device);
    realCreateBuffer = vkCreateBuffer;
    realDestroyBuffer = vkDestroyBuffer;
    vkCreateBuffer = countingCreateBuffer;
    vkDestroyBuffer = countingDestroyBuffer;
    liveStagingBuffers = 0;
    peakStagingBuffers = 0;
    const uint32_t frames = device->frameCount;
    // The left half of the target, as a strip of two triangles.
    const float points[8] = {0, 0, 0.5f, 0, 0, 1, 0.5f, 1};
    const float white[4] = {1, 1, 1, 1};
    constexpr uint32_t strips = 10000;
    for (uint32_t i = 0; i < strips; ++i) {
        std::memcpy(device->uniformBytes, white, sizeof white);
        drawShapeStrip(target, *fill, nullptr, 0, points, 4, false);
    }
    closeTargetPass(target);
    EXPECT_GE(device->frameCount - frames, strips / kInstanceDrawsPerFrame);
    // A strip stages its points and its uniforms; a frame's staging goes
    // when its slot, one of the device's 64 frame contexts, is recycled.
    // Unbounded, the list would hold two ranges for each of its strips.
    constexpr int64_t frameContexts = 64;
    EXPECT_LE(peakStagingBuffers.load(), 2 * int64_t{kInstanceDrawsPerFrame} * (frameContexts + 1));
    const std::vector<float> pixels = read<float>(*lease, GpuFormat_R32F, 1, 64);
    EXPECT_FLOAT_EQ(pixels[3 * 8 + 1], 1.0f);
    EXPECT_FLOAT_EQ(pixels[3 * 8 + 6], 0.0f);
    releaseLeases();
}

} // namespace
} // namespace korvalith::engine::gpu
