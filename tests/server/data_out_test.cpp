// The reply bodies of a loaded package: keys by input type, value forms,
// enumerations, presets and their order, output bodies.
#include "server/package/kvxar.h"
#include "server/reply/data_out.h"

#include "tests/server/server_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace Korvalith::QVR {
namespace {

using namespace testing;

// Every test gets its own temporary directory and a package loaded from it, so tests share no
// state and can run in any order.
class DataOutTest : public ::testing::Test {
protected:
    // Writes the fixture package to disk and loads it through the same request struct the code
    // under test takes. A fatal assertion in SetUp makes gtest skip the test body, so no test runs
    // on a package that failed to load.
    void SetUp() override {
        DataIn::Kvxar request;
        request.op = 1;
        request.file = dir.write("wood.kvxar", fixturePackage());
        request.name = "bricks";
        ASSERT_EQ(kvxar.initialize("ID", request), 0);
    }
    // Linear search by id. With no match it returns an empty object, whose lookups read as empty
    // strings or 0, so a wrong uid shows up as failed comparisons. An id written as an unsigned
    // number too large for int reads as 0 here and would not match.
    QJsonObject inputBody(const QJsonObject& graph, uint32_t uid) const {
        for (const QJsonValue input : graph.value("inputs").toArray())
            if (input.toObject().value("id").toInt() == int(uid)) return input.toObject();
        return {};
    }
    // Serializes the first graph directly, without going through set_response as the package test
    // does.
    QJsonObject graphBody() {
        DataOut::Graph graph;
        graph.initialize(kvxar.graphAt(0));
        return graph.to_json();
    }

