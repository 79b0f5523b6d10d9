// The description reader: every element and attribute of the description
// format, its defaults, and the texts it refuses.
#include "framework/desc/package_desc.h"
#include "framework/xml/checked_cast.h"

#include "tests/framework/description_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace Vantorel {
namespace {

using namespace Vantorel::fixtures;

// findInput gives a position past the end for a UID the graph lacks. The size check reports that,
// and at() then throws instead of reading outside the vector. The cast to a reference throws
// std::bad_cast when the input holds another value type, so T must match the input's type exactly:
// Math::Vector3<int> for UID 15, not a float vector.
template <typename T>
const InputDescNumerical<T>& numerical(const GraphDesc& graph, unsigned int uid) {
    const size_t index = graph.findInput(uid);
    EXPECT_LT(index, graph.mInputs.size());
    return dynamic_cast<const InputDescNumerical<T>&>(*graph.mInputs.at(index));
}

class FullDescriptionTest : public ::testing::Test {
protected:
    // The icon bytes go in before parseXml because the graphs pick up their icons while the text
    // is read. graph() indexes mGraphs without a check, so the size assertion here protects it: a
    // fatal failure in SetUp keeps the test body from running.
    void SetUp() override {
        package.mIcons[u"thumbnail.png"] = {0x89, 'P', 'N', 'G'};
        ASSERT_TRUE(package.parseXml(fullDescription().c_str()));
        ASSERT_EQ(package.mGraphs.size(), 2u);
    }
    const GraphDesc& graph() const { return package.mGraphs[0]; }

