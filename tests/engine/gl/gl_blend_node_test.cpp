// The blend node's crop shapes on llvmpipe when a crop list draws no strip:
// the crop program's values, written for the coverage and never drawn,
// stay in their uniform-ring slot. Once the ring hands that slot to
// another program, the next crop must not write there, and it still
// draws the right coverage.
#include "tests/support/gl_node_harness.h"

#include "engine/core/blend_mode.h"
#include "engine/core/node_params.h"
#include "engine/gl/gl_programs.h"
#include "engine/gl/gl_uniform_ring.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_programs.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "korvalith/engine_binary.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <iterator>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::engine::gpu;
using korvalith::testing::gl::GlNodeTest;
using korvalith::testing::gl::HostImage;
namespace binary = korvalith::binary;

namespace {

// Nodes of the blend: background, foreground, mask, the blend itself.
constexpr uint32_t kCropBackgroundNode = 1, kCropForegroundNode = 2, kCropMaskNode = 3, kCropBlendNode = 4;
constexpr uint8_t kCropLog2Size = 3; // 8 x 8
constexpr float kCropBackground = 0.25f, kCropForeground = 0.75f, kCropMaskValue = 0.5f;

uint32_t cropFloatBits(float value) { return std::bit_cast<uint32_t>(value); }

// A list of the end command alone, and one strip over x and y in
// [0.25, 0.75): columns and rows 2 to 5.
const uint32_t kNoStrip[] = {0};
const uint32_t kCentreSquare[] = {
    1, 4, cropFloatBits(0.25f), cropFloatBits(0.25f), cropFloatBits(0.75f), cropFloatBits(0.25f),
    cropFloatBits(0.25f), cropFloatBits(0.75f), cropFloatBits(0.75f), cropFloatBits(0.75f), 0};

class GlBlendCropTest : public GlNodeTest {
protected:
    void putCropInputs() {
        const auto plain = [](float value) {
            return HostImage::fromFloats(GpuFormat_R32F, kCropLog2Size, kCropLog2Size,
                                         std::vector<float>(size_t{1} << (2 * kCropLog2Size), value));
        };
        ASSERT_TRUE(putImage(kCropBackgroundNode, plain(kCropBackground)));
        ASSERT_TRUE(putImage(kCropForegroundNode, plain(kCropForeground)));
        ASSERT_TRUE(putImage(kCropMaskNode, plain(kCropMaskValue)));
    }

    // A grey Copy at full opacity, cropped by the list: the foreground
    // (weighed by the mask) inside the shapes, the background outside.
    bool renderCropped(const uint32_t* shapes, bool mask) {
        releaseNodeResult(handle(), nodeState(kCropBlendNode));
        NodeEvalFrame& node = frameOf(kCropBlendNode, binary::FilterKind_Blend, kCropLog2Size, kCropLog2Size,
                                      BitDepth_32F);
        BlendParams& blend = node.paramsBlock.blend;
        blend.blendMode = BlendMode_Copy;
        blend.blendFlags = uint8_t((2 << BlendNodeFlag_CropShift) | (mask ? BlendNodeFlag_Mask : 0));
        blend.opacity = 1.0f;
        blend.cropData = shapes;
        connect(node, 0, kCropBackgroundNode);
        connect(node, 1, kCropForegroundNode);
        if (mask) connect(node, 2, kCropMaskNode);
        return render(node);
    }

    void expectCropped(bool mask, bool inCentre) {
        const HostImage result = readImage(kCropBlendNode);
        ASSERT_EQ(result.width(), 8u);
        const float inside = mask ? kCropBackground + (kCropForeground - kCropBackground) * kCropMaskValue
                                  : kCropForeground;
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 8; ++x) {
                const bool covered = inCentre && x >= 2 && x < 6 && y >= 2 && y < 6;
                ASSERT_EQ(result.at(x, y, 0), covered ? inside : kCropBackground) << x << ", " << y;
            }
    }

    // Draws the fill program with the values it holds staged into a 2 x 2
    // float target and reads the target's first texel back.
    std::vector<float> drawStagedFill(GpuProgram& fill) {
        GpuTextureDesc desc{};
        desc.log2Width = 1;
        desc.log2Height = 1;
        desc.dimension = 2;
        desc.format = GpuFormat_RGBA32F;
        desc.usage = GpuUsage_RenderTarget | GpuUsage_Sampled | GpuUsage_Exact;
        desc.mipCount = 1;
        PassTarget target{};
        if (!acquirePassTarget(target, gpu().backend, desc, nullptr, 0)) return {};
        drawNodePass(target, fill, nullptr, 0);
        std::vector<float> texels(16);
        PixelLayout layout{};
        layout.log2Width = 1;
        layout.log2Height = 1;
        layout.format = GpuFormat_RGBA32F;
        readTexture(gpu().backend, *target.texture, uint8_t(target.channelMask),
                    reinterpret_cast<uint8_t*>(texels.data()), layout, 15);
        releaseTexture(gpu().textures, target.lease);
        texels.resize(4);
        return texels;
    }
};

} // namespace

// A crop list with no strip leaves the crop program's values staged in
// their slot. The ring then comes round and hands that slot to the fill
// program, which writes its colour there for a draw still to come. The
// next crop writes its own values into a fresh slot: the fill draws its
// own colour, and the crop covers the square it lists.
TEST_F(GlBlendCropTest, ACropThatDrewNoStripLeavesTheSlotTheRingHandsOn) {
    korvalith::engine::gl::UniformRing& ring = korvalith::engine::gl::uniformRing();
    for (const bool mask : {false, true}) {
        SCOPED_TRACE(mask ? "with a mask" : "without a mask");
        ASSERT_NO_FATAL_FAILURE(putCropInputs());
        ASSERT_TRUE(renderCropped(kNoStrip, mask));
        ASSERT_NO_FATAL_FAILURE(expectCropped(mask, false));
        GpuProgram* crop =
            getShapeProgram(gpu().programs, mask ? BuiltinProgram_ChannelSelect : BuiltinProgram_Fill);
        ASSERT_NE(crop, nullptr);
        uint8_t* staged = crop->pendingSlot;
        ASSERT_NE(staged, nullptr) << "the crop's values stay staged when no strip is drawn";

        // Other programs' draws take the slots up to the staged one.
        while (ring.mapping + size_t{ring.nextSlot} * korvalith::engine::gl::kUniformSlotSize != staged)
            ASSERT_NE(korvalith::engine::gl::acquireUniformSlot(ring), nullptr);
        GpuProgram* fill = getProgram(gpu().programs, 0, BuiltinProgram_Fill);
        ASSERT_NE(fill, nullptr);
        uint8_t* fillBlock = programUniformBlock(gpu().backend, *fill);
        ASSERT_EQ(fillBlock, staged) << "the ring hands the staged slot to the fill program";
        static constexpr float kFillColour[4] = {0.125f, 0.375f, 0.625f, 0.875f};
        std::memcpy(fillBlock + programMemberOffset(*fill, 0), kFillColour, sizeof kFillColour);

        ASSERT_TRUE(renderCropped(kCentreSquare, mask));
        ASSERT_NO_FATAL_FAILURE(expectCropped(mask, true));
        EXPECT_EQ(drawStagedFill(*fill), std::vector<float>(std::begin(kFillColour), std::end(kFillColour)))
            << "the crop wrote its values into the slot the ring had handed to the fill program";
    }
}
