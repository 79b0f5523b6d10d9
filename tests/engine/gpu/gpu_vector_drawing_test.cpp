// The vector drawing node's command lists over the mock backend: what each
// command makes the backend draw with, and lists that break their rules
// stopping where they break them, with their pass closed and their
// gradients given back.
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_programs.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gpu/nodes/vector_shapes.h"
#include "korvalith/engine_binary.h"
#include "tests/engine/gpu/gpu_layer_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace korvalith::testing {
namespace {

using namespace engine::gpu;

// A command list written word by word.
struct ListWriter {
    // Tests may change these words directly to build lists the methods below cannot express, such
    // as an unknown command.
    std::vector<uint32_t> words;

    // One word holds the whole command: 3 in the lowest byte, then red, green and blue. colour(1,
    // 2, 3) gives 0x03020103.
    ListWriter& colour(uint8_t r, uint8_t g, uint8_t b) {
        words.push_back(3u | uint32_t(r) << 8 | uint32_t(g) << 16 | uint32_t(b) << 24);
        return *this;
    }
    // Writes command 1 for a filled strip or 2 for lines, then the number of points and their x
    // and y as float bits. The points come in flat, so their count is half the number of values;
    // three points take 8 words.
    ListWriter& strip(std::initializer_list<float> points, bool lines = false) {
        words.push_back(lines ? 2 : 1);
        words.push_back(uint32_t(points.size() / 2));
        for (float v : points) words.push_back(std::bit_cast<uint32_t>(v));
        return *this;
    }
    // Keys (position / 65535, R, G, B, A); two bytes of padding when odd.
    ListWriter& gradient(std::initializer_list<std::array<uint16_t, 5>> keys) {
        words.push_back(4);
        words.push_back(uint32_t(keys.size()));
        std::vector<uint8_t> bytes;
        for (const auto& key : keys) {
            // A key takes six bytes: the position in two, low byte first, then one byte for each
            // colour channel.
            bytes.push_back(uint8_t(key[0]));
            bytes.push_back(uint8_t(key[0] >> 8));
            for (int c = 1; c < 5; ++c) bytes.push_back(uint8_t(key[c]));
        }
        // The list is read in whole words, so the bytes are filled up with zeros: three keys are
        // 18 bytes and become 20, or 5 words.
        bytes.resize((bytes.size() + 3) / 4 * 4);
        for (size_t i = 0; i < bytes.size(); i += 4) {
            uint32_t word;
            std::memcpy(&word, &bytes[i], 4);
            words.push_back(word);
        }
        return *this;
    }
    // Selects a gradient by its place among those already in the list, counted from 0. The number
    // and the spread mode share the command word, and three floats follow it.
    ListWriter& gradientFill(uint8_t number, uint8_t spread, float a, float b, float c) {
        words.push_back(5u | uint32_t(number) << 8 | uint32_t(spread) << 16);
        for (float v : {a, b, c}) words.push_back(std::bit_cast<uint32_t>(v));
        return *this;
    }
    ListWriter& end() {
        words.push_back(0);
        return *this;
    }
    ByteReader reader() const { return ByteReader(words.data(), words.size() * 4); }
};

// The block is raw bytes, so the value is copied out instead of being read through a float
// pointer.
float floatAt(const std::vector<uint8_t>& block, uint32_t offset) {
    float value;
    std::memcpy(&value, block.data() + offset, 4);
    return value;
}

class VectorShapesTest : public GpuLayerTest {
protected:
    // Released textures stay pooled under these rules.
    void chooseRules() override { useOpenGlRules(); }

    void SetUp() override {
        // The base class comes first because the target is acquired from the backend it sets up.
        GpuLayerTest::SetUp();
        const GpuTextureDesc desc{4, 4, 2, GpuFormat_RGBA8, GpuUsage_NodeResult | GpuUsage_Sampled, 1, 0, 0};
        // The pass target is 16 x 16 with four channels and is shared by the lists a test draws.
        ASSERT_TRUE(acquirePassTarget(target, backend(), desc, nullptr, 0));
    }
    void TearDown() override {
        // The lease must go back while the pool still exists, so this precedes the base teardown.
        // It is null if SetUp could not acquire the target.
        if (target.lease != nullptr) releaseTexture(pool(), target.lease);
        GpuLayerTest::TearDown();
    }

    // Gradient tables uploaded since the calls were last cleared.
    uint32_t gradientUploads() {
        uint32_t count = 0;
        for (const std::string& call : mockGpuBackend().calls) count += call == "uploadImage";
        return count;
    }

