// Package loading through the real linker: archives made with Debian's 7z
// (and crafted stored archives where entry order matters), the files
// collected from them, output options, and graph instances.
#include "framework/desc/package_desc.h"
#include "framework/instance/graph_instance.h"
#include "framework/link/link_data.h"

#include "tests/support/package_fixture.h"
#include "tests/framework/description_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace Vantorel {
namespace {

using korvalith::testing::Bytes;
using korvalith::testing::makePackage;
using korvalith::testing::simpleAssembly;
using korvalith::testing::storedArchive;
using fixtures::XmlElement;

const std::string kContent = "assemblies/content/0000/";
const Bytes kPng = {0x89, 'P', 'N', 'G', 13, 10};
const Bytes kTexture = {1, 2, 3, 4, 5};

Bytes textBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// A description of the graph simpleAssembly({1, 2}, {10}) holds.
std::string describedGraph(const std::string& label, const std::string& icon = "") {
    XmlElement graph("graph");
    graph.attr("label", label).attr("pkgurl", "pkg://" + label);
    if (!icon.empty()) graph.attr("icon", icon);
    graph.child(XmlElement("outputs")
                    .child(XmlElement("output").attr("uid", "1").attr("identifier", "color").attr("format", "0"))
                    .child(XmlElement("output").attr("uid", "2").attr("identifier", "height").attr("format", "28")
                               .attr("mipmaps", "1")))
        .child(XmlElement("inputs").child(
            XmlElement("input").attr("uid", "10").attr("type", "0").attr("identifier", "amount").attr("alteroutputs", "1,2")));
    return fixtures::description({graph}, "77").str();
}

std::vector<uint8_t> bytesOf(const vector<unsigned char>& bytes) {
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

PackageDesc load(const Bytes& archive, const OutputOptions& options = OutputOptions()) {
    return PackageDesc(archive.data(), archive.size(), options);
}

TEST(PackageDescTest, LoadsAPackageWithItsFiles) {
    const Bytes assembly = simpleAssembly({1, 2}, {10});
    const Bytes archive = makePackage({{kContent + "graph.kvxasm", assembly},
                                       {kContent + "desc.xml", textBytes(describedGraph("g", "thumbnail.png"))},
                                       {kContent + "thumbnail.png", kPng},
                                       {kContent + "textures/a.png", kTexture},
                                       {kContent + "THUMB.PNG", kPng},
                                       {kContent + "empty.bin", {}},
                                       {"elsewhere/other.png", kPng}},
                                      {"-m0=LZMA2", "-ms=on"});
    ASSERT_FALSE(archive.empty());
    const PackageDesc package = load(archive);
    ASSERT_EQ(package.mGraphs.size(), 1u);
    EXPECT_EQ(package.mAssemblyUid, 77u);
    EXPECT_EQ(package.mAssemblyVersion, 9u);
    ASSERT_NE(package.getAssemblyData(), nullptr);
    EXPECT_EQ(std::string(*package.getAssemblyData()), std::string(assembly.begin(), assembly.end()));
    EXPECT_EQ(std::string(package.getXmlString()), describedGraph("g", "thumbnail.png"));

    ASSERT_EQ(package.mIcons.size(), 1u);
    EXPECT_EQ(package.mIcons.begin()->first, u"thumbnail.png");
    EXPECT_EQ(bytesOf(package.mGraphs[0].mIcon), kPng);
    EXPECT_EQ(package.mExtraResources.size(), 2u);
    vector<unsigned char> found{9};
    EXPECT_TRUE(package.getExtraResource("textures/a.png", found));
    EXPECT_EQ(bytesOf(found), kTexture);
    found.clear();
    EXPECT_TRUE(package.getExtraResource(string("kvxar://textures/a.png"), found));
    EXPECT_EQ(bytesOf(found), kTexture);
    EXPECT_TRUE(package.getExtraResource(u16string(u"THUMB.PNG"), found));
    EXPECT_EQ(bytesOf(found), kPng);
    found = {7};
    EXPECT_FALSE(package.getExtraResource("thumbnail.png", found));
    EXPECT_FALSE(package.getExtraResource("kvxar://", found));
    EXPECT_EQ(bytesOf(found), (std::vector<uint8_t>{7}));

    vector<std::shared_ptr<GraphInstance>> instances;
    instantiate(instances, package);
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_EQ(&instances[0]->mDesc, &package.mGraphs[0]);
    EXPECT_EQ(package.liveInstanceCount(), 1u);
    instances.clear();
    EXPECT_EQ(package.liveInstanceCount(), 0u);
}

TEST(PackageDescTest, FailuresLeaveAPackageWithoutGraphs) {
    const Bytes assembly = simpleAssembly({1, 2}, {10});
    const Bytes xml = textBytes(describedGraph("g"));
    struct Case {
        const char* what;
        Bytes archive;
        bool linkData;
        size_t assemblySize;
        bool text;
    };
    const Case cases[] = {
        {"no description", storedArchive({{u"assemblies/content/0000/a.kvxasm", assembly}}), true, assembly.size(),
         false},
        {"no assembly", storedArchive({{u"assemblies/content/0000/d.xml", xml}}), false, 0, false},
        {"not an archive", Bytes{'7', 'z', 1, 2, 3, 4, 5, 6, 7, 8}, false, 0, false},
        {"rejected assembly",
         storedArchive({{u"assemblies/content/0000/a.kvxasm", Bytes{'j', 'u', 'n', 'k'}},
                        {u"assemblies/content/0000/d.xml", xml}}),
         false, 0, false},
        {"bare assembly", assembly, true, 0, false},
        {"bare junk", Bytes{'x', 'y'}, false, 0, false},
        {"one byte", Bytes{'7'}, false, 0, false},
        {"description refused",
         storedArchive({{u"assemblies/content/0000/a.kvxasm", assembly},
                        {u"assemblies/content/0000/d.xml", textBytes("<graphs/>")},
                        {u"assemblies/content/0000/t.png", kPng}}),
         true, assembly.size(), true},
    };
    for (const Case& c : cases) {
        const PackageDesc package = load(c.archive);
        EXPECT_TRUE(package.mGraphs.empty()) << c.what;
        EXPECT_EQ(package.mLinkData != nullptr, c.linkData) << c.what;
        if (package.mLinkData != nullptr) {
            EXPECT_EQ(package.getAssemblyData()->size(), c.assemblySize) << c.what;
        }
        EXPECT_EQ(!package.getXmlString().empty(), c.text) << c.what;
        EXPECT_EQ(package.mIcons.size(), c.text ? 1u : 0u) << c.what;
        EXPECT_FALSE(package.mOverUnpackLimit) << c.what;
    }
    const PackageDesc noBytes(nullptr, 0, OutputOptions());
    EXPECT_EQ(noBytes.mLinkData, nullptr);
}

// A bound on what the read may unpack: a package beyond it is refused like
// one that does not read, and says why.
TEST(PackageDescTest, APackageBeyondTheUnpackBoundHasNoGraphAndSaysSo) {
    const Bytes archive = makePackage({{kContent + "graph.kvxasm", simpleAssembly({1, 2}, {10})},
                                       {kContent + "desc.xml", textBytes(describedGraph("g"))},
                                       {kContent + "textures/filler.bin", Bytes(2 << 20, 0)}},
                                      {"-m0=LZMA2:d=64k"});
    ASSERT_FALSE(archive.empty());
    const PackageDesc bounded(archive.data(), archive.size(), OutputOptions(), 1);
    EXPECT_TRUE(bounded.mGraphs.empty());
    EXPECT_EQ(bounded.mLinkData, nullptr);
    EXPECT_TRUE(bounded.mOverUnpackLimit);
    const PackageDesc roomy(archive.data(), archive.size(), OutputOptions(), 3);
    EXPECT_EQ(roomy.mGraphs.size(), 1u);
    EXPECT_FALSE(roomy.mOverUnpackLimit);
}

TEST(PackageDescTest, TheLastEntryOfAKindWins) {
    const Bytes first = simpleAssembly({1, 2}, {10});
    const Bytes second = simpleAssembly({1, 2}, {10, 11});
    const PackageDesc twoAssemblies = load(storedArchive({{u"assemblies/content/0000/a.kvxasm", first},
                                                         {u"assemblies/content/0000/b.kvxasm", second},
                                                         {u"assemblies/content/0000/d.xml", textBytes(describedGraph("g"))}}));
    ASSERT_EQ(twoAssemblies.mGraphs.size(), 1u);
    EXPECT_EQ(twoAssemblies.getAssemblyData()->size(), second.size());

    const PackageDesc twoDescriptions = load(storedArchive({{u"assemblies/content/0000/a.kvxasm", first},
                                                           {u"assemblies/content/0000/a.xml", textBytes(describedGraph("a"))},
                                                           {u"assemblies/content/0000/b.xml", textBytes(describedGraph("b"))}}));
    ASSERT_EQ(twoDescriptions.mGraphs.size(), 1u);
    EXPECT_EQ(twoDescriptions.mGraphs[0].mLabel, "b");

    const PackageDesc emptyLast = load(storedArchive({{u"assemblies/content/0000/a.kvxasm", first},
                                                     {u"assemblies/content/0000/a.xml", textBytes(describedGraph("a"))},
                                                     {u"assemblies/content/0000/b.xml", Bytes{}}}));
    EXPECT_TRUE(emptyLast.mGraphs.empty());
    EXPECT_NE(emptyLast.mLinkData, nullptr);

    const PackageDesc sameFileTwice = load(storedArchive({{u"assemblies/content/0000/a.kvxasm", first},
                                                         {u"assemblies/content/0000/d.xml", textBytes(describedGraph("g"))},
                                                         {u"assemblies/content/0000/r/x.bin", Bytes{1}},
                                                         {u"assemblies/content/0000/r/x.bin", Bytes{2, 2}}}));
    vector<unsigned char> bytes;
    ASSERT_TRUE(sameFileTwice.getExtraResource("r/x.bin", bytes));
    EXPECT_EQ(bytesOf(bytes), (std::vector<uint8_t>{2, 2}));
}

TEST(PackageDescTest, FormatsOutsideTheAllowedMaskAreReplaced) {
    struct Case {
        int format;
        uint32_t mask;
        int expected;
    };
    const Case cases[] = {
        {28, 0x1, 0},    {1, 0x1, 0},     {8, 0x1, 8},    {28, 0x7FF, 28}, {28, 0x0, 28},  {0, 0x40, 17},
        {12, 0x8, 28},   {80, 0x4, 16},   {92, 0x10, 1},  {21, 0x1, 21},   {-1, 0x1, -1},  {200, 0x1, 200},
        {76, 0x300, 64}, {9, 0x50, 17},   {17, 0x30, 9},  {64, 0x100, 92},
    };
    for (const Case& c : cases) {
        int format = c.format;
        PackageDesc::fixFormat(format, c.mask);
        EXPECT_EQ(format, c.expected) << c.format << " with " << c.mask;
    }
}

TEST(PackageDescTest, OutputOptionsAdjustImageOutputs) {
    const std::string assembly = "bytes";
    const std::string xml = describedGraph("g");
    struct Case {
        uint32_t mask, mipmap;
        int format1, format2, mipmaps1, mipmaps2;
        bool adjusted1, adjusted2;
    };
    const Case cases[] = {
        {0x7FF, 0, 0, 28, 0, 1, false, false},
        {0x1, 0, 0, 0, 0, 1, false, true},
        {0x7FF, 2, 0, 28, 1, 1, true, false},
        {0x7FF, 1, 0, 28, 0, 0, false, true},
    };
    for (const Case& c : cases) {
        OutputOptions options;
        options.mAllowedFormats = c.mask;
        options.mMipmap = c.mipmap;
        const PackageDesc package(assembly.data(), assembly.size(), xml.c_str(), options);
        ASSERT_EQ(package.mGraphs.size(), 1u);
        const auto& outputs = package.mGraphs[0].mOutputs;
        EXPECT_EQ(outputs[0].mFormat, c.format1);
        EXPECT_EQ(outputs[1].mFormat, c.format2);
        EXPECT_EQ(outputs[0].mMipmaps, c.mipmaps1);
        EXPECT_EQ(outputs[1].mMipmaps, c.mipmaps2);
        EXPECT_EQ(outputs[0].mFormatAdjusted, c.adjusted1) << c.mask << "/" << c.mipmap;
        EXPECT_EQ(outputs[1].mFormatAdjusted, c.adjusted2) << c.mask << "/" << c.mipmap;
    }
}

TEST(PackageDescTest, AssemblyAndDescriptionWithoutArchive) {
    Bytes assembly = simpleAssembly({1, 2}, {10});
    const std::string xml = describedGraph("g");
    const PackageDesc package(assembly.data(), assembly.size(), xml.c_str(), OutputOptions());
    EXPECT_EQ(package.mAssemblyVersion, 9u);
    ASSERT_EQ(package.mGraphs.size(), 1u);
    assembly[0] ^= 0xFF;
    EXPECT_NE(uint8_t((*package.getAssemblyData())[0]), assembly[0]);
    const PackageDesc shortAssembly("1234567", 7, xml.c_str(), OutputOptions());
    EXPECT_EQ(shortAssembly.mAssemblyVersion, 0u);
    const PackageDesc empty;
    EXPECT_TRUE(empty.mGraphs.empty());
    EXPECT_EQ(empty.getAssemblyData(), nullptr);
    EXPECT_TRUE(empty.getXmlString().empty());
}

TEST(PackageDescTest, ACopyWithOtherOptionsSharesTextAndLinkData) {
    const Bytes archive = storedArchive({{u"assemblies/content/0000/a.kvxasm", simpleAssembly({1, 2}, {10})},
                                         {u"assemblies/content/0000/d.xml", textBytes(describedGraph("g", "i.png"))},
                                         {u"assemblies/content/0000/i.png", kPng},
                                         {u"assemblies/content/0000/r.bin", kTexture}});
    auto original = std::make_unique<PackageDesc>(archive.data(), archive.size(), OutputOptions());
    OutputOptions rgbaOnly;
    rgbaOnly.mAllowedFormats = 0x1;
    PackageDesc copy(*original, rgbaOnly);
    EXPECT_EQ(copy.mLinkData, original->mLinkData);
    EXPECT_EQ(copy.mXmlString, original->mXmlString);
    EXPECT_EQ(copy.mAssemblyUid, 77u);
    EXPECT_EQ(copy.mAssemblyVersion, original->mAssemblyVersion);
    ASSERT_EQ(copy.mGraphs.size(), 1u);
    EXPECT_EQ(copy.mGraphs[0].mParent, &copy);
    EXPECT_EQ(copy.mGraphs[0].mOutputs[1].mFormat, 0);
    EXPECT_EQ(original->mGraphs[0].mOutputs[1].mFormat, 28);
    EXPECT_EQ(bytesOf(copy.mGraphs[0].mIcon), kPng);
    original.reset();
    vector<unsigned char> bytes;
    EXPECT_TRUE(copy.getExtraResource("r.bin", bytes));
    EXPECT_FALSE(copy.getXmlString().empty());
}

TEST(PackageDescTest, InstantiateAppendsOnePerGraph) {
    std::string xml = describedGraph("g");
    const std::string graphs = xml.substr(xml.find("<graph "), xml.find("</graphs>") - xml.find("<graph "));
    xml.insert(xml.find("</graphs>"), graphs + graphs);
    const PackageDesc package("a", 1, xml.c_str(), OutputOptions());
    ASSERT_EQ(package.mGraphs.size(), 3u);
    vector<std::shared_ptr<GraphInstance>> instances;
    instantiate(instances, PackageDesc());
    EXPECT_TRUE(instances.empty());
    GraphInstance* first = nullptr;
    instantiate(instances, package);
    first = instances[0].get();
    instantiate(instances, package);
    ASSERT_EQ(instances.size(), 6u);
    EXPECT_EQ(instances[0].get(), first);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(&instances[i]->mDesc, &package.mGraphs[i % 3]);
    EXPECT_EQ(instances[5]->mInstanceUid, instances[0]->mInstanceUid + 5);
}

} // namespace
} // namespace Vantorel
