// Value outputs through the renderer: the package of value programs (one per
// numerical type) linked by the real linker and computed by the real CPU
// engine; each result is the numerical result of its output's type holding
// the input plus the program's constant, as the package defines them.
#include "framework/render/renderer.h"
#include "tests/framework/render/render_fixture.h"
#include "tests/support/value_package.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Vantorel {
namespace {

using namespace fixtures;
using korvalith::testing::kValueCases;
using korvalith::testing::kValueInputUid;
using korvalith::testing::kValueOutputUid;
using korvalith::testing::ValueCase;

// The expected words of output k when its input holds `input`: the sum in
// single precision, truncated toward zero for the integer types (every sum
// of the package is exact, so truncation changes nothing there).
std::vector<uint32_t> expectedWords(const ValueCase& value, const std::array<double, 4>& input) {
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < value.components; ++i) {
        const float sum = float(input[i]) + float(value.offsets[i]);
        uint32_t word;
        if (value.isFloat) std::memcpy(&word, &sum, 4);
        else word = uint32_t(int32_t(sum));
        words.push_back(word);
    }
    return words;
}

std::vector<uint32_t> wordsOf(const RenderResultNumericalBase& result) {
    std::vector<uint32_t> words(result.getRawSize() / 4);
    std::memcpy(words.data(), result.getRawData(), words.size() * 4);
    return words;
}

class ValueRenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        package = loadPackage(korvalith::testing::valuesPackage());
        ASSERT_EQ(package->mGraphs.size(), 1u);
        renderer = std::make_unique<Renderer>(testOptions(), cpuEngineLibrary());
        renderer->setRenderCallbacks(&callbacks);
        instance = std::make_unique<GraphInstance>(package->mGraphs[0]);
    }
    void TearDown() override {
        renderer.reset();
        instance.reset();
    }

    UniquePtr<RenderResultBase> grab(size_t k) {
        return instance->findOutput(kValueOutputUid + uint32_t(k))->grabResult();
    }

    void expectValue(size_t k, const std::array<double, 4>& input) {
        const ValueCase& value = kValueCases[k];
        SCOPED_TRACE(value.word);
        UniquePtr<RenderResultBase> result = grab(k);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->getType(), value.type);
        const auto* numerical = dynamic_cast<const RenderResultNumericalBase*>(result.get());
        ASSERT_NE(numerical, nullptr);
        EXPECT_EQ(numerical->getRawSize(), 4u * value.components);
        EXPECT_EQ(wordsOf(*numerical), expectedWords(value, input));
    }

    RecordingCallbacks callbacks;
    std::unique_ptr<PackageDesc> package;
    std::unique_ptr<Renderer> renderer;
    std::unique_ptr<GraphInstance> instance;
};

TEST_F(ValueRenderTest, EveryNumericalTypeRendersItsValue) {
    ASSERT_EQ(instance->mOutputs.size(), kValueCases.size());
    ASSERT_TRUE(renderer->push(*instance));
    const unsigned int job = renderer->run(0, 5);
    EXPECT_EQ(callbacks.jobs(), std::vector<unsigned int>{job});
    EXPECT_EQ(callbacks.outputs().size(), kValueCases.size());
    for (size_t k = 0; k < kValueCases.size(); ++k) expectValue(k, kValueCases[k].defaults);
    EXPECT_EQ(grab(0), nullptr); // taken
}

TEST_F(ValueRenderTest, TheTextFormOfEachResultFollowsItsComponents) {
    ASSERT_TRUE(renderer->push(*instance));
    renderer->run(0, 0);
    const char* const expected[] = {"0.75", "1.75,-1.875", "0.1,2.5,-2.75", "0.75,1e+07,-1,1",
                                    "-7",   "4,-40000",    "11,22,33",      "0,6,16777215,1008"};
    for (size_t k = 0; k < kValueCases.size(); ++k) {
        UniquePtr<RenderResultBase> result = grab(k);
        ASSERT_NE(result, nullptr) << kValueCases[k].word;
        const string text = static_cast<const RenderResultNumericalBase&>(*result).getValueAsString();
        EXPECT_EQ(std::string(text.data(), text.size()), expected[k]);
    }
}

// A changed input reaches the engine as a value: only the output it alters
// is computed again, without a link.
TEST_F(ValueRenderTest, AChangedInputRendersOnlyItsOutputWithoutRelinking) {
    ASSERT_TRUE(renderer->push(*instance));
    renderer->run(0, 0);
    for (size_t k = 0; k < kValueCases.size(); ++k) grab(k).reset();
    callbacks.clear();

    const std::array<double, 4> float3 = {-0.5, 4.0, 1.25};
    const std::array<double, 4> integer4 = {-9, 100, 7, 0};
    dynamic_cast<InputInstanceNumerical<Math::Vector3<float>>&>(*instance->findInput(kValueInputUid + 2))
        .setValue(Math::Vector3<float>{float(float3[0]), float(float3[1]), float(float3[2])});
    dynamic_cast<InputInstanceNumerical<Math::Vector4<int>>&>(*instance->findInput(kValueInputUid + 7))
        .setValue(Math::Vector4<int>{int(integer4[0]), int(integer4[1]), int(integer4[2]), int(integer4[3])});
    ASSERT_TRUE(renderer->push(*instance));
    renderer->run(0, 0);
    EXPECT_EQ(callbacks.links(), 0u);
    ASSERT_EQ(callbacks.outputs().size(), 2u);
    expectValue(2, float3);
    expectValue(7, integer4);
    EXPECT_EQ(grab(0), nullptr);
}

} // namespace
} // namespace Vantorel
