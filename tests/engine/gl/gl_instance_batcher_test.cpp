// Instance batches of the OpenGL engine on llvmpipe: shapes drawn through
// the batcher against their formulas, every instance of a full batch and of
// the next one drawn, the blend-state translation counted call by call, and
// the texture units of image batches.
#include "engine/gl/gl_api.h" // first: it decides how GL names resolve

#include "engine/gl/gl_instance_batches.h"
#include "engine/gl/gl_programs.h"
#include "engine/gl/gl_state.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_instance_batcher.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_programs.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "tests/engine/gl/pattern_shape_cases.h"
#include "tests/support/gl_node_harness.h"
#include "tests/support/gl_test_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace korvalith::testing::gl {
namespace {

using namespace engine::gpu;

class GlInstanceBatcherTest : public GlNodeTest {
protected:
    // A target of the format, cleared to 0 and left open, with a fresh walk
    // drawing into it; the result lands in node 0.
    void startWalk(GpuPixelFormat format, uint8_t log2Width, uint8_t log2Height, bool colour) {
        ASSERT_TRUE(preparePatternDrawing(gpu()));
        if (nodeState(0).result != nullptr) releaseTexture(gpu().textures, leaseOf(nodeState(0).result));
        nodeState(0).result = nullptr;
        const GpuTextureDesc desc{log2Width, log2Height, 2, format, GpuUsage_NodeResult | GpuUsage_Sampled, 1, 0, 0};
        ASSERT_TRUE(acquirePassTarget(target, gpu().backend, desc, nullptr, 0));
        target.flags |= PassFlag_KeepOpen;
        clearTarget(target, {0, 0, 0, 0});
        walk = std::make_unique<InstanceBatchWalk>();
        walk->backend = &gpu().backend;
        walk->target = &target;
        walk->threadSlots = 1;
        walk->blendCodes[0] = instanceBlendCode(colour, 0);
        walk->blendCodes[1] = instanceBlendCode(colour, 1);
        const float width = float(1u << log2Width), height = float(1u << log2Height);
        const float roi0[4] = {0, 0, 2, 2}; // the region is the unit square
        const float sz[4] = {width, height, 1 / width, 1 / height};
        std::copy(std::begin(roi0), std::end(roi0), walk->roi0);
        std::copy(std::begin(sz), std::end(sz), walk->sz);
        walk->walking = true;
        walk->bound.key = -1;
    }

    // Shape variant block n with its program and one batcher.
    InstanceBatcher& useShapeVariant(uint32_t variant) {
        walk->shapes[variant].program = getProgram(gpu().programs, 2, patternShapeProgram(variant / 2));
        EXPECT_NE(walk->shapes[variant].program, nullptr);
        EXPECT_TRUE(initInstanceBatcher(gpu().backend, walk->shapes[variant].batchers[0]));
        return walk->shapes[variant].batchers[0];
    }

    // The final flush, the pass closed, and the target read back.
    HostImage finish() {
        flushInstanceBatches(*walk, true);
        closeTargetPass(target);
        nodeState(0).result = resultOf(target.lease);
        return readImage(0);
    }

