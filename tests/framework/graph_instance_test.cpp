// Graph instances: input values from text, defaults and invalidation,
// added outputs and format overrides, and the state maps an instance tells
// about its end.
#include "framework/desc/package_desc.h"
#include "framework/instance/graph_instance.h"
#include "framework/instance/input_image.h"

#include "tests/framework/description_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace Vantorel {
namespace {

using fixtures::inputElement;
using fixtures::XmlElement;

// Drives one GraphInstance, built from a package parsed out of generated XML, through text and
// typed input values, resets, images, format overrides and outputs added at run time. The fixture
// queues every output once after construction, so a test starts with nothing pending. A test then
// changes an input and reads requested(), which reports the pending outputs and clears them in the
// same pass; a flag left unread therefore shows up in the next check. The last tests cover the uid
// counter for added outputs and the state maps that are told when an instance is destroyed.
XmlElement output(unsigned int uid, const std::string& type = "5") {
    return XmlElement("output").attr("uid", std::to_string(uid)).attr("type", type);
}


// One graph: image outputs 100, 200 and 300, a float output 400; inputs of
// every kind, each altering some of the outputs.
std::unique_ptr<PackageDesc> testPackage() {
    XmlElement graph("graph");
    // The arguments of inputElement are uid, type number, identifier, altered output uids and
    // default text. Input 2, for example, is a float3 that alters 200 and 300 and starts as 1,2,3.
    // The flag strings expected by the tests follow from these lists.
    graph.attr("pkgurl", "pkg://test")
        .child(XmlElement("outputs").child(output(100)).child(output(200)).child(output(300)).child(output(400, "0")))
        .child(XmlElement("inputs")
                   .child(inputElement(1, 0, "scalar", "100", "0.5"))
                   .child(inputElement(2, 2, "vector", "200,300", "1,2,3"))
                   .child(inputElement(3, 4, "count", "400", "7"))
                   .child(inputElement(4, 8, "pair", "100", "3,4"))
                   .child(inputElement(5, 6, "name", "200", "default"))
                   .child(inputElement(6, 5, "picture", "300"))
                   .child(inputElement(7, 3, "colour", "", "0,0,0,1")));
    const std::string text = fixtures::description({graph}, "1").str();
    auto package = std::make_unique<PackageDesc>();
    // ASSERT_TRUE would not compile here, because it returns void from a function that returns a
    // value. A failed parse is recorded and the package still returned; the size check in SetUp
    // then stops the test.
    EXPECT_TRUE(package->parseXml(text.c_str()));
    return package;
}

class GraphInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        package = testPackage();
        // Guards the index on the next line: a fatal failure in SetUp also keeps the test body
        // from running.
        ASSERT_EQ(package->mGraphs.size(), 1u);
        instance = std::make_unique<GraphInstance>(package->mGraphs[0]);
        // Consumes whatever is pending from construction. Without this pass the first requested()
        // of a test would mix it with the effect of the test's own change.
        for (auto& out : instance->mOutputs) out->queueRender();
    }
    // The cast to a reference throws std::bad_cast when T is not the value type of the input, so a
    // wrong type cannot go unnoticed. The uid must be one of the graph's, since findInput returns
    // null for others and the result is dereferenced.
    template <typename T>
    InputInstanceNumerical<T>& numerical(unsigned int uid) {
        return dynamic_cast<InputInstanceNumerical<T>&>(*instance->findInput(uid));
    }
    // Which of the outputs 100, 200, 300 and 400 were invalidated; clears them.
    std::string requested() {
        std::string flags;
        // queueRender returns true if the output was invalidated since it was last queued, and
        // queueing clears that. So "0110" means 200 and 300 were pending, and a second call
        // straight after gives "0000".
        for (unsigned int uid : {100u, 200u, 300u, 400u}) flags += instance->findOutput(uid)->queueRender() ? '1' : '0';
        return flags;
    }

    // Declared before the instance so that it is destroyed after it: the instance's inputs refer
    // to descriptions owned by this package.
    std::unique_ptr<PackageDesc> package;
    std::unique_ptr<GraphInstance> instance;
};