    // The graphs point back to this object through mParent, so it has to stay in place while they
    // are in use. The framework builds a new fixture for each test, so each one parses the text
    // afresh.
    PackageDesc package;
};

TEST_F(FullDescriptionTest, PackageAndGraphTexts) {
    EXPECT_EQ(package.mAssemblyUid, 42u);
    EXPECT_NE(package.mXmpPacket.find("package xmp"), string::npos);
    const GraphDesc& material = graph();
    EXPECT_EQ(material.mPackageUrl, "pkg://material");
    EXPECT_EQ(material.mLabel, "Material");
    EXPECT_EQ(material.mDescription, "a material");
    EXPECT_EQ(material.mCategory, "Tests");
    EXPECT_EQ(material.mKeywords, "a;b");
    EXPECT_EQ(material.mAuthor, "someone");
    EXPECT_EQ(material.mAuthorUrl, "http://x");
    EXPECT_EQ(material.mUserTag, "graph-tag");
    EXPECT_EQ(material.mType, GraphType_material);
    EXPECT_EQ(material.mTypeStr, "material");
    // These are the four bytes SetUp stored under "thumbnail.png", now held by the graph itself.
    // The second graph has no icon and ends up with an empty vector.
    EXPECT_EQ(material.mIcon, (vector<unsigned char>{0x89, 'P', 'N', 'G'}));
    EXPECT_EQ(material.mPhysicalSize.x, 1.5f);
    EXPECT_EQ(material.mPhysicalSize.z, 3.0f);
    EXPECT_EQ(material.mParent, &package);
    EXPECT_NE(material.mXmpPacket.find("graph xmp"), string::npos);
    // The graph without outputs is dropped; the one after it is read.
    EXPECT_EQ(package.mGraphs[1].mLabel, "Second");
    // The enumerator and the text differ here: GraphType_light stands for "environment_light", and
    // mTypeStr keeps the text as written.
    EXPECT_EQ(package.mGraphs[1].mType, GraphType_light);
    EXPECT_EQ(package.mGraphs[1].mTypeStr, "environment_light");
    EXPECT_TRUE(package.mGraphs[1].mIcon.empty());
}

TEST_F(FullDescriptionTest, Outputs) {
    ASSERT_EQ(graph().mOutputs.size(), 3u);
    const OutputDesc& image = graph().mOutputs[0];
    EXPECT_EQ(image.mUid, 1u);
    EXPECT_EQ(image.mIdentifier, "basecolor");
    EXPECT_EQ(image.mFormat, 16);
    EXPECT_EQ(image.mType, KorvalithIOType_Image);
    EXPECT_EQ(image.mMipmaps, 3);
    EXPECT_TRUE(image.mDynamicSize);
    EXPECT_EQ(image.mWidthLog2, 2);
    EXPECT_EQ(image.mHeightLog2, 1);
    EXPECT_EQ(image.mUserTag, "out-tag");
    EXPECT_EQ(image.mLabel, "Base <Color>");
    EXPECT_EQ(image.mGuiVisibleIf, "input.flag");
    EXPECT_EQ(image.mGroup, "Maps");
    EXPECT_EQ(image.mGuiDescription, "the colour");
    EXPECT_EQ(image.mGuiType, OutputGuiType_Image);
    ASSERT_EQ(image.mChannelsFull.size(), 2u);
    EXPECT_EQ(image.mChannelsFull[0].mComponents, 1u);
    EXPECT_EQ(image.mChannelsFull[0].mChannelUse, ChannelUse_baseColor);
    EXPECT_EQ(image.mChannelsFull[0].mColorSpace, ColorSpace_sRGB);
    EXPECT_EQ(image.mChannelsFull[1].mComponents, 5u);
    EXPECT_EQ(image.mChannelsFull[1].mColorSpaceStr, "Linear");
    // mChannels and mChannelsStr are parallel lists with the same entries as mChannelsFull in the
    // same order, reduced to the use and to its text.
    EXPECT_EQ(image.mChannels, (vector<ChannelUse>{ChannelUse_baseColor, ChannelUse_opacity}));
    EXPECT_EQ(image.mChannelsStr, (vector<string>{"baseColor", "opacity"}));
    // The packet is kept as XML text, and its layout is checked too: it opens with the rdf:RDF tag
    // at offset 0, the child element starts on a new line four spaces in, and an empty element
    // closes with a space before the slash.
    EXPECT_NE(image.mXmpPacket.find("<rdf:Description title=\"basecolor xmp\" />"), string::npos);
    EXPECT_EQ(image.mXmpPacket.find("<rdf:RDF"), 0u);
    EXPECT_NE(image.mXmpPacket.find("\n    <rdf:Description"), string::npos);
    // Inputs 10 (twice), 11 and 12 alter it, sorted, repeats kept.
    EXPECT_EQ(image.mAlteringInputUids, (vector<unsigned int>{10, 10, 11, 12}));
    EXPECT_FALSE(image.mFormatAdjusted);

    const OutputDesc& flag = graph().mOutputs[1];
    // A value output has no pixel format, so the reader stores -1. An image output without a
    // format attribute gets 0 instead, as the bare output in OutputDefaultsAndSizes shows.
    EXPECT_EQ(flag.mFormat, -1);
    EXPECT_EQ(flag.mMipmaps, 0);
    EXPECT_EQ(flag.mWidthLog2, 1);
    EXPECT_EQ(flag.mHeightLog2, 1);
    EXPECT_EQ(flag.mGuiType, OutputGuiType_Boolean);

    const OutputDesc& amount = graph().mOutputs[2];
    EXPECT_EQ(amount.mGuiType, OutputGuiType_Value);
    EXPECT_TRUE(amount.mChannels.empty());
    // 900 is the global "$time" input. Attaching a global input to a graph also enters its UID in
    // the lists of the outputs it alters.
    EXPECT_EQ(amount.mAlteringInputUids, (vector<unsigned int>{10, 900}));
}

TEST_F(FullDescriptionTest, NumericalInputs) {
    // The global "$time" comes first; the second "$time" and "$other" are not
    // taken, and "$normalformat" alters no output of this graph.
    ASSERT_EQ(graph().mInputs.size(), 7u);
    EXPECT_EQ(graph().mInputs[0]->mUid, 900u);
    EXPECT_TRUE(graph().mInputs[0]->mIsHeavyDuty);

    const auto& roughness = numerical<float>(graph(), 10);
    EXPECT_EQ(roughness.mType, KorvalithIOType_Float);
    EXPECT_EQ(roughness.mIdentifier, "roughness");
    EXPECT_FALSE(roughness.mIsHeavyDuty);
    EXPECT_EQ(roughness.mUserTag, "in-tag");
    // The two lists mirror each other, repeats included: output 1 stands here twice, and so 10
    // stands twice in that output's mAlteringInputUids.
    EXPECT_EQ(roughness.mAlteredOutputUids, (vector<unsigned int>{1, 1, 3}));
    EXPECT_EQ(roughness.mDefaultValue, 0.25f);
    EXPECT_EQ(roughness.mLabel, "Roughness");
    EXPECT_TRUE(roughness.mShowAsPin);
    EXPECT_EQ(roughness.mGuiVisibleIf, "true");
    EXPECT_EQ(roughness.mGuiWidget, GuiWidget_Slider);
    EXPECT_EQ(roughness.mGuiGroup, "Group One");
    EXPECT_EQ(roughness.mGuiDescription, "how rough");
    EXPECT_EQ(roughness.mMinValue, -1.0f);
    EXPECT_EQ(roughness.mMaxValue, 2.5f);
    EXPECT_EQ(roughness.mSliderStep, 0.5f);
    EXPECT_TRUE(roughness.mSliderClamp);
    EXPECT_EQ(roughness.mLabelFalse, "Off");
    EXPECT_EQ(roughness.mLabelTrue, "On");
    // The first two component labels are the same texts as mLabelFalse and mLabelTrue, so a change
    // to how one is read shows in the other.
    EXPECT_EQ(roughness.mComponentLabels, (vector<string>{"Off", "On", "Third", "Fourth"}));
    EXPECT_EQ(roughness.mChannels, (vector<ChannelUse>{ChannelUse_roughness}));
    EXPECT_NE(roughness.mXmpPacket.find("roughness xmp"), string::npos);

    const auto& tint = numerical<Math::Vector3<float>>(graph(), 11);
    EXPECT_EQ(tint.mDefaultValue.y, 0.25f);
    EXPECT_EQ(tint.mGuiWidget, GuiWidget_Color);
    EXPECT_EQ(tint.mSpotColorInfo, "PANTONE 123");
    EXPECT_EQ(tint.mGuiGroup, "");
    // The widget element exists, so absent min and max read as 0.
    EXPECT_EQ(tint.mMaxValue.x, 0.0f);
    EXPECT_FALSE(tint.mShowAsPin);

    const auto& size = numerical<Math::Vector3<int>>(graph(), 15);
    EXPECT_TRUE(size.mIsHeavyDuty);
    EXPECT_EQ(size.mGuiWidget, GuiWidget_ComboBox);
    ASSERT_EQ(size.mEnumValues.size(), 2u);
    EXPECT_EQ(size.mEnumValues[0].first.z, 3);
    EXPECT_EQ(size.mEnumValues[1].first.y, 5);
    EXPECT_EQ(size.mEnumValues[1].first.z, 0);
    EXPECT_EQ(size.mEnumValues[1].second, "four & five");

    // Without inputgui: the identifier is the label, no widget, no pin.
    const auto& plain = numerical<Math::Vector4<int>>(graph(), 16);
    EXPECT_EQ(plain.mLabel, "plain");
    EXPECT_EQ(plain.mDefaultValue.w, 4);
    // With no widget element to read, the range keeps the values of a fresh InputDescNumerical, a
    // maximum of 1 and a step of 0.01, and not the zeros that tint gets above.
    EXPECT_EQ(plain.mMaxValue.w, 1);
    EXPECT_FLOAT_EQ(plain.mSliderStep, 0.01f);
}

TEST_F(FullDescriptionTest, ImageAndStringInputsAndSkippedFonts) {
    const GraphDesc& material = graph();
    // The font input never reaches mInputs, so its lookup gives the answer for an absent UID,
    // which is the size of the UID table.
    EXPECT_EQ(material.findInput(14), material.mInputsByUid.size());
    const auto& mask = dynamic_cast<const InputDescImage&>(*material.mInputs.at(material.findInput(12)));
    EXPECT_TRUE(mask.mIsColor);
    EXPECT_TRUE(mask.mIsFloatFormat);
    EXPECT_EQ(mask.mDefaultColor.w, 0.4f);
    EXPECT_TRUE(mask.mShowAsPin);
    EXPECT_EQ(mask.mChannels, (vector<ChannelUse>{ChannelUse_mask}));
    EXPECT_EQ(mask.mChannelsFull.at(0).mColorSpace, ColorSpace_SNorm);
    const auto& text = dynamic_cast<const InputDescString&>(*material.mInputs.at(material.findInput(13)));
    EXPECT_EQ(text.mDefaultValue, "hello \"world\"");
    // An input listed in the graph itself stays even when it alters no output. Only global inputs
    // are dropped for that reason.
    EXPECT_TRUE(text.mAlteredOutputUids.empty());
}

TEST_F(FullDescriptionTest, PresetsTakeTheGraphsUrlAndInputTypes) {
    ASSERT_EQ(graph().mPresets.size(), 1u);
    const Preset& preset = graph().mPresets[0];
    EXPECT_EQ(preset.mPackageUrl, "pkg://material");
    EXPECT_EQ(preset.mLabel, "Rough");
    EXPECT_EQ(preset.mDescription, "a preset");
    ASSERT_EQ(preset.mInputValues.size(), 3u);
    EXPECT_EQ(preset.mInputValues[0].mType, KorvalithIOType_Float);
    EXPECT_EQ(preset.mInputValues[0].mIdentifier, "roughness");
    EXPECT_EQ(preset.mInputValues[0].mValue, "0.75");
    EXPECT_EQ(preset.mInputValues[1].mType, KorvalithIOType_Image);
    EXPECT_EQ(preset.mInputValues[1].mValue, "mask.png");
    // A preset value without a type is kept in its place, marked by kNoType and an empty
    // identifier, so code that walks mInputValues cannot count on a usable type in each entry.
    EXPECT_EQ(preset.mInputValues[2].mType, Preset::InputValue::kNoType);
    EXPECT_EQ(preset.mInputValues[2].mIdentifier, "");
}

TEST(DescriptionReaderTest, RefusesTextsThatAreNoDescription) {
    const std::string withGraphs = description({}).str();
    struct Case {
        std::string text;
        bool accepted;
    };
    // Each refused text breaks one rule: no graphs element, another root name, no asmuid, tags
    // left open, no text at all. The first case shows that a graphs element may be empty.
    const Case cases[] = {
        {withGraphs, true},
        {"<kvxdescription asmuid=\"1\"/>", false},
        {"<description asmuid=\"1\"><graphs/></description>", false},
        {"<kvxdescription><graphs/></kvxdescription>", false},
        {"<kvxdescription asmuid=\"1\"><graphs>", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // A new package for each case keeps the result of one text from reaching the next, so the
        // empty mGraphs below belongs to this text alone.
        PackageDesc package;
        EXPECT_EQ(package.parseXml(c.text.c_str()), c.accepted) << c.text;
        EXPECT_TRUE(package.mGraphs.empty());
    }
    PackageDesc package;
    // A null pointer counts as a refused text and returns false like the others.
    EXPECT_FALSE(package.parseXml(nullptr));
}

TEST(DescriptionReaderTest, GraphsWithoutOutputsListAreDropped) {
    XmlElement direct("graph");
    // This output sits directly under the graph, not inside an outputs element, so it does not
    // count, and the graph is dropped like the one whose outputs element is empty.
    direct.attr("label", "direct").child(XmlElement("output").attr("uid", "1"));
    XmlElement empty("graph");
    empty.attr("label", "empty").child(XmlElement("outputs"));
    PackageDesc package;
    ASSERT_TRUE(package.parseXml(description({direct, empty, simpleGraph("kept")}).str().c_str()));
    ASSERT_EQ(package.mGraphs.size(), 1u);
    EXPECT_EQ(package.mGraphs[0].mLabel, "kept");
}

// Wraps the element in the smallest graph that is kept, one with a single output, and reads it
// back. The result is a copy because package ends with this function. Both lookups use at(), so a
// dropped graph ends in an exception and not in a bad read.
OutputDesc readOutput(XmlElement output) {
    PackageDesc package;
    const std::string text = description({XmlElement("graph").child(XmlElement("outputs").child(output))}).str();
    EXPECT_TRUE(package.parseXml(text.c_str()));
    return package.mGraphs.at(0).mOutputs.at(0);
}

TEST(DescriptionReaderTest, OutputDefaultsAndSizes) {
    const OutputDesc bare = readOutput(XmlElement("output"));
    EXPECT_EQ(bare.mType, KorvalithIOType_Image);
    EXPECT_EQ(bare.mFormat, 0);
    EXPECT_EQ(bare.mWidthLog2, 0);
    EXPECT_TRUE(bare.mChannels.empty());
    EXPECT_TRUE(bare.mXmpPacket.empty());

    struct Case {
        const char* width;
        int log2;
    };
    // The size is the base 2 logarithm rounded down: 1023 lies between 512 and 1024 and gives 9,
    // while 1024 gives 10. Zero and text that is no number have no logarithm and read as 0, the
    // same answer as for a width of 1.
    for (const Case& c : {Case{"0", 0}, Case{"1", 0}, Case{"2", 1}, Case{"1023", 9}, Case{"1024", 10}, Case{"x", 0}})
        EXPECT_EQ(readOutput(XmlElement("output").attr("width", c.width)).mWidthLog2, c.log2) << c.width;
    // Type 0 is a float, so this is a value output with format -1. The word "yes" does not count
    // as true for dynamicSize.
    const OutputDesc value = readOutput(XmlElement("output").attr("type", "0").attr("dynamicSize", "yes"));
    EXPECT_EQ(value.mFormat, -1);
    EXPECT_FALSE(value.mDynamicSize);
    EXPECT_EQ(value.mGuiType, OutputGuiType_Value);
    // The gui type follows the output's type first: for type 8 the "boolean" request is not taken
    // and the result stays Integer.
    const OutputDesc integer = readOutput(XmlElement("output").attr("type", "8").child(
        XmlElement("outputgui").attr("typegui", "boolean")));
    EXPECT_EQ(integer.mGuiType, OutputGuiType_Integer);
}

TEST(DescriptionReaderTest, ChannelNamesAreExact) {
    // Three ways to miss: "BaseColor" and "srgb" differ from the known names only in case,
    // "UNKNOWN" is given as a name, and the last channel has no attributes. None is dropped, so
    // positions in mChannelsFull match those in the text. A component text that is not recognised,
    // such as "rgb", gives 0, and "G" gives 3.
    const OutputDesc output = readOutput(XmlElement("output").child(XmlElement("outputgui").child(
        channels({channel("rgb", "BaseColor", "srgb"), channel("G", "UNKNOWN", "UNKNOWN"), XmlElement("channel")}))));
    ASSERT_EQ(output.mChannelsFull.size(), 3u);
    EXPECT_EQ(output.mChannelsFull[0].mComponents, 0u);
    EXPECT_EQ(output.mChannelsFull[0].mChannelUse, ChannelUse_UNKNOWN);
    // The text is kept as written even though the enumerator is UNKNOWN, so an unrecognised name
    // is not lost.
    EXPECT_EQ(output.mChannelsFull[0].mChannelUseStr, "BaseColor");
    EXPECT_EQ(output.mChannelsFull[0].mColorSpace, ColorSpace_UNKNOWN);
    EXPECT_EQ(output.mChannelsFull[1].mComponents, 3u);
    EXPECT_EQ(output.mChannelsFull[1].mChannelUse, ChannelUse_UNKNOWN);
    EXPECT_EQ(output.mChannelsFull[2].mChannelUseStr, "");
}

// Puts the input into a graph that already has an output, since a graph without one would be
// dropped, and reads it back. The returned reference points into package, so the caller must keep
// that object alive as long as it uses the input.
const InputDescBase& readInput(XmlElement input, PackageDesc& package) {
    const std::string text = description({simpleGraph("g", {input})}).str();
    EXPECT_TRUE(package.parseXml(text.c_str()));
    EXPECT_EQ(package.mGraphs.at(0).mInputs.size(), 1u);
    return *package.mGraphs.at(0).mInputs.at(0);
}

TEST(DescriptionReaderTest, InputDefaultsAndGuiRules) {
    PackageDesc a;
    // The slider has only a step, yet the maximum becomes 0. For noWidget below, which has an
    // inputgui but no widget element, it stays 1. The presence of the element decides this, not
    // the attributes it carries.
    const auto& stepOnly = dynamic_cast<const InputDescNumerical<float>&>(readInput(
        XmlElement("input").attr("type", "0").child(XmlElement("inputgui").child(XmlElement("slider").attr("step", "2"))),
        a));
    EXPECT_EQ(stepOnly.mMinValue, 0.0f);
    EXPECT_EQ(stepOnly.mMaxValue, 0.0f);
    EXPECT_EQ(stepOnly.mSliderStep, 2.0f);

    PackageDesc b;
    const auto& noWidget = dynamic_cast<const InputDescNumerical<float>&>(
        readInput(XmlElement("input").attr("type", "0").child(XmlElement("inputgui").attr("label", "L")), b));
    EXPECT_EQ(noWidget.mMaxValue, 1.0f);
    EXPECT_FLOAT_EQ(noWidget.mSliderStep, 0.01f);
    EXPECT_EQ(noWidget.mLabel, "L");

    PackageDesc c;
    // A single number fills x with 0.5 and leaves w at 1, so the colour is opaque. A numerical
    // vector differs: its missing components read as 0, as the default "7" shows further down. The
    // input is also a pin without any showas attribute, while bareImage, with no inputgui, is not.
    const auto& greyImage = dynamic_cast<const InputDescImage&>(readInput(
        XmlElement("input").attr("type", "5").attr("default", "0.5").child(
            XmlElement("inputgui").child(XmlElement("guiimage"))),
        c));
    EXPECT_FALSE(greyImage.mIsColor);
    EXPECT_EQ(greyImage.mDefaultColor.x, 0.5f);
    EXPECT_EQ(greyImage.mDefaultColor.w, 1.0f);
    EXPECT_TRUE(greyImage.mShowAsPin);

    PackageDesc d;
    const auto& bareImage = dynamic_cast<const InputDescImage&>(readInput(XmlElement("input").attr("type", "5"), d));
    EXPECT_FALSE(bareImage.mShowAsPin);
    EXPECT_TRUE(bareImage.mIsColor);

    PackageDesc e;
    // The number in the attribute name is the index in the list. With only label2 given, entries 0
    // and 1 are filled with empty texts so that "z" stays at index 2. The list is not cut to the
    // two components of the type.
    const auto& labels = dynamic_cast<const InputDescNumerical<Math::Vector2<float>>&>(readInput(
        XmlElement("input").attr("type", "1").attr("default", "7").child(
            XmlElement("inputgui").child(XmlElement("position").attr("label2", "z"))),
        e));
    EXPECT_EQ(labels.mComponentLabels, (vector<string>{"", "", "z"}));
    EXPECT_EQ(labels.mDefaultValue.x, 7.0f);
    EXPECT_EQ(labels.mDefaultValue.y, 0.0f);

    PackageDesc f;
    // The group attribute refers to a declared group, and this description declares none, so "g"
    // leaves mGuiGroup empty. The showas value "slider" does not make the input a pin.
    const InputDescBase& grouped = readInput(
        XmlElement("input").attr("type", "6").child(XmlElement("inputgui").attr("group", "g").attr("showas", "slider")), f);
    EXPECT_EQ(grouped.mGuiGroup, "");
    EXPECT_FALSE(grouped.mShowAsPin);
    EXPECT_EQ(dynamic_cast<const InputDescString&>(grouped).mDefaultValue, "");
}

// Traces "7,5,,5,99" through the reader. The empty piece reads as 0 and matches the output with
// UID 0; 99 matches no output and is left out; the repeated 5 stays. Sorted, that gives 0, 5, 5,
// 7.
TEST(DescriptionReaderTest, AlteredOutputsListRepeatsAndEmptyPieces) {
    XmlElement graph("graph");
    graph.child(XmlElement("outputs")
                    .child(XmlElement("output").attr("uid", "5"))
                    .child(XmlElement("output").attr("uid", "0"))
                    .child(XmlElement("output").attr("uid", "7")))
        .child(XmlElement("inputs").child(
            XmlElement("input").attr("type", "4").attr("uid", "3").attr("alteroutputs", "7,5,,5,99")));
    PackageDesc package;
    ASSERT_TRUE(package.parseXml(description({graph}).str().c_str()));
    const GraphDesc& read = package.mGraphs.at(0);
    EXPECT_EQ(read.mInputs.at(0)->mAlteredOutputUids, (vector<unsigned int>{0, 5, 5, 7}));
    // The outputs keep the order of the text, 5, 0, 7. Output 5 is named twice and lists input 3
    // twice; output 0 lists it once, through the empty piece.
    EXPECT_EQ(read.mOutputs[0].mAlteringInputUids, (vector<unsigned int>{3, 3}));
    EXPECT_EQ(read.mOutputs[1].mAlteringInputUids, (vector<unsigned int>{3}));
}

TEST(DescriptionReaderTest, GlobalInputsAttachOnlyWhereTheyAlterAnOutput) {
    XmlElement first = simpleGraph("first");
    XmlElement second("graph");
    second.child(XmlElement("outputs").child(XmlElement("output").attr("uid", "2")));
    XmlElement root = description({first, second});
    // Output 2 exists only in the second graph; the first has output 1. So "$time" is added to the
    // second graph alone.
    root.child(XmlElement("global").child(XmlElement("inputs").child(
        XmlElement("input").attr("type", "0").attr("identifier", "$time").attr("uid", "50").attr("alteroutputs", "2"))));
    PackageDesc package;
    ASSERT_TRUE(package.parseXml(root.str().c_str()));
    EXPECT_TRUE(package.mGraphs[0].mInputs.empty());
    ASSERT_EQ(package.mGraphs[1].mInputs.size(), 1u);
    EXPECT_EQ(package.mGraphs[1].mInputs[0]->mIdentifier, "$time");
}

TEST(DescriptionReaderTest, GraphTypesAndPhysicalSizes) {
    struct Case {
        const char* type;
        GraphType expected;
    };
    // Names are matched with their case, so "Material" is UNKNOWN although "material" is a type.
    // An empty text is UNSPECIFIED and not UNKNOWN: a missing type is told apart from one that is
    // not recognised.
    for (const Case& c : {Case{"filter", GraphType_filter}, Case{"Material", GraphType_UNKNOWN},
                          Case{"UNSPECIFIED", GraphType_UNSPECIFIED}, Case{"", GraphType_UNSPECIFIED}}) {
        XmlElement graph = simpleGraph("g");
        graph.attr("graphtype", c.type).attr("physicalSize", "4,5");
        PackageDesc package;
        ASSERT_TRUE(package.parseXml(description({graph}).str().c_str()));
        EXPECT_EQ(package.mGraphs[0].mType, c.expected) << c.type;
        // "4,5" has two numbers for three components, so y is 5 and the missing z is 0.
        EXPECT_EQ(package.mGraphs[0].mPhysicalSize.y, 5.0f);
        EXPECT_EQ(package.mGraphs[0].mPhysicalSize.z, 0.0f);
    }
}

TEST(DescriptionReaderTest, NumbersReadAsStreamExtractionDoes) {
    using Details::checkedCast;
    // Leading spaces are skipped and reading stops at the first character that cannot continue the
    // number, so "42abc" gives 42. Text that does not start with a number gives 0, and so does a
    // null pointer, so a result of 0 does not tell whether a number was there.
    EXPECT_EQ(checkedCast<unsigned int>(" 42 "), 42u);
    EXPECT_EQ(checkedCast<unsigned int>("42abc"), 42u);
    EXPECT_EQ(checkedCast<unsigned int>("abc"), 0u);
    // Extraction into an unsigned type accepts a minus sign and wraps: -1 becomes 2 to the power
    // 32 minus 1, which is 4294967295.
    EXPECT_EQ(checkedCast<unsigned int>("-1"), 4294967295u);
    EXPECT_EQ(checkedCast<unsigned int>(nullptr), 0u);
    EXPECT_EQ(checkedCast<float>("1.5e2x"), 150.0f);
    EXPECT_EQ(checkedCast<int>("-7"), -7);
    const auto three = checkedCast<Math::Vector3<float>>("1, 2");
    EXPECT_EQ(three.y, 2.0f);
    EXPECT_EQ(three.z, 0.0f);
    // Numbers beyond the vector's size are ignored, so only 1 and 2 are used here.
    const auto two = checkedCast<Math::Vector2<int>>("1,2,3,4,5");
    EXPECT_EQ(two.y, 2);
    // Pieces keep their positions even when they are not numbers: "a" and the empty piece each
    // take a place, so 3 lands in z and not in x.
    const auto gaps = checkedCast<Math::Vector4<int>>("a,,3");
    EXPECT_EQ(gaps.x, 0);
    EXPECT_EQ(gaps.z, 3);
}

TEST(DescriptionReaderTest, CountHintsNeverSizeBeyondTheElementsPresent) {
    XmlElement graph = simpleGraph("g");
    XmlElement root("kvxdescription");
    // The count attribute claims 2147483647 graphs while one is present. Reserving memory from
    // that number would fail or take gigabytes.
    root.attr("asmuid", "1").child(XmlElement("graphs").attr("count", "2147483647").child(graph));
    PackageDesc package;
    ASSERT_TRUE(package.parseXml(root.str().c_str()));
    EXPECT_EQ(package.mGraphs.size(), 1u);
    // The size alone would not show an oversized reservation, so the capacity is checked as well,
    // for the graphs and for the inputs inside one.
    EXPECT_LT(package.mGraphs.capacity(), 8u);
    EXPECT_LT(package.mGraphs[0].mInputs.capacity(), 8u);
}

TEST(DescriptionReaderTest, DeeplyNestedDescriptionsAreRefused) {
    std::string text = "<kvxdescription asmuid=\"1\"><graphs>";
    // A reader that went one call deeper for each element without a limit could run out of stack
    // on 100000 levels. It has to come back with false instead.
    for (int i = 0; i < 100000; ++i) text += "<rdf:RDF>";
    PackageDesc package;
    EXPECT_FALSE(package.parseXml(text.c_str()));
}

} // namespace
} // namespace Vantorel
