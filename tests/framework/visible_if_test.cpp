// Visibility conditions of inputs, read and evaluated against the graph
// instance's inputs.
#include "framework/desc/package_desc.h"
#include "framework/instance/graph_instance.h"
#include "framework/instance/visible_if.h"
#include "tests/framework/description_fixture.h"

#include <gtest/gtest.h>

namespace Vantorel {
namespace {

// Checks the text conditions that decide whether an input is shown. SetUp loads a one-graph
// package description and makes an instance, with input 1 as the subject. Most tests put a
// condition on that subject and ask whether it is visible; the last one calls the name resolver
// directly. Expected results rest on the starting values a = 1, toggle = 0, count = 0 and c =
// (0.25, 0.75), unless a test changes them.
class VisibleIfTest : public ::testing::Test {
protected:
    void SetUp() override {
        using fixtures::XmlElement;
        auto input = [](unsigned int uid, int type, const char* identifier, const char* defaultValue,
                        const char* widget) {
            XmlElement element = fixtures::inputElement(uid, type, identifier, "1", defaultValue);
            XmlElement gui("inputgui");
            gui.attr("widget", widget);
            // Only the subject gets a condition, and visible() overwrites this text before it asks
            // for a result.
            if (uid == 1) gui.attr("visibleif", "placeholder");
            return element.child(gui);
        };
        const std::string text =
            fixtures::description({fixtures::simpleGraph(
                                      "g", {input(1, KorvalithIOType_Float, "a", "1", "slider"),
                                            input(2, KorvalithIOType_Integer, "toggle", "0", "togglebutton"),
                                            input(3, KorvalithIOType_Integer, "count", "0", "slider"),
                                            input(4, KorvalithIOType_Float2, "c", "0.25,0.75", "slider"),
                                            input(5, KorvalithIOType_String, "s", "text", "slider"),
                                            input(6, KorvalithIOType_Image, "img", "", "slider")})},
                                  "1")
                .str();
        package = std::make_unique<PackageDesc>("a", 1, text.c_str(), OutputOptions());
        // A fatal failure in SetUp keeps the test body from running, so the bodies can use the
        // graph and the subject without checking.
        ASSERT_EQ(package->mGraphs.size(), 1u);
        instance = std::make_unique<GraphInstance>(package->mGraphs[0]);
        subject = instance->findInput(1);
        ASSERT_NE(subject, nullptr);
        ASSERT_EQ(subject->mDesc.mGuiWidget, unsigned(GuiWidget_Slider));
        ASSERT_EQ(instance->findInput(2)->mDesc.mGuiWidget, unsigned(GuiWidget_ToggleButton));
    }

    bool visible(const std::string& condition) {
        // The condition belongs to the description, which is const when seen from here. It is
        // written in place and stays until the next call.
        const_cast<InputDescBase&>(subject->mDesc).mGuiVisibleIf = condition;
        return subject->IsVisible();
    }
    void setInt(unsigned int uid, int value) {
        // Meant for integer inputs, 2 and 3 here: the reference cast throws std::bad_cast for
        // another type.
        dynamic_cast<InputInstanceNumerical<int>&>(*instance->findInput(uid)).setValue(value);
    }

