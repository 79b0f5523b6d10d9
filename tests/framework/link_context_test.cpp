// Translated UIDs while a graph is pushed: collision reports land in the
// graph binary's cells, or in the tables of the stacking levels open.
#include "framework/desc/package_desc.h"
#include "framework/instance/graph_instance.h"
#include "framework/link/link_context.h"
#include "framework/link/link_data.h"
#include "tests/framework/description_fixture.h"

#include <gtest/gtest.h>

namespace Vantorel {
namespace {

using Details::LinkContext;

class LinkContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        describe();
        package = std::make_unique<PackageDesc>("a", 1, text.c_str(), OutputOptions());
        ASSERT_EQ(package->mGraphs.size(), 1u);
        instance = std::make_unique<GraphInstance>(package->mGraphs[0]);
        binary = std::make_unique<Details::GraphBinary>(*instance);
    }
    // Output 1, inputs 10 and 11.
    void describe() {
        using fixtures::inputElement;
        text = fixtures::description({fixtures::simpleGraph("g", {inputElement(10, KorvalithIOType_Float, "a", "1"),
                                                                  inputElement(11, KorvalithIOType_Float, "b", "1")})},
                                     "1")
                   .str();
    }

    std::string text;
    std::unique_ptr<PackageDesc> package;
    std::unique_ptr<GraphInstance> instance;
    std::unique_ptr<Details::GraphBinary> binary;
};

TEST_F(LinkContextTest, WithoutStackingCollisionsRenumberTheGraphBinary) {
    LinkContext context(nullptr, *binary, 0x80000001u);
    EXPECT_EQ(context.getTranslated(true, 1, true), &binary->findOutput(1)->translatedUid);
    EXPECT_EQ(context.getTranslated(false, 1, true), nullptr); // 1 is no input
    context.notifyLinkerUIDCollision(KorvalithLinkerUIDCollisionType_Input, 10, 0x40);
    context.notifyLinkerUIDCollision(KorvalithLinkerUIDCollisionType_Output, 1, 0x41);
    context.notifyLinkerUIDCollision(KorvalithLinkerUIDCollisionType_Input, 99, 0x42); // unknown: ignored
    EXPECT_EQ(binary->findInput(10)->translatedUid, 0x40u);
    EXPECT_EQ(binary->findInput(11)->translatedUid, 11u);
    EXPECT_EQ(binary->findOutput(1)->translatedUid, 0x41u);
    EXPECT_EQ(context.translateUid(true, 1, true), std::make_pair(0x41u, true));
    EXPECT_EQ(context.translateUid(true, 7, true), std::make_pair(7u, false));
}

TEST_F(LinkContextTest, StackingLevelsAnswerForTheirConnectionsWhileTheirGraphIsPushed) {
    Details::ConnectionsOptions options;
    options.mConnections = {{1, 10}}; // output 1 of the first graph feeds input 10 of the second
    Details::LinkDataStacking stacking(package->mGraphs[0], package->mGraphs[0], options);
    stacking.mOutputsTranslation = {{5, 1}};
    LinkContext context(nullptr, *binary, 0x80000001u);
    {
        LinkContext::StackLevel level(context, stacking);
        ASSERT_EQ(context.mStackLevels.size(), 1u);
        // The first graph is pushed: its connected output renumbers the
        // level's own cell, not the binary's.
        context.notifyLinkerUIDCollision(KorvalithLinkerUIDCollisionType_Output, 1, 0x50);
        EXPECT_EQ(LinkContext::translate(level.mOutputsTranslation, 1), std::make_pair(0x50u, true));
        EXPECT_EQ(binary->findOutput(1)->translatedUid, 1u);
        EXPECT_EQ(context.getTranslated(true, 1, false), nullptr);
        // A UID of the stacking's own table leads to the binary's cell.
        EXPECT_EQ(context.getTranslated(true, 5, true), &binary->findOutput(1)->translatedUid);
        // Inputs are not looked up in a level still pushing its first graph.
        EXPECT_EQ(context.getTranslated(false, 10, true), &binary->findInput(10)->translatedUid);

        level.beginPost();
        context.notifyLinkerUIDCollision(KorvalithLinkerUIDCollisionType_Input, 10, 0x60);
        EXPECT_EQ(LinkContext::translate(level.mInputsTranslation, 10), std::make_pair(0x60u, true));
        EXPECT_EQ(binary->findInput(10)->translatedUid, 10u);
        context.notifyLinkerUIDCollision(KorvalithLinkerUIDCollisionType_Output, 1, 0x61);
        EXPECT_EQ(binary->findOutput(1)->translatedUid, 0x61u);
    }
    EXPECT_TRUE(context.mStackLevels.empty());
}

TEST_F(LinkContextTest, AStackingWithoutGraphsPushesNothing) {
    const GraphDesc without;
    Details::LinkDataStacking stacking(without, without, Details::ConnectionsOptions{});
    LinkContext context(nullptr, *binary, 1);
    EXPECT_FALSE(stacking.push(context));
    EXPECT_TRUE(context.mStackLevels.empty());
}

} // namespace
} // namespace Vantorel
