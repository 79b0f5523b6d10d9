// Presets: capturing, applying, and the XML text in both directions.
#include "framework/core/callbacks.h"
#include "framework/desc/package_desc.h"
#include "framework/instance/graph_instance.h"
#include "framework/instance/input_image.h"
#include "framework/preset/preset.h"

#include "tests/framework/installed_callbacks.h"

#include "tests/framework/description_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

namespace Vantorel {
namespace {

using fixtures::InstalledCallbacks;

using fixtures::inputElement;
using fixtures::XmlElement;


std::unique_ptr<PackageDesc> presetPackage() {
    XmlElement graph("graph");
    graph.attr("pkgurl", "pkg://presets?x=\"1\"&y=<2>")
        .child(XmlElement("outputs").child(XmlElement("output").attr("uid", "1")))
        .child(XmlElement("inputs")
                   .child(inputElement(1, 0, "amount", "1", "0.5"))
                   .child(inputElement(2, 1, "offset", "1", "0,0"))
                   .child(inputElement(3, 6, "caption", "1", "text"))
                   .child(inputElement(4, 5, "mask", "1", ""))
                   .child(inputElement(5, 4, "count", "1", "3")));
    const std::string text = fixtures::description({graph}, "1").str();
    auto package = std::make_unique<PackageDesc>();
    EXPECT_TRUE(package->parseXml(text.c_str()));
    return package;
}

// Images as files: the path recorded for an image, and loading by path.
class ImageFiles : public GlobalCallbacks {
public:
    string getImageFilepath(const InputImage& image) override {
        return &image == known.get() ? string("images/a&b.png") : string();
    }
    void loadInputImage(InputInstanceImage& input, const string& filepath) override {
        loaded.push_back(std::string(filepath));
        input.setImage(known);
    }
    std::shared_ptr<InputImage> known;
    std::vector<std::string> loaded;
};


std::string text(const Preset& preset) {
    std::ostringstream out;
    out << preset;
    return out.str();
}

class PresetTest : public ::testing::Test {
protected:
    void SetUp() override {
        package = presetPackage();
        instance = std::make_unique<GraphInstance>(package->mGraphs.at(0));
        KorvalithTexture_ texture{};
        texture.width = 1;
        texture.height = 1;
        files.known = InputImage::create(texture, 0);
    }
    InputInstanceBase& in(unsigned int uid) { return *instance->findInput(uid); }

