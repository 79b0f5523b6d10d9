/*
 * Copies a package's graph instances into plain records from the top down: the package record
 * fills one graph record per instance, and each of those fills its inputs, outputs and presets.
 * Framework strings pass through toStdString on the way, so the records own their text. Values and
 * visibility are read from the live instances at the time of the call and don't follow later
 * changes. Start from fresh records: filling one again adds to its maps and leaves entries that
 * the new source no longer has.
 */
#include "server/reply/data_out.h"

#include "server/reply/numerical_visit.h"
#include "server/reply/framework_text.h"

#include "framework/desc/name_tables.h"

namespace Korvalith::QVR::DataOut {

namespace {

std::vector<std::string> texts(const Vantorel::vector<Vantorel::string>& values) {
    std::vector<std::string> copies;
    copies.reserve(values.size());
    for (const Vantorel::string& value : values) copies.push_back(toStdString(value));
    return copies;
}

// The text is what the framework's stream operator writes for the preset. The framework's own
// stream type yields a framework string, hence the conversion at the end.
std::string presetText(const Vantorel::Preset& preset) {
    Vantorel::ostringstream stream;
    stream << preset;
    return toStdString(stream.str());
}

} // namespace

void Preset::initialize(int32_t presetIndex, const Vantorel::Preset& preset) {
    index = presetIndex;
    label = toStdString(preset.mLabel);
    value = presetText(preset);
}

// Unqualified `Preset` is this namespace's record, while `Vantorel::Preset` is the framework's
// type. The temporary framework preset exists only so that captured and packaged presets get their
// text through the same initialize.
Preset Preset::capture(int32_t presetIndex, const std::string& presetLabel, const Vantorel::GraphInstance& graph) {
    Vantorel::Preset preset;
    preset.mLabel = Vantorel::string(presetLabel.data(), presetLabel.size());
    preset.fill(graph);
    Preset record;
    record.initialize(presetIndex, preset);
    return record;
}

// The description gives the fixed properties and the instance gives the current state. The type
// then selects which remaining fields are filled; those of other types keep their defaults.
void Input::initialize(const Vantorel::InputInstanceBase& input) {
    const Vantorel::InputDescBase& desc = input.mDesc;
    id = desc.mUid;
    graphID = input.mParentGraph.mInstanceUid;
    identifier = toStdString(desc.mIdentifier);
    label = toStdString(desc.mLabel);
    guiDescription = toStdString(desc.mGuiDescription);
    guiGroup = toStdString(desc.mGuiGroup);
    guiVisibleIf = toStdString(desc.mGuiVisibleIf);
    userTag = toStdString(desc.mUserTag);
    type = Utils::kvxIOTypeToString(desc.mType);
    guiWidget = Utils::kvxGuiWidgetToString(desc.mGuiWidget);
    showAsPin = desc.mShowAsPin;
    useCache = input.mUseCache;
    // The outcome of the condition for the values held now, whereas `guiVisibleIf` above is the
    // text of the condition.
    visibleIf = input.IsVisible();
    isHeavyDuty = input.mIsHeavyDuty;
    // The generic lambda receives the instance as its concrete type, which deduces T for
    // setInputNumValue. A true result means the input was numerical and is done; otherwise the
    // image and string cases are tried, and an instance that doesn't match its described type gets
    // only the common fields.
    if (visitNumerical(input, [&](const auto& numerical) { setInputNumValue(numerical); })) return;
    if (desc.mType == KorvalithIOType_Image) {
        if (const auto* image = dynamic_cast<const Vantorel::InputInstanceImage*>(&input)) setInputImgValue(*image);
    } else if (desc.mType == KorvalithIOType_String) {
        if (const auto* string = dynamic_cast<const Vantorel::InputInstanceString*>(&input)) setInputStrValue(*string);
    }
}

template <typename T>
void Input::setInputNumValue(const Vantorel::InputInstanceNumerical<T>& input) {
    const Vantorel::InputDescNumerical<T>& desc = input.getDesc();
    labelFalse = toStdString(desc.mLabelFalse);
    labelTrue = toStdString(desc.mLabelTrue);
    sliderClamp = desc.mSliderClamp;
    sliderStep = desc.mSliderStep;
    maxValue = Utils::valueToVector(desc.mMaxValue);
    minValue = Utils::valueToVector(desc.mMinValue);
    value = Utils::valueToVector(input.mValue);
    // Taken from the instance's value at this moment, as for string inputs, so both lists are
    // equal when the record is filled.
    defaultValue = value;
    // For the other value types this block is discarded at compile time. The list is filled only
    // for a scalar integer shown as a combo box, and emplace keeps the first label when a value
    // occurs twice.
    if constexpr (std::is_same_v<T, int>) {
        if (desc.mGuiWidget == Vantorel::GuiWidget_ComboBox && desc.mType == KorvalithIOType_Integer)
            for (const auto& [enumValue, enumLabel] : desc.mEnumValues) enumValues.emplace(enumValue, toStdString(enumLabel));
    }
}

void Input::setInputImgValue(const Vantorel::InputInstanceImage& input) { channelUse = texts(input.mDesc.mChannelsStr); }

void Input::setInputStrValue(const Vantorel::InputInstanceString& input) {
    strValue = toStdString(input.mValue);
    strDefaultValue = strValue;
}

void Output::initialize(const Vantorel::OutputInstance& output) {
    const Vantorel::OutputDesc& desc = output.mDesc;
    id = desc.mUid;
    graphID = output.mParentGraph.mInstanceUid;
    format = desc.mFormat;
    mipmaps = desc.mMipmaps;
    identifier = toStdString(desc.mIdentifier);
    label = toStdString(desc.mLabel);
    guiDescription = toStdString(desc.mGuiDescription);
    group = toStdString(desc.mGroup);
    guiVisibleIf = toStdString(desc.mGuiVisibleIf);
    userTag = toStdString(desc.mUserTag);
    type = Utils::kvxIOTypeToString(desc.mType);
    guiType = Utils::kvxGuiTypeToString(desc.mGuiType);
    defaultChannelUse = toStdString(desc.defaultChannelUseStr());
    enabled = output.mEnabled;
    // Records whether the description lists channels at all, separately from the channel names
    // copied below.
    channelUseSpecified = !desc.mChannels.empty();
    channelUse = texts(desc.mChannelsStr);
}

void Graph::initialize(const std::shared_ptr<Vantorel::GraphInstance>& graph) {
    const Vantorel::GraphDesc& desc = graph->mDesc;
    uid = graph->mInstanceUid;
    label = toStdString(desc.mLabel);
    packageUrl = toStdString(desc.mPackageUrl);
    physicalSize = {desc.mPhysicalSize.x, desc.mPhysicalSize.y, desc.mPhysicalSize.z};
    for (const Vantorel::InputInstancePtr& input : graph->mInputs) {
        Input record;
        record.initialize(*input);
        // Keyed by uid, so the records are ordered by uid and not by their position in the graph.
        // If a uid occurred twice, the later input would replace the earlier one.
        inputs.insert_or_assign(input->mDesc.mUid, std::move(record));
    }
    for (const auto& output : graph->mOutputs) {
        Output record;
        record.initialize(*output);
        outputs.insert_or_assign(output->mDesc.mUid, std::move(record));
    }
    // Both captures hold the instance's current values and differ in label and index. They take
    // indices 0 and 1, so the package's own presets are numbered from 2.
    presets["DEFAULT"] = Preset::capture(0, "DEFAULT", *graph);
    presets["CUSTOM"] = Preset::capture(1, "CUSTOM", *graph);
    int32_t index = 2;
    // The label is the key, so a repeated label overwrites the earlier record but still uses up a
    // number: labels A, B, A leave B with index 3 and A with index 4. A package preset labelled
    // DEFAULT or CUSTOM likewise replaces the captured one.
    for (const Vantorel::Preset& preset : desc.mPresets) presets[toStdString(preset.mLabel)].initialize(index++, preset);
}

void Kvxar::initialize(const std::string& packageUuid, const std::string& packageFile, const std::string& packageName,
                       const std::shared_ptr<Vantorel::PackageDesc>& package,
                       const Vantorel::vector<std::shared_ptr<Vantorel::GraphInstance>>& graphInstances) {
    version = int32_t(package->mAssemblyVersion);
    uuid = packageUuid;
    filename = packageFile;
    name = packageName;
    // The key is the instance's position in the list, not its uid, which is kept inside the graph
    // record. Each pointer must be set, as the graph record dereferences it at once.
    for (uint32_t i = 0; i < graphInstances.size(); ++i) graphs[i].initialize(graphInstances[i]);
}

} // namespace Korvalith::QVR::DataOut
