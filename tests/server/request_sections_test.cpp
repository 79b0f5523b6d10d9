// The request sections as the protocol reads them: typed getters, the
// section readers' defaults and conversions, and every validator's order
// and message.
#include "server/protocol/json_getters.h"
#include "server/protocol/section_readers.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>

namespace Korvalith::QVR {
namespace {

// Feeds short JSON texts to the getters, section readers and validators, and pins the values,
// return codes and messages that come back. A text becomes a QJsonObject, a reader turns one
// section of it into a DataIn record, and that record's own validate method judges it. The readers
// used here return no code: a bad member becomes a default or an empty value, which the validator
// then reports as code 2 with a message. The tests share no state, so they can run in any order. A
// literal that doesn't parse yields an empty object, so a typing slip shows up as missing members.
QJsonObject json(const char* text) { return QJsonDocument::fromJson(text).object(); }

// The getters answer 0 for read, 2 for missing and 3 for mistyped. One variable runs through the
// integer checks so that its old value shows what a call did: codes 2 and 3 leave 42 in place,
// while a number that doesn't fit still returns 0 and overwrites it with 0.
TEST(JsonGettersTest, MissingMistypedAndConvertedMembers) {
    const QJsonObject object = json(R"({"n": 3.5, "i": 7, "big": 1e12, "neg": -1, "s": "x", "b": true, "a": [1], "o": 5})");
    int32_t integer = 42;
    EXPECT_EQ(Utils::get_json_data(object, "none", integer), 2);
    EXPECT_EQ(integer, 42);
    EXPECT_EQ(Utils::get_json_data(object, "s", integer), 3);
    EXPECT_EQ(integer, 42);
    EXPECT_EQ(Utils::get_json_data(object, "n", integer), 0);
    EXPECT_EQ(integer, 0); // not a whole number
    EXPECT_EQ(Utils::get_json_data(object, "big", integer), 0);
    EXPECT_EQ(integer, 0); // beyond the 32-bit range
    EXPECT_EQ(Utils::get_json_data(object, "i", integer), 0);
    EXPECT_EQ(integer, 7);

    // The unsigned getter wraps where the signed one gives 0. 1e12 is 232 * 2^32 + 3567587328, so
    // 3567587328 is stored, and -1 becomes 2^32 - 1.
    uint32_t unsignedValue = 0;
    EXPECT_EQ(Utils::get_json_data(object, "neg", unsignedValue), 0);
    EXPECT_EQ(unsignedValue, 4294967295u);
    EXPECT_EQ(Utils::get_json_data(object, "big", unsignedValue), 0);
    EXPECT_EQ(unsignedValue, uint32_t(1000000000000ull));
    EXPECT_EQ(Utils::low32OfTruncated(1e300), 0xFFFFFFFFu); // saturated to 2^63 - 1
    // The fraction is cut toward zero before the low bits are taken: -2.9 becomes -2, which is
    // 0xFFFFFFFE. Rounding down would give 0xFFFFFFFD.
    EXPECT_EQ(Utils::low32OfTruncated(-2.9), 0xFFFFFFFEu);

    float single = 0;
    EXPECT_EQ(Utils::get_json_data(object, "n", single), 0);
    EXPECT_EQ(single, 3.5f);
    // A double too large for a float becomes infinity, not the largest finite float.
    EXPECT_EQ(Utils::nearestFloat(1e300), std::numeric_limits<float>::infinity());

    QJsonObject nested;
    // The member holds 5, yet the call reports success and hands back an empty object, while the
    // array getter below refuses a wrong type with 3. The return code alone therefore doesn't show
    // that a section had the wrong type.
    EXPECT_EQ(Utils::get_json_data(object, "o", nested), 0); // never mistyped
    EXPECT_TRUE(nested.isEmpty());
    QJsonArray array;
    EXPECT_EQ(Utils::get_json_data(object, "s", array), 3);
    bool flag = false;
    // Numbers aren't taken as truth values: 7 is refused as a boolean, just as it is refused as
    // text below.
    EXPECT_EQ(Utils::get_json_data(object, "i", flag), 3);
    EXPECT_EQ(Utils::get_json_data(object, "b", flag), 0);
    EXPECT_TRUE(flag);
    std::string text;
    EXPECT_EQ(Utils::get_json_data(object, "i", text), 3);
    EXPECT_EQ(Utils::get_json_data(object, "s", text), 0);
    EXPECT_EQ(text, "x");
}

TEST(SectionReadersTest, OutputSizeTakesOnlyAPairOfNumbers) {
    struct Case {
        const char* value;
        std::vector<int32_t> expected;
    };
    // A wrong count or a non-number drops the whole pair, but a fraction doesn't: 10.5 is a
    // number, so the pair stays and that element becomes 0, the same conversion the integer getter
    // makes.
    const Case cases[] = {{"[512, 256]", {512, 256}}, {"[1, 2, 3]", {}}, {"[1]", {}},
                          {"[\"10\", 10]", {}},       {"[10.5, 10]", {0, 10}}, {"7", {}}};
    for (const Case& c : cases) {
        // The value is pasted in as raw JSON text, so a row can hold something that isn't an array
        // at all, such as 7.
        const std::string text = std::string(R"({"kvxar": {"$outputsize": )") + c.value + "}}";
        EXPECT_EQ(Parser::kvxar_get(json(text.c_str())).outputsize, c.expected) << c.value;
    }
}

TEST(SectionReadersTest, InputValuesAreReadByTheTypeWord) {
    struct Case {
        const char* input;
        std::vector<float> values;
        std::string text;
    };
    // The type word picks which field is filled. A scalar of the wrong JSON type leaves the values
    // empty, whereas a bad element inside an array becomes 0 and keeps its place, so [1.5, 2,
    // null] reads as 0, 2, 0. The length isn't forced to match the type: float3 with two numbers
    // gives two values. A bool fills neither field, which is why the validator later refuses it.
    const Case cases[] = {
        {R"({"type": "integer", "value": 2.5})", {0.0f}, ""},
        {R"({"type": "integer", "value": -3})", {-3.0f}, ""},
        {R"({"type": "float", "value": "1"})", {}, ""},
        {R"({"type": "float3", "value": [1, 0.5]})", {1.0f, 0.5f}, ""},
        {R"({"type": "float2", "value": [1, "x"]})", {1.0f, 0.0f}, ""},
        {R"({"type": "integer3", "value": [1.5, 2, null]})", {0.0f, 2.0f, 0.0f}, ""},
        {R"({"type": "image", "value": "a.png"})", {}, "a.png"},
        {R"({"type": "string", "value": 3})", {}, ""},
        {R"({"type": "bool", "value": 1})", {}, ""},
    };
    for (const Case& c : cases) {
        // The rows hold the section's contents alone; the enclosing "input" member is added here
        // because the reader looks the section up by that name.
        const DataIn::Input input = Parser::input_get(QJsonObject{{"input", json(c.input)}});
        EXPECT_EQ(input.values, c.values) << c.input;
        EXPECT_EQ(input.string_value, c.text) << c.input;
    }
    // The identifier is read as unsigned, so -1 wraps to the largest 32-bit value instead of being
    // refused at this stage.
    EXPECT_EQ(Parser::input_get(json(R"({"input": {"id": -1}})")).id, 4294967295u);
}

TEST(SectionReadersTest, RenderOutputsKeepTheLastEntryPerIdentifier) {
    // The entries cover a repeated identifier, an element that isn't an object, and an entry with
    // fields left out. Four elements end up as three outputs because the second "a" takes the
    // place of the first.
    const DataIn::Render render = Parser::render_get(json(R"({"render": {"path": "/tmp", "outputs": [
        {"identifier": "a", "format": "PNG", "bitdepth": "8", "enabled": false},
        {"identifier": "a", "format": "TIF", "bitdepth": "16", "enabled": 0},
        7,
        {"identifier": "b", "format": "JPG"}]}})"));
    ASSERT_EQ(render.outputs.size(), 3u); // "a", "b" and the empty identifier of the non-object
    // The later entry replaces the earlier one whole instead of being merged into it. The first
    // "a" was disabled, so a merge would leave enabled false; the record shows true, the default
    // used when the member isn't a boolean.
    const DataIn::Output& a = render.outputs.at("a");
    EXPECT_EQ(a.format, "TIF");
    EXPECT_TRUE(a.enabled); // 0 is not a boolean
    EXPECT_TRUE(render.outputs.count(""));
}

