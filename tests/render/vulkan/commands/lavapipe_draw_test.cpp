// Draws through the renderer on lavapipe: textures uploaded, a pipeline
// made from the shader compiler's SPIR-V, full-screen and half-covering
// triangles drawn in passes that clear or load, and the targets read back.
#include "korvalith/render/qvr_shader_compiler.h"
#include "render/vulkan/pipelines/pipelines.h"
#include "render/vulkan/resources/descriptor_writes.h"
#include "vulkan/commands/lavapipe_commands.h"
#include "vulkan/commands/refused_submissions.h"
#include "vulkan/commands/triangle_shaders.h"
#include "vulkan/pipelines/test_shaders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

namespace korvalith::render::vulkan::test {
namespace {

class DrawShaders : public VulkanBackendTest {};

// compileShaderBlob refuses what spirv-val refuses.
TEST_F(DrawShaders, TheDrawTestsOwnModulesPassSpirvVal) {
    const std::pair<const char*, uint32_t> sources[] = {{fullScreenVertex, QVRShaderStage_Vertex},
                                                        {copyTexelFragment, QVRShaderStage_Fragment},
                                                        {leftHalfVertex, QVRShaderStage_Vertex},
                                                        {pushedColourFragment, QVRShaderStage_Fragment},
                                                        {markedColourFragment, QVRShaderStage_Fragment}};
    for (const auto& [text, stage] : sources) {
        std::string failure;
        EXPECT_FALSE(compileShaderBlob(text, stage, failure).empty()) << text;
        EXPECT_EQ(failure, "") << text;
    }
}

class LavapipeDraws : public LavapipeCommands {
protected:
    void TearDown() override {
        if (device && !pipelines.empty()) {
            QVRResourceContext* context = newContext();
            for (QVRResourceHandle handle : pipelines)
                context->destroyPipeline(context->userData, handle);
            submit(context, nullptr);
        }
        LavapipeCommands::TearDown();
    }

    std::vector<uint8_t> blob(const char* glsl, uint32_t stage) {
        std::string failure;
        std::vector<uint8_t> compiled = compileShaderBlob(glsl, stage, failure);
        EXPECT_EQ(failure, "");
        return compiled;
    }

    // Vertex and fragment stages drawing triangle lists of either winding,
    // with the given
    // shader inputs and a 16-byte push range for the fragment stage.
    QVRResourceHandle createPipeline(QVRResourceContext* context, const char* vertex, const char* fragment,
                                     std::vector<QVRVulkanShaderInput> inputs = {}) {
        blobs.push_back(blob(vertex, QVRShaderStage_Vertex));
        const std::vector<uint8_t>& vertexBlob = blobs.back();
        blobs.push_back(blob(fragment, QVRShaderStage_Fragment));
        const std::vector<uint8_t>& fragmentBlob = blobs.back();
        const QVRResourceHandle handle = pipelineOf(context, vertexBlob, fragmentBlob, std::move(inputs));
        pipelines.push_back(handle);
        return handle;
    }

    // The same pipeline from compiled blobs, left to the caller to destroy.
    static QVRResourceHandle pipelineOf(QVRResourceContext* context, const std::vector<uint8_t>& vertexBlob,
                                        const std::vector<uint8_t>& fragmentBlob,
                                        std::vector<QVRVulkanShaderInput> inputs = {}) {
        const QVRPipelineStage stages[] = {{VK_SHADER_STAGE_VERTEX_BIT, 0, vertexBlob.size(), vertexBlob.data()},
                                           {VK_SHADER_STAGE_FRAGMENT_BIT, 0, fragmentBlob.size(), fragmentBlob.data()}};
        // Pairs of (state id, value); no culling, as the GPU engine draws.
        static const uint64_t states[] = {uint64_t{VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST} << 32 | RenderState_Topology,
                                          uint64_t{VK_CULL_MODE_NONE} << 32 | RenderState_CullMode};
        const QVRPipelineValueList blocks[] = {{2, states}};
        const QVRPushConstantRangeDesc range{16, 0, VK_SHADER_STAGE_FRAGMENT_BIT};
        const QVRPipelineDesc desc{PipelineType_Graphics, 2, stages, 1, blocks,
                                   static_cast<uint32_t>(inputs.size()), inputs.data(), 1, &range};
        QVRResourceHandle handle = 0;
        context->createPipeline(context->userData, &desc, &handle);
        return handle;
    }

