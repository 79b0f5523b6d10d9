// Linking paths of the renderer against the real linker and CPU engine: two
// packages stacked into one graph (an output of the first connected to an
// image input of the second, an input of the second fused into one of the
// first, with colliding UIDs), and batches cut short where a push changes
// the format of an output requested since the last link.
#include "framework/link/link_data.h"
#include "framework/render/renderer.h"
#include "tests/framework/description_fixture.h"
#include "tests/framework/render/render_fixture.h"
#include "tests/support/value_package.h"
#include "tests/support/watchdog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace Vantorel {
namespace {

using namespace fixtures;
using namespace korvalith::testing;
using korvalith::linker::dyncl::FunctionNodeType_Add;
using korvalith::linker::dyncl::FunctionValueType_Float1;

constexpr uint32_t kUniformColour = 13, kColourBlend = 3, kColourBitmap = 33;
constexpr uint32_t kByteDepth = 0, kFloatDepth = 3, kLog2Size = 5, kInlineValue = 1;

// The first graph: output 1, a uniform colour (RGBA8); output 2, the value
// of its input 10 ("gain"). The second: output 1 (RGBA32F), the pixels of
// its image input 21 blended at half opacity over a uniform colour; output
// 12, its input 10 plus 100. Both graphs name output 1 and input 10, so the
// second push collides on them and the linker renumbers its own.
constexpr uint32_t kColourOutput = 1, kGainOutput = 2, kSumOutput = 12;
constexpr uint32_t kGainInput = 10, kPictureInput = 21;
constexpr float kPreColour[4] = {1.0f, 0.0f, 0.0f, 1.0f};
constexpr float kPostBackground[4] = {0.0f, 0.0f, 1.0f, 1.0f};
constexpr float kGainDefault = 0.5f, kPostInputDefault = 7.0f, kPostOffset = 100.0f;

NodeSpec uniformColour(const float (&colour)[4], uint32_t depth) {
    return {assemblyNodeWord(kUniformColour, kLog2Size, kLog2Size, depth, kInlineValue),
            words({f32Bits(colour[0]), f32Bits(colour[1]), f32Bits(colour[2]), f32Bits(colour[3])})};
}

// The value program `input` plus `offset`.
NodeSpec sumOf(Bytes& blobs, uint32_t input, float offset) {
    FunctionGraphWriter sum;
    sum.node(FunctionNodeType_Add, FunctionValueType_Float1,
             {sum.input(input, FunctionValueType_Float1), sum.constant(offset)});
    return valueProgram(appendFunctionGraph(blobs, sum), 1);
}

Bytes preAssembly() {
    GraphSpec graph;
    Bytes blobs;
    graph.states = {StateSpec{0, 0xFFFFFFFF, {uniformColour(kPreColour, kByteDepth), sumOf(blobs, kGainInput, 0.0f)}}};
    graph.outputs = {{kColourOutput, imageOutput(KorvalithPixelFormat_RGBA8, 1), 0},
                     {kGainOutput, typedOutput(KorvalithIOType_Float), 1}};
    graph.inputs = {{kGainInput, KorvalithIOType_Float, {f32Bits(kGainDefault)}}};
    return writeAssembly(AssemblySpec{9, 0, {graph}, blobs});
}

Bytes postAssembly() {
    GraphSpec graph;
    Bytes blobs;
    // Blend mode 0 (copy) at the inline opacity 0.5 (value mode 1 in bits
    // 4-5) of node 0 over node 1.
    const NodeSpec blend{assemblyNodeWord(kColourBlend, kLog2Size, kLog2Size, kFloatDepth),
                         words({1u << 4, 1, 0, f32Bits(0.5f)})};
    const NodeSpec picture{assemblyNodeWord(kColourBitmap, kLog2Size, kLog2Size, kByteDepth), words({kPictureInput})};
    const NodeSpec sum = sumOf(blobs, kGainInput, kPostOffset);
    graph.states = {StateSpec{0, 0xFFFFFFFF, {picture, uniformColour(kPostBackground, kFloatDepth), blend, sum}}};
    graph.outputs = {{kColourOutput, imageOutput(KorvalithPixelFormat_RGBA32F, 1), 2},
                     {kSumOutput, typedOutput(KorvalithIOType_Float), 3}};
    graph.inputs = {{kPictureInput, KorvalithIOType_Image, {0, 0, 0, 0}},
                    {kGainInput, KorvalithIOType_Float, {f32Bits(kPostInputDefault)}}};
    return writeAssembly(AssemblySpec{9, 0, {graph}, blobs});
}

XmlElement outputElement(uint32_t uid, const std::string& identifier, KorvalithIOType type,
                         KorvalithPixelFormat format = KorvalithPixelFormat_RGBA32F) {
    XmlElement output("output");
    output.attr("uid", std::to_string(uid)).attr("identifier", identifier).attr("type", std::to_string(type));
    if (type == KorvalithIOType_Image) output.attr("format", std::to_string(format));
    return output;
}

std::string graphDescription(const std::string& label, std::initializer_list<XmlElement> outputs,
                             std::initializer_list<XmlElement> inputs) {
    XmlElement outputList("outputs"), inputList("inputs");
    for (const XmlElement& output : outputs) outputList.child(output);
    for (const XmlElement& input : inputs) inputList.child(input);
    return description({XmlElement("graph").attr("label", label).child(outputList).child(inputList)}, "3").str();
}

class StackingTest : public ::testing::Test {
protected:
    void SetUp() override {
        const XmlElement gain = inputElement(kGainInput, KorvalithIOType_Float, "gain", "2,12", "0.5");
        pre = loadPackage(packageArchive(
            preAssembly(), graphDescription("Pre",
                                            {outputElement(kColourOutput, "colour", KorvalithIOType_Image,
                                                           KorvalithPixelFormat_RGBA8),
                                             outputElement(kGainOutput, "gain", KorvalithIOType_Float)},
                                            {inputElement(kGainInput, KorvalithIOType_Float, "gain", "2", "0.5")})));
        post = loadPackage(packageArchive(
            postAssembly(),
            graphDescription("Post",
                             {outputElement(kColourOutput, "shown", KorvalithIOType_Image),
                              outputElement(kSumOutput, "sum", KorvalithIOType_Float)},
                             {inputElement(kPictureInput, KorvalithIOType_Image, "picture", "1"),
                              inputElement(kGainInput, KorvalithIOType_Float, "offset", "12", "7")})));
        // The stacked graph as a host would describe it: the second graph's
        // outputs, the first graph's output that nothing consumes, and the
        // first graph's input. Its own assembly is never pushed.
        stacked = loadPackage(packageArchive(
            postAssembly(), graphDescription("Stacked",
                                             {outputElement(kColourOutput, "shown", KorvalithIOType_Image),
                                              outputElement(kGainOutput, "gain", KorvalithIOType_Float),
                                              outputElement(kSumOutput, "sum", KorvalithIOType_Float)},
                                             {gain})));
        ASSERT_EQ(pre->mGraphs.size(), 1u);
        ASSERT_EQ(post->mGraphs.size(), 1u);
        ASSERT_EQ(stacked->mGraphs.size(), 1u);
        renderer = std::make_unique<Renderer>(testOptions(), cpuEngineLibrary());
        renderer->setRenderCallbacks(&callbacks);
    }
    void TearDown() override {
        renderer.reset();
        instance.reset();
    }