// One validator run on a request's "data"; its code and message.
struct Validation {
    // JSON text of the request's data object, parsed afresh for each run.
    const char* data;
    // A std::function gives the validators of different record types one signature, so that they
    // fit in one table.
    std::function<int32_t(const QJsonObject&, std::string&)> run;
    const char* message; // empty: valid
};

TEST(ValidatorsTest, EachFailsOnItsFirstAbsentFieldWithItsMessage) {
    // Each lambda reads the section and validates the record in one step, so a row checks reader
    // and validator together. The same validate name exists on several records:
    // kvxar_render_validate is called on both the app and the render record, and
    // kvxar_update_validate on both the kvxar and the input record.
    auto appAdd = [](const QJsonObject& d, std::string& m) { return Parser::app_get(d).app_add_validate(m); };
    auto appPid = [](const QJsonObject& d, std::string& m) { return Parser::app_get(d).app_remove_validate(m); };
    auto appRender = [](const QJsonObject& d, std::string& m) { return Parser::app_get(d).kvxar_render_validate(m); };
    auto load = [](const QJsonObject& d, std::string& m) { return Parser::kvxar_get(d).kvxar_load_validate(m); };
    auto update = [](const QJsonObject& d, std::string& m) { return Parser::kvxar_get(d).kvxar_update_validate(m); };
    auto input = [](const QJsonObject& d, std::string& m) { return Parser::input_get(d).kvxar_update_validate(m); };
    auto render = [](const QJsonObject& d, std::string& m) { return Parser::render_get(d).kvxar_render_validate(m); };
    auto presetAdd = [](const QJsonObject& d, std::string& m) { return Parser::preset_get(d).preset_add_validate(m); };
    auto presetLoad = [](const QJsonObject& d, std::string& m) { return Parser::preset_get(d).preset_load_validate(m); };
    // Most rows spoil one field and keep the rest good, so the message can have one cause. Some
    // show the order as well: the row with an empty host also lacks a port, and host is what gets
    // reported. Limits are tested at their edges, with ports 0 and 65536 refused. Errors within a
    // render output carry the prefix [input], not [render]; clients see these texts, so a change
    // to them is a change of protocol.
    const Validation cases[] = {
        {R"({})", appPid, "Error with key [app][pid]"},
        {R"({"app": 5})", appPid, "Error with key [app][pid]"},
        {R"({"app": {"pid": "1"}})", appPid, "Error with key [app][pid]"},
        {R"({"app": {"pid": -1}})", appPid, "Error with key [app][pid]"},
        {R"({"app": {"pid": 3.5}})", appPid, ""},
        {R"({"app": {"pid": 1, "port": 1, "host": "h", "name": "n"}})", appAdd, "Error with key [app][key]"},
        {R"({"app": {"pid": 1, "host": "", "key": "k", "name": "n"}})", appAdd, "Error with key [app][host]"},
        {R"({"app": {"pid": 1, "host": "h/x", "port": 1, "key": "k", "name": "n"}})", appAdd,
         "Error with key [app][host]"},
        {R"({"app": {"pid": 1, "host": "h", "port": 0, "key": "k", "name": "n"}})", appAdd,
         "Error with key [app][port]"},
        {R"({"app": {"pid": 1, "host": "h", "port": 65536, "key": "k", "name": "n"}})", appAdd,
         "Error with key [app][port]"},
        {R"({"app": {"pid": 1, "host": "::1", "port": 80, "key": "k", "name": "n"}})", appAdd, ""},
        {R"({"app": {"pid": 1, "host": "localhost"}})", appRender, "Error with key [app][port]"},
        {R"({"kvxar": {"file": "f", "name": "n"}})", load, "Error with key [kvxar][op]"},
        {R"({"kvxar": {"op": 0, "name": "n"}})", load, "Error with key [kvxar][file]"},
        {R"({"kvxar": {"op": 0, "file": "f"}})", load, "Error with key [kvxar][name]"},
        // Only operation 1 needs the identifier: 0 makes one, 2 names its source.
        {R"({"kvxar": {"op": 1, "file": "f", "name": "n"}})", load, "Error with key [kvxar][uuid]"},
        {R"({"kvxar": {"op": 1, "uuid": "", "file": "f", "name": "n"}})", load, "Error with key [kvxar][uuid]"},
        {R"({"kvxar": {"op": 1, "uuid": "x", "file": "f", "name": "n"}})", load, ""},
        {R"({"kvxar": {"op": 0, "file": "f", "name": "n"}})", load, ""},
        {R"({"kvxar": {"uuid": "u"}})", update, "Error with key [kvxar][graph_idx]"},
        {R"({"kvxar": {"uuid": "u", "graph_idx": "0"}})", update, "Error with key [kvxar][graph_idx]"},
        {R"({"kvxar": {"uuid": "u", "graph_idx": -2}})", update, ""},
        {R"({"kvxar": {"graph_idx": 0}})", update, "Error with key [kvxar][uuid]"},
        {R"({"input": {"id": 0, "identifier": "i", "type": "float", "value": 1}})", input, "Error with key [input][id]"},
        {R"({"input": {"id": 1, "type": "float", "value": 1}})", input, "Error with key [input][identifier]"},
        {R"({"input": {"id": 1, "identifier": "i", "value": 1}})", input, "Error with key [input][type]"},
        {R"({"input": {"id": 1, "identifier": "i", "type": "float", "value": "1"}})", input,
         "Error with key [input][value]"},
        {R"({"input": {"id": 1, "identifier": "i", "type": "bool", "value": 1}})", input,
         "Error with key [input][value]"},
        {R"({"input": {"id": 1, "identifier": "i", "type": "image", "value": ""}})", input,
         "Error with key [input][value]"},
        {R"({"input": {"id": 1, "identifier": "i", "type": "float3", "value": [1, 2]}})", input, ""},
        {R"({"render": {"outputs": [{"identifier": "a", "format": "PNG", "bitdepth": "8"}]}})", render,
         "Error with key [render][path]"},
        {R"({"render": {"path": "p", "outputs": []}})", render, "Error with key [render][outputs]"},
        {R"({"render": {"path": "p", "outputs": [{"format": "PNG", "bitdepth": "8"}]}})", render,
         "Error with key [input][identifier]"},
        {R"({"render": {"path": "p", "outputs": [{"identifier": "b", "format": "PNG", "bitdepth": "8"},
                                                  {"identifier": "a", "bitdepth": "8"}]}})",
         render, "Error with key [input][format]"},
        {R"({"render": {"path": "p", "outputs": [{"identifier": "a", "format": "PNG"}]}})", render,
         "Error with key [input][bitdepth]"},
        // A NUL in a text that is or becomes a path counts as absent.
        {R"({"render": {"path": "/tmp/x\u0000/y", "outputs": [{"identifier": "a", "format": "PNG", "bitdepth": "8"}]}})",
         render, "Error with key [render][path]"},
        {R"({"render": {"path": "p", "outputs": [{"identifier": "a\u0000", "format": "PNG", "bitdepth": "8"}]}})",
         render, "Error with key [input][identifier]"},
        {R"({"kvxar": {"op": 0, "file": "f\u0000.kvxar", "name": "n"}})", load, "Error with key [kvxar][file]"},
        {R"({"kvxar": {"op": 0, "file": "f", "name": "\u0000"}})", load, "Error with key [kvxar][name]"},
        {R"({"input": {"id": 1, "identifier": "i\u0000", "type": "float", "value": 1}})", input,
         "Error with key [input][identifier]"},
        {R"({"input": {"id": 1, "identifier": "i", "type": "image", "value": "/a.png\u0000"}})", input,
         "Error with key [input][value]"},
        {R"({"input": {"id": 1, "identifier": "i", "type": "string", "value": "a\u0000b"}})", input, ""},
        {R"({"preset": {"name": ""}})", presetAdd, "Error with key [preset][name]"},
        {R"({"preset": {"name": "n"}})", presetLoad, "Error with key [preset][value]"},
    };
    for (const Validation& c : cases) {
        // Filled beforehand so that a valid run can be shown to leave the caller's message alone,
        // not merely to leave it empty.
        std::string message = "untouched";
        const int32_t code = c.run(json(c.data), message);
        const bool valid = std::string(c.message).empty();
        // Failures share code 2 whichever field is at fault, so the message is what tells them
        // apart.
        EXPECT_EQ(code, valid ? 0 : 2) << c.data;
        EXPECT_EQ(message, valid ? "untouched" : c.message) << c.data;
    }
}