    // Three vertices, one instance, the colour pushed (the first
    // pushBytes of it).
    void draw(QVRCommandList* list, QVRResourceHandle pipeline, const float (&colour)[4],
              std::vector<QVRResourceListEntry> entries = {}, uint32_t pushBytes = 16) {
        void* bindings = nullptr;
        void* bytes = nullptr;
        auto* payload = static_cast<QVRDrawPayload*>(list->draw(list->userData, nextKey++,
                                                                static_cast<uint32_t>(entries.size()), pushBytes,
                                                                &bindings, &bytes));
        ASSERT_NE(payload, nullptr);
        *payload = {pipeline, 0, 0, 3, 1, 0, 0, static_cast<uint32_t>(entries.size())};
        if (!entries.empty())
            std::memcpy(bindings, entries.data(), entries.size() * sizeof entries[0]);
        if (pushBytes)
            std::memcpy(bytes, colour, std::min<size_t>(pushBytes, sizeof colour));
    }

    QVRBeginRenderPassPayload& beginPass(QVRCommandList* list) {
        QVRBeginRenderPassPayload& pass = record<QVRBeginRenderPassPayload>(list, &QVRCommandList::beginRenderPass);
        pass = {};
        pass.colourCount = 1;
        return pass;
    }
    void endPass(QVRCommandList* list) { record<uint32_t>(list, &QVRCommandList::endRenderPass) = 0; }

