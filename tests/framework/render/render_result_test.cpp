// Render results, their text form, and the hand-over of results through
// render tokens and the output instance's queue.
#include "framework/desc/package_desc.h"
#include "framework/engine/engine.h"
#include "framework/instance/graph_instance.h"
#include "framework/render/render_token.h"
#include "framework/result/render_result.h"
#include "tests/framework/description_fixture.h"

#include <gtest/gtest.h>

#include <array>

namespace Vantorel {
namespace {

using Details::Engine;
using Details::RenderToken;

// T follows from the argument, so 0.5f makes a float result and -3 an int one. Returning the base
// type lets one table hold them all.
template <typename T>
UniquePtr<RenderResultNumericalBase> numerical(const T& value) {
    return alignedNew<RenderResultNumerical<T>>(value);
}

TEST(RenderResultTest, NumericalResultsWriteTheirComponentsAsTheStreamDoes) {
    struct Case {
        UniquePtr<RenderResultNumericalBase> result;
        KorvalithIOType type;
        size_t rawSize;
        const char* text;
    };
    // Floats keep six significant digits, so 1234567 becomes 1.23457e+06. The rows 0.0001 and
    // 0.00001 sit on either side of the switch to exponent form. Components are joined by commas
    // without spaces.
    Case cases[] = {
        {numerical(0.5f), KorvalithIOType_Float, 4, "0.5"},
        {numerical(1234567.0f), KorvalithIOType_Float, 4, "1.23457e+06"},
        {numerical(0.0001f), KorvalithIOType_Float, 4, "0.0001"},
        {numerical(0.00001f), KorvalithIOType_Float, 4, "1e-05"},
        {numerical(Math::Vector2<float>{1.0f, 0.5f}), KorvalithIOType_Float2, 8, "1,0.5"},
        {numerical(Math::Vector3<float>{1.0f, 0.5f, 2.0f}), KorvalithIOType_Float3, 12, "1,0.5,2"},
        {numerical(Math::Vector4<float>{0.25f, 1e7f, 0.0f, 1.0f}), KorvalithIOType_Float4, 16, "0.25,1e+07,0,1"},
        {numerical(-3), KorvalithIOType_Integer, 4, "-3"},
        {numerical(Math::Vector2<int>{-1, 0}), KorvalithIOType_Integer2, 8, "-1,0"},
        {numerical(Math::Vector3<int>{1, 2, 3}), KorvalithIOType_Integer3, 12, "1,2,3"},
        {numerical(Math::Vector4<int>{1, 2, 3, 4}), KorvalithIOType_Integer4, 16, "1,2,3,4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result->getType(), c.type) << c.text;
        EXPECT_EQ(c.result->getRawSize(), c.rawSize) << c.text;
        EXPECT_EQ(c.result->getValueAsString(), c.text);
    }
    // Index 8 is the Integer2 row {-1, 0}; its raw data must be the plain ints in component order.
    const auto* pair = static_cast<const int*>(cases[8].result->getRawData());
    EXPECT_EQ(pair[0], -1);
    EXPECT_EQ(pair[1], 0);
}

TEST(RenderResultTest, EngineValueWordsMakeTheResultOfTheirType) {
    // The first two words are the bit patterns of 1.0f and 2.0f, the last two are plain integers.
    // Float2 reads the first pair, hence "1,2".
    const uint32_t words[4] = {0x3F800000, 0x40000000, 3, 4};
    EXPECT_EQ(static_cast<RenderResultNumericalBase&>(*makeNumericalResult(KorvalithIOType_Float2, words))
                  .getValueAsString(),
              "1,2");
    EXPECT_EQ(makeNumericalResult(KorvalithIOType_Integer, words + 2)->getType(), KorvalithIOType_Integer);
    // These types have no numerical result, so the factory returns null. The casts give the list
    // one element type, letting the bare 11 stand beside the named types.
    for (KorvalithIOType none : {uint32_t(KorvalithIOType_Image), uint32_t(KorvalithIOType_String), uint32_t(KorvalithIOType_Font), 11u})
        EXPECT_EQ(makeNumericalResult(none, words), nullptr) << none;
}

// The address only identifies a texture in comparisons; there is no pixel memory behind it.
TextureAgnostic textureAt(uintptr_t address) {
    TextureAgnostic texture;
    texture.texture.buffer = reinterpret_cast<void*>(address);
    texture.texture.width = 4;
    return texture;
}

// GoogleTest builds a new fixture for each test, so every count of pending releases starts from
// zero.
class ResultReleaseTest : public ::testing::Test {
protected:
    // A binding without engine: its release queue is all these tests need.
    Engine engine{RenderOptions(), nullptr};
};

TEST_F(ResultReleaseTest, AnImageResultQueuesItsTextureOnceUnlessReleased) {
    EXPECT_FALSE(engine.isBound());
    // Destroyed at once while still owning its texture, which puts one entry in the engine's
    // queue.
    alignedNew<RenderResultImage>(textureAt(0x1000), nullptr, &engine).reset();
    EXPECT_EQ(engine.pendingReleases(), 1u);

    UniquePtr<RenderResultImage> kept = alignedNew<RenderResultImage>(textureAt(0x2000), nullptr, &engine);
    EXPECT_TRUE(kept->ownsTexture());
    // The first call gives up ownership but the result still remembers the texture, so the second
    // call returns the same address.
    EXPECT_EQ(kept->releaseTexture().texture.buffer, reinterpret_cast<void*>(0x2000));
    EXPECT_EQ(kept->releaseTexture().texture.buffer, reinterpret_cast<void*>(0x2000));
    EXPECT_FALSE(kept->ownsTexture());
    // Nothing is owned any more, so the count stays at the 1 left by the first image.
    kept.reset();
    EXPECT_EQ(engine.pendingReleases(), 1u);

    // Without an engine context the queue waits for the render thread.
    engine.releaseTextures();
    EXPECT_EQ(engine.pendingReleases(), 1u);
}

TEST_F(ResultReleaseTest, AFilledTokenReleasesTheImageItReplaces) {
    RenderToken token;
    token.fill(alignedNew<RenderResultImage>(textureAt(0x1000), nullptr, &engine));
    EXPECT_TRUE(token.isFilled());
    EXPECT_EQ(engine.pendingReleases(), 0u);
    // Replacing destroys the unclaimed first image, which queues 0x1000, while 0x2000 remains in
    // the token to be grabbed.
    token.fill(alignedNew<RenderResultImage>(textureAt(0x2000), nullptr, &engine));
    EXPECT_EQ(engine.pendingReleases(), 1u);
    UniquePtr<RenderResultBase> result = token.grabResult();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(static_cast<RenderResultImage&>(*result).getTexture().texture.buffer, reinterpret_cast<void*>(0x2000));
    // Grabbing hands the result over, so a second grab finds the token empty.
    EXPECT_EQ(token.grabResult(), nullptr);
}

TEST_F(ResultReleaseTest, ReleasingByEngineTakesOnlyThatBindingsImages) {
    Engine other{RenderOptions(), nullptr};
    // Uids are consecutive and carry the top bit. The first check relies on no other Engine being
    // created between the fixture's and this one.
    EXPECT_EQ(other.uid(), engine.uid() + 1);
    EXPECT_EQ(engine.uid() & 0x80000000u, 0x80000000u);
    RenderToken image, number;
    image.fill(alignedNew<RenderResultImage>(textureAt(0x1000), nullptr, &engine));
    // The temporary array lives until the end of the full statement, long enough for the factory
    // to read its word.
    number.fill(makeNumericalResult(KorvalithIOType_Float, std::array<uint32_t, 1>{0}.data()));
    // A foreign uid must leave the image in place, and a number holds no texture for any engine to
    // release. Only the matching uid empties the token and queues the texture; the number can
    // still be grabbed at the end.
    EXPECT_FALSE(image.releaseOwnedByEngine(other.uid()));
    EXPECT_FALSE(number.releaseOwnedByEngine(engine.uid()));
    EXPECT_TRUE(image.releaseOwnedByEngine(engine.uid()));
    EXPECT_EQ(engine.pendingReleases(), 1u);
    EXPECT_EQ(image.grabResult(), nullptr);
    EXPECT_NE(number.grabResult(), nullptr);
}

class OutputQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No test here renders, so a single byte is enough as the assembly; the graph and its
        // outputs come from the description.
        const std::string text = fixtures::description({fixtures::simpleGraph("g")}, "1").str();
        package = std::make_unique<PackageDesc>("a", 1, text.c_str(), OutputOptions());
        // A fatal failure in SetUp skips the test body, so the tests never run with a null output.
        ASSERT_EQ(package->mGraphs.size(), 1u);
        instance = std::make_unique<GraphInstance>(package->mGraphs[0]);
        output = instance->mOutputs[0].get();
    }

