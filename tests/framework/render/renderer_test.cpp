// The renderer end to end: packages made by the test fixtures, linked by the
// real linker and rendered by the real CPU engine, loaded with dlopen and
// bound by name; results reach the host through its callbacks.
#include "framework/instance/input_image.h"
#include "framework/render/renderer.h"
#include "korvalith/linker_api.h"
#include "tests/framework/description_fixture.h"
#include "tests/framework/render/render_fixture.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/synthetic_image.h"
#include "tests/support/watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <future>
#include <stdexcept>
#include <thread>

namespace Vantorel {
namespace {

using namespace fixtures;
using korvalith::testing::Watchdog;

// Nodes the engine evaluates, counted through its node-profile callback,
// which the test installs on the engine context the renderer created.
std::atomic<int> gNodesEvaluated{0};

void countNode(KorvalithHandle_*, uint64_t, uint32_t phase, uint32_t) {
    if (phase == 0) ++gNodesEvaluated;
}

void countNodesOf(KorvalithContext_* context) {
    auto setCallback = reinterpret_cast<decltype(&korvalithContextSetCallback)>(
        dlsym(cpuEngineLibrary(), "korvalithContextSetCallback"));
    ASSERT_NE(setCallback, nullptr);
    ASSERT_EQ(setCallback(context, KorvalithCallbackSlot_NodeProfile, reinterpret_cast<KorvalithCallbackFn>(&countNode)),
              0u);
    gNodesEvaluated = 0;
}

std::shared_ptr<InputImage> rgbaImage(const std::vector<uint8_t>& pixels) {
    KorvalithTexture_ texture{};
    texture.buffer = const_cast<uint8_t*>(pixels.data());
    texture.width = 32;
    texture.height = 32;
    texture.pixelFormat = KorvalithPixelFormat_RGBA8;
    texture.channelOrder = KorvalithChannelOrder_RGBA;
    return InputImage::create(texture, 0);
}

size_t logLines(const std::string& text) {
    size_t lines = 0;
    for (size_t at = text.find("Vantorel renderer:"); at != std::string::npos;
         at = text.find("Vantorel renderer:", at + 1))
        ++lines;
    return lines;
}

// Holds the render thread the first time it passes, until the host opens
// the gate.
class RenderThreadGate {
public:
    void pass() {
        if (!armed_.exchange(false)) return;
        reached_.set_value();
        released_.wait();
    }
    void waitUntilReached() { reached_.get_future().wait(); }
    void open() { release_.set_value(); }

private:
    std::atomic<bool> armed_{true};
    std::promise<void> reached_;
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
};

class RendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        package = loadPackage(packageArchive(blendAssembly(), blendDescription()));
        ASSERT_EQ(package->mGraphs.size(), 1u);
        renderer = std::make_unique<Renderer>(testOptions(), cpuEngineLibrary());
        renderer->setRenderCallbacks(&callbacks);
        instance = newInstance();
    }
    void TearDown() override {
        renderer.reset();
        instance.reset();
    }

    // Output 3 (the image input's pixels) disabled.
    std::unique_ptr<GraphInstance> newInstance() {
        auto made = std::make_unique<GraphInstance>(package->mGraphs[0]);
        made->findOutput(kPictureOutput)->mEnabled = false;
        return made;
    }

    OutputInstance& output(unsigned int uid, GraphInstance* graph = nullptr) {
        return *(graph != nullptr ? graph : instance.get())->findOutput(uid);
    }
    InputInstanceImage& picture() { return dynamic_cast<InputInstanceImage&>(*instance->findInput(kPictureInput)); }

    UniquePtr<RenderResultImage> grabImage(unsigned int uid, GraphInstance* graph = nullptr) {
        UniquePtr<RenderResultBase> result = output(uid, graph).grabResult();
        if (result == nullptr || result->getType() != KorvalithIOType_Image) return nullptr;
        return UniquePtr<RenderResultImage>(static_cast<RenderResultImage*>(result.release()));
    }

    // Renders the instances once, so that their later pushes send no input
    // value, and forgets the results and the callbacks of that render.
    void renderOnceAndForget(std::initializer_list<GraphInstance*> graphs) {
        for (GraphInstance* graph : graphs) ASSERT_TRUE(renderer->push(*graph));
        renderer->run(0, 0);
        for (GraphInstance* graph : graphs) {
            grabImage(kBlendOutput, graph).reset();
            grabImage(kFirstOutput, graph).reset();
        }
        callbacks.clear();
    }

    void expectBlendAndFirst(GraphInstance* graph = nullptr) {
        UniquePtr<RenderResultImage> blend = grabImage(kBlendOutput, graph);
        ASSERT_NE(blend, nullptr);
        EXPECT_TRUE(uniformPixels(levelBytes(*blend, 16), kBlendPixel, 16));
        UniquePtr<RenderResultImage> first = grabImage(kFirstOutput, graph);
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(uniformPixels(levelBytes(*first, 4), kFirstPixel, 4));
    }

    RecordingCallbacks callbacks;
    std::unique_ptr<PackageDesc> package;
    std::unique_ptr<Renderer> renderer;
    std::unique_ptr<GraphInstance> instance;
};

