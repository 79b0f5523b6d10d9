// Graph descriptions: UID lookups, copies that own their inputs, name tables
// and format records.
#include "framework/desc/graph_desc.h"
#include "framework/desc/name_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace Vantorel {
namespace {

// Builds a graph whose outputs stand in the order of uids. commitOutputs comes last because it
// makes the outputs findable; findOutput does not see entries added without it.
GraphDesc graphWithOutputs(std::initializer_list<unsigned int> uids) {
    GraphDesc graph;
    for (unsigned int uid : uids) graph.mOutputs.emplace_back().mUid = uid;
    graph.commitOutputs();
    return graph;
}

// The reference is taken before the pointer moves into mInputs and stays valid, since the object
// itself does not move, even when the vector grows. Callers must run commitInputs after the last
// input, or findInput will not see them.
template <typename Desc>
Desc& addInput(GraphDesc& graph, unsigned int uid) {
    auto input = alignedNew<Desc>();
    input->mUid = uid;
    Desc& added = *input;
    graph.mInputs.push_back(std::move(input));
    return added;
}

TEST(GraphDescTest, FindsByUidAndAnswersTheTableSizeWhenAbsent) {
    const GraphDesc graph = graphWithOutputs({30, 10, 20});
    // The answer is a position in mOutputs, not in sorted order: 20 is the middle UID but stands
    // at index 2. The absent 25 gives 3, the number of outputs.
    EXPECT_EQ(graph.findOutput(20), 2u);
    EXPECT_EQ(graph.findOutput(30), 0u);
    EXPECT_EQ(graph.findOutput(25), 3u);

    GraphDesc repeated;
    for (unsigned int uid : {1u, 7u, 3u, 4u, 7u}) addInput<InputDescString>(repeated, uid);
    repeated.commitInputs();
    // UID 7 stands at positions 1 and 4, and the lookup gives the first.
    EXPECT_EQ(repeated.findInput(7), 1u);

    // Without a commit the UID table is empty, so the lookup answers its size, 0, for the present
    // output 5 and for an absent input alike. A 0 means found only when the table is not empty.
    GraphDesc uncommitted;
    uncommitted.mOutputs.emplace_back().mUid = 5;
    EXPECT_EQ(uncommitted.findOutput(5), 0u);
    EXPECT_EQ(uncommitted.findInput(5), 0u);
}

TEST(GraphDescTest, ACopyOwnsClonesOfEveryInput) {
    auto source = std::make_unique<GraphDesc>(graphWithOutputs({1}));
    source->mLabel = "label";
    auto& number = addInput<InputDescNumerical<Math::Vector3<float>>>(*source, 11);
    number.mDefaultValue = {1, 2, 3};
    number.mEnumValues.emplace_back(Math::Vector3<float>{4, 5, 6}, "four");
    addInput<InputDescImage>(*source, 12).mDefaultColor = {0.5f, 0.5f, 0.5f, 1};
    addInput<InputDescString>(*source, 13).mDefaultValue = "text";
    source->commitInputs();

    GraphDesc copy(*source);
    ASSERT_EQ(copy.mInputs.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_NE(copy.mInputs[i].get(), source->mInputs[i].get());
    // Destroying the source before the checks shows that the copy needs nothing from it. An input
    // still shared between the two would be gone by now.
    source.reset();

    EXPECT_EQ(copy.mLabel, "label");
    // The casts show that each clone keeps its concrete type and with it the fields that the base
    // class does not have.
    auto* copiedNumber = dynamic_cast<InputDescNumerical<Math::Vector3<float>>*>(copy.mInputs[0].get());
    ASSERT_NE(copiedNumber, nullptr);
    EXPECT_EQ(copiedNumber->mDefaultValue.z, 3.0f);
    EXPECT_EQ(copiedNumber->mEnumValues.at(0).second, "four");
    ASSERT_NE(dynamic_cast<InputDescImage*>(copy.mInputs[1].get()), nullptr);
    EXPECT_EQ(dynamic_cast<InputDescString*>(copy.mInputs[2].get())->mDefaultValue, "text");
    // The lookup works without a commit on the copy, so the UID table is copied along with the
    // inputs.
    EXPECT_EQ(copy.findInput(13), 2u);

    // The target already has an output and an input, and assignment must replace them, not add to
    // them.
    GraphDesc assigned = graphWithOutputs({9});
    addInput<InputDescString>(assigned, 99);
    assigned = copy;
    EXPECT_EQ(assigned.mInputs.size(), 3u);
    EXPECT_EQ(assigned.mOutputs.size(), 1u);
    EXPECT_EQ(assigned.mOutputs[0].mUid, 1u);
    const GraphDesc& alias = assigned;
    // Assigning a graph to itself must keep its inputs. Clearing the target before cloning from
    // the source would lose all three.
    assigned = alias;
    EXPECT_EQ(assigned.mInputs.size(), 3u);
}

TEST(GraphDescTest, RawDefaultsAndFreshNumericalRanges) {
    InputDescNumerical<Math::Vector2<int>> vector;
    EXPECT_EQ(vector.mMaxValue.x, 1);
    EXPECT_EQ(vector.mMaxValue.y, 1);
    EXPECT_EQ(vector.mMinValue.y, 0);
    EXPECT_FLOAT_EQ(vector.mSliderStep, 0.01f);
    vector.mDefaultValue = {7, -8};
    int raw[2];
    // The raw default is an untyped pointer to the components in order, without gaps, so two ints
    // can be copied straight out. An image has no such value and gives null.
    std::memcpy(raw, vector.getRawDefault(), sizeof raw);
    EXPECT_EQ(raw[0], 7);
    EXPECT_EQ(raw[1], -8);
    EXPECT_TRUE(vector.isNumerical());
    InputDescImage image;
    EXPECT_EQ(image.getRawDefault(), nullptr);
    EXPECT_TRUE(image.mIsColor);
    EXPECT_TRUE(image.isImage() && !image.isNumerical() && !image.isString());
}

TEST(GraphDescTest, DefaultChannelUseIsTheFirstChannel) {
    OutputDesc output;
    EXPECT_EQ(output.defaultChannelUse(), ChannelUse_UNKNOWN);
    EXPECT_EQ(output.defaultChannelUseStr(), "UNKNOWN");
    output.mChannels = {ChannelUse_normal, ChannelUse_height};
    output.mChannelsStr = {"normal", "height"};
    // The number pins the enumerator's value: it is also an index into the name table, so
    // reordering the enum would break both.
    EXPECT_EQ(output.defaultChannelUse(), ChannelUse(8));
    EXPECT_EQ(output.defaultChannelUseStr(), "normal");
    InputDescImage image;
    EXPECT_EQ(image.defaultChannelUse(), ChannelUse_UNKNOWN);
}

TEST(NameTablesTest, TablesAndDefaultColorSpaces) {
    EXPECT_STREQ(getChannelNames()[0], "diffuse");
    EXPECT_STREQ(getChannelNames()[41], "scatteringDistanceScale");
    EXPECT_STREQ(getChannelNames()[55], "UNKNOWN");
    EXPECT_STREQ(getColorSpaceNames()[5], "NormalXYZLeft");
    EXPECT_STREQ(getGraphTypeNames()[8], "UNSPECIFIED");
    EXPECT_EQ(Details::findName(getChannelNames(), kChannelUseCount, "baseColor"), 1u);
    // An unknown name gives the count, one past the last valid index. Case matters, so "basecolor"
    // is not found.
    EXPECT_EQ(Details::findName(getChannelNames(), kChannelUseCount, "basecolor"), kChannelUseCount);

    struct Case {
        unsigned int use;
        bool linear;
        ColorSpace expected;
    };
    // The linear flag matters only for some uses: use 0 moves from sRGB to Linear, while 13 and 8
    // keep Passthru and NormalXYZLeft with the flag set.
    for (const Case& c : {Case{0, false, ColorSpace_sRGB}, Case{0, true, ColorSpace_Linear},
                          Case{27, false, ColorSpace_sRGB}, Case{10, false, ColorSpace_SNorm},
                          Case{13, true, ColorSpace_Passthru}, Case{8, true, ColorSpace_NormalXYZLeft},
                          Case{31, false, ColorSpace_NormalXYZLeft}, Case{40, false, ColorSpace_Passthru},
                          Case{19, false, ColorSpace_Passthru}})
        EXPECT_EQ(getDefaultColorSpace(ChannelUse(c.use), c.linear), c.expected) << c.use << " " << c.linear;
}

TEST(OutputFormatTest, EqualityIsFieldByFieldWithFloatsAsFloats) {
    const OutputFormat neutral;
    EXPECT_EQ(neutral, OutputFormat());
    EXPECT_EQ(neutral.mComponents[2].mComponentIndex, 2u);
    EXPECT_EQ(neutral.mComponents[3].mOutputUid, OutputFormat::kSelf);
    OutputFormat other;
    other.mLayoutY = 4;
    EXPECT_FALSE(other == neutral);
    OutputFormat withNan;
    withNan.mComponents[1].mLevelMax = std::numeric_limits<float>::quiet_NaN();
    // These two cases rule out comparing the bytes: a NaN differs from itself although its bytes
    // are the same, and -0.0 equals 0.0 although their bytes differ.
    EXPECT_FALSE(withNan == withNan);
    OutputFormat negativeZero;
    negativeZero.mComponents[0].mLevelMin = -0.0f;
    EXPECT_TRUE(negativeZero == neutral);
}

} // namespace
} // namespace Vantorel