    // The first graph's output 1 feeds the second's image input 21; with
    // `fuse`, the second graph's input 10 reads the first graph's input 10.
    void stack(bool fuse) {
        Details::ConnectionsOptions options;
        options.mConnections = {{kColourOutput, kPictureInput}};
        auto stacking = allocateShared<Details::LinkDataStacking>(pre->mGraphs[0], post->mGraphs[0], options);
        if (fuse) stacking->mFusedInputs = {{kGainInput, kGainInput}};
        stacked->mLinkData = stacking;
        instance = std::make_unique<GraphInstance>(stacked->mGraphs[0]);
    }

    // Output 1 is the second graph's (the first graph's output 1 feeds it):
    // half the first graph's colour and half its own.
    void expectMixedColour(GraphInstance& graph) {
        UniquePtr<RenderResultBase> shown = graph.findOutput(kColourOutput)->grabResult();
        ASSERT_NE(shown, nullptr);
        ASSERT_EQ(shown->getType(), KorvalithIOType_Image);
        const auto& image = static_cast<const RenderResultImage&>(*shown);
        ASSERT_EQ(image.getTexture().texture.pixelFormat, KorvalithPixelFormat_RGBA32F);
        EXPECT_EQ(image.getTexture().texture.width, 1u << kLog2Size);
        float mixed[4];
        for (int c = 0; c < 4; ++c) mixed[c] = 0.5f * kPreColour[c] + 0.5f * kPostBackground[c];
        EXPECT_TRUE(uniformPixels(levelBytes(image, 16), mixed, 16));
    }