    std::vector<QVRResourceHandle> pipelines;
    std::deque<std::vector<uint8_t>> blobs; // until the pipelines are made
};

// A pass that clears on load, then one that loads and draws inside a
// scissor: the draw covers only the scissor, the first clear stays around.
TEST_F(LavapipeDraws, AScissoredDrawOverALoadedPassKeepsTheClearOutside) {
    QVRResourceContext* context = newContext();
    const QVRResourceHandle target = createTexture(context, format("R8G8B8A8_UNORM"), 16, 12);
    const QVRResourceHandle pipeline = createPipeline(context, fullScreenVertex, pushedColourFragment);
    QVRCommandList* list = newList();
    QVRBeginRenderPassPayload& clearing = beginPass(list);
    clearing.colour[0] = attachment(target, AttachmentFlag_Clear | AttachmentFlag_Store, stateNone, stateCopySource);
    const float blue[4] = {0, 0, 1, 1};
    std::memcpy(clearing.colour[0].clearValue, blue, sizeof blue);
    endPass(list);
    QVRBeginRenderPassPayload& loading = beginPass(list);
    loading.colour[0] =
        attachment(target, AttachmentFlag_Load | AttachmentFlag_Store, stateCopySource, stateCopySource);
    record<QVRScissorsPayload>(list, &QVRCommandList::setScissors) = {0, 1, {{4, 2, 8, 6}}};
    draw(list, pipeline, {1, 0, 0, 1});
    endPass(list);
    ReadBack read;
    readTexture(list, target, 16, 12, stateCopySource, stateCopySource, read);
    submit(context, list);

    std::vector<uint8_t> expected;
    for (uint32_t y = 0; y < 12; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            const bool inside = x >= 4 && x < 12 && y >= 2 && y < 8;
            const uint8_t texel[4] = {uint8_t(inside ? 255 : 0), 0, uint8_t(inside ? 0 : 255), 255};
            expected.insert(expected.end(), texel, texel + 4);
        }
    EXPECT_EQ(read.bytes, expected);
}

// The pipeline pushes 16 bytes to its fragment stage: a draw that carries
// fewer is skipped with a message (its range would be read past the
// payload's end), and the cleared target stays as it was. The next draw,
// with all 16, is drawn.
TEST_F(LavapipeDraws, ADrawCarryingFewerPushBytesThanItsRangesIsSkipped) {
    QVRResourceContext* context = newContext();
    const QVRResourceHandle short8 = createTexture(context, format("R8G8B8A8_UNORM"), 4, 4);
    const QVRResourceHandle full16 = createTexture(context, format("R8G8B8A8_UNORM"), 4, 4);
    const QVRResourceHandle pipeline = createPipeline(context, fullScreenVertex, pushedColourFragment);
    QVRCommandList* list = newList();
    const float blue[4] = {0, 0, 1, 1};
    ReadBack reads[2];
    const QVRResourceHandle targets[2] = {short8, full16};
    const uint32_t pushBytes[2] = {8, 16};
    for (int i = 0; i < 2; ++i) {
        QVRBeginRenderPassPayload& pass = beginPass(list);
        pass.colour[0] = attachment(targets[i], AttachmentFlag_Clear | AttachmentFlag_Store, stateNone, stateCopySource);
        std::memcpy(pass.colour[0].clearValue, blue, sizeof blue);
        draw(list, pipeline, {1, 0, 0, 1}, {}, pushBytes[i]);
        endPass(list);
        readTexture(list, targets[i], 4, 4, stateCopySource, stateCopySource, reads[i]);
    }
    submit(context, list);
    EXPECT_EQ(countLogged("Draw skipped: push constants [0, 16) beyond the 8 bytes given"), 1u);
    const auto filled = [](uint8_t r, uint8_t b) {
        std::vector<uint8_t> texels;
        for (int i = 0; i < 16; ++i)
            texels.insert(texels.end(), {r, 0, b, 255});
        return texels;
    };
    EXPECT_EQ(reads[0].bytes, filled(0, 255));
    EXPECT_EQ(reads[1].bytes, filled(255, 0));
}

// 4 samples per pixel at the standard positions (x = 0.375, 0.875, 0.125,
// 0.625 within the pixel): an edge through the middle of column 8 covers
// two of them, and the resolve averages them.
TEST_F(LavapipeDraws, FourTimesMultisamplingResolvesToTheAverageOfTheSamples) {
    const uint32_t rgba32f = format("R32G32B32A32_SFLOAT");
    QVRResourceContext* context = newContext();
    const QVRResourceHandle samples = createTexture(context, rgba32f, 16, 4, 4, 0x4);
    const QVRResourceHandle resolved = createTexture(context, rgba32f, 16, 4);
    const QVRResourceHandle pipeline = createPipeline(context, leftHalfVertex, pushedColourFragment);
    QVRCommandList* list = newList();
    QVRBeginRenderPassPayload& pass = beginPass(list);
    pass.colour[0] = attachment(samples, AttachmentFlag_Clear | AttachmentFlag_Resolve, stateNone, stateCopySource);
    pass.resolve[0] = attachment(resolved, AttachmentFlag_Store, stateNone, stateCopySource);
    draw(list, pipeline, {1, 0.5f, 0.25f, 1});
    endPass(list);
    ReadBack read;
    readTexture(list, resolved, 16, 4, stateCopySource, stateCopySource, read);
    submit(context, list);

    ASSERT_EQ(read.bytes.size(), 16u * 4 * 16);
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            const float coverage = x < 8 ? 1.0f : x == 8 ? 0.5f : 0.0f;
            float texel[4];
            std::memcpy(texel, read.bytes.data() + (y * 16 + x) * 16, sizeof texel);
            EXPECT_EQ(texel[0], 1.0f * coverage) << x << ", " << y;
            EXPECT_EQ(texel[1], 0.5f * coverage) << x << ", " << y;
            EXPECT_EQ(texel[2], 0.25f * coverage) << x << ", " << y;
            EXPECT_EQ(texel[3], 1.0f * coverage) << x << ", " << y;
        }
}

// Bytes of a W x H image in each format, every texel different; the
// floats are exact.
struct UploadFormat {
    const char* format;
    uint32_t texelBytes;
};

std::vector<uint8_t> patternOf(const UploadFormat& upload, uint32_t width, uint32_t height) {
    std::vector<uint8_t> bytes(uint64_t{width} * height * upload.texelBytes);
    if (upload.texelBytes == 16) {
        for (size_t i = 0; i < bytes.size() / 4; ++i) {
            const float value = static_cast<float>(i) * 0.375f - 20.0f;
            std::memcpy(bytes.data() + i * 4, &value, 4);
        }
    } else {
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(i * 37 + i / 7);
    }
    return bytes;
}

// An uploaded texture drawn by a full-screen triangle that fetches texel
// (x, y) for pixel (x, y): the target reads back exactly as uploaded.
TEST_F(LavapipeDraws, AnUploadedTextureDrawnByAFullScreenTriangleReadsBackExactly) {
    constexpr uint32_t width = 9, height = 6;
    constexpr uint64_t imageKey = 0x1A6E;
    const UploadFormat uploads[] = {{"R8G8B8A8_UNORM", 4}, {"R16_UNORM", 2}, {"R32G32B32A32_SFLOAT", 16}};
    for (const UploadFormat& upload : uploads) {
        const uint32_t pixelFormat = format(upload.format);
        const std::vector<uint8_t> bytes = patternOf(upload, width, height);
        QVRResourceContext* context = newContext();
        const QVRResourceHandle source = createTexture(context, pixelFormat, width, height, 1, 0x1);
        const QVRResourceHandle target = createTexture(context, pixelFormat, width, height);
        QVRStagingAllocation* staging = nullptr;
        void* host = context->allocateStaging(context->userData, bytes.size(), 0, &staging);
        ASSERT_NE(host, nullptr);
        std::memcpy(host, bytes.data(), bytes.size());
        const QVRResourceListLayoutEntry entry{imageKey, 1, 1, 0, VK_SHADER_STAGE_FRAGMENT_BIT};
        const QVRResourceListLayoutDesc layoutDesc{&entry, 1, 0};
        QVRResourceHandle layout = 0, resourceList = 0, sampler = 0;
        context->createResourceListLayout(context->userData, &layoutDesc, &layout);
        context->createResourceList(context->userData, &layout, &resourceList);
        const QVRSamplerDesc samplerDesc{0, 0, 0, 2, 2, 2, 0, 0, 1, 0.0f, 0.0f, 0.0f};
        context->createSampler(context->userData, &samplerDesc, &sampler);
        const QVRResourceListNode<QVRResourceListImageEntry> image{
            nullptr, {imageKey, 0, source, {{0, VK_IMAGE_VIEW_TYPE_2D, 0, 0, 1, 0, 1}}, stateShaderRead}};
        const QVRResourceListNode<QVRResourceListSamplerEntry> pairedSampler{nullptr, {imageKey, 0, sampler}};
        const QVRResourceListBindings bindings{&image, nullptr, &pairedSampler, nullptr};
        context->setResourceListBindings(context->userData, resourceList, &bindings);
        const QVRResourceHandle pipeline =
            createPipeline(context, fullScreenVertex, copyTexelFragment, {{layout, 0, 0, 0}});

        QVRCommandList* list = newList();
        record<QVRTextureUpdate>(list, &QVRCommandList::uploadTexture) = {
            source, 0, 0, 0, width, height, 1, 0, 0, stateNone, stateShaderRead, bytes.size(), staging, 0,
            width * upload.texelBytes, 0};
        QVRBeginRenderPassPayload& pass = beginPass(list);
        pass.colour[0] = attachment(target, AttachmentFlag_Store, stateNone, stateCopySource);
        draw(list, pipeline, {0, 0, 0, 0}, {{resourceList, 0, 0}});
        endPass(list);
        ReadBack read;
        readTexture(list, target, width, height, stateCopySource, stateCopySource, read);
        submit(context, list);
        EXPECT_EQ(read.bytes, bytes) << upload.format;

        QVRResourceContext* release = newContext();
        release->destroyResourceList(release->userData, resourceList);
        release->destroyResourceListLayout(release->userData, layout);
        release->destroySampler(release->userData, sampler);
        submit(release, nullptr);
    }
}

// The marked fragment stage writing (red, green, 0, 1): both marked
// constants rewritten in a copy of its blob (the code starts at byte 16).
std::vector<uint8_t> recoloured(const std::vector<uint8_t>& marked, float red, float green) {
    std::vector<uint8_t> blob = marked;
    uint32_t code = 0;
    std::memcpy(&code, blob.data() + 12, 4);
    uint32_t found = 0;
    for (size_t at = 16; at + 4 <= 16 + uint64_t{code} && at + 4 <= blob.size(); at += 4)
        for (const auto& [mark, value] : {std::pair{markedRed, red}, std::pair{markedGreen, green}})
            if (std::memcmp(blob.data() + at, &mark, 4) == 0) {
                std::memcpy(blob.data() + at, &value, 4);
                ++found;
            }
    EXPECT_EQ(found, 2u);
    return blob;
}

// Handles come back from the resource table with an 8-bit generation, so
// a pipeline slot destroyed and taken again 256 times gives the same
// handle to a new program. Each of 300 cycles makes its own program on the
// one slot, draws with it and destroys it: on odd cycles in the submission
// that drew (its variant still the execution's own), on even ones in a
// submission of its own (the variant is then the device's). Every cycle's
// target holds its own program's colour.
TEST_F(LavapipeDraws, ADestroyedPipelinesHandleTakenAgainDrawsTheNewProgram) {
    constexpr uint32_t cycles = 300;
    const std::vector<uint8_t> vertexBlob = blob(fullScreenVertex, QVRShaderStage_Vertex);
    const std::vector<uint8_t> marked = blob(markedColourFragment, QVRShaderStage_Fragment);
    ASSERT_FALSE(vertexBlob.empty() || marked.empty());
    QVRResourceContext* creation = newContext();
    const QVRResourceHandle target = createTexture(creation, format("R8G8B8A8_UNORM"), 4, 4);
    submit(creation);
    std::vector<QVRResourceHandle> handles;
    uint32_t wrong = 0;
    for (uint32_t cycle = 0; cycle < cycles; ++cycle) {
        const uint8_t red = cycle & 0xFF, green = static_cast<uint8_t>(cycle >> 8);
        const std::vector<uint8_t> fragmentBlob = recoloured(marked, red / 255.0f, green / 255.0f);
        QVRResourceContext* context = newContext();
        const QVRResourceHandle pipeline = pipelineOf(context, vertexBlob, fragmentBlob);
        ASSERT_NE(pipeline, 0u);
        handles.push_back(pipeline);
        QVRCommandList* list = newList();
        QVRBeginRenderPassPayload& pass = beginPass(list);
        pass.colour[0] = attachment(target, AttachmentFlag_Clear | AttachmentFlag_Store,
                                    cycle ? stateCopySource : stateNone, stateCopySource);
        draw(list, pipeline, {0, 0, 0, 0});
        endPass(list);
        ReadBack read;
        readTexture(list, target, 4, 4, stateCopySource, stateCopySource, read);
        const bool sameSubmission = cycle % 2 == 1;
        if (sameSubmission)
            context->destroyPipeline(context->userData, pipeline);
        submit(context, list);
        if (!sameSubmission) {
            QVRResourceContext* release = newContext();
            release->destroyPipeline(release->userData, pipeline);
            submit(release, nullptr);
        }
        std::vector<uint8_t> expected;
        for (int texel = 0; texel < 16; ++texel)
            expected.insert(expected.end(), {red, green, 0, 255});
        if (read.bytes != expected && ++wrong <= 4)
            ADD_FAILURE() << "cycle " << cycle << " (handle " << std::hex << pipeline << ") drew "
                          << (read.bytes.size() >= 2 ? unsigned{read.bytes[0]} | unsigned{read.bytes[1]} << 8 : ~0u);
    }
    EXPECT_EQ(wrong, 0u);
    // The cycles did come back to their handles.
    for (uint32_t cycle = 256; cycle < cycles; ++cycle)
        EXPECT_EQ(handles[cycle], handles[cycle - 256]) << cycle;
}

// A submission the queue refuses signals nothing: the timeline value the
// backend counts is the one the queue reached, the submission completes
// (its slot waits for no value that never comes) with its readback
// delivered as failed, and the next submission draws as usual.
TEST_F(LavapipeDraws, ASubmissionTheQueueRefusesCompletesAndTheNextOneDraws) {
    QVRResourceContext* context = newContext();
    const QVRResourceHandle target = createTexture(context, format("R8G8B8A8_UNORM"), 4, 4);
    const QVRResourceHandle pipeline = createPipeline(context, fullScreenVertex, pushedColourFragment);
    submit(context);
    const auto drawn = [&](const float (&colour)[4], ReadBack* read) {
        QVRCommandList* list = newList();
        QVRBeginRenderPassPayload& pass = beginPass(list);
        pass.colour[0] = attachment(target, AttachmentFlag_Clear | AttachmentFlag_Store, stateNone, stateCopySource);
        draw(list, pipeline, colour);
        endPass(list);
        if (read)
            readTexture(list, target, 4, 4, stateCopySource, stateCopySource, *read);
        return list;
    };

    const RefusedSubmissions refusing({1});
    ReadBack lost;
    QVRCommandList* refused = drawn({1, 0, 0, 1}, &lost);
    const QVRSubmissionId id = renderer->submit(0, nullptr, 1, &refused);
    renderer->waitSubmission(id, QVRSubmissionState_Executed);
    EXPECT_EQ(refusing.refusals(), 1u);
    const QVRVulkanDeviceState& state = stateOf(device);
    const QVRVulkanQueue& queue = state.queueKinds[QueueKind_Graphics].queues[0];
    uint64_t reached = ~0ull;
    ASSERT_EQ(vkGetSemaphoreCounterValueKHR(state.device, queue.timeline, &reached), VK_SUCCESS);
    EXPECT_EQ(queue.lastSignalledValue, reached);
    if (queue.lastSignalledValue == reached)
        renderer->waitSubmission(id, QVRSubmissionState_Complete);
    EXPECT_EQ(countLogged("Queue submission failed (-1): its commands are dropped"), 1u);

    ReadBack read;
    submit(nullptr, drawn({0, 0, 1, 1}, &read));
    EXPECT_TRUE(lost.delivered);
    EXPECT_TRUE(lost.bytes.empty());
    std::vector<uint8_t> blue;
    for (int texel = 0; texel < 16; ++texel)
        blue.insert(blue.end(), {0, 0, 255, 255});
    EXPECT_EQ(read.bytes, blue);
}

} // namespace
} // namespace korvalith::render::vulkan::test