TEST_F(RendererTest, ASynchronousRunRendersTheBlendAndTheUniformColour) {
    EXPECT_EQ(renderer->getCurrentVersion().engineId, uint32_t(KorvalithEngineID_sse2));
    EXPECT_EQ(renderer->run(0, 0), 0u); // nothing pushed
    ASSERT_TRUE(renderer->push(*instance));
    EXPECT_FALSE(renderer->push(*instance)); // nothing due any more
    const unsigned int job = renderer->run(0, 42);
    EXPECT_EQ(job & 0x80000000u, 0x80000000u);
    EXPECT_EQ(callbacks.jobs(), std::vector<unsigned int>{job});
    EXPECT_EQ(callbacks.links(), 1u);
    ASSERT_EQ(callbacks.outputs().size(), 2u);
    for (const auto& event : callbacks.outputs()) {
        EXPECT_EQ(event.jobUid, job);
        EXPECT_EQ(event.userData, 42u);
        EXPECT_EQ(event.graph, instance.get());
    }
    UniquePtr<RenderResultImage> blend = grabImage(kBlendOutput);
    ASSERT_NE(blend, nullptr);
    EXPECT_EQ(blend->getTexture().texture.width, 32);
    EXPECT_EQ(blend->getTexture().texture.pixelFormat, KorvalithPixelFormat_RGBA32F);
    EXPECT_TRUE(uniformPixels(levelBytes(*blend, 16), kBlendPixel, 16));
    UniquePtr<RenderResultImage> first = grabImage(kFirstOutput);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(uniformPixels(levelBytes(*first, 4), kFirstPixel, 4));
    EXPECT_EQ(grabImage(kBlendOutput), nullptr); // taken
    EXPECT_FALSE(renderer->isPending(job));
}

TEST_F(RendererTest, AnAsynchronousRunReportsOnTheRenderThread) {
    std::thread::id renderThread;
    callbacks.onOutput = [&](OutputInstance&) { renderThread = std::this_thread::get_id(); };
    ASSERT_TRUE(renderer->push(*instance));
    const unsigned int job = renderer->run(Renderer::Run_Asynchronous, 7);
    ASSERT_NE(job, 0u);
    ASSERT_TRUE(callbacks.waitForJob(job));
    renderer->flush();
    EXPECT_FALSE(renderer->isPending(job));
    EXPECT_NE(renderThread, std::this_thread::get_id());
    expectBlendAndFirst();
}

TEST_F(RendererTest, AValueChangeRendersTheOutputsItAltersWithoutRelinking) {
    ASSERT_TRUE(renderer->push(*instance));
    renderer->run(0, 0);
    expectBlendAndFirst();
    callbacks.clear();

    auto& amount = dynamic_cast<InputInstanceNumerical<float>&>(*instance->findInput(kAmountInput));
    amount.setValue(0.75f);
    ASSERT_TRUE(renderer->push(*instance));
    const unsigned int job = renderer->run(0, 0);
    EXPECT_EQ(callbacks.links(), 0u);
    ASSERT_EQ(callbacks.outputs().size(), 1u);
    EXPECT_EQ(callbacks.outputs()[0].outputUid, kBlendOutput);
    EXPECT_EQ(callbacks.jobs(), std::vector<unsigned int>{job});

    // Changed and changed back before the next push: nothing to send, and
    // nothing due.
    amount.setValue(0.25f);
    amount.setValue(0.75f);
    grabImage(kBlendOutput).reset();
    output(kBlendOutput).queueRender();
    EXPECT_FALSE(renderer->push(*instance));
}

TEST_F(RendererTest, ARelinkTransfersCachedResultsSoUnchangedNodesAreNotComputedAgain) {
    const std::vector<uint8_t> pixels = korvalith::testing::syntheticRgba(32, 32, 5);
    output(kPictureOutput).mEnabled = true;
    picture().setImage(rgbaImage(pixels));
    ASSERT_TRUE(renderer->push(*instance));
    renderer->run(0, 0);
    UniquePtr<RenderResultImage> first = grabImage(kFirstOutput);
    ASSERT_NE(first, nullptr);
    countNodesOf(first->getContext());
    first.reset();
    grabImage(kBlendOutput).reset();
    grabImage(kPictureOutput).reset();

    // A new format for output 2 makes a new engine binary; outputs 1 and 2
    // come from the results of the previous handle.
    OutputFormat format;
    format.mFormat = KorvalithPixelFormat_RGBA16;
    output(kFirstOutput).overrideFormat(format);
    output(kBlendOutput).invalidate();
    output(kPictureOutput).mEnabled = false;
    ASSERT_TRUE(renderer->push(*instance));
    renderer->run(0, 0);
    EXPECT_EQ(callbacks.links(), 2u);
    EXPECT_EQ(gNodesEvaluated.load(), 0);
    first = grabImage(kFirstOutput);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getTexture().texture.pixelFormat, KorvalithPixelFormat_RGBA16);
    const uint16_t first16[4] = {16384, 0, 65535, 65535};
    EXPECT_TRUE(uniformPixels(levelBytes(*first, 8), first16, 8));
    UniquePtr<RenderResultImage> blend = grabImage(kBlendOutput);
    ASSERT_NE(blend, nullptr);
    EXPECT_TRUE(uniformPixels(levelBytes(*blend, 16), kBlendPixel, 16));

    // The counter counts: a new image is read by exactly its bitmap node,
    // without a relink.
    const std::vector<uint8_t> other = korvalith::testing::syntheticRgba(32, 32, 6);
    output(kPictureOutput).mEnabled = true;
    picture().setImage(rgbaImage(other));
    ASSERT_TRUE(renderer->push(*instance));
    renderer->run(0, 0);
    EXPECT_EQ(callbacks.links(), 2u);
    EXPECT_EQ(gNodesEvaluated.load(), 1);
    UniquePtr<RenderResultImage> read = grabImage(kPictureOutput);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(levelBytes(*read, 4), other);
}

