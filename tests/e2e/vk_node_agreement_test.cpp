// A few node passes on the Vulkan engine against the CPU engine, both
// libraries loaded in one process as a host loads them, one package linked
// for each engine's id and every output taken through the exported C
// interface: uniform colours (a clear: 0.5 stores 127 on Vulkan), a
// grayscale colour node, a blur, and outputs in another format than their
// node's (a copy on the device before the readback). After each output's
// channel order the engines agree within 1 in the last place of 8 bits, 3
// of 16 bits and 1e-5 in float.
#include "korvalith/engine_binary.h"
#include "tests/e2e/gl_agreement_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace korvalith::testing {
namespace {

constexpr uint32_t kInline = 1;

class VkAgreementTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gpu::useSoftwareDriverDefaults(); }
    // The context goes with the suite: its programs and pooled textures are
    // released through the device.
    static void TearDownTestSuite() {
        if (vkEngine != nullptr) {
            vkEngine->close();
            delete vkEngine;
            vkEngine = nullptr;
            expectNoLayerMessages("at the context's release");
        }
    }
    void SetUp() override {
        static const EngineLibrary* const cpuLibrary = new EngineLibrary("libkorvalith_sse2_blend.so");
        static const EngineLibrary* const vkLibrary = new EngineLibrary(vulkanEngineFile());
        ASSERT_TRUE(cpuLibrary->loaded()) << cpuLibrary->error();
        ASSERT_TRUE(vkLibrary->loaded()) << vkLibrary->error();
        static KorvalithDevice_ platform{};
        if (vkEngine == nullptr) vkEngine = new LinkedEngine(vkLibrary->functions(), KorvalithEngineID_vk);
        cpu = std::make_unique<LinkedEngine>(cpuLibrary->functions(), KorvalithEngineID_sse2);
        vk = vkEngine;
        ASSERT_NO_FATAL_FAILURE(cpu->open());
        ASSERT_NO_FATAL_FAILURE(vk->open(&platform));
        if (vulkanValidationRun()) {
            ASSERT_TRUE(validationLayerLoaded()) << "the validation run has no validation layer";
        }
    }
    void TearDown() override {
        if (vk != nullptr) vk->closeLinked();
        if (cpu != nullptr) cpu->close();
        expectNoLayerMessages("during the test");
    }

    static inline LinkedEngine* vkEngine = nullptr;
    std::unique_ptr<LinkedEngine> cpu;
    LinkedEngine* vk = nullptr;
};

struct Shown {
    uint32_t node;
    uint32_t format;
    std::string name;
    // An 8-bit node shown in float keeps the tolerance of its 8 bits (the
    // clear of 0.5 stores 127 here, 128 on the CPU engine).
    bool eightBitNode = false;
};

TEST_F(VkAgreementTest, ClearsCopiesAColourNodeAndABlurAgreeWithTheCpuEngine) {
    std::vector<NodeSpec> nodes;
    const uint32_t log2Width = 5, log2Height = 4;
    const std::array<float, 4> rgba = {0.5f, 0.25f, 0.8f, 1.0f};
    // 0: colour, 8-bit; 1: grey 0.5, 8-bit; 2: the same colour at 16 bits.
    nodes.push_back({assemblyNodeWord(binary::FilterKind_UniformColor + 1, log2Width, log2Height, 0, kInline),
                     words({f32Bits(rgba[0]), f32Bits(rgba[1]), f32Bits(rgba[2]), f32Bits(rgba[3])})});
    nodes.push_back({assemblyNodeWord(binary::FilterKind_UniformColor, log2Width, log2Height, 0, kInline),
                     words({f32Bits(0.5f)})});
    nodes.push_back({assemblyNodeWord(binary::FilterKind_UniformColor + 1, log2Width, log2Height, 1, kInline),
                     words({f32Bits(rgba[0]), f32Bits(rgba[1]), f32Bits(rgba[2]), f32Bits(rgba[3])})});
    // 3: grayscale of node 0 with the node's default weights.
    nodes.push_back({assemblyNodeWord(binary::FilterKind_Grayscale, log2Width, log2Height, 0, 0), words({0})});
    // 4: a blur of node 2, which keeps a uniform image.
    nodes.push_back({assemblyNodeWord(binary::FilterKind_Blur + 1, log2Width, log2Height, 1,
                                      kInline << 2 | kInline << 4),
                     words({2, f32Bits(1.0f), f32Bits(1.0f), f32Bits(4.0f)})});
    const std::vector<Shown> shown = {{0, KorvalithPixelFormat_RGBA8, "colour"},
                                      {1, KorvalithPixelFormat_L8, "grey 0.5"},
                                      {2, KorvalithPixelFormat_RGBA16, "colour at 16 bits"},
                                      {3, KorvalithPixelFormat_L8, "grayscale"},
                                      {4, KorvalithPixelFormat_RGBA16, "blur"},
                                      {0, KorvalithPixelFormat_RGBA32F, "colour read as float", true},
                                      {1, KorvalithPixelFormat_RGBA8, "grey read as colour"}};
    std::vector<OutputSpec> outputs;
    for (uint32_t i = 0; i < shown.size(); ++i)
        outputs.push_back({i + 1, imageOutput(shown[i].format, 1), shown[i].node});
    const Bytes assembly = writeAssembly(AssemblySpec{9, 0, {graphOf(nodes, outputs)}});
    ASSERT_NO_FATAL_FAILURE(cpu->link(assembly));
    ASSERT_NO_FATAL_FAILURE(vk->link(assembly));
    for (uint32_t i = 0; i < shown.size(); ++i) {
        ASSERT_EQ(cpu->host->render(cpu->handle, {i}), 0u) << shown[i].name;
        ASSERT_EQ(vk->host->render(vk->handle, {i}), 0u) << shown[i].name;
        const RenderedOutput expected = cpu->host->takeOutput(cpu->handle, i);
        const RenderedOutput actual = vk->host->takeOutput(vk->handle, i);
        ASSERT_EQ(expected.levels.size(), 1u) << shown[i].name;
        ASSERT_EQ(actual.levels.size(), 1u) << shown[i].name << ": the Vulkan engine gave no output";
        ASSERT_EQ(actual.levels[0].bytes.size(), expected.levels[0].bytes.size()) << shown[i].name;
        const double tolerance =
            shown[i].eightBitNode ? toleranceOf(KorvalithPixelFormat_RGBA8, 0.0) : toleranceOf(shown[i].format, 0.0);
        const uint32_t pixels = expected.levels[0].width * expected.levels[0].height;
        for (uint32_t p = 0; p < pixels; ++p) {
            const std::vector<double> want = pixelOf(expected, 0, p), got = pixelOf(actual, 0, p);
            for (uint32_t c = 0; c < want.size(); ++c)
                ASSERT_NEAR(got[c], want[c], tolerance) << shown[i].name << " pixel " << p << " channel " << c;
        }
    }
    // The clear tie rule: grey 0.5 is stored as 127.
    ASSERT_EQ(vk->host->render(vk->handle, {1}), 0u);
    const RenderedOutput grey = vk->host->takeOutput(vk->handle, 1);
    ASSERT_EQ(grey.levels.size(), 1u);
    EXPECT_EQ(grey.levels[0].bytes[0], 127);
}

} // namespace
} // namespace korvalith::testing