    std::unique_ptr<PackageDesc> package;
    // Declared after the package, so it is destroyed first, while the descriptions it was built
    // from still exist.
    std::unique_ptr<GraphInstance> instance;
    InputInstanceBase* subject = nullptr;
};

// 2 - 1 - 1 == 0 holds only when grouped from the left; 2 - (1 - 1) would give 2. In 1 + 2) * 0
// the sum 3 decides, since multiplying it by 0 would hide the input. A bare unknown name counts as
// true, yet comparing it with 0 gives false.
TEST_F(VisibleIfTest, ConditionsEvaluateAgainstTheInputs) {
    struct Case {
        const char* condition;
        bool visible;
    } cases[] = {
        {"", true},
        {"   \t", true},
        {"input.a == 1", true},
        {"input.a != 1", false},
        {"input[\"a\"] == 1", true},
        {"input[\"a\"] != 1", false},
        {"input.toggle", false},
        {"!input.toggle", true},
        {"input.count", false},
        {"input.nothere == 0", false},
        {"input.nothere", true},
        {"input.c.y > 0.5", true},
        {"input.c.x > 0.5", false},
        {"input.c.z", true}, // no such component: nothing queued
        {"1 + 2 * 3 == 7", true},
        {"(1 + 2) * 3 == 7", false},
        {"[1 + 2] * 3 == 9", true},
        {"!!input.a", true},
        {"1 + 2) * 0", true},
        {"input.a = 1", true},
        {"input.a = 0", true},
        {"Input.a == 0", true},
        {"1 2", true},
        {"input.s == 0", true},
        {"input.img == 0 && input.img + 1 == 1", true},
        {"-input.a < 0", true},
        // Prefix operators are left-associative too: the second "-" moves
        // the first behind "0 <", so it negates the comparison.
        {"-input.a < 0 && - -1 == 1", false},
        {"2 - 1 - 1 == 0", true},
        {"1 / 0 > 1000", true},
        {"0 / 0", true}, // NaN reads as true
        {"true && false", false},
        {"t r u e", true},
        {"false || 0", false},
        {"input.a > 0.5 || input.count >= 1", true},
        {"0x10 == 16", true},
        {"1e2 == 100 && .5 == 0.5", true},
        {"(((1 == 2)", false}, // brackets left open are ignored
        {"-", true},
        {"input[\"a", true},
        {"input[\"a\" == 1", true},
    };
    for (const Case& c : cases) EXPECT_EQ(visible(c.condition), c.visible) << c.condition;
}

TEST_F(VisibleIfTest, IntegerWidgetsAndChangedValues) {
    setInt(2, 1);
    EXPECT_TRUE(visible("input.toggle"));
    setInt(3, 2);
    EXPECT_TRUE(visible("input.count"));
    // Needs both changes made so far: toggle is still 1 and count is now 2.
    EXPECT_TRUE(visible("input.count == 2 && input.toggle"));
    setInt(3, 0);
    EXPECT_FALSE(visible("input.count"));
}

TEST_F(VisibleIfTest, MalformedTextEndsTheReadingInsteadOfLooping) {
    // A bracketed reference whose name is too long moves by nothing.
    EXPECT_TRUE(visible("input[\"" + std::string(200, 'a') + "\"] == 1"));
    EXPECT_TRUE(visible("input.a == 1 && input[\"a b\"]"));
    // A dotted name is cut after 127 characters; the rest ends the reading.
    EXPECT_TRUE(visible("input." + std::string(200, 'z')));
    // Deep nesting is bounded.
    EXPECT_TRUE(visible(std::string(100000, '(') + "0"));
    // 200 balanced levels are still read through to the 0, which hides the input, so the nesting
    // bound must lie beyond that.
    EXPECT_FALSE(visible(std::string(200, '(') + "0" + std::string(200, ')')));
    // An even number of negations would leave 0 and hide the input, so a visible result means the
    // reading stopped early.
    EXPECT_TRUE(visible(std::string(100000, '!') + "0"));
}

TEST_F(VisibleIfTest, TheResolverFindsInputsByExactIdentifier) {
    VisibleIf::DefaultFunctor resolver(*subject);
    EXPECT_TRUE(resolver.isValid("c"));
    EXPECT_FALSE(resolver.isValid("C"));
    // Starts as true, so the check below shows that a successful call clears it.
    bool error = true;
    const Node node = resolver("c", 1, error);
    EXPECT_FALSE(error);
    EXPECT_EQ(node.kind, Node::Kind_Input);
    EXPECT_EQ(node.op, 18);
    // c has two components, so index 1 is the last valid one and 2 is refused.
    resolver("c", 2, error);
    EXPECT_TRUE(error);
    resolver("img", 0, error);
    EXPECT_FALSE(error);
    // A missing name is not an error but becomes a boolean node, in line with the bare unknown
    // name that shows the input above.
    EXPECT_EQ(resolver("missing", 0, error).kind, Node::Kind_Boolean);
    EXPECT_FALSE(error);
}

} // namespace
} // namespace Vantorel