    PassTarget target{};
    std::unique_ptr<InstanceBatchWalk> walk;
};

PatternInstance instanceOf(const PatternInstanceModel& model) {
    PatternInstance instance;
    static_assert(sizeof instance == 12 * sizeof(float));
    const std::vector<float> words = model.words();
    std::memcpy(&instance, words.data(), sizeof instance);
    return instance;
}

TEST_F(GlInstanceBatcherTest, EveryShapeIsWithinOneStepOfItsFunctionAtPixelCentres) {
    constexpr uint32_t kSize = 32;
    // A rotated, non-square instance, and an unrotated one with another
    // parameter; an over-bright colour shows the clamp.
    const PatternInstanceModel models[] = {
        {{0.8f, 0.6f, 0.4f}, 0.5f, {1, 1}, {0.5f, 0.5f}, {0.8f, 0.5f}, 0.125f, 0.3f},
        {{0.2f, 0.9f, 1.0f}, 1.0f, {1, 1}, {0.45f, 0.55f}, {0.7f, 0.9f}, 0.0f, 0.6f},
    };
    for (const ShapeCase& shape : shapeCases()) {
        for (const PatternInstanceModel& model : models) {
            SCOPED_TRACE("shape " + std::to_string(shape.shape) + ", parameter " + std::to_string(model.parameter));
            ASSERT_NO_FATAL_FAILURE(startWalk(GpuFormat_RGBA8, 5, 5, true));
            emitInstance(*walk, useShapeVariant(2 * shape.shape), 2 * shape.shape, false, instanceOf(model));
            const HostImage image = finish();
            ASSERT_EQ(image.format, GpuFormat_RGBA8);
            const auto colour = model.flatColour();
            for (uint32_t y = 0; y < kSize; ++y)
                for (uint32_t x = 0; x < kSize; ++x) {
                    const auto [u, v] = model.localAt((x + 0.5f) / kSize, (y + 0.5f) / kSize);
                    const float r2 = u * u + v * v;
                    const float reach = shape.disc ? r2 : std::max(std::fabs(u), std::fabs(v));
                    if (std::fabs(reach - 1) < 1e-3f) continue; // on the edge of the support
                    for (uint32_t k = 0; k < 4; ++k) {
                        float expected = 0;
                        if (reach < 1)
                            expected = colour[k] * shape.factor(u, v, r2, model.parameter) +
                                       (shape.addsParameter ? model.parameter : 0.0f);
                        expected = std::clamp(expected, 0.0f, 1.0f);
                        ASSERT_NEAR(image.at(x, y, k), expected, 1.0f / 255 + 1e-6f)
                            << "pixel " << x << ", " << y << " component " << k;
                    }
                }
        }
    }
}

TEST_F(GlInstanceBatcherTest, AFullBatchAndTheInstanceAfterItAreAllDrawn) {
    // One-pixel squares of grey 1 on 5461 distinct pixels of a 128 x 64
    // target: the first 5460 fill the first buffer and are drawn at once,
    // the last lands in the other buffer and is drawn by the final flush.
    ASSERT_NO_FATAL_FAILURE(startWalk(GpuFormat_R8, 7, 6, false));
    InstanceBatcher& batcher = useShapeVariant(0);
    GpuBuffer* first = batcher.current;
    const uint32_t count = kInstancesPerBatch + 1;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t pixel = i * 3 % 8192; // 3 is prime to 8192: distinct pixels
        const float x = (float(pixel % 128) + 0.5f) / 128, y = (float(pixel / 128) + 0.5f) / 64;
        const PatternInstance instance{{1, 1, 1}, 1, {1.0f / 128, 1.0f / 64}, {x, y}, {1.0f / 128, 1.0f / 64}, 0, 0};
        emitInstance(*walk, batcher, 0, false, instance);
        if (i == kInstancesPerBatch - 1) {
            EXPECT_NE(batcher.current, first) << "the full batch flipped";
        }
    }
    EXPECT_EQ(batcher.writePosition - batcher.start, int64_t(kInstanceBytes));
    const HostImage image = finish();
    uint32_t lit = 0;
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 128; ++x) {
            const uint32_t value = image.raw(x, y, 0);
            EXPECT_TRUE(value == 0 || value == 255) << x << ", " << y;
            lit += value == 255;
        }
    EXPECT_EQ(lit, count);
}