TEST(ValidatorsTest, ARawNulInsideAStringIsRefusedLikeAnEscapedOne) {
    // An array rather than a pointer, so that sizeof counts past the embedded NUL. One is taken
    // off below for the terminator that the compiler adds.
    const char render[] = "{\"render\": {\"path\": \"/tmp/victim.txt\0\", \"outputs\": "
                          "[{\"identifier\": \"a\", \"format\": \"PNG\", \"bitdepth\": \"8\"}]}}";
    // The json() helper can't be used here: it takes a plain C string, which would end at the NUL
    // in the middle of the path and leave broken JSON.
    const QJsonObject data = QJsonDocument::fromJson(QByteArray(render, int(sizeof(render) - 1))).object();
    const DataIn::Render record = Parser::render_get(data);
    // The length is passed because 15 visible characters plus the NUL make 16 bytes. Without it
    // the expected string would stop at 15 and the comparison would fail.
    ASSERT_EQ(record.path, std::string("/tmp/victim.txt\0", 16)); // the reader keeps the byte
    std::string message;
    EXPECT_EQ(record.kvxar_render_validate(message), 2);
    EXPECT_EQ(message, "Error with key [render][path]");
}

TEST(ValidatorsTest, PackageAddFillsItsDefaultsOnlyWhenValid) {
    // Not const, because validation also writes to the record: it fills in what the request left
    // out.
    DataIn::Kvxar kvxar = Parser::kvxar_get(json(R"({"kvxar": {"op": 0, "file": "f", "name": "n"}})"));
    std::string message;
    ASSERT_EQ(kvxar.kvxar_load_validate(message), 0);
    EXPECT_EQ(kvxar.outputsize, (std::vector<int32_t>{10, 10}));
    EXPECT_EQ(kvxar.normal_format, 1);
    // Lacks file and name, so validation fails. The record must then still hold the reader's own
    // marks for absent values, an empty size and -1, with no default filled in halfway.
    DataIn::Kvxar invalid = Parser::kvxar_get(json(R"({"kvxar": {"op": 0}})"));
    EXPECT_EQ(invalid.kvxar_load_validate(message), 2);
    EXPECT_TRUE(invalid.outputsize.empty());
    EXPECT_EQ(invalid.normal_format, -1);
}

} // namespace
} // namespace Korvalith::QVR
