/*
 * Turns filled records into JSON objects, reading nothing but the records, so the framework
 * objects they came from may have changed or gone by then. A package body nests its graphs, and a
 * graph body nests its inputs, outputs and presets, each record writing its own object. Inputs
 * also have a short form with just their visibility, which a graph wraps together with a preset
 * text. Numerical values are shaped by the type word stored in the record, so that word must be
 * set before the body is written.
 */
#include "server/reply/data_out.h"

#include "server/reply/json_values.h"

#include <QJsonArray>

#include <cmath>

namespace Korvalith::QVR::DataOut {

namespace {

using Json::numericalValue;
using Json::truncatedInt;

QJsonArray jsonTexts(const std::vector<std::string>& values) {
    QJsonArray array;
    for (const std::string& value : values) array.append(Json::text(value));
    return array;
}

// Pairs in an array keep the values as numbers, which object keys could not be. They come out in
// ascending value: 0 "Off" and 1 "On" give [{"first":0,"second":"Off"},{"first":1,"second":"On"}].
QJsonArray enumJson(const std::map<int32_t, std::string>& enumValues) {
    QJsonArray array;
    for (const auto& [value, label] : enumValues) {
        QJsonObject pair;
        pair.insert("first", value);
        pair.insert("second", Json::text(label));
        array.append(pair);
    }
    return array;
}

// Works for any map whose values have to_json. The keys are dropped and only set the order, so
// whatever a reader needs from a key must also be in the record's own body.
template <typename Map>
QJsonArray bodies(const Map& records) {
    QJsonArray array;
    for (const auto& entry : records) array.append(entry.second.to_json());
    return array;
}

} // namespace

QJsonObject Preset::to_json() const {
    QJsonObject body;
    body.insert("index", index);
    body.insert("label", Json::text(label));
    body.insert("value", Json::text(value));
    return body;
}

QJsonObject Input::to_json() const {
    QJsonObject body;
    // Uids are unsigned 32-bit numbers, and the wider signed type keeps their upper half positive:
    // 3000000000 would become -1294967296 as a 32-bit int.
    body.insert("graphID", qint64(graphID));
    body.insert("guiDescription", Json::text(guiDescription));
    body.insert("guiGroup", Json::text(guiGroup));
    body.insert("guiVisibleIf", Json::text(guiVisibleIf));
    body.insert("guiWidget", Json::text(guiWidget));
    body.insert("id", qint64(id));
    body.insert("identifier", Json::text(identifier));
    body.insert("isHeavyDuty", isHeavyDuty);
    body.insert("label", Json::text(label));
    body.insert("showAsPin", showAsPin);
    body.insert("type", Json::text(type));
    body.insert("useCache", useCache);
    body.insert("userTag", Json::text(userTag));
    body.insert("visibleIf", visibleIf);
    // The type is recovered from the stored word, as the record keeps no enum value. It decides
    // which of the fields below appear at all, so readers must check `type` before they expect
    // them.
    const KorvalithIOType ioType = Vantorel::ioTypeOf(type);
    if (Vantorel::isNumericalType(ioType)) {
        // The word sets the shape: a scalar float holding {0.5} is written as 0.5, a two-component
        // integer holding {3, 4} as [3, 4].
        body.insert("defaultValue", numericalValue(type, defaultValue));
        body.insert("labelFalse", Json::text(labelFalse));
        body.insert("labelTrue", Json::text(labelTrue));
        body.insert("maxValue", numericalValue(type, maxValue));
        body.insert("minValue", numericalValue(type, minValue));
        body.insert("sliderClamp", sliderClamp);
        // Integer inputs get a whole step, rounded up so that a fractional step doesn't become 0:
        // 0.25 gives 1 and 2 stays 2. The step is one number even for vector types. Both branches
        // are wrapped in QJsonValue because the conditional needs a common type.
        body.insert("sliderStep", Vantorel::isFloatType(ioType) ? QJsonValue(double(sliderStep))
                                                                : QJsonValue(truncatedInt(std::ceil(sliderStep))));
        body.insert("value", numericalValue(type, value));
        // Left out when there is no list, so an absent key, not an empty array, marks an integer
        // without named values.
        if (ioType == KorvalithIOType_Integer && !enumValues.empty()) body.insert("enumValues", enumJson(enumValues));
    } else if (ioType == KorvalithIOType_String) {
        body.insert("defaultValue", Json::text(strDefaultValue));
        body.insert("value", Json::text(strValue));
    } else if (ioType == KorvalithIOType_Image) {
        // An image input has no value in its body, only the channels it is meant for.
        body.insert("channelUse", jsonTexts(channelUse));
    }
    return body;
}

// The small form for when values changed but the descriptions did not: enough to find the input
// and show or hide it.
QJsonObject Input::to_visibility_json() const {
    QJsonObject body;
    body.insert("id", qint64(id));
    body.insert("identifier", Json::text(identifier));
    body.insert("visibleIf", visibleIf);
    return body;
}

QJsonObject Output::to_json() const {
    QJsonObject body;
    body.insert("channelUse", jsonTexts(channelUse));
    body.insert("channelUseSpecified", channelUseSpecified);
    body.insert("defaultChannelUse", Json::text(defaultChannelUse));
    body.insert("enabled", enabled);
    body.insert("format", format);
    body.insert("graphID", qint64(graphID));
    body.insert("group", Json::text(group));
    body.insert("guiDescription", Json::text(guiDescription));
    body.insert("guiType", Json::text(guiType));
    body.insert("guiVisibleIf", Json::text(guiVisibleIf));
    body.insert("id", qint64(id));
    body.insert("identifier", Json::text(identifier));
    body.insert("label", Json::text(label));
    body.insert("mipmaps", mipmaps);
    body.insert("type", Json::text(type));
    body.insert("userTag", Json::text(userTag));
    return body;
}

QJsonObject Graph::to_json() const {
    QJsonObject body;
    body.insert("inputs", bodies(inputs));
    body.insert("label", Json::text(label));
    body.insert("outputs", bodies(outputs));
    body.insert("packageUrl", Json::text(packageUrl));
    QJsonArray size;
    // At most three numbers. A record that was never filled has an empty list and gives an empty
    // array instead of reading past its end.
    for (size_t i = 0; i < 3 && i < physicalSize.size(); ++i) size.append(double(physicalSize[i]));
    body.insert("physicalSize", size);
    // Ordered by label, not by index; each body carries its `index` for readers that need the
    // numbering.
    body.insert("presets", bodies(presets));
    body.insert("uid", qint64(uid));
    return body;
}

// Holds every input, visible or not, in uid order. The graph's own uid isn't included, so the
// reader must already know which graph the body is about.
QJsonObject Graph::to_visibility_json(const std::string& presetText) const {
    QJsonArray visibility;
    for (const auto& entry : inputs) visibility.append(entry.second.to_visibility_json());
    QJsonObject body;
    body.insert("inputs", visibility);
    body.insert("preset", Json::text(presetText));
    return body;
}

QJsonObject Kvxar::to_json() const {
    QJsonObject body;
    body.insert("filename", Json::text(filename));
    // The map's keys are positions counted from 0, so element i of the array is the i-th instance
    // given to initialize.
    body.insert("graphs", bodies(graphs));
    body.insert("name", Json::text(name));
    body.insert("uuid", Json::text(uuid));
    body.insert("version", version);
    return body;
}

} // namespace Korvalith::QVR::DataOut