TEST_F(RendererTest, TheEngineReadsAnImageInputOnlyWhileTheHostHoldsNoAccessToIt) {
    const std::vector<uint8_t> pixels = korvalith::testing::syntheticRgba(32, 32, 9);
    std::shared_ptr<InputImage> image = rgbaImage(std::vector<uint8_t>(pixels.size(), 0));
    output(kPictureOutput).mEnabled = true;
    picture().setImage(image);
    ASSERT_TRUE(renderer->push(*instance));
    unsigned int job;
    {
        // The render waits in the engine's lock callback until the host has
        // written the pixels.
        InputImage::ScopedAccess access(image);
        job = renderer->run(Renderer::Run_Asynchronous, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(callbacks.jobCount(job), 0u);
        std::memcpy(access.getTextureInput().texture.buffer, pixels.data(), pixels.size());
    }
    ASSERT_TRUE(callbacks.waitForJob(job));
    renderer->flush();
    UniquePtr<RenderResultImage> read = grabImage(kPictureOutput);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(levelBytes(*read, 4), pixels);
}

TEST_F(RendererTest, AHostJpegStreamIsReadWithinItsStorageOnly) {
    using namespace korvalith::testing;
    const Bytes stream = encodeJpeg(dropAlpha(syntheticRgba(32, 32, 2), 3), 32, 32, {});
    const DecodedJpeg oracle = decodeJpegWithLibjpeg(stream);
    ASSERT_EQ(oracle.components, 3u);
    auto jpegImage = [&](size_t storage) {
        KorvalithTexture_ texture{};
        texture.buffer = const_cast<uint8_t*>(stream.data());
        texture.width = 32; // what a host knows of the image; the stream's frame decides
        texture.height = 32;
        texture.pixelFormat = KorvalithPixelFormat_JpegData;
        return InputImage::create(texture, storage);
    };
    output(kPictureOutput).mEnabled = true;

    // The stream in storage of its own length, which the record then says.
    std::shared_ptr<InputImage> image = jpegImage(stream.size());
    EXPECT_EQ(image->getToken()->record().mTextureInput.dataLength, stream.size());
    picture().setImage(image);
    ASSERT_TRUE(renderer->push(*instance));
    renderer->run(0, 0);
    UniquePtr<RenderResultImage> decoded = grabImage(kPictureOutput);
    ASSERT_NE(decoded, nullptr);
    const std::vector<uint8_t> bytes = levelBytes(*decoded, 4);
    int largest = 0;
    for (size_t pixel = 0; pixel < 32 * 32; ++pixel)
        for (size_t c = 0; c < 3; ++c)
            largest = std::max(largest, std::abs(int(bytes[4 * pixel + c]) - int(oracle.pixels[3 * pixel + c])));
    EXPECT_LE(largest, 3); // as the engine's own bitmap tests allow against this oracle

    // Storage that ends before the stream's end of image: the engine finds
    // no end within what it was handed and shows no image.
    picture().setImage(nullptr);
    ASSERT_TRUE(renderer->push(*instance));
    renderer->run(0, 0);
    UniquePtr<RenderResultImage> empty = grabImage(kPictureOutput);
    ASSERT_NE(empty, nullptr);
    picture().setImage(jpegImage(stream.size() - 1));
    ASSERT_TRUE(renderer->push(*instance));
    renderer->run(0, 0);
    UniquePtr<RenderResultImage> cut = grabImage(kPictureOutput);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(levelBytes(*cut, 4), levelBytes(*empty, 4));
}

// A record that claims more bytes than its image's storage holds (the host
// changed the size or the said stream length afterwards) is not handed to
// the engine, and the renderer says why.
TEST_F(RendererTest, AnImageLargerThanItsStorageIsRefusedWithAMessage) {
    using namespace korvalith::testing;
    output(kPictureOutput).mEnabled = true;
    picture().setImage(nullptr);
    ASSERT_TRUE(renderer->push(*instance));
    renderer->run(0, 0);
    UniquePtr<RenderResultImage> empty = grabImage(kPictureOutput);
    ASSERT_NE(empty, nullptr);

    const std::vector<uint8_t> pixels = syntheticRgba(32, 32, 5);
    KorvalithTexture_ texture{};
    texture.buffer = const_cast<uint8_t*>(pixels.data());
    texture.width = 32;
    texture.height = 32;
    texture.pixelFormat = KorvalithPixelFormat_RGBA8;
    const std::shared_ptr<InputImage> grown = InputImage::create(texture, 0); // 4096 bytes of its own
    grown->getToken()->record().mTextureInput.height = 33;
    const Bytes stream = encodeJpeg(dropAlpha(syntheticRgba(32, 32, 2), 3), 32, 32, {});
    texture.buffer = const_cast<uint8_t*>(stream.data());
    texture.pixelFormat = KorvalithPixelFormat_JpegData;
    const std::shared_ptr<InputImage> longer = InputImage::create(texture, stream.size());
    longer->getToken()->record().mTextureInput.dataLength = uint32_t(stream.size() + 1);
    const std::shared_ptr<InputImage> unsaid = InputImage::create(texture, stream.size());
    unsaid->getToken()->record().mTextureInput.dataLength = 0;

    struct Case {
        const char* name;
        std::shared_ptr<InputImage> image;
        std::string message;
    };
    const Case cases[] = {
        {"RGBA8 rows past the storage", grown,
         "Vantorel renderer: an image input of 32x33 pixels in format 0 needs 4224 bytes but holds 4096; it is sent "
         "as no image\n"},
        {"a stream said longer than its storage", longer,
         "Vantorel renderer: an image input of 32x32 pixels in format 2 needs " + std::to_string(stream.size() + 1) +
             " bytes but holds " + std::to_string(stream.size()) + "; it is sent as no image\n"},
        {"a stream of its own without a said length", unsaid,
         "Vantorel renderer: an image input of 32x32 pixels in format 2 needs 0 bytes but holds " +
             std::to_string(stream.size()) + "; it is sent as no image\n"},
    };
    for (const Case& c : cases) {
        picture().setImage(c.image);
        ::testing::internal::CaptureStderr();
        const bool pushed = renderer->push(*instance);
        renderer->run(0, 0);
        const std::string logged = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(pushed) << c.name;
        EXPECT_EQ(logged, c.message) << c.name;
        UniquePtr<RenderResultImage> refused = grabImage(kPictureOutput);
        ASSERT_NE(refused, nullptr) << c.name;
        EXPECT_EQ(levelBytes(*refused, 4), levelBytes(*empty, 4)) << c.name;
    }
}

TEST_F(RendererTest, TwoInstancesOfOnePackageLinkTogetherAndRenderApart) {
    std::unique_ptr<GraphInstance> second = newInstance();
    ASSERT_TRUE(renderer->push(*instance));
    ASSERT_TRUE(renderer->push(*second));
    const unsigned int job = renderer->run(0, 0);
    EXPECT_EQ(callbacks.links(), 1u);
    EXPECT_EQ(callbacks.jobs(), std::vector<unsigned int>{job});
    size_t firstCount = 0, secondCount = 0;
    for (const auto& event : callbacks.outputs()) (event.graph == instance.get() ? firstCount : secondCount) += 1;
    EXPECT_EQ(firstCount, 2u);
    EXPECT_EQ(secondCount, 2u);
    expectBlendAndFirst();
    expectBlendAndFirst(second.get());

    // Each instance keeps its own engine inputs and outputs: changing one
    // renders only its own output.
    callbacks.clear();
    dynamic_cast<InputInstanceNumerical<float>&>(*second->findInput(kAmountInput)).setValue(1.0f);
    ASSERT_TRUE(renderer->push(*second));
    renderer->run(0, 0);
    ASSERT_EQ(callbacks.outputs().size(), 1u);
    EXPECT_EQ(callbacks.outputs()[0].graph, second.get());
    EXPECT_EQ(callbacks.links(), 0u);
    renderer->flush();
    second.reset();
}

TEST_F(RendererTest, CancellingAPushThatRequestedOutputsAndSentNoValueCompletesIt) {
    ASSERT_TRUE(renderer->push(*instance));
    renderer->run(0, 0);
    grabImage(kBlendOutput).reset();
    grabImage(kFirstOutput).reset();
    callbacks.clear();

    // Outputs only: the push sends no input value. The first output's
    // callback holds the render thread until the host has cancelled.
    std::promise<void> cancelled;
    std::shared_future<void> done = cancelled.get_future().share();
    std::atomic<int> seen{0};
    std::promise<void> firstOutput;
    callbacks.onOutput = [&](OutputInstance&) {
        if (seen++ == 0) {
            firstOutput.set_value();
            done.wait();
        }
    };
    output(kBlendOutput).invalidate();
    output(kFirstOutput).invalidate();
    ASSERT_TRUE(renderer->push(*instance));
    Watchdog watchdog(std::chrono::seconds(60), "a cancelled push without values");
    ::testing::internal::CaptureStderr();
    const unsigned int job = renderer->run(Renderer::Run_Asynchronous, 0);
    firstOutput.get_future().wait();
    EXPECT_TRUE(renderer->cancel(job));
    EXPECT_FALSE(renderer->cancel(job)); // already cancelled
    cancelled.set_value();
    renderer->flush();
    EXPECT_EQ(callbacks.jobCount(job), 1u);
    EXPECT_FALSE(renderer->isPending(job));
    // The stop came before the second output; the cancelled push counted as
    // complete once its pull after the engine's flush sent nothing, not by
    // the safeguard against an engine run that brings nothing back.
    EXPECT_EQ(callbacks.outputs().size(), 1u);
    EXPECT_EQ(logLines(::testing::internal::GetCapturedStderr()), 0u);
}

// A job whose push sent no input value is cancelled while the engine
// computes its one output, or once that computation has returned; a job of
// another instance is started at once, while the engine still has the stop
// to handle. The new job, which nobody cancelled, gets all its results in
// one more computation; the cancelled one reports once, with the output
// computed before the cancel, and nothing is given up.
TEST_F(RendererTest, AJobStartedWhileACancelledOneStopsGetsItsResults) {
    enum Moment { WhileItsOutputIsComputed, OnceItsComputationReturned };
    Watchdog watchdog(std::chrono::seconds(120), "a job started while a cancelled one stops");
    for (const Moment moment : {WhileItsOutputIsComputed, OnceItsComputationReturned}) {
        SCOPED_TRACE(moment == WhileItsOutputIsComputed ? "cancelled while its output is computed"
                                                        : "cancelled once its computation returned");
        std::unique_ptr<GraphInstance> first = newInstance();
        std::unique_ptr<GraphInstance> second = newInstance();
        renderOnceAndForget({first.get(), second.get()});

        // The render thread waits at the moment until the host has
        // cancelled and started the next job.
        RenderThreadGate gate;
        callbacks.onOutput = [&](OutputInstance&) {
            if (moment == WhileItsOutputIsComputed) gate.pass();
        };
        callbacks.onProfileEvent = [&](ProfileEvent event) {
            if (moment == OnceItsComputationReturned && event == ProfileEvent_ComputeEnd) gate.pass();
        };

        output(kBlendOutput, first.get()).invalidate();
        ASSERT_TRUE(renderer->push(*first));
        ::testing::internal::CaptureStderr();
        const unsigned int cancelled = renderer->run(Renderer::Run_Asynchronous, 0);
        gate.waitUntilReached();
        EXPECT_TRUE(renderer->cancel(0));
        output(kBlendOutput, second.get()).invalidate();
        output(kFirstOutput, second.get()).invalidate();
        EXPECT_TRUE(renderer->push(*second));
        const unsigned int job = renderer->run(Renderer::Run_Asynchronous, 0);
        gate.open();
        renderer->flush();
        const std::string log = ::testing::internal::GetCapturedStderr();
        callbacks.onOutput = nullptr;
        callbacks.onProfileEvent = nullptr;

        EXPECT_EQ(logLines(log), 0u) << log;
        EXPECT_EQ(callbacks.jobCount(cancelled), 1u);
        EXPECT_EQ(callbacks.jobCount(job), 1u);
        std::vector<std::pair<unsigned int, unsigned int>> cancelledOutputs;
        for (const auto& event : callbacks.outputs())
            if (event.jobUid == cancelled) cancelledOutputs.emplace_back(event.jobUid, event.outputUid);
        EXPECT_EQ(cancelledOutputs, (std::vector<std::pair<unsigned int, unsigned int>>{{cancelled, kBlendOutput}}));
        EXPECT_EQ(callbacks.computations(), 2u);
        expectBlendAndFirst(second.get());
    }
}

// A re-queue cancels a job just as the engine starts on it: the stop comes
// before the engine runs and so never reaches it, and the job computes its
// output all the same. Its duplicate, which shares the output's token, then
// has nothing to send or request; it completes with that result instead of
// being given up.
TEST_F(RendererTest, ADuplicateWhoseOriginalComputedItsOutputsCompletesWithTheirResults) {
    Watchdog watchdog(std::chrono::seconds(60), "a duplicate of a job that computed its outputs");
    std::unique_ptr<GraphInstance> other = newInstance();
    renderOnceAndForget({instance.get(), other.get()});

    RenderThreadGate gate;
    callbacks.onProfileEvent = [&](ProfileEvent event) {
        if (event == ProfileEvent_ComputeStart) gate.pass();
    };
    output(kBlendOutput).invalidate();
    ASSERT_TRUE(renderer->push(*instance));
    ::testing::internal::CaptureStderr();
    const unsigned int original = renderer->run(Renderer::Run_Asynchronous, 0);
    gate.waitUntilReached();
    output(kFirstOutput, other.get()).invalidate();
    EXPECT_TRUE(renderer->push(*other));
    const unsigned int job = renderer->run(Renderer::Run_Asynchronous | Renderer::Run_Requeue, 0);
    gate.open();
    renderer->flush();
    const std::string log = ::testing::internal::GetCapturedStderr();
    callbacks.onProfileEvent = nullptr;

    EXPECT_EQ(logLines(log), 0u) << log;
    // The cancelled original and its duplicate both report.
    EXPECT_EQ(callbacks.jobCount(original), 2u);
    EXPECT_EQ(callbacks.jobCount(job), 1u);
    std::vector<std::pair<unsigned int, unsigned int>> order;
    for (const auto& event : callbacks.outputs()) order.emplace_back(event.jobUid, event.outputUid);
    EXPECT_EQ(order, (std::vector<std::pair<unsigned int, unsigned int>>{{original, kBlendOutput}, {job, kFirstOutput}}));
    // The duplicate still counts on the result, so the host can take it.
    UniquePtr<RenderResultImage> blend = grabImage(kBlendOutput);
    ASSERT_NE(blend, nullptr);
    EXPECT_TRUE(uniformPixels(levelBytes(*blend, 16), kBlendPixel, 16));
}

TEST_F(RendererTest, AFailedLinkCompletesTheJobWithoutResultsAndLogsOneLine) {
    using namespace korvalith::testing;
    // A blend of a node that does not exist: the linker refuses the graph.
    GraphSpec graph;
    graph.states = {StateSpec{0,
                              0xFFFFFFFF,
                              {{assemblyNodeWord(3, 5, 5, 3), words({1u << 4, 0, 7, f32Bits(0.5f)})}}}};
    graph.outputs = {{kBlendOutput, imageOutput(KorvalithPixelFormat_RGBA32F, 1), 0}};
    std::unique_ptr<PackageDesc> broken = loadPackage(packageArchive(writeAssembly(AssemblySpec{9, 0, {graph}}),
                                                                     blendDescription()));
    ASSERT_EQ(broken->mGraphs.size(), 1u);
    GraphInstance refused(broken->mGraphs[0]);
    refused.findOutput(kPictureOutput)->mEnabled = false;

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(renderer->push(refused));
    const unsigned int job = renderer->run(0, 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(logLines(log), 1u) << log;
    EXPECT_EQ(callbacks.jobs(), std::vector<unsigned int>{job});
    EXPECT_TRUE(callbacks.outputs().empty());
    EXPECT_FALSE(renderer->isPending(job));
    EXPECT_EQ(refused.findOutput(kBlendOutput)->grabResult(), nullptr);

    // The renderer is idle and works on: the next job links again, with
    // the good graph as well.
    ASSERT_TRUE(renderer->push(*instance));
    callbacks.clear();
    renderer->run(0, 0);
    renderer->flush();
    EXPECT_EQ(callbacks.jobs().size(), 1u);
    EXPECT_EQ(callbacks.links(), 1u);
}

TEST_F(RendererTest, RequeueComputesTheUnfinishedOutputsOfCancelledJobsBeforeTheNewOne) {
    renderer->hold();
    ASSERT_TRUE(renderer->push(*instance));
    const unsigned int held = renderer->run(Renderer::Run_Asynchronous, 1);
    EXPECT_TRUE(renderer->isPending(held));
    EXPECT_TRUE(callbacks.jobs().empty());

    // The new job computes output 1 itself; the cancelled job's output 2
    // is re-queued under its uid, before the new job.
    dynamic_cast<InputInstanceNumerical<float>&>(*instance->findInput(kAmountInput)).setValue(0.125f);
    ASSERT_TRUE(renderer->push(*instance));
    const unsigned int job = renderer->run(Renderer::Run_Asynchronous | Renderer::Run_Requeue, 2);
    renderer->resume();
    renderer->flush();
    EXPECT_FALSE(renderer->isPending(held));
    EXPECT_FALSE(renderer->isPending(job));
    // The cancelled original and its duplicate both report.
    EXPECT_EQ(callbacks.jobCount(held), 2u);
    EXPECT_EQ(callbacks.jobCount(job), 1u);
    std::vector<std::pair<unsigned int, unsigned int>> order;
    for (const auto& event : callbacks.outputs()) order.emplace_back(event.jobUid, event.outputUid);
    EXPECT_EQ(order, (std::vector<std::pair<unsigned int, unsigned int>>{{held, kFirstOutput}, {job, kBlendOutput}}));
    expectBlendAndFirst();
}

TEST_F(RendererTest, RequeueAfterComputesTheNewJobFirst) {
    renderer->hold();
    ASSERT_TRUE(renderer->push(*instance));
    const unsigned int held = renderer->run(Renderer::Run_Asynchronous, 1);
    dynamic_cast<InputInstanceNumerical<float>&>(*instance->findInput(kAmountInput)).setValue(0.125f);
    ASSERT_TRUE(renderer->push(*instance));
    const unsigned int job = renderer->run(Renderer::Run_Asynchronous | Renderer::Run_RequeueAfter, 2);
    renderer->resume();
    renderer->flush();
    std::vector<std::pair<unsigned int, unsigned int>> order;
    for (const auto& event : callbacks.outputs()) order.emplace_back(event.jobUid, event.outputUid);
    // Without Run_Requeue nothing is left out: the duplicate computes both,
    // after the new job.
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], std::make_pair(job, kBlendOutput));
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order[0], std::make_pair(held, kBlendOutput));
    EXPECT_EQ(order[1], std::make_pair(held, kFirstOutput));
    EXPECT_EQ(callbacks.jobCount(held), 2u);
    EXPECT_EQ(callbacks.jobCount(job), 1u);
}

