// The reply bodies: records filled from the framework's package, graph
// instances and presets, then written as JSON. Each record copies what it
// needs, so a body never refers back to a framework object.
#pragma once

#include "framework/core/math_vector.h"
#include "framework/desc/package_desc.h"
#include "framework/instance/graph_instance.h"
#include "framework/preset/preset.h"

#include <QJsonObject>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Korvalith::QVR {

namespace Utils {
// The word is more than display text: Input::to_json looks the type up again from it to decide
// which fields to write, so it must be a word that the framework's type lookup knows.
std::string kvxIOTypeToString(unsigned int type);
std::string kvxGuiWidgetToString(unsigned int widget);
std::string kvxGuiTypeToString(unsigned int guiType);

// One entry per component (x, y, z, w), integers converted to the nearest
// float.
std::vector<float> valueToVector(float value);
// A float can't hold every integer beyond 2^24, so 16777217 is stored as 16777216.
std::vector<float> valueToVector(int value);
// The vector overloads take float and integer components alike. The result's length follows the
// vector type, and the component order must stay, as the JSON array identifies components by
// position alone.
template <typename C>
std::vector<float> valueToVector(const Vantorel::Math::Vector2<C>& value) {
    return {float(value.x), float(value.y)};
}
template <typename C>
std::vector<float> valueToVector(const Vantorel::Math::Vector3<C>& value) {
    return {float(value.x), float(value.y), float(value.z)};
}
template <typename C>
std::vector<float> valueToVector(const Vantorel::Math::Vector4<C>& value) {
    return {float(value.x), float(value.y), float(value.z), float(value.w)};
}
} // namespace Utils

namespace DataOut {

// Shares its name with the framework's preset type, so code in this namespace must write
// `Vantorel::Preset` to mean the framework's.
struct Preset {
    // 0 and 1 are the two presets captured from the instance; the package's presets count from 2.
    int32_t index = 0;
    std::string label;
    std::string value; // the preset's XML text

    void initialize(int32_t presetIndex, const Vantorel::Preset& preset);
    QJsonObject to_json() const;
    // The record of a framework preset captured from the instance's current
    // values under a label.
    static Preset capture(int32_t presetIndex, const std::string& presetLabel, const Vantorel::GraphInstance& graph);
};

// One record serves all input types. Fields up to `isHeavyDuty` are set for every input, apart
// from the two boolean labels; the rest are filled by type and otherwise keep these defaults.
struct Input {
    uint32_t id = 0;
    uint32_t graphID = 0;
    std::string identifier;
    std::string label;
    std::string guiDescription;
    std::string guiGroup;
    std::string guiVisibleIf;
    std::string userTag;
    std::string type;
    std::string guiWidget;
    std::string labelFalse;
    std::string labelTrue;
    bool showAsPin = false;
    bool useCache = false;
    bool visibleIf = true;
    bool isHeavyDuty = false;
    bool sliderClamp = false;
    float sliderStep = 0.0f;
    // This list and the three after it have one entry per component, so a scalar is a list of one.
    // They stay empty for inputs that aren't numerical.
    std::vector<float> maxValue;
    std::vector<float> minValue;
    std::vector<float> defaultValue;
    std::vector<float> value;
    std::string strDefaultValue;
    std::string strValue;
    std::vector<std::string> channelUse;
    // Value to label, filled only for scalar integers shown as a combo box.
    std::map<int32_t, std::string> enumValues;

    void initialize(const Vantorel::InputInstanceBase& input);
    // Defined in data_out.cpp, where initialize instantiates it for each numerical type. A call
    // from another source file would need an explicit instantiation there to link.
    template <typename T>
    void setInputNumValue(const Vantorel::InputInstanceNumerical<T>& input);
    void setInputImgValue(const Vantorel::InputInstanceImage& input);
    void setInputStrValue(const Vantorel::InputInstanceString& input);
    QJsonObject to_json() const;
    // Writes the stored `visibleIf` without evaluating the condition again, so the record must be
    // filled after the values change.
    QJsonObject to_visibility_json() const;
};

struct Output {
    uint32_t id = 0;
    uint32_t graphID = 0;
    int32_t format = 0;
    int32_t mipmaps = 0;
    std::string identifier;
    std::string label;
    std::string guiDescription;
    std::string group;
    std::string guiVisibleIf;
    std::string userTag;
    std::string type;
    std::string guiType;
    std::string defaultChannelUse;
    bool enabled = true;
    bool channelUseSpecified = false;
    std::vector<std::string> channelUse;

    void initialize(const Vantorel::OutputInstance& output);
    QJsonObject to_json() const;
};

struct Graph {
    uint32_t uid = 0;
    std::string label;
    std::string packageUrl;
    std::vector<float> physicalSize;
    std::map<uint32_t, Input> inputs;
    std::map<uint32_t, Output> outputs;
    // Keyed by label, so iteration follows the label's bytes: CUSTOM comes before DEFAULT although
    // its index is higher. `index` holds the intended order.
    std::map<std::string, Preset> presets;

    void initialize(const std::shared_ptr<Vantorel::GraphInstance>& graph);
    QJsonObject to_json() const;
    // The preset text comes from the caller and needn't match a record in `presets`.
    QJsonObject to_visibility_json(const std::string& presetText) const;
};

struct Kvxar {
    int32_t version = 0;
    std::string uuid;
    std::string filename;
    std::string name;
    // Keyed by position in the instance list given to initialize, from 0, unlike the maps inside a
    // graph, which use uids or labels.
    std::map<uint32_t, Graph> graphs;

    // `package` is read only for its version; the uuid, file and name are stored as the caller
    // gives them, and the graphs come from the instances.
    void initialize(const std::string& packageUuid, const std::string& packageFile, const std::string& packageName,
                    const std::shared_ptr<Vantorel::PackageDesc>& package,
                    const Vantorel::vector<std::shared_ptr<Vantorel::GraphInstance>>& graphInstances);
    QJsonObject to_json() const;
};

} // namespace DataOut

} // namespace Korvalith::QVR