    // Members are destroyed in reverse order, so the directory declared first outlives the package
    // loaded from it.
    korvalith::testing::TempDir dir;
    Kvxar kvxar;
};

QStringList keysOf(const QJsonObject& object) { return object.keys(); }

TEST_F(DataOutTest, InputBodiesHoldTheKeysOfTheirType) {
    const QJsonObject graph = graphBody();
    const QStringList common{"graphID", "guiDescription", "guiGroup", "guiVisibleIf", "guiWidget", "id", "identifier",
                             "isHeavyDuty", "label", "showAsPin", "type", "useCache", "userTag", "visibleIf"};
    QStringList numerical = common;
    numerical << "defaultValue" << "labelFalse" << "labelTrue" << "maxValue" << "minValue" << "sliderClamp"
              << "sliderStep" << "value";
    QStringList combo = numerical;
    combo << "enumValues";
    QStringList text = common;
    text << "defaultValue" << "value";
    QStringList image = common;
    image << "channelUse";
    // QJsonObject::keys() returns sorted names, so the expected lists must be sorted too:
    // "enumValues" is appended last but belongs between "defaultValue" and "graphID". The loop
    // takes pointers to sort the lists themselves, not copies.
    for (QStringList* keys : {&numerical, &combo, &text, &image}) keys->sort();
    EXPECT_EQ(keysOf(inputBody(graph, kRoughnessUid)), numerical);
    EXPECT_EQ(keysOf(inputBody(graph, kCountUid)), combo);
    EXPECT_EQ(keysOf(inputBody(graph, kLabelUid)), text);
    EXPECT_EQ(keysOf(inputBody(graph, kMaskUid)), image);
    EXPECT_EQ(keysOf(inputBody(graph, kOutputSizeUid)), numerical); // integer2: never an enumeration
}

TEST_F(DataOutTest, ValuesAreWrittenByTypeAndIntegersAsIntegers) {
    const QJsonObject graph = graphBody();
    const QJsonObject roughness = inputBody(graph, kRoughnessUid);
    // Exact comparison works because 0.25 and 0.5 have exact binary forms, so widening from float
    // to double changes nothing.
    EXPECT_EQ(roughness.value("value").toDouble(), 0.25);
    EXPECT_EQ(roughness.value("defaultValue").toDouble(), 0.25);
    EXPECT_EQ(roughness.value("sliderStep").toDouble(), 0.5);
    EXPECT_EQ(roughness.value("guiWidget").toString(), "Slider");
    const QJsonObject count = inputBody(graph, kCountUid);
    EXPECT_EQ(count.value("guiWidget").toString(), "Combobox");
    EXPECT_EQ(count.value("type").toString(), "integer");
    const QJsonArray enumValues = count.value("enumValues").toArray();
    ASSERT_EQ(enumValues.size(), 2); // the repeated value keeps its first label
    EXPECT_EQ(enumValues[0].toObject().value("first").toInt(), 1);
    EXPECT_EQ(enumValues[0].toObject().value("second").toString(), "one");
    const QJsonObject size = inputBody(graph, kOutputSizeUid);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(size.value("value").toArray(), (QJsonArray{8, 8}));
    EXPECT_TRUE(size.value("isHeavyDuty").toBool());
    const QJsonObject tint = inputBody(graph, kTintUid);
    EXPECT_EQ(tint.value("value").toArray(), (QJsonArray{0.5, 0.25, 1.0}));
    EXPECT_EQ(inputBody(graph, kLabelUid).value("value").toString(), "plank");
    EXPECT_EQ(inputBody(graph, kMaskUid).value("channelUse").toArray(), QJsonArray{"mask"});

    // Written text: integers without a fraction, uids above 2^31 unsigned,
    // a float widened from single precision.
    const std::string json = QJsonDocument(graph).toJson(QJsonDocument::Compact).toStdString();
    EXPECT_NE(json.find("\"value\":[8,8]"), std::string::npos);
    EXPECT_NE(json.find("\"uid\":" + std::to_string(kvxar.graphAt(0)->mInstanceUid)), std::string::npos);
    // Guards the check above: only a uid with the top bit set tells unsigned from signed output.
    // 0x80000000 must read 2147483648, where a signed 32-bit value would give -2147483648.
    EXPECT_GE(kvxar.graphAt(0)->mInstanceUid, 0x80000000u);
    EXPECT_NE(json.find("\"physicalSize\":[1.5,2,3]"), std::string::npos);
}

TEST_F(DataOutTest, PresetsAreListedByLabelWithTheBuiltInsFirstByByteOrder) {
    const QJsonArray presets = graphBody().value("presets").toArray();
    ASSERT_EQ(presets.size(), 3);
    // The list position and "index" differ: CUSTOM sorts before DEFAULT, yet keeps index 1.
    // Clients must use "index", not the position, to identify a preset.
    EXPECT_EQ(presets[0].toObject().value("label").toString(), "CUSTOM");
    EXPECT_EQ(presets[0].toObject().value("index").toInt(), 1);
    EXPECT_EQ(presets[1].toObject().value("label").toString(), "DEFAULT");
    EXPECT_EQ(presets[1].toObject().value("index").toInt(), 0);
    EXPECT_EQ(presets[2].toObject().value("label").toString(), "Rough");
    EXPECT_EQ(presets[2].toObject().value("index").toInt(), 2);
    // The two built-in presets must carry the same value text apart from the label inside it, so
    // swapping the label in one has to reproduce the other.
    EXPECT_EQ(presets[0].toObject().value("value"), presets[1].toObject().value("value").toString().replace("DEFAULT", "CUSTOM"));
}

TEST_F(DataOutTest, OutputAndPackageBodies) {
    DataOut::Kvxar package;
    ASSERT_EQ(kvxar.set_response(package), 0);
    const QJsonObject body = package.to_json();
    EXPECT_EQ(keysOf(body), (QStringList{"filename", "graphs", "name", "uuid", "version"}));
    EXPECT_EQ(body.value("uuid").toString(), "ID");
    const QJsonArray graphs = body.value("graphs").toArray();
    ASSERT_EQ(graphs.size(), 2);
    EXPECT_EQ(graphs[1].toObject().value("label").toString(), "Second");
    const QJsonArray outputs = graphs[0].toObject().value("outputs").toArray();
    ASSERT_EQ(outputs.size(), 3);
    const QJsonObject basecolor = outputs[0].toObject();
    EXPECT_EQ(basecolor.value("identifier").toString(), "basecolor");
    EXPECT_EQ(basecolor.value("defaultChannelUse").toString(), "baseColor");
    EXPECT_EQ(basecolor.value("channelUse").toArray(), QJsonArray{"baseColor"});
    EXPECT_EQ(basecolor.value("guiType").toString(), "image");
    EXPECT_EQ(basecolor.value("type").toString(), "image");
    EXPECT_EQ(basecolor.value("group").toString(), "Maps");
    // Only the number of keys is checked, so adding or removing an output key means updating this
    // count.
    EXPECT_EQ(keysOf(basecolor).size(), 16);
    EXPECT_EQ(outputs[1].toObject().value("format").toInt(), 28);
}

// Each table is probed at its last valid index and one past it, for example 10 and 11. The
// fallback text differs: widgets give "internalCount", the other two "unknown".
TEST_F(DataOutTest, TextTablesFallBackOutsideTheirRange) {
    EXPECT_EQ(Utils::kvxIOTypeToString(10), "integer4");
    EXPECT_EQ(Utils::kvxIOTypeToString(11), "unknown");
    EXPECT_EQ(Utils::kvxGuiWidgetToString(8), "Position");
    EXPECT_EQ(Utils::kvxGuiWidgetToString(9), "internalCount");
    EXPECT_EQ(Utils::kvxGuiTypeToString(3), "bool");
    EXPECT_EQ(Utils::kvxGuiTypeToString(4), "unknown");
    // 16777217 is 2^24 + 1, the first whole number a float cannot hold, so the conversion rounds
    // it to 16777216.
    EXPECT_EQ(Utils::valueToVector(Vantorel::Math::Vector3<int>{1, -2, 16777217}),
              (std::vector<float>{1.0f, -2.0f, 16777216.0f}));
}

} // namespace
} // namespace Korvalith::QVR