TEST_F(GlInstanceBatcherTest, ABatchOfTheBoundKeyRebindsOnlyItsBufferAndUniforms) {
    ASSERT_NO_FATAL_FAILURE(startWalk(GpuFormat_RGBA8, 3, 3, true));
    InstanceBatcher& batcher = useShapeVariant(2);
    const PatternInstance instance{{1, 1, 1}, 0.1f, {0.5f, 0.5f}, {0.5f, 0.5f}, {0.5f, 0.5f}, 0, 0};
    uint64_t calls[4];
    for (uint64_t& count : calls) {
        writeInstance(batcher, instance);
        resetGlCalls();
        drawInstanceBatch(*walk, batcher, 2);
        count = glCalls();
    }
    // Once both buffers have their layout, a batch of the bound key makes
    // ten calls: "roi0" and "sz" looked up and set, the buffer bound and
    // unmapped, its vertex array bound, the draw, the other buffer bound
    // and mapped. The second batch also points its new buffer's three
    // attributes (nine calls and a bind); the first also binds the program
    // and the blend state.
    EXPECT_EQ(calls[3], 10u);
    EXPECT_EQ(calls[2], 10u);
    EXPECT_EQ(calls[1], 20u);
    EXPECT_GT(calls[0], calls[1]);
    const HostImage image = finish();
    // Four batches of intensity 0.1 over one another: colour added, alpha
    // 1 - 0.9^4, each batch rounded to 8 bits on the way.
    EXPECT_NEAR(image.at(4, 4, 0), 0.4f, 2.5f / 255);
    EXPECT_NEAR(image.at(4, 4, 3), 1 - std::pow(0.9f, 4.0f), 2.5f / 255);
}

// Instanced draws as GL is asked for them: the instance count of each.
std::vector<GLsizei> instancedDraws;
PFNGLDRAWARRAYSINSTANCEDPROC realDrawArraysInstanced = nullptr;

void GLAPIENTRY countedDrawArraysInstanced(GLenum mode, GLint first, GLsizei count, GLsizei instances) {
    instancedDraws.push_back(instances);
    realDrawArraysInstanced(mode, first, count, instances);
}

TEST_F(GlInstanceBatcherTest, TheSlotsLastBatchesOfAKeyAreOneDrawThatBlendsInSlotOrder) {
    // Eight slots each end the walk with a partial batch of one key drawn
    // "over" (the order of the slots shows in the result): slot k holds k
    // + 1 squares over the whole target, each of grey k / 7 and intensity
    // one half.
    constexpr uint32_t kSlots = 8;
    ASSERT_NO_FATAL_FAILURE(startWalk(GpuFormat_RGBA8, 3, 3, true));
    constexpr uint32_t kVariant = 2 * 7 + 1; // shape 7 (a hard square with parameter 0), drawn over
    useShapeVariant(kVariant);
    walk->threadSlots = kSlots;
    for (uint32_t slot = 1; slot < kSlots; ++slot)
        ASSERT_TRUE(initInstanceBatcher(gpu().backend, walk->shapes[kVariant].batchers[slot]));
    GLsizei total = 0;
    for (uint32_t slot = 0; slot < kSlots; ++slot) {
        const float grey = float(slot) / 7;
        const PatternInstance instance{{grey, grey, grey}, 0.5f, {1, 1}, {0.5f, 0.5f}, {1, 1}, 0, 0};
        for (uint32_t n = 0; n <= slot; ++n, ++total)
            ASSERT_EQ(writeInstance(walk->shapes[kVariant].batchers[slot], instance), InstanceWrite::Written);
    }
    realDrawArraysInstanced = __glewDrawArraysInstanced;
    __glewDrawArraysInstanced = countedDrawArraysInstanced;
    instancedDraws.clear();
    flushInstanceBatches(*walk, true);
    __glewDrawArraysInstanced = realDrawArraysInstanced;
    EXPECT_EQ(instancedDraws, std::vector<GLsizei>{total});
    closeTargetPass(target);
    nodeState(0).result = resultOf(target.lease);
    const HostImage image = readImage(0);

    // Each square: destination = grey / 2 + destination / 2 (alpha: 1/2 +
    // alpha / 2), kept in 8 bits square by square.
    float grey = 0, alpha = 0;
    for (uint32_t slot = 0; slot < kSlots; ++slot)
        for (uint32_t n = 0; n <= slot; ++n) {
            grey = std::round((float(slot) / 7 / 2 + grey / 2) * 255) / 255;
            alpha = std::round((0.5f + alpha / 2) * 255) / 255;
        }
    for (uint32_t k = 0; k < 3; ++k) EXPECT_NEAR(image.at(4, 4, k), grey, 2.5f / 255) << "component " << k;
    EXPECT_NEAR(image.at(4, 4, 3), alpha, 2.5f / 255);
}