    std::unique_ptr<PackageDesc> package;
    std::unique_ptr<GraphInstance> instance;
    ImageFiles files;
};

TEST_F(PresetTest, FillCapturesOnlyNonDefaultInputs) {
    Preset untouched;
    untouched.fill(*instance);
    EXPECT_TRUE(untouched.mInputValues.empty());
    EXPECT_EQ(untouched.mPackageUrl, package->mGraphs[0].mPackageUrl);

    InstalledCallbacks installed(&files);
    static_cast<InputInstanceNumericalBase&>(in(2)).setValue(string("1.5,-2"));
    static_cast<InputInstanceString&>(in(3)).setString(string());
    static_cast<InputInstanceImage&>(in(4)).setImage(files.known);
    Preset preset;
    preset.mLabel = "mine";
    preset.fill(*instance);
    ASSERT_EQ(preset.mInputValues.size(), 3u);
    EXPECT_EQ(preset.mInputValues[0].mUid, 2u);
    EXPECT_EQ(preset.mInputValues[0].mType, KorvalithIOType_Float2);
    EXPECT_EQ(preset.mInputValues[0].mIdentifier, "offset");
    EXPECT_EQ(preset.mInputValues[0].mValue, "1.5,-2");
    EXPECT_EQ(preset.mInputValues[1].mValue, "");
    EXPECT_EQ(preset.mInputValues[2].mValue, "images/a&b.png");
    EXPECT_EQ(preset.mLabel, "mine");
}

TEST_F(PresetTest, WritesTheExactText) {
    Preset preset;
    preset.mPackageUrl = "pkg://a";
    preset.mLabel = "Label";
    preset.mDescription = "not written";
    preset.mInputValues.push_back({5, "count", KorvalithIOType_Integer, "12"});
    preset.mInputValues.push_back({4, "mask", KorvalithIOType_Image, "m.png"});
    EXPECT_EQ(text(preset), " <kvxpreset pkgurl=\"pkg://a\" label=\"Label\" >\n"
                            "  <presetinput identifier=\"count\" uid=\"5\" type=\"4\" value=\"12\" />\n"
                            "  <presetinput identifier=\"mask\" uid=\"4\" type=\"5\" filepath=\"m.png\" />\n"
                            " </kvxpreset>\n");
    Preset empty;
    EXPECT_EQ(text(empty), " <kvxpreset pkgurl=\"\" label=\"\" >\n </kvxpreset>\n");
    vector<Preset> list{empty, empty};
    std::ostringstream out;
    out << list;
    EXPECT_EQ(out.str().substr(0, out.str().find('\n')), "<kvxpresets formatversion=\"1.1\" count=\"2\" >");
    EXPECT_EQ(out.str().substr(out.str().size() - 14), "</kvxpresets>\n");
}

TEST_F(PresetTest, AttributeValuesAreEncodedAndRoundTrip) {
    Preset preset;
    preset.mPackageUrl = package->mGraphs[0].mPackageUrl;
    preset.mLabel = "a<b & \"c\" 'd'";
    preset.mInputValues.push_back({3, "id\"<x>&", KorvalithIOType_String, "&#x41; line\nnext\ttab"});
    preset.mInputValues.push_back({4, "mask", KorvalithIOType_Image, "dir/\"q\".png"});
    const std::string written = text(preset);
    EXPECT_NE(written.find("label=\"a&lt;b &amp; &quot;c&quot; &apos;d&apos;\""), std::string::npos);
    EXPECT_NE(written.find("identifier=\"id&quot;&lt;x&gt;&amp;\""), std::string::npos);
    EXPECT_NE(written.find("&amp;#x41; line&#x0A;next&#x09;tab"), std::string::npos);

    Preset read;
    ASSERT_TRUE(parsePreset(read, written.c_str()));
    EXPECT_EQ(read.mPackageUrl, preset.mPackageUrl);
    EXPECT_EQ(read.mLabel, preset.mLabel);
    ASSERT_EQ(read.mInputValues.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(read.mInputValues[i].mUid, preset.mInputValues[i].mUid);
        EXPECT_EQ(read.mInputValues[i].mIdentifier, preset.mInputValues[i].mIdentifier);
        EXPECT_EQ(read.mInputValues[i].mType, preset.mInputValues[i].mType);
        EXPECT_EQ(read.mInputValues[i].mValue, preset.mInputValues[i].mValue);
    }
    EXPECT_EQ(Details::encodeToXmlEntities(string("ab\0cd", 5)), "ab");
}

TEST_F(PresetTest, ParsingTextsAndElements) {
    Preset preset;
    preset.mLabel = "kept";
    EXPECT_FALSE(parsePreset(preset, "<kvxpresets/>"));
    EXPECT_FALSE(parsePreset(preset, "<kvxpreset"));
    EXPECT_FALSE(parsePreset(preset, nullptr));
    EXPECT_EQ(preset.mLabel, "kept");

    ASSERT_TRUE(parsePreset(preset, "<kvxpreset label=\"L\" description=\"D\">"
                                    "<presetinput uid=\"7 \t\" type=\"x\" value=\"v\"/>"
                                    "<presetinput uid=\"7x\" identifier=\"i\"/>"
                                    "<presetinput uid=\"99999999999\" type=\"5\" value=\"no\" filepath=\"f\"/>"
                                    "</kvxpreset><kvxpreset label=\"second\"/>"));
    EXPECT_EQ(preset.mLabel, "L");
    EXPECT_EQ(preset.mDescription, "D");
    ASSERT_EQ(preset.mInputValues.size(), 3u);
    EXPECT_EQ(preset.mInputValues[0].mUid, 7u);
    EXPECT_EQ(preset.mInputValues[0].mType, Preset::InputValue::kNoType);
    EXPECT_EQ(preset.mInputValues[1].mUid, 0u);
    EXPECT_EQ(preset.mInputValues[1].mIdentifier, "i");
    EXPECT_EQ(preset.mInputValues[1].mValue, "");
    EXPECT_EQ(preset.mInputValues[2].mUid, 0u);
    EXPECT_EQ(preset.mInputValues[2].mValue, "f");

    vector<Preset> list;
    EXPECT_FALSE(parsePresets(list, "<kvxpresets formatversion=\"9\" count=\"5\"/>"));
    ASSERT_TRUE(parsePresets(list, "<kvxpresets><kvxpreset label=\"a\"/><kvxpreset label=\"b\"/></kvxpresets>"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].mLabel, "b");
}

TEST_F(PresetTest, ApplyResetAndMerge) {
    auto& amount = static_cast<InputInstanceNumerical<float>&>(in(1));
    auto& count = static_cast<InputInstanceNumerical<int>&>(in(5));
    auto& caption = static_cast<InputInstanceString&>(in(3));
    amount.setValue(0.9f);
    count.setValue(8);
    caption.setString(string("changed"));

    Preset preset;
    preset.mInputValues.push_back({1, "amount", KorvalithIOType_Float, "0.25"});
    preset.mInputValues.push_back({5, "count", KorvalithIOType_Float, "1"});    // type differs: skipped
    preset.mInputValues.push_back({77, "caption", KorvalithIOType_String, "by name"});
    preset.mInputValues.push_back({78, "nobody", KorvalithIOType_String, "x"}); // no such input
    EXPECT_TRUE(preset.apply(*instance, Preset::Apply_Merge));
    EXPECT_EQ(amount.mValue, 0.25f);
    EXPECT_EQ(count.mValue, 8);
    EXPECT_EQ(caption.mValue, "by name");

    amount.setValue(0.9f);
    Preset onlyCaption;
    onlyCaption.mInputValues.push_back({3, "caption", KorvalithIOType_String, "again"});
    EXPECT_TRUE(onlyCaption.apply(*instance, Preset::Apply_Reset));
    EXPECT_EQ(amount.mValue, 0.5f);
    EXPECT_EQ(count.mValue, 3);
    EXPECT_EQ(caption.mValue, "again");

    // An empty preset resets every non-image input and reports nothing applied.
    static_cast<InputInstanceImage&>(in(4)).setImage(files.known);
    EXPECT_FALSE(Preset().apply(*instance, Preset::Apply_Reset));
    EXPECT_EQ(caption.mValue, "text");
    EXPECT_NE(static_cast<InputInstanceImage&>(in(4)).mImage, nullptr);

    // A text the input refuses still counts as applied.
    Preset unreadable;
    unreadable.mInputValues.push_back({1, "amount", KorvalithIOType_Float, "abc"});
    amount.setValue(0.75f);
    EXPECT_TRUE(unreadable.apply(*instance, Preset::Apply_Merge));
    EXPECT_EQ(amount.mValue, 0.75f);
}

TEST_F(PresetTest, ImagesAreLoadedThroughTheInstalledCallbacks) {
    Preset preset;
    preset.mInputValues.push_back({4, "mask", KorvalithIOType_Image, "images/x.png"});
    // The default callbacks load nothing.
    EXPECT_TRUE(preset.apply(*instance, Preset::Apply_Merge));
    EXPECT_EQ(static_cast<InputInstanceImage&>(in(4)).mImage, nullptr);
    InstalledCallbacks installed(&files);
    EXPECT_TRUE(preset.apply(*instance, Preset::Apply_Merge));
    EXPECT_EQ(files.loaded, (std::vector<std::string>{"images/x.png"}));
    EXPECT_EQ(static_cast<InputInstanceImage&>(in(4)).mImage, files.known);
}

TEST_F(PresetTest, CapturedPresetsRoundTripThroughText) {
    InstalledCallbacks installed(&files);
    static_cast<InputInstanceNumericalBase&>(in(1)).setValue(string("0.125"));
    static_cast<InputInstanceString&>(in(3)).setString(string("<quoted \"caption\">"));
    static_cast<InputInstanceImage&>(in(4)).setImage(files.known);
    Preset captured;
    captured.mLabel = "round trip";
    captured.fill(*instance);
    vector<Preset> list{captured};
    std::ostringstream out;
    out << list;

    vector<Preset> read;
    ASSERT_TRUE(parsePresets(read, out.str().c_str()));
    GraphInstance fresh(package->mGraphs[0]);
    EXPECT_TRUE(read.at(0).apply(fresh, Preset::Apply_Reset));
    EXPECT_EQ(static_cast<InputInstanceNumerical<float>&>(*fresh.findInput(1)).mValue, 0.125f);
    EXPECT_EQ(static_cast<InputInstanceString&>(*fresh.findInput(3)).mValue, "<quoted \"caption\">");
    EXPECT_EQ(files.loaded, (std::vector<std::string>{"images/a&b.png"}));
}

} // namespace
} // namespace Vantorel