TEST_F(GraphInstanceTest, BuildsInstancesInDescriptionOrder) {
    // Instance uids have the top bit set. The next instance created gets the following number, so
    // no other instance may be created between the two compared here.
    EXPECT_NE(instance->mInstanceUid & 0x80000000u, 0u);
    GraphInstance second(package->mGraphs[0]);
    EXPECT_EQ(second.mInstanceUid, instance->mInstanceUid + 1);
    EXPECT_EQ(package->liveInstanceCount(), 2u);
    ASSERT_EQ(instance->mOutputs.size(), 4u);
    EXPECT_EQ(instance->mImageOutputs.size(), 3u);
    ASSERT_EQ(instance->mValueOutputs.size(), 1u);
    EXPECT_EQ(instance->mValueOutputs[0]->mDesc.mUid, 400u);
    ASSERT_EQ(instance->mInputs.size(), 7u);
    // Compares addresses, not contents: each input instance refers to the package's own
    // description and keeps the description's order.
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(&instance->mInputs[i]->mDesc, package->mGraphs[0].mInputs[i].get());
    EXPECT_EQ(instance->findInput(999), nullptr);
    EXPECT_EQ(instance->findOutput(999), nullptr);
    EXPECT_TRUE(instance->mOutputs[0]->mEnabled);
    EXPECT_FALSE(instance->mOutputs[0]->mDynamic);
    instance.reset();
    // Only the fixture's instance is gone; the local one still counts until the end of the test.
    EXPECT_EQ(package->liveInstanceCount(), 1u);
}