    PassTarget target{};
};

// A fill changes the state for the strips after it and stays in force until the next fill. The
// list mixes no fill, a colour, a gradient and a colour again, so each of the four recorded strips
// shows one switch. The third gradient key lies before the second, which does not stop the list.
TEST_F(VectorShapesTest, FillsSetTheProgramAndValuesOfTheStripsAfterThem) {
    ListWriter list;
    list.strip({0, 0, 1, 0, 0, 1})
        .colour(51, 102, 255)
        .strip({0, 0, 1, 0, 0, 1, 1, 1})
        .gradient({{0, 0, 0, 0, 255}, {65535, 255, 128, 0, 255}, {30000, 9, 9, 9, 9}})
        .gradientFill(0, 2, 0.5f, 0.25f, 0.125f)
        .strip({0.5f, 0.5f, 0.75f, 0.25f}, true)
        .colour(7, 8, 9)
        .strip({0, 0, 1, 1, 0, 1})
        .end();
    EXPECT_EQ(drawShapeInstances(gpu(), target, nullptr, list.reader(), true), ShapeListResult::Ended);
    const auto& strips = mockGpuBackend().shapeStrips;
    ASSERT_EQ(strips.size(), 4u);
    // Before any fill: transparent black.
    EXPECT_EQ(strips[0].fragment, 5u);
    EXPECT_EQ(floatAt(strips[0].block, 0), 0.0f);
    EXPECT_EQ(floatAt(strips[0].block, 12), 0.0f);
    EXPECT_TRUE(strips[0].passWasOpen) << "the list opens the pass before its first strip";
    EXPECT_EQ(strips[1].fragment, 5u);
    EXPECT_EQ(floatAt(strips[1].block, 0), 51 / 255.0f);
    EXPECT_EQ(floatAt(strips[1].block, 4), 102 / 255.0f);
    EXPECT_EQ(floatAt(strips[1].block, 8), 1.0f);
    EXPECT_EQ(floatAt(strips[1].block, 12), 1.0f);
    // Four points of two floats each.
    EXPECT_EQ(strips[1].points.size(), 8u);
    EXPECT_FALSE(strips[1].lines);
    // The gradient fill: grtr0, grpad0 of spread mode 2, gselr of a colour
    // output, and the list's gradient at binding 0.
    EXPECT_EQ(strips[2].fragment, 4u);
    EXPECT_EQ(floatAt(strips[2].block, 0), 0.5f);
    EXPECT_EQ(floatAt(strips[2].block, 4), 0.25f);
    EXPECT_EQ(floatAt(strips[2].block, 8), 0.125f);
    // Spread mode 2 gives 1 here, and the next two values, 1 and 0, choose the colour result. A
    // grey output swaps those two.
    EXPECT_EQ(floatAt(strips[2].block, 12), 1.0f);
    EXPECT_EQ(floatAt(strips[2].block, 16), 1.0f);
    EXPECT_EQ(floatAt(strips[2].block, 20), 0.0f);
    EXPECT_TRUE(strips[2].lines);
    ASSERT_EQ(strips[2].inputs.size(), 1u);
    ASSERT_NE(strips[2].inputs[0].lease, nullptr);
    EXPECT_EQ(strips[2].inputs[0].slot, 0u);
    EXPECT_EQ(strips[2].inputs[0].lease->texture->desc.dimension, 1);
    // The gradient table is a one-dimensional texture 256 texels wide.
    EXPECT_EQ(strips[2].inputs[0].lease->texture->desc.log2Width, 8);
    EXPECT_EQ(strips[2].inputs[0].sampler.addressFlags, 0);
    EXPECT_EQ(strips[3].fragment, 5u);
    EXPECT_EQ(floatAt(strips[3].block, 0), 7 / 255.0f);
    // Going back to a colour fill must also drop the gradient, or the strip would still bind its
    // texture.
    EXPECT_TRUE(strips[3].inputs.empty());
    EXPECT_EQ(mockGpuBackend().calls.back(), "closeTargetPass");
    EXPECT_EQ((target.flags & PassFlag_Open), 0);
}

TEST_F(VectorShapesTest, AGreyOutputTakesTheRedOfFillsAndGradients) {
    ListWriter list;
    list.colour(200, 10, 20)
        .strip({0, 0, 1, 0, 0, 1})
        .gradient({{0, 1, 2, 3, 4}})
        .gradientFill(0, 1, 1, 0, 0)
        .strip({0, 0, 1, 0, 0, 1})
        .end();
    EXPECT_EQ(drawShapeInstances(gpu(), target, nullptr, list.reader(), false), ShapeListResult::Ended);
    const auto& strips = mockGpuBackend().shapeStrips;
    ASSERT_EQ(strips.size(), 2u);
    // With a grey output the red value 200 fills all three channels, and green 10 and blue 20 are
    // ignored.
    for (uint32_t c = 0; c < 3; ++c) EXPECT_EQ(floatAt(strips[0].block, 4 * c), 200 / 255.0f);
    EXPECT_EQ(floatAt(strips[1].block, 12), -1.0f); // spread mode 1 repeats
    EXPECT_EQ(floatAt(strips[1].block, 16), 0.0f);
    EXPECT_EQ(floatAt(strips[1].block, 20), 1.0f);
}

// Each list breaks one rule, after which nothing more may be drawn. The strips placed after the
// break would show up in the count if drawing went on.
TEST_F(VectorShapesTest, ListsBreakingTheirRulesStopThereClosedAndWithTheirGradientsBack) {
    const std::vector<uint32_t> unknown = [] {
        ListWriter list;
        list.colour(1, 2, 3).strip({0, 0, 1, 0, 0, 1});
        // Command 6 does not exist. The length of its data is unknown too, so the reader cannot
        // skip it and has to stop.
        list.words.insert(list.words.end(), {6, 0});
        list.strip({0, 0, 1, 0, 0, 1}).end();
        return list.words;
    }();
    const std::vector<uint32_t> seventeen = [] {
        ListWriter list;
        // A list may hold 16 gradients, so the last one here is refused before the fill or the
        // strip is reached.
        for (int i = 0; i < 17; ++i) list.gradient({{0, 1, 2, 3, 4}, {65535, 5, 6, 7, 8}});
        list.gradientFill(15, 0, 1, 0, 0).strip({0, 0, 1, 0, 0, 1}).end();
        return list.words;
    }();
    const std::vector<uint32_t> missingGradient = [] {
        ListWriter list;
        // Only gradient 0 exists when number 1 is asked for. The strip before the fill is still
        // drawn.
        list.gradient({{0, 1, 2, 3, 4}}).strip({0, 0, 1, 0, 0, 1}).gradientFill(1, 0, 1, 0, 0);
        list.strip({0, 0, 1, 0, 0, 1}).end();
        return list.words;
    }();
    const std::vector<uint32_t> countPastEnd = [] {
        ListWriter list;
        list.colour(1, 2, 3).strip({0, 0, 1, 0, 0, 1}).strip({0, 0, 1, 0, 0, 1});
        // The last strip takes 8 words, which puts its count 7 words from the end. At 8 bytes a
        // point, 0x40000000 points are 2^33 bytes, which is 0 in 32 bits, so a length check done
        // in 32 bits would let this count pass.
        list.words[list.words.size() - 7] = 0x40000000; // the second strip's count
        return list.words;
    }();
    // Running out of words is an error in itself: the strip is drawn, but the list only counts as
    // ended by its end command.
    const std::vector<uint32_t> noEnd = [] {
        ListWriter list;
        list.colour(1, 2, 3).strip({0, 0, 1, 0, 0, 1});
        return list.words;
    }();
    const struct Case {
        const char* name;
        // Refers to the lists built above, which live until the test ends.
        const std::vector<uint32_t>& words;
        size_t strips;
        uint32_t gradients;
    } cases[] = {
        {"unknown command", unknown, 1, 0},
        {"17th gradient", seventeen, 0, 16},
        {"gradient number without its gradient", missingGradient, 1, 1},
        {"count past the end", countPastEnd, 1, 0},
        {"no end command", noEnd, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mockGpuBackend().shapeStrips.clear();
        mockGpuBackend().calls.clear();
        // The strips and calls are cleared for each case, but the texture counters run on, so this
        // one is compared with its value before the list.
        const uint32_t destroyedBefore = mockGpuBackend().texturesDestroyed;
        const ByteReader list(c.words.data(), c.words.size() * 4);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(drawShapeInstances(gpu(), target, nullptr, list, true), ShapeListResult::Stopped);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("a vector drawing list stops early"), std::string::npos) << said;
        EXPECT_EQ(mockGpuBackend().shapeStrips.size(), c.strips);
        EXPECT_EQ(gradientUploads(), c.gradients);
        // The pass is closed even in the case where no strip was drawn.
        EXPECT_EQ(mockGpuBackend().calls.back(), "closeTargetPass");
        EXPECT_EQ((target.flags & PassFlag_Open), 0);
        // Released gradients go back to the pool: no texture is destroyed,
        // and the next list takes them again without making new ones.
        EXPECT_EQ(mockGpuBackend().texturesDestroyed, destroyedBefore);
    }
    // The cases above have left 16 gradient textures in the pool. Drawing the longest list once
    // more needs exactly 16, so the created count must not move; a gradient lost on an early stop
    // would show here as a new texture.
    const uint32_t made = mockGpuBackend().texturesCreated;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(drawShapeInstances(gpu(), target, nullptr, ByteReader(seventeen.data(), seventeen.size() * 4), true),
              ShapeListResult::Stopped);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(mockGpuBackend().texturesCreated, made);
}

// A caller can bring its own program and inputs for the strips. It then owns the pass as well, so
// the pass stays open whether the list ends or stops.
TEST_F(VectorShapesTest, UnderTheCallersProgramStripsUseItAndFillsStopTheList) {
    GpuProgram* program = getProgram(gpu().programs, 1, 6);
    ASSERT_NE(program, nullptr);
    PassInput input{};
    input.slot = 2;
    const BoundShapeState bound{program, &input, 1};
    // The caller's pass is marked open beforehand, as the list neither opens nor closes it in this
    // mode.
    target.flags |= PassFlag_Open;
    ListWriter list;
    list.strip({0, 0, 1, 0, 0, 1}).strip({0, 0, 1, 1}, true).end();
    EXPECT_EQ(drawShapeInstances(gpu(), target, &bound, list.reader(), true), ShapeListResult::Ended);
    ASSERT_EQ(mockGpuBackend().shapeStrips.size(), 2u);
    // The strip carries the caller's fragment program 6 and slot 2, not one of the fill programs 4
    // and 5.
    EXPECT_EQ(mockGpuBackend().shapeStrips[1].fragment, 6u);
    EXPECT_EQ(mockGpuBackend().shapeStrips[1].inputs.at(0).slot, 2u);
    EXPECT_NE((target.flags & PassFlag_Open), 0) << "the caller's pass stays open";

    mockGpuBackend().shapeStrips.clear();
    ListWriter withFill;
    withFill.strip({0, 0, 1, 0, 0, 1}).colour(1, 2, 3).strip({0, 0, 1, 0, 0, 1}).end();
    ::testing::internal::CaptureStderr();
    // A fill would replace the caller's program, so it breaks the list's rules here. The strip
    // before it has been drawn by then.
    EXPECT_EQ(drawShapeInstances(gpu(), target, &bound, withFill.reader(), true), ShapeListResult::Stopped);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("stops early"), std::string::npos);
    EXPECT_EQ(mockGpuBackend().shapeStrips.size(), 1u);
    EXPECT_NE((target.flags & PassFlag_Open), 0);
}