TEST_F(RendererTest, HoldCancelAndPendingOptions) {
    EXPECT_FALSE(renderer->cancel(0)); // nothing started
    renderer->hold();
    ASSERT_TRUE(renderer->push(*instance));
    const unsigned int job = renderer->run(Renderer::Run_Asynchronous, 0);
    EXPECT_FALSE(renderer->cancel(job + 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(renderer->isPending(job));
    EXPECT_TRUE(callbacks.outputs().empty());
    renderer->flush(); // resumes
    EXPECT_EQ(callbacks.jobCount(job), 1u);
    EXPECT_FALSE(renderer->isPending(job + 1000));

    // New settings wait for a render: a run without pushes starts an empty
    // job and reports it.
    RenderOptions options = testOptions();
    options.mCoresCount = 2;
    renderer->setOptions(options);
    const unsigned int empty = renderer->run(0, 5);
    EXPECT_NE(empty, 0u);
    EXPECT_EQ(callbacks.jobCount(empty), 1u);
    EXPECT_EQ(renderer->run(0, 0), 0u);
}

TEST_F(RendererTest, SwitchingTheEngineLibraryDropsTheGraphStates) {
    ASSERT_TRUE(renderer->push(*instance));
    renderer->run(0, 0);
    expectBlendAndFirst();
    EXPECT_FALSE(renderer->switchEngineLibrary(stubEngineLibrary("stub_engine_old")));
    EXPECT_EQ(renderer->getCurrentVersion().engineId, uint32_t(KorvalithEngineID_sse2));
    EXPECT_TRUE(renderer->switchEngineLibrary(cpuEngineLibrary()));

    callbacks.clear();
    output(kBlendOutput).invalidate();
    output(kFirstOutput).invalidate();
    ASSERT_TRUE(renderer->push(*instance));
    renderer->run(0, 0);
    EXPECT_EQ(callbacks.links(), 1u);
    expectBlendAndFirst();
}

TEST_F(RendererTest, DestroyingTheRendererCancelsAndWaitsForStartedJobs) {
    Watchdog watchdog(std::chrono::seconds(60), "destroying a busy renderer");
    unsigned int last = 0;
    for (int i = 0; i < 4; ++i) {
        dynamic_cast<InputInstanceNumerical<float>&>(*instance->findInput(kAmountInput)).setValue(float(i));
        output(kFirstOutput).invalidate();
        if (renderer->push(*instance)) last = renderer->run(Renderer::Run_Asynchronous, 0);
    }
    renderer.reset();
    EXPECT_GE(callbacks.jobs().size(), 1u);
    EXPECT_EQ(callbacks.jobCount(last), 1u);
}

bool linksForTheCpuEngine(const korvalith::testing::Bytes& assembly) {
    KorvalithLinkerContext_* context = nullptr;
    KorvalithLinkerHandle_* handle = nullptr;
    korvalithLinkerContextInit(&context, KorvalithLinkerApiVersion_Current, KorvalithEngineID_sse2);
    korvalithLinkerHandleInit(&handle, context);
    const void* binary = nullptr;
    uint64_t size = 0;
    const bool linked = korvalithLinkerHandlePushAssemblyMemory(handle, assembly.data(), assembly.size()) == 0 &&
                        korvalithLinkerHandleLink(handle, &binary, &size) == 0;
    korvalithLinkerHandleRelease(handle);
    korvalithLinkerContextRelease(context);
    return linked;
}

// A colour computed from a graph input by a function graph: the value
// pushed reaches the engine without a relink. The CPU engine takes such
// graphs once the linker writes native code for them; until then the link
// fails and the test is skipped.
TEST_F(RendererTest, AnInputDrivenColourFollowsTheValuesPushed) {
    using namespace korvalith::testing;
    constexpr uint32_t kTint = 20;
    constexpr uint32_t kComputedColour = 2; // the colour's value mode, node-word bits 24-25
    Bytes blobs;
    FunctionGraphWriter function;
    function.input(kTint, korvalith::linker::dyncl::FunctionValueType_Float4);
    const uint32_t reference = appendFunctionGraph(blobs, function);
    GraphSpec graph;
    graph.states = {StateSpec{0, 0xFFFFFFFF, {{assemblyNodeWord(13, 5, 5, 3, kComputedColour), words({reference})}}}};
    graph.outputs = {{1, imageOutput(KorvalithPixelFormat_RGBA32F, 1), 0}};
    graph.inputs = {{kTint, KorvalithIOType_Float4, {f32Bits(0.25f), f32Bits(0.5f), f32Bits(0.75f), f32Bits(1.0f)}}};
    XmlElement outputs("outputs");
    outputs.child(XmlElement("output").attr("uid", "1").attr("identifier", "tinted").attr("format", "64"));
    XmlElement inputs("inputs");
    inputs.child(inputElement(kTint, KorvalithIOType_Float4, "tint", "1", "0.25,0.5,0.75,1"));
    const std::string text = description({XmlElement("graph").attr("label", "Tint").child(outputs).child(inputs)}, "2").str();
    const Bytes assembly = writeAssembly(AssemblySpec{9, 0, {graph}, blobs});
    if (!linksForTheCpuEngine(assembly)) GTEST_SKIP() << "the linker does not compile this graph for the CPU engine yet";
    std::unique_ptr<PackageDesc> tinted = loadPackage(packageArchive(assembly, text));
    ASSERT_EQ(tinted->mGraphs.size(), 1u);
    GraphInstance tint(tinted->mGraphs[0]);
    ASSERT_TRUE(renderer->push(tint));
    renderer->run(0, 0);
    ASSERT_EQ(callbacks.outputs().size(), 1u);

    auto pixels = [&] {
        UniquePtr<RenderResultBase> result = tint.findOutput(1)->grabResult();
        return result != nullptr ? levelBytes(static_cast<RenderResultImage&>(*result), 16) : std::vector<uint8_t>();
    };
    const float initial[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    EXPECT_TRUE(uniformPixels(pixels(), initial, 16));
    dynamic_cast<InputInstanceNumerical<Math::Vector4<float>>&>(*tint.findInput(kTint)).setValue(Math::Vector4<float>{1.0f, 0.0f, 0.5f, 1.0f});
    ASSERT_TRUE(renderer->push(tint));
    renderer->run(0, 0);
    EXPECT_EQ(callbacks.links(), 1u);
    const float changed[4] = {1.0f, 0.0f, 0.5f, 1.0f};
    EXPECT_TRUE(uniformPixels(pixels(), changed, 16));
}

// Host callbacks that throw end the batch or the report, not the render
// thread.
class ThrowingCallbacks : public RecordingCallbacks {
public:
    void profileEvent(ProfileEvent event) override {
        if (event == ProfileEvent_LinkStart && throwOnLink) throw std::runtime_error("link refused by the host");
        RecordingCallbacks::profileEvent(event);
    }
    void jobComputed(unsigned int jobUid, size_t userData) override {
        RecordingCallbacks::jobComputed(jobUid, userData);
        throw std::runtime_error("report refused by the host");
    }
    bool throwOnLink = true;
};

TEST_F(RendererTest, AHostCallbackThatThrowsEndsOnlyItsBatch) {
    ThrowingCallbacks throwing;
    renderer->setRenderCallbacks(&throwing);
    instance = newInstance();
    ASSERT_TRUE(renderer->push(*instance));
    ::testing::internal::CaptureStderr();
    const unsigned int failed = renderer->run(0, 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("link refused by the host"), std::string::npos) << log;
    EXPECT_NE(log.find("report refused by the host"), std::string::npos) << log;
    EXPECT_EQ(throwing.jobCount(failed), 1u);
    EXPECT_TRUE(throwing.outputs().empty());

    throwing.throwOnLink = false;
    output(kBlendOutput).invalidate();
    output(kFirstOutput).invalidate();
    ASSERT_TRUE(renderer->push(*instance));
    ::testing::internal::CaptureStderr();
    const unsigned int rendered = renderer->run(0, 0);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(throwing.jobCount(rendered), 1u);
    expectBlendAndFirst();
    renderer.reset();
}

// A host that runs the render loop on a thread of its own.
class HostProcessCallbacks : public RecordingCallbacks {
public:
    ~HostProcessCallbacks() override { joinAll(); }
    bool runRenderProcess(void (*renderFunction)(void*), void* renderParams) override {
        std::lock_guard lock(mutex_);
        ++launches_;
        threads_.emplace_back(renderFunction, renderParams);
        return true;
    }
    void joinAll() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (std::thread& thread : threads) thread.join();
    }
    int launches() const {
        std::lock_guard lock(mutex_);
        return launches_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::thread> threads_;
    int launches_ = 0;
};

TEST_F(RendererTest, AHostThatRunsTheLoopItselfIsAskedAgainAfterEachIdle) {
    HostProcessCallbacks host;
    renderer->setRenderCallbacks(&host);
    instance = newInstance(); // jobs created from now on report to `host`
    ASSERT_TRUE(renderer->push(*instance));
    const unsigned int first = renderer->run(0, 0);
    EXPECT_EQ(host.jobCount(first), 1u);
    output(kBlendOutput).invalidate();
    ASSERT_TRUE(renderer->push(*instance));
    const unsigned int second = renderer->run(0, 0);
    EXPECT_EQ(host.jobCount(second), 1u);
    EXPECT_EQ(host.launches(), 2);
    renderer.reset();
    host.joinAll();
}

} // namespace
} // namespace Vantorel

namespace Vantorel {
namespace {

using namespace fixtures;

// The renderer bound to the stand-in engine, which links for the CPU engine
// but computes nothing.
class StubRendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        library = stubEngineLibrary("stub_engine");
        ASSERT_NE(library, nullptr);
        log = &stubLog(library);
        *log = StubEngineLog{};
        package = loadPackage(packageArchive(blendAssembly(), blendDescription()));
        instance = std::make_unique<GraphInstance>(package->mGraphs[0]);
    }

    unsigned int renderOnce(Renderer& renderer, std::string& logText) {
        for (const auto& output : instance->mOutputs) output->invalidate();
        EXPECT_TRUE(renderer.push(*instance));
        ::testing::internal::CaptureStderr();
        const unsigned int job = renderer.run(0, 0);
        logText = ::testing::internal::GetCapturedStderr();
        return job;
    }

    void* library = nullptr;
    StubEngineLog* log = nullptr;
    RecordingCallbacks callbacks;
    std::unique_ptr<PackageDesc> package;
    std::unique_ptr<GraphInstance> instance;
};

TEST_F(StubRendererTest, AnEngineContextThatCannotBeCreatedCompletesTheJobAndIsTriedAgain) {
    auto renderer = std::make_unique<Renderer>(testOptions(), library);
    renderer->setRenderCallbacks(&callbacks);
    log->failContextInit = true;
    std::string text;
    const unsigned int failed = renderOnce(*renderer, text);
    EXPECT_EQ(logLines(text), 1u) << text;
    EXPECT_NE(text.find("engine context could not be created"), std::string::npos) << text;
    EXPECT_EQ(callbacks.jobs(), std::vector<unsigned int>{failed});
    // The job's report says why it has no results.
    const std::vector<std::pair<unsigned int, std::string>> why{{failed, "the engine context could not be created"}};
    EXPECT_EQ(callbacks.failures(), why);
    EXPECT_FALSE(renderer->isPending(failed));
    EXPECT_EQ(log->handleInits, 0u);

    // The next job creates the context; the stand-in then computes nothing,
    // which completes the job as well.
    log->failContextInit = false;
    const unsigned int computed = renderOnce(*renderer, text);
    EXPECT_EQ(logLines(text), 1u) << text;
    EXPECT_NE(text.find("the engine computed nothing"), std::string::npos) << text;
    EXPECT_EQ(callbacks.jobCount(computed), 1u);
    ASSERT_EQ(callbacks.failures().size(), 2u);
    EXPECT_EQ(callbacks.failures()[1], std::make_pair(computed, std::string("the engine computed nothing")));
    EXPECT_EQ(log->contextInits, 2u);
    EXPECT_EQ(log->handleInits, 1u);
    EXPECT_TRUE(callbacks.outputs().empty());

    // Slots 2, 4, 5, 6, 9 and 10; the cache slot only for a host whose
    // global callbacks implement the render cache.
    EXPECT_EQ(log->callbackSlots, (1u << 2) | (1u << 4) | (1u << 5) | (1u << 6) | (1u << 9) | (1u << 10));
    // The hard resources of the options: budgets with bit 14, workers 4 on
    // disabled.
    EXPECT_EQ(log->resources.cpuBudget, (uint64_t(256) << 20) | 0x4000);
    EXPECT_EQ(log->resources.gpuBudget, (uint64_t(256) << 20) | 0x4000);
    for (int worker = 0; worker < 32; ++worker) EXPECT_EQ(log->resources.workerDisabled[worker], worker >= 4 ? 1 : 0);
    EXPECT_EQ(log->maxNodeSize, 15u);

    // New options reach the live handle at once.
    RenderOptions options = testOptions();
    options.mCoresCount = 1;
    options.mMaxNodeSize = 12;
    renderer->setOptions(options);
    EXPECT_EQ(log->switches, 1u);
    EXPECT_EQ(log->resources.workerDisabled[1], 1);
    EXPECT_EQ(log->maxNodeSize, 12u);

    renderer.reset();
    EXPECT_EQ(log->handleReleases, 1u);
    EXPECT_EQ(log->contextReleases, 1u);
}

struct CachingCallbacks : GlobalCallbacks {
    unsigned int getEnabledMask() const override { return Enabled_RenderCache; }
};

TEST_F(StubRendererTest, TheCacheSlotIsRegisteredForAHostThatCaches) {
    CachingCallbacks caching;
    GlobalCallbacks* previous = GlobalCallbacks::mInstance;
    GlobalCallbacks::setInstance(&caching);
    {
        Renderer renderer(testOptions(), library);
        std::string text;
        renderOnce(renderer, text);
        EXPECT_NE(log->callbackSlots & (1u << KorvalithCallbackSlot_CacheEvict), 0u);
    }
    GlobalCallbacks::setInstance(previous);
}

} // namespace
} // namespace Vantorel