    float value(uint32_t output, GraphInstance* graph = nullptr) {
        GraphInstance& rendered = graph != nullptr ? *graph : *instance;
        UniquePtr<RenderResultBase> result = rendered.findOutput(output)->grabResult();
        if (result == nullptr || result->getType() != KorvalithIOType_Float) return -1.0f;
        return static_cast<RenderResultNumerical<float>&>(*result).getValue();
    }

    RecordingCallbacks callbacks;
    std::unique_ptr<PackageDesc> pre, post, stacked;
    std::unique_ptr<Renderer> renderer;
    std::unique_ptr<GraphInstance> instance;
};

TEST_F(StackingTest, AConnectedOutputFeedsTheSecondGraphAndAFusedInputDrivesBoth) {
    stack(true);
    ASSERT_TRUE(renderer->push(*instance));
    renderer->run(0, 0);
    EXPECT_EQ(callbacks.links(), 1u);
    ASSERT_EQ(callbacks.outputs().size(), 3u);
    expectMixedColour(*instance);
    EXPECT_EQ(value(kGainOutput), kGainDefault);
    EXPECT_EQ(value(kSumOutput), kGainDefault + kPostOffset); // not the second graph's own 7

    // The first graph's input reaches both programs as a value, without a
    // link.
    dynamic_cast<InputInstanceNumerical<float>&>(*instance->findInput(kGainInput)).setValue(2.0f);
    ASSERT_TRUE(renderer->push(*instance));
    renderer->run(0, 0);
    EXPECT_EQ(callbacks.links(), 1u);
    EXPECT_EQ(value(kGainOutput), 2.0f);
    EXPECT_EQ(value(kSumOutput), 2.0f + kPostOffset);
}

// Two instances of the stacked graph in one link: the second collides on
// every UID of the first, in both of its graphs, and each instance still
// connects and fuses its own.
TEST_F(StackingTest, TwoStackedInstancesLinkTogetherAndRenderApart) {
    stack(true);
    GraphInstance other(stacked->mGraphs[0]);
    dynamic_cast<InputInstanceNumerical<float>&>(*other.findInput(kGainInput)).setValue(3.0f);
    ASSERT_TRUE(renderer->push(*instance));
    ASSERT_TRUE(renderer->push(other));
    renderer->run(0, 0);
    EXPECT_EQ(callbacks.links(), 1u);
    ASSERT_EQ(callbacks.outputs().size(), 6u);
    expectMixedColour(*instance);
    expectMixedColour(other);
    EXPECT_EQ(value(kGainOutput), kGainDefault);
    EXPECT_EQ(value(kSumOutput), kGainDefault + kPostOffset);
    EXPECT_EQ(value(kGainOutput, &other), 3.0f);
    EXPECT_EQ(value(kSumOutput, &other), 3.0f + kPostOffset);
    renderer.reset(); // before `other` goes
}

TEST_F(StackingTest, WithoutAFusionTheSecondGraphKeepsItsOwnInput) {
    stack(false);
    ASSERT_TRUE(renderer->push(*instance));
    renderer->run(0, 0);
    ASSERT_EQ(callbacks.outputs().size(), 3u);
    EXPECT_EQ(value(kGainOutput), kGainDefault);
    EXPECT_EQ(value(kSumOutput), kPostInputDefault + kPostOffset);
}

// The blend package, with the format of output 2 ("first", RGBA8) changed
// between two pushes.
class CutShortTest : public ::testing::Test {
protected:
    struct Computed {
        unsigned int output;
        KorvalithPixelFormat format;
        std::vector<uint8_t> firstPixel;
    };

    void SetUp() override {
        package = loadPackage(packageArchive(blendAssembly(), blendDescription()));
        ASSERT_EQ(package->mGraphs.size(), 1u);
        renderer = std::make_unique<Renderer>(testOptions(), cpuEngineLibrary());
        renderer->setRenderCallbacks(&callbacks);
        instance = std::make_unique<GraphInstance>(package->mGraphs[0]);
        instance->findOutput(kPictureOutput)->mEnabled = false;
        // Each result as it arrives, taken on the render thread.
        callbacks.onOutput = [this](OutputInstance& output) {
            UniquePtr<RenderResultBase> result = output.grabResult();
            if (result == nullptr || result->getType() != KorvalithIOType_Image) return;
            const KorvalithTexture_& texture = static_cast<RenderResultImage&>(*result).getTexture().texture;
            const size_t pixelBytes = texture.pixelFormat == KorvalithPixelFormat_RGBA32F ? 16 : 4;
            const auto* bytes = static_cast<const uint8_t*>(texture.buffer);
            computed.push_back({output.mDesc.mUid, texture.pixelFormat, {bytes, bytes + pixelBytes}});
        };
    }
    void TearDown() override {
        renderer.reset();
        instance.reset();
    }