// The GL state of blending, as GL reports it.
struct BlendState {
    GLint enabled, rgbEquation, alphaEquation, sourceRgb, destinationRgb, sourceAlpha, destinationAlpha;
    bool operator==(const BlendState&) const = default;
};

BlendState currentBlendState() {
    BlendState state{};
    glGetIntegerv(GL_BLEND, &state.enabled);
    glGetIntegerv(GL_BLEND_EQUATION_RGB, &state.rgbEquation);
    glGetIntegerv(GL_BLEND_EQUATION_ALPHA, &state.alphaEquation);
    glGetIntegerv(GL_BLEND_SRC_RGB, &state.sourceRgb);
    glGetIntegerv(GL_BLEND_DST_RGB, &state.destinationRgb);
    glGetIntegerv(GL_BLEND_SRC_ALPHA, &state.sourceAlpha);
    glGetIntegerv(GL_BLEND_DST_ALPHA, &state.destinationAlpha);
    return state;
}

TEST_F(GlInstanceBatcherTest, BlendCodesMakeOnlyTheCallsWhosePartChanged) {
    GpuBackendRecord& backend = gpu().backend;
    engine::gl::establishKnownState(*backend.device);
    backend.blendCode = kUnknownBlendCode;
    const struct Step {
        uint32_t code;
        uint64_t calls;
        BlendState state;
        uint32_t codeAfter;
    } steps[] = {
        // After a pass without blending: enable, equation and factors.
        {0x1, 3, {1, GL_FUNC_ADD, GL_FUNC_ADD, GL_ONE, GL_ONE, GL_ONE, GL_ONE}, 0x1},
        {0x1, 0, {1, GL_FUNC_ADD, GL_FUNC_ADD, GL_ONE, GL_ONE, GL_ONE, GL_ONE}, 0x1},
        // Only the equation differs.
        {0x4, 1, {1, GL_MAX, GL_MAX, GL_ONE, GL_ONE, GL_ONE, GL_ONE}, 0x4},
        // Separate alpha: equations, and factors because the last code had
        // no alpha equation.
        {0x90011,
         2,
         {1, GL_FUNC_ADD, GL_FUNC_ADD, GL_ONE, GL_ONE, GL_ONE_MINUS_DST_ALPHA, GL_ONE},
         0x90011},
        {0x5001,
         2,
         {1, GL_FUNC_ADD, GL_FUNC_ADD, GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA},
         0x5001},
        // Off keeps the factors recorded; back on needs only the equation.
        {0x0, 1, {0, GL_FUNC_ADD, GL_FUNC_ADD, GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA}, 0x5000},
        {0x5001,
         2,
         {1, GL_FUNC_ADD, GL_FUNC_ADD, GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA},
         0x5001},
        // Every other equation and factor.
        {0x32, 2, {1, GL_FUNC_REVERSE_SUBTRACT, GL_MIN, GL_ONE, GL_ONE, GL_ONE, GL_ONE}, 0x32},
        {0x987623,
         2,
         {1, GL_MIN, GL_FUNC_REVERSE_SUBTRACT, GL_DST_COLOR, GL_ONE_MINUS_DST_COLOR, GL_DST_ALPHA,
          GL_ONE_MINUS_DST_ALPHA},
         0x987623},
        {0x543233,
         2,
         {1, GL_MIN, GL_MIN, GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA},
         0x543233},
        {0x7601,
         2,
         {1, GL_FUNC_ADD, GL_FUNC_ADD, GL_DST_COLOR, GL_ONE_MINUS_DST_COLOR, GL_DST_COLOR, GL_ONE_MINUS_DST_COLOR},
         0x7601},
        // Only the factors differ.
        {0x1101, 1, {1, GL_FUNC_ADD, GL_FUNC_ADD, GL_ZERO, GL_ZERO, GL_ZERO, GL_ZERO}, 0x1101},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE("code " + std::to_string(step.code));
        resetGlCalls();
        engine::gl::applyInstanceBlendCode(backend, step.code);
        EXPECT_EQ(glCalls(), step.calls);
        EXPECT_EQ(backend.blendCode, step.codeAfter);
        EXPECT_TRUE(currentBlendState() == step.state);
    }
    // A pass drawn without blending in between: the first batch after it
    // enables and sets everything again.
    const GpuTextureDesc desc{2, 2, 2, GpuFormat_RGBA8, GpuUsage_NodeResult | GpuUsage_Sampled, 1, 0, 0};
    ASSERT_TRUE(acquirePassTarget(target, backend, desc, nullptr, 0));
    const float colour[4] = {0, 0, 0, 0};
    target.flags |= PassFlag_KeepOpen;
    clearTarget(target, colour);
    fillTargetByDraw(target, colour);
    closeTargetPass(target);
    releaseTexture(gpu().textures, target.lease);
    EXPECT_EQ(backend.blendCode, kUnknownBlendCode);
    resetGlCalls();
    engine::gl::applyInstanceBlendCode(backend, 0x1);
    EXPECT_EQ(glCalls(), 3u);
    EXPECT_TRUE(currentBlendState() == (BlendState{1, GL_FUNC_ADD, GL_FUNC_ADD, GL_ONE, GL_ONE, GL_ONE, GL_ONE}));
    engine::gl::applyInstanceBlendCode(backend, 0);
}

