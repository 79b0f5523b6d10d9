// One package from start to end: a 7z archive made with Debian's 7z holding
// an assembly, the full description and an icon, read through the real
// linker; its graphs instantiated, inputs set from text, reset and compared
// with their defaults; presets captured, written as "1.1" XML, read back and
// applied, and the description's own preset applied.
#include "framework/desc/package_desc.h"
#include "framework/instance/graph_instance.h"
#include "framework/preset/preset.h"

#include "tests/framework/description_fixture.h"
#include "tests/support/package_fixture.h"

#include <gtest/gtest.h>

#include <sstream>

namespace Vantorel {
namespace {

using korvalith::testing::Bytes;

InputInstanceNumericalBase& numerical(GraphInstance& instance, unsigned int uid) {
    return dynamic_cast<InputInstanceNumericalBase&>(*instance.findInput(uid));
}

TEST(PackageEndToEndTest, LoadInstantiateEditAndRoundTripPresets) {
    const std::string xml = fixtures::fullDescription();
    const Bytes archive = korvalith::testing::makePackage(
        {{"assemblies/content/0000/material.kvxasm", korvalith::testing::simpleAssembly({1, 2, 3}, {10, 11})},
         {"assemblies/content/0000/material.xml", Bytes(xml.begin(), xml.end())},
         {"assemblies/content/0000/thumbnail.png", Bytes{0x89, 'P', 'N', 'G'}}},
        {"-m0=LZMA2", "-mhc=on"});
    ASSERT_FALSE(archive.empty());
    const PackageDesc package(archive.data(), archive.size(), OutputOptions());
    ASSERT_EQ(package.mGraphs.size(), 2u);
    const GraphDesc& material = package.mGraphs[0];
    EXPECT_EQ(material.mIcon.size(), 4u);
    EXPECT_EQ(material.mOutputs.size(), 3u);
    EXPECT_EQ(material.mInputs.size(), 7u);
    ASSERT_EQ(material.mPresets.size(), 1u);

    vector<std::shared_ptr<GraphInstance>> instances;
    instantiate(instances, package);
    ASSERT_EQ(instances.size(), 2u);
    GraphInstance& instance = *instances[0];

    // Inputs from text, compared with their defaults, written as text.
    EXPECT_TRUE(numerical(instance, 10).setValue(string("0.75")));
    EXPECT_TRUE(numerical(instance, 11).setValue(string("1,0,0.5")));
    EXPECT_TRUE(numerical(instance, 15).setValue(string("2,3,4")));
    EXPECT_FALSE(numerical(instance, 16).setValue(string("1,2")));
    EXPECT_TRUE(numerical(instance, 10).isNonDefault());
    EXPECT_FALSE(numerical(instance, 16).isNonDefault());
    EXPECT_EQ(numerical(instance, 11).getValueAsString(), "1,0,0.5");
    EXPECT_EQ(numerical(instance, 15).getValueAsString(), "2,3,4");
    dynamic_cast<InputInstanceString&>(*instance.findInput(13)).setString(string("new & <text>"));
    numerical(instance, 15).reset();
    EXPECT_FALSE(numerical(instance, 15).isNonDefault());
    EXPECT_EQ(numerical(instance, 15).getValueAsString(), "0,0,0");

    // Capture, write, read back, apply to a fresh instance of the graph.
    Preset captured;
    captured.mLabel = "captured";
    captured.fill(instance);
    ASSERT_EQ(captured.mInputValues.size(), 3u);
    vector<Preset> presets{captured};
    std::ostringstream text;
    text << presets;
    EXPECT_EQ(text.str().rfind("<kvxpresets formatversion=\"1.1\" count=\"1\" >\n", 0), 0u);
    vector<Preset> read;
    ASSERT_TRUE(parsePresets(read, text.str().c_str()));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].mPackageUrl, "pkg://material");
    GraphInstance fresh(material);
    numerical(fresh, 16).setValue(string("9,9,9,9"));
    EXPECT_TRUE(read[0].apply(fresh, Preset::Apply_Reset));
    for (unsigned int uid : {10u, 11u, 16u})
        EXPECT_EQ(numerical(fresh, uid).getValueAsString(), numerical(instance, uid).getValueAsString()) << uid;
    EXPECT_EQ(dynamic_cast<InputInstanceString&>(*fresh.findInput(13)).mValue, "new & <text>");

    // The description's preset sets the roughness by UID.
    GraphInstance described(material);
    EXPECT_TRUE(material.mPresets[0].apply(described, Preset::Apply_Merge));
    EXPECT_EQ(numerical(described, 10).getValueAsString(), "0.75");
    EXPECT_EQ(package.liveInstanceCount(), 4u);
}

} // namespace
} // namespace Vantorel