    void overrideFirst(KorvalithPixelFormat format) {
        OutputFormat override;
        override.mFormat = int(format);
        instance->findOutput(kFirstOutput)->overrideFormat(override);
    }

    static std::vector<uint8_t> firstAsFloats() {
        std::vector<uint8_t> bytes(16);
        std::memcpy(bytes.data(), kFirstColour, 16);
        return bytes;
    }

    RecordingCallbacks callbacks;
    std::vector<Computed> computed; // written on the render thread, read after flush
    std::unique_ptr<PackageDesc> package;
    std::unique_ptr<Renderer> renderer;
    std::unique_ptr<GraphInstance> instance;
};

// Two started jobs taken as one batch: the second changes the format of an
// output the first requested, so the batch stops before it, the first is
// computed in the old format, and the second after a link in the new one.
TEST_F(CutShortTest, AFormatChangeInsideABatchIsComputedAfterTheBatchAndALink) {
    Watchdog watchdog(std::chrono::seconds(60), "a batch cut short");
    renderer->hold();
    ASSERT_TRUE(renderer->push(*instance));
    const unsigned int first = renderer->run(Renderer::Run_Asynchronous, 1);
    overrideFirst(KorvalithPixelFormat_RGBA32F);
    ASSERT_TRUE(renderer->push(*instance));
    const unsigned int second = renderer->run(Renderer::Run_Asynchronous, 2);
    renderer->flush();

    EXPECT_EQ(callbacks.jobs(), (std::vector<unsigned int>{first, second}));
    EXPECT_EQ(callbacks.links(), 2u);
    ASSERT_EQ(computed.size(), 3u);
    std::map<unsigned int, std::vector<Computed>> byJob;
    const auto events = callbacks.outputs();
    ASSERT_EQ(events.size(), 3u);
    for (size_t i = 0; i < events.size(); ++i) byJob[events[i].jobUid].push_back(computed[i]);
    ASSERT_EQ(byJob[first].size(), 2u);
    for (const Computed& output : byJob[first]) {
        if (output.output != kFirstOutput) continue;
        EXPECT_EQ(output.format, KorvalithPixelFormat_RGBA8);
        EXPECT_EQ(output.firstPixel, std::vector<uint8_t>(kFirstPixel, kFirstPixel + 4));
    }
    ASSERT_EQ(byJob[second].size(), 1u);
    EXPECT_EQ(byJob[second][0].output, kFirstOutput);
    EXPECT_EQ(byJob[second][0].format, KorvalithPixelFormat_RGBA32F);
    EXPECT_EQ(byJob[second][0].firstPixel, firstAsFloats());
    EXPECT_FALSE(renderer->isPending(first));
    EXPECT_FALSE(renderer->isPending(second));
}

// A batch that only sent values leaves its outputs requested since the last
// link; a job that then changes one's format is cut short at its first
// record, and is computed after the link that follows.
TEST_F(CutShortTest, AFormatChangeAfterAValueOnlyBatchIsLinkedBeforeItIsComputed) {
    ASSERT_TRUE(renderer->push(*instance));
    renderer->run(0, 0);
    auto& amount = dynamic_cast<InputInstanceNumerical<float>&>(*instance->findInput(kAmountInput));
    amount.setValue(0.75f);
    instance->findOutput(kFirstOutput)->invalidate();
    ASSERT_TRUE(renderer->push(*instance));
    renderer->run(0, 0);
    EXPECT_EQ(callbacks.links(), 1u);
    computed.clear();

    overrideFirst(KorvalithPixelFormat_RGBA32F);
    ASSERT_TRUE(renderer->push(*instance));
    // A batch that left the request marks standing would meet the same
    // conflict for ever.
    Watchdog watchdog(std::chrono::seconds(60), "a batch cut short at its first record");
    const unsigned int job = renderer->run(0, 0);
    EXPECT_EQ(callbacks.links(), 2u);
    EXPECT_EQ(callbacks.jobCount(job), 1u);
    ASSERT_EQ(computed.size(), 1u);
    EXPECT_EQ(computed[0].output, kFirstOutput);
    EXPECT_EQ(computed[0].format, KorvalithPixelFormat_RGBA32F);
    EXPECT_EQ(computed[0].firstPixel, firstAsFloats());
}

} // namespace
} // namespace Vantorel