TEST_F(GlInstanceBatcherTest, ImageBatchesTakeANewUnitPerSamplerModeUpToTheDevicesUnits) {
    ASSERT_NO_FATAL_FAILURE(startWalk(GpuFormat_RGBA8, 3, 3, true));
    std::vector<float> texels(16 * 4, 1.0f);
    ASSERT_TRUE(putImage(1, HostImage::fromFloats(GpuFormat_RGBA8, 2, 2, texels)));
    auto images = std::make_unique<ImageBatchBlock[]>(1);
    images[0].lease = leaseOf(nodeState(1).result);
    images[0].variantMask = 0b10011; // 0, 1 (blend), 4 (mode 1)
    const float selector[4] = {0, 0, 0, 1};
    std::copy(std::begin(selector), std::end(selector), images[0].channelSelector);
    walk->images = images.get();
    walk->imageCount = 1;
    walk->imageProgram = getProgram(gpu().programs, 2, BuiltinProgram_PatternComposite);
    ASSERT_NE(walk->imageProgram, nullptr);
    for (uint32_t variant : {0u, 1u, 4u}) ASSERT_TRUE(initInstanceBatcher(gpu().backend, images[0].batchers[variant][0]));
    const PatternInstance instance{{1, 1, 1}, 0.25f, {1, 1}, {0.5f, 0.5f}, {1, 1}, 0, 0};
    const auto batchOf = [&](uint32_t variant) {
        InstanceBatcher& batcher = images[0].batchers[variant][0];
        writeInstance(batcher, instance);
        drawTexturedInstanceBatch(*walk, batcher, variant);
        GLint unit = -1;
        glGetUniformiv(walk->imageProgram->name, walk->imageProgram->samplerLocations[0], &unit);
        EXPECT_EQ(uint32_t(unit), walk->bound.textureUnit);
        return walk->bound.textureUnit;
    };
    const uint32_t units = gpu().backend.device->textureUnits;
    GLint reported = 0;
    glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &reported);
    EXPECT_EQ(units, std::min<uint32_t>(uint32_t(reported), engine::gl::kCachedTextureUnits));
    EXPECT_EQ(batchOf(0), 0u);
    EXPECT_EQ(batchOf(1), 0u) << "only the blend variant changed";
    // Modes 1 and 0 alternating: a new unit each time, back to 0 past the
    // device's last unit.
    for (uint32_t change = 1; change < units + 3; ++change)
        EXPECT_EQ(batchOf(change % 2 == 1 ? 4 : 0), change % units) << "change " << change;
    // White at a quarter intensity, added by units + 4 batches over the
    // whole target.
    const HostImage image = finish();
    EXPECT_NEAR(image.at(3, 3, 0), std::min(1.0f, 0.25f * float(units + 4)), 1.0f / 255);
}

} // namespace
} // namespace korvalith::testing::gl
