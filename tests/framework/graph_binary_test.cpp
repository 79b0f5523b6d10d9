// Graph binaries and link data.
#include "framework/desc/package_desc.h"
#include "framework/instance/graph_instance.h"
#include "framework/link/graph_binary.h"
#include "framework/link/link_data.h"

#include "tests/framework/description_fixture.h"

#include <gtest/gtest.h>

namespace Vantorel {
namespace {

using fixtures::XmlElement;

TEST(GraphBinaryTest, AFreshBinaryMirrorsTheInstance) {
    XmlElement outputs("outputs");
    // The UIDs are out of order on purpose of the checks below: mOutputs must keep 30, 10, 20
    // while mSortedOutputs runs 10, 20, 30.
    for (const char* uid : {"30", "10", "20"}) outputs.child(XmlElement("output").attr("uid", uid).attr("format", "28"));
    XmlElement inputs("inputs");
    for (const char* uid : {"7", "3"}) inputs.child(XmlElement("input").attr("uid", uid).attr("type", "0"));
    const std::string text = fixtures::description({XmlElement("graph").child(outputs).child(inputs)}, "1").str();
    const std::string assembly = "assembly";
    OutputOptions rgbaOnly;
    // Format 28 is outside this mask, so the package changes each output's format to 0. The binary
    // records that as descFormat 0 with descFormatForced set, apart from an override asked for by
    // a caller, which stays off.
    rgbaOnly.mAllowedFormats = 0x1;
    PackageDesc package(assembly.data(), assembly.size(), text.c_str(), rgbaOnly);
    ASSERT_EQ(package.mGraphs.size(), 1u);
    GraphInstance instance(package.mGraphs[0]);
    Details::GraphBinary binary(instance);

    ASSERT_EQ(binary.mOutputs.size(), 3u);
    ASSERT_EQ(binary.mInputs.size(), 2u);
    EXPECT_FALSE(binary.mLinked);
    for (const auto& output : binary.mOutputs) {
        EXPECT_EQ(output.translatedUid, output.initialUid);
        EXPECT_EQ(output.index, Details::GraphBinary::invalidIndex);
        EXPECT_FALSE(output.enqueued);
        EXPECT_FALSE(output.formatOverridden);
        EXPECT_EQ(output.formatOverride, OutputFormat());
        EXPECT_EQ(output.descFormat, 0);
        EXPECT_TRUE(output.descFormatForced);
    }
    EXPECT_EQ(binary.mSortedOutputs[0]->initialUid, 10u);
    EXPECT_EQ(binary.mSortedOutputs[2]->initialUid, 30u);
    // A lookup returns a pointer to the entry in mOutputs itself, at its place in the text: UID 20
    // is the third. An absent UID gives a null pointer, unlike GraphDesc, which answers with the
    // table size.
    EXPECT_EQ(binary.findOutput(20), &binary.mOutputs[2]);
    EXPECT_EQ(binary.findInput(3), &binary.mInputs[1]);
    EXPECT_EQ(binary.findInput(4), nullptr);

    // Sets by hand the state of a linked output, so that the two resets can be told apart.
    // resetTranslatedUids restores the UID 10 and the invalid index but leaves enqueued alone;
    // resetLinked clears enqueued and the linked flag.
    binary.mOutputs[1].translatedUid = 99;
    binary.mOutputs[1].index = 0;
    binary.mOutputs[1].enqueued = true;
    binary.linked();
    EXPECT_TRUE(binary.mLinked);
    binary.resetTranslatedUids();
    EXPECT_EQ(binary.mOutputs[1].translatedUid, 10u);
    EXPECT_EQ(binary.mOutputs[1].index, Details::GraphBinary::invalidIndex);
    EXPECT_TRUE(binary.mOutputs[1].enqueued);
    binary.resetLinked();
    EXPECT_FALSE(binary.mLinked);
    EXPECT_FALSE(binary.mOutputs[1].enqueued);
}

TEST(LinkDataTest, AssemblyCopiesOrTakesItsBytes) {
    string bytes("kvxasm bytes");
    Details::LinkDataAssembly taken(std::move(bytes));
    // The emptied source shows that the bytes were moved and not copied.
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(*taken.getAssembly(), "kvxasm bytes");
    const char raw[] = {1, 2, 3};
    EXPECT_EQ(Details::LinkDataAssembly(raw, 3).getAssembly()->size(), 3u);
    EXPECT_TRUE(Details::LinkDataAssembly(raw, 0).getAssembly()->empty());
    // A null pointer gives an empty assembly whatever size comes with it; the 5 is not used.
    EXPECT_TRUE(Details::LinkDataAssembly(nullptr, 5).getAssembly()->empty());
}

TEST(LinkDataTest, StackingSharesBothPackagesLinkData) {
    const std::string text = fixtures::description({fixtures::simpleGraph("g")}, "1").str();
    PackageDesc first("a", 1, text.c_str(), OutputOptions());
    PackageDesc second("b", 1, text.c_str(), OutputOptions());
    Details::ConnectionsOptions options;
    options.mConnections = {{1, 2}, {3, 4}};
    options.mFlags = 9;
    Details::LinkDataStacking stacked(first.mGraphs[0], second.mGraphs[0], options);
    EXPECT_EQ(stacked.mConnections.size(), 2u);
    EXPECT_EQ(stacked.mFlags, 9u);
    // Only graphs are passed in, so the stacking gets the link data from the package behind each
    // graph, first as pre and second as post.
    EXPECT_EQ(stacked.mPreGraph, first.mLinkData);
    EXPECT_EQ(stacked.mPostGraph, second.mLinkData);
    EXPECT_TRUE(stacked.mFusedInputs.empty() && stacked.mKeptOutputs.empty());
    // A stacking has no assembly bytes of its own and answers null, where an assembly built from
    // no bytes answers with an empty string.
    EXPECT_EQ(stacked.getAssembly(), nullptr);
}

} // namespace
} // namespace Vantorel