    // The queue and the caller share the token, so a test can fill or cancel it after it was
    // pushed.
    std::shared_ptr<RenderToken> queued() {
        auto token = allocateShared<RenderToken>();
        output->push(token);
        return token;
    }

    static UniquePtr<RenderResultBase> value(int v) {
        // The cast keeps the bits of a negative int, and the word need only live for the call.
        const uint32_t word = uint32_t(v);
        return makeNumericalResult(KorvalithIOType_Integer, &word);
    }
    static std::string text(const UniquePtr<RenderResultBase>& result) {
        return result == nullptr ? "none" : std::string(static_cast<RenderResultNumericalBase&>(*result).getValueAsString());
    }

    // Declared before the instance so that it is destroyed after it, since the instance is built
    // on one of its graphs. The output pointer is borrowed from the instance.
    std::unique_ptr<PackageDesc> package;
    std::unique_ptr<GraphInstance> instance;
    OutputInstance* output = nullptr;
};

TEST_F(OutputQueueTest, PendingTokensStayQueuedAndReadyOnesAreTakenInOrder) {
    EXPECT_EQ(output->grabResult(), nullptr); // empty queue
    auto first = queued();
    auto second = queued();
    EXPECT_EQ(output->grabResult(), nullptr);
    EXPECT_EQ(output->mRenderTokens.size(), 2u); // both still awaited
    second->fill(value(2));
    EXPECT_EQ(text(output->grabResult()), "2"); // found behind the awaited one
    // The emptied second entry stays while the first is awaited. Both are gone once the first
    // result is taken and one more grab finds nothing.
    EXPECT_EQ(output->mRenderTokens.size(), 2u);
    first->fill(value(1));
    EXPECT_EQ(text(output->grabResult()), "1");
    EXPECT_EQ(output->grabResult(), nullptr);
    EXPECT_TRUE(output->mRenderTokens.empty());
}

TEST_F(OutputQueueTest, ATokenQueuedTwiceYieldsItsResultThroughTheSecondEntry) {
    auto token = queued();
    // Raises the number of expected renders to match the second entry. The cancel below takes one
    // back, so one fill is still due.
    token->incrRef(); // a duplicated push
    output->push(token);
    token->canceled(); // the cancelled render
    // The first entry goes without taking the result.
    EXPECT_EQ(output->grabResult(), nullptr);
    EXPECT_EQ(output->mRenderTokens.size(), 1u);
    token->fill(value(7));
    EXPECT_EQ(text(output->grabResult()), "7");
}

TEST_F(OutputQueueTest, ATokenNoRenderWillFillIsDropped) {
    auto token = queued();
    token->canceled();
    token->canceled(); // never below zero
    // Null here as for a pending token, but the entry is removed, because no render is left that
    // could fill it.
    EXPECT_EQ(output->grabResult(), nullptr);
    EXPECT_TRUE(output->mRenderTokens.empty());
}

TEST_F(OutputQueueTest, InvalidateAndQueueRender) {
    EXPECT_TRUE(output->queueRender()); // a new output is due
    // The first call used up the due state, so the output is not queued twice; only invalidate()
    // makes it due again.
    EXPECT_FALSE(output->queueRender());
    output->invalidate();
    EXPECT_TRUE(output->queueRender());
    EXPECT_FALSE(output->queueRender());
}

} // namespace
} // namespace Vantorel