TEST_F(VectorShapesTest, AListOfTheEndCommandAloneDrawsNothing) {
    ListWriter list;
    list.end();
    EXPECT_EQ(drawShapeInstances(gpu(), target, nullptr, list.reader(), true), ShapeListResult::Ended);
    EXPECT_TRUE(mockGpuBackend().shapeStrips.empty());
    // The pass is closed although no strip was drawn, so a list with no shapes still completes its
    // pass.
    EXPECT_EQ(mockGpuBackend().calls.back(), "closeTargetPass");
}

TEST_F(VectorShapesTest, WithoutItsProgramsAListDrawsNothingAndStillClosesThePass) {
    mockGpuBackend().failPrograms = true;
    // Marks the pass as open on entry, to show that the early way out closes it too.
    target.flags |= PassFlag_Open;
    ListWriter list;
    list.colour(1, 2, 3).strip({0, 0, 1, 0, 0, 1}).end();
    // NotDrawn is kept apart from Stopped: the list is well formed, and it was the programs that
    // could not be built.
    EXPECT_EQ(drawShapeInstances(gpu(), target, nullptr, list.reader(), true), ShapeListResult::NotDrawn);
    EXPECT_TRUE(mockGpuBackend().shapeStrips.empty());
    EXPECT_EQ(mockGpuBackend().calls.back(), "closeTargetPass");
    EXPECT_EQ((target.flags & PassFlag_Open), 0);
}

} // namespace
} // namespace korvalith::testing