TEST_F(GraphInstanceTest, ScalarTextValues) {
    auto& scalar = numerical<float>(1);
    struct Case {
        const char* text;
        bool accepted;
        float value;
        const char* invalidated;
    };
    // The rows run in order on one input, so a rejected text must leave the value of the row
    // before. "0.5" is accepted but equals the current value and invalidates nothing. Leading
    // blanks and trailing text are ignored, so "  2.5xyz" gives 2.5, while "1e500" does not fit a
    // float and leaves 2.5 in place.
    const Case cases[] = {
        {"0.5", true, 0.5f, "0000"},    {"abc", false, 0.5f, "0000"}, {"  2.5xyz", true, 2.5f, "1000"},
        {"1e500", false, 2.5f, "0000"}, {"", false, 2.5f, "0000"},    {"-0.25", true, -0.25f, "1000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scalar.setValue(string(c.text)), c.accepted) << c.text;
        EXPECT_EQ(scalar.mValue, c.value) << c.text;
        EXPECT_EQ(requested(), c.invalidated) << c.text;
    }
    auto& count = numerical<int>(3);
    // 3000000000 is above the largest int, 2147483647, so the text is rejected and the default 7
    // stays.
    EXPECT_FALSE(count.setValue(string("3000000000")));
    EXPECT_EQ(count.mValue, 7);
    EXPECT_TRUE(count.setValue(string("-12")));
    EXPECT_EQ(count.getValueAsString(), "-12");
    // Covers both writes to the input: only the accepted -12 can have set the flag of output 400.
    EXPECT_EQ(requested(), "0001");
}

TEST_F(GraphInstanceTest, VectorTextValues) {
    auto& vector3 = numerical<Math::Vector3<float>>(2);
    struct Case {
        const char* text;
        bool accepted;
        Math::Vector3<float> value;
    };
    // Rows build on each other here too. Too few components reject the whole text, a surplus one
    // is ignored, and one that is no number reads as 0. An empty component in the middle also
    // reads as 0, but a missing last one rejects: "1,2," leaves 1,0,3 from the row before.
    const Case cases[] = {
        {"1,2", false, {1, 2, 3}},      {"1, 2,3", true, {1, 2, 3}},  {"4,5,6,7", true, {4, 5, 6}},
        {"a,2,3", true, {0, 2, 3}},     {"1,,3", true, {1, 0, 3}},    {"1,2,", false, {1, 0, 3}},
        {" 9 , 8 , 7 ", true, {9, 8, 7}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vector3.setValue(string(c.text)), c.accepted) << c.text;
        EXPECT_EQ(vector3.mValue.x, c.value.x) << c.text;
        EXPECT_EQ(vector3.mValue.y, c.value.y) << c.text;
        EXPECT_EQ(vector3.mValue.z, c.value.z) << c.text;
    }
    vector3.setValue(Math::Vector3<float>{1, 0.5f, 2});
    EXPECT_EQ(vector3.getValueAsString(), "1,0.5,2");
    auto& pair = numerical<Math::Vector2<int>>(4);
    // A component out of range is clamped to the largest int and the text accepted, unlike the
    // single integer in ScalarTextValues, which is rejected.
    EXPECT_TRUE(pair.setValue(string("3000000000,1")));
    EXPECT_EQ(pair.mValue.x, 2147483647);
    EXPECT_EQ(pair.mValue.y, 1);
    numerical<float>(1).setValue(1234567.0f);
    // The text keeps six significant digits, so 1234567 does not survive a round trip through it.
    EXPECT_EQ(numerical<float>(1).getValueAsString(), "1.23457e+06");
}

TEST_F(GraphInstanceTest, ResetAndDefaults) {
    auto& scalar = numerical<float>(1);
    EXPECT_FALSE(scalar.isNonDefault());
    scalar.reset();
    // Resetting an input that already holds its default is no change and must not cause a render.
    EXPECT_EQ(requested(), "0000");
    scalar.setValue(0.75f);
    EXPECT_TRUE(scalar.isNonDefault());
    EXPECT_EQ(requested(), "1000");
    scalar.reset();
    EXPECT_EQ(scalar.mValue, 0.5f);
    EXPECT_EQ(requested(), "1000");

    // NaN differs from everything, itself included.
    scalar.setValue(std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(scalar.isNonDefault());
    // Drops the flag set by the first NaN, so that the next check sees the second write alone.
    requested();
    scalar.setValue(std::numeric_limits<float>::quiet_NaN());
    // Since NaN does not compare equal to itself, writing it again counts as a change and
    // invalidates the output each time.
    EXPECT_EQ(requested(), "1000");
    scalar.reset();
    EXPECT_EQ(scalar.mValue, 0.5f);
    EXPECT_EQ(requested(), "1000");

    auto& vector3 = numerical<Math::Vector3<float>>(2);
    vector3.setValue(string("0,2,3"));
    // One differing component is enough, here x going from 1 to 0, and both outputs altered by
    // input 2 are invalidated.
    EXPECT_EQ(requested(), "0110");
    // Three floats of four bytes each, without padding.
    EXPECT_EQ(vector3.getRawValue().size(), 12u);
}

TEST_F(GraphInstanceTest, ModifiedAgainstStateBytes) {
    auto& vector3 = numerical<Math::Vector3<float>>(2);
    const float state[3] = {1, 2, 3};
    // A numerical input compares its value with the state bytes passed in, so the answer depends
    // on the state and asking does not use it up.
    EXPECT_FALSE(vector3.isModified(state));
    vector3.setValue(Math::Vector3<float>{1, 2, 4});
    EXPECT_TRUE(vector3.isModified(state));
    requested();

    auto& name = dynamic_cast<InputInstanceString&>(*instance->findInput(5));
    // A string ignores the state pointer and reports a change kept by the input itself. A fresh
    // one reports true once, even at its default, and the call clears the report.
    EXPECT_TRUE(name.isModified(nullptr));
    EXPECT_FALSE(name.isModified(nullptr));
    name.setString(string("default"));
    // Setting the text the input already holds neither marks it as changed nor invalidates output
    // 200.
    EXPECT_FALSE(name.isModified(nullptr));
    EXPECT_EQ(requested(), "0000");
    name.setString(string(""));
    EXPECT_TRUE(name.isNonDefault());
    EXPECT_TRUE(name.isModified(nullptr));
    EXPECT_EQ(requested(), "0100");
    name.reset();
    EXPECT_EQ(name.mValue, "default");
    // Going back to the default is a change like any other and has to be sent again.
    EXPECT_TRUE(name.isModified(nullptr));
}

TEST_F(GraphInstanceTest, ImageInputsTrackTheirImage) {
    auto& picture = dynamic_cast<InputInstanceImage&>(*instance->findInput(6));
    EXPECT_FALSE(picture.isModified(nullptr));
    EXPECT_FALSE(picture.isNonDefault());
    picture.setImage(nullptr);
    // Replacing no image with no image invalidates nothing.
    EXPECT_EQ(requested(), "0000");

    KorvalithTexture_ texture{};
    texture.width = 2;
    texture.height = 2;
    auto image = InputImage::create(texture, 0);
    picture.setImage(image);
    EXPECT_EQ(requested(), "0010");
    EXPECT_TRUE(picture.isModified(nullptr));  // the new image is dirty
    EXPECT_FALSE(picture.isModified(nullptr));
    picture.setImage(image);
    // Setting the same object again is no change, whatever its pixels hold.
    EXPECT_EQ(requested(), "0000");
    { InputImage::ScopedAccess access(image); }
    // Taking and releasing the access is enough to mark the image dirty, though no pixel was
    // written and the input still holds the same object.
    EXPECT_TRUE(picture.isModified(nullptr));
    picture.reset();
    EXPECT_EQ(picture.mImage, nullptr);
    EXPECT_EQ(requested(), "0010");
    // The image is gone, so this true comes from the input's own record of the removal, not from a
    // dirty image.
    EXPECT_TRUE(picture.isModified(nullptr));
}

TEST_F(GraphInstanceTest, FormatOverridesTrackTheirSources) {
    OutputInstance* target = instance->findOutput(100);
    OutputFormat format;
    format.mComponents[0].mOutputUid = 200;
    // Names the source 200 a second time; the dependency list checked below must still hold the
    // target once.
    format.mComponents[1].mOutputUid = 200;
    format.mComponents[2].mOutputUid = 12345; // no such output
    target->overrideFormat(format);
    EXPECT_TRUE(target->mFormatOverridden);
    // An unknown uid is stored as 0 and adds no dependency.
    EXPECT_EQ(target->mFormatOverride.mComponents[2].mOutputUid, 0u);
    EXPECT_EQ(instance->findOutput(200)->mDependentOutputs, (vector<OutputInstance*>{target}));
    // Overriding a format invalidates the output it is set on, not the outputs it reads from.
    EXPECT_EQ(requested(), "1000");

    // A change of an input altering 200 reaches 100 through it.
    numerical<Math::Vector3<float>>(2).setValue(Math::Vector3<float>{5, 5, 5});
    // Input 2 alters only 200 and 300 directly. The flag of 100 comes through the dependency that
    // the override registered on 200.
    EXPECT_EQ(requested(), "1110");

    format.mComponents[0].mOutputUid = 300;
    format.mComponents[1].mOutputUid = OutputFormat::kSelf;
    target->overrideFormat(format);
    // A new override first has to withdraw the dependencies of the old one. A leftover entry would
    // keep invalidating 100 for changes it no longer reads.
    EXPECT_TRUE(instance->findOutput(200)->mDependentOutputs.empty());
    EXPECT_EQ(instance->findOutput(300)->mDependentOutputs, (vector<OutputInstance*>{target}));

    OutputInstance* value = instance->findOutput(400);
    value->overrideFormat(format);
    // Output 400 is a float, which has no pixel format: the override is dropped and the stored one
    // keeps its defaults.
    EXPECT_FALSE(value->mFormatOverridden);
    EXPECT_EQ(value->mFormatOverride, OutputFormat());
}

TEST_F(GraphInstanceTest, AddedOutputsTakeFreshUidsAndTheirSourcesInputs) {
    OutputFormat format;
    format.mFormat = 12;
    format.mComponents[1].mOutputUid = 300;
    const OutputDesc& base = instance->findOutput(100)->mDesc;
    OutputInstance* first = instance->createOutput(format, base);
    OutputInstance* second = instance->createOutput(format, base);
    EXPECT_TRUE(first->mDynamic);
    EXPECT_GT(first->mDesc.mUid, 0x80000000u);
    EXPECT_GT(second->mDesc.mUid, first->mDesc.mUid);
    // findOutput does not know added outputs, although they are in mOutputs; they are reached
    // through the pointer createOutput returned.
    EXPECT_EQ(instance->findOutput(first->mDesc.mUid), nullptr);
    EXPECT_EQ(instance->mOutputs.size(), 6u);
    // Both added outputs join the image list, 3 + 2 = 5, and the value list keeps its single
    // entry.
    EXPECT_EQ(instance->mImageOutputs.size(), 5u);
    EXPECT_EQ(instance->mValueOutputs.size(), 1u);
    // The component naming the output itself names the base instead.
    EXPECT_EQ(first->mFormatOverride.mComponents[0].mOutputUid, 100u);
    EXPECT_EQ(first->mFormatOverride.mFormat, 12);
    // The base's altering inputs are kept; a base without any takes those of
    // every output the components read: inputs 1 and 4 alter 100, inputs 2
    // and 6 alter 300.
    EXPECT_EQ(first->mDesc.mAlteringInputUids, (vector<unsigned int>{1, 4}));
    // Works on a copy with the same uid 100, so the package's description keeps its inputs for the
    // other instances.
    OutputDesc bare = base;
    bare.mAlteringInputUids.clear();
    OutputInstance* derived = instance->createOutput(format, bare);
    EXPECT_EQ(derived->mDesc.mAlteringInputUids, (vector<unsigned int>{1, 2, 4, 6}));
    // The three added outputs each read 100 and each is listed once, however many of its
    // components name 100.
    EXPECT_EQ(instance->findOutput(100)->mDependentOutputs.size(), 3u);

    // On another instance the counter goes on.
    GraphInstance other(package->mGraphs[0]);
    OutputInstance* third = other.createOutput(OutputFormat(), base);
    // The counter is not restarted per instance, so uids of outputs added to different instances
    // of this graph do not collide.
    EXPECT_EQ(third->mDesc.mUid, derived->mDesc.mUid + 1);
    EXPECT_EQ(third->mFormatOverride.mComponents[3].mOutputUid, 100u);
}

TEST(GraphInstanceUidTest, AnOutputUidAboveTheCounterWins) {
    const std::string text = fixtures::description(
        {XmlElement("graph").child(XmlElement("outputs").child(output(100)).child(output(0xF0000000u)))}, "1").str();
    PackageDesc package;
    ASSERT_TRUE(package.parseXml(text.c_str()));
    GraphInstance instance(package.mGraphs[0]);
    OutputInstance* added = instance.createOutput(OutputFormat(), instance.mOutputs[0]->mDesc);
    // The counter has to pass the highest uid in the description: 0xF0000000 is taken, so the
    // first added output gets 0xF0000001.
    EXPECT_EQ(added->mDesc.mUid, 0xF0000001u);
    // An added output can serve as the base of another, which simply takes the next number.
    EXPECT_EQ(instance.createOutput(OutputFormat(), added->mDesc)->mDesc.mUid, 0xF0000002u);
}

// Keeps every uid it is told about in a list, so that a test can see a second notification as well
// as a lacking one.
class RecordingStates : public Details::PluggedStates {
public:
    void notifyDeleted(unsigned int instanceUid) override { deleted.push_back(instanceUid); }
    std::vector<unsigned int> deleted;
};

TEST_F(GraphInstanceTest, StateMapsHearOfTheInstancesEnd) {
    RecordingStates a, b, never;
    instance->plugState(&a);
    instance->plugState(&b);
    instance->plugState(&never);
    instance->unplugState(&never);
    // Unplugging a map that is no longer plugged changes nothing; the other two stay.
    instance->unplugState(&never);
    EXPECT_EQ(instance->mStates.size(), 2u);
    // Read before the reset, as the instance is gone when the lists are compared.
    const unsigned int uid = instance->mInstanceUid;
    instance.reset();
    // A list of exactly one uid: each plugged map is told once.
    EXPECT_EQ(a.deleted, (std::vector<unsigned int>{uid}));
    EXPECT_EQ(b.deleted, (std::vector<unsigned int>{uid}));
    EXPECT_TRUE(never.deleted.empty());
}

} // namespace
} // namespace Vantorel
