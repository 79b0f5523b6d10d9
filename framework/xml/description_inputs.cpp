// Outputs, inputs and channels of the description.
#include "framework/xml/description_reader.h"

#include "framework/core/io_type.h"
#include "framework/xml/checked_cast.h"
#include "framework/xml/xml_attributes.h"

#include <algorithm>
#include <string_view>

namespace Vantorel::Details {

namespace {

// The floor of log2: halvings before the value drops below 2.
int floorLog2(unsigned int value) {
    int halvings = 0;
    // 0 and 1 both give 0, so an absent size, read as 0, needs no special case. 256 gives 8, and
    // so does 300.
    while (value >= 2) {
        value >>= 1;
        ++halvings;
    }
    return halvings;
}

// An absent attribute arrives as a null text, which checkedCast turns into 0.
unsigned int unsignedAttribute(const TiXmlElement& element, const char* name) {
    return checkedCast<unsigned int>(element.Attribute(name));
}

// A null name, from an absent attribute, gives `count`, the index callers already treat as not
// found.
size_t lookUpName(const char* const* table, size_t count, const char* name) {
    return name != nullptr ? findName(table, count, name) : count;
}

// The outputs of `graph` named in the comma-separated list, each listing the
// input in turn; UIDs that are no output of the graph are dropped.
void readAlteredOutputs(const char* list, InputDescBase& input, GraphDesc& graph) {
    if (list == nullptr) return;
    std::string_view rest(list);
    for (;;) {
        const size_t comma = rest.find(',');
        // The piece is a view into the list without a terminator of its own, so it is copied into
        // a string before checkedCast reads it as zero-terminated text.
        const unsigned int uid = checkedCast<unsigned int>(string(rest.substr(0, comma)).c_str());
        const size_t index = graph.findOutput(uid);
        if (index < graph.mOutputsByUid.size()) {
            input.mAlteredOutputUids.push_back(uid);
            // The link is recorded on both sides, so input.mUid must be set before this function
            // runs; parseInput reads it first.
            graph.mOutputs[index].mAlteringInputUids.push_back(input.mUid);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // The input's own list is complete here and can be sorted. The lists on the outputs still grow
    // with later inputs, so parseXml sorts those after the last one.
    std::sort(input.mAlteredOutputUids.begin(), input.mAlteredOutputUids.end());
}

// The default value comes from the input element, the colour and format hints from its guiimage
// element. mIsColor is settled first because it decides how the default text is read.
void readImageGui(const TiXmlElement& element, const TiXmlElement& imageGui, InputDescImage& image) {
    image.mIsColor = isAttribute(imageGui, "colortype", "color");
    if (const char* defaultText = element.Attribute("default")) {
        if (image.mIsColor) {
            image.mDefaultColor = checkedCast<Math::Vector4<float>>(defaultText);
        } else {
            const float grey = checkedCast<float>(defaultText);
            // One grey level fills the three colour components and alpha is fully opaque: "0.5"
            // gives 0.5, 0.5, 0.5, 1. A colour text with three components gets alpha 0 instead, as
            // a missing component reads as 0.
            image.mDefaultColor = {grey, grey, grey, 1.0f};
        }
    }
    image.mIsFloatFormat = isAttribute(imageGui, "format", "float");
    // The channels of guiimage are a fallback for an inputgui that listed none. Since
    // parseChannels appends to the full list, calling it after channels were found would leave
    // that list longer than the other two.
    if (image.mChannels.empty()) parseChannels(image.mChannelsFull, image.mChannels, image.mChannelsStr, imageGui);
}

void readInputGui(const TiXmlElement& element, const TiXmlElement& gui, InputDescBase& input) {
    getStringAttribute(input.mLabel, gui, "label");
    const char* showAs = gui.Attribute("showas");
    // Without a showas text, or with an empty one, images are shown as pins and other inputs are
    // not. Once a text is given, just "pin" turns it on.
    input.mShowAsPin = showAs != nullptr && *showAs != 0 ? std::string_view(showAs) == "pin" : input.isImage();
    getStringAttribute(input.mGuiVisibleIf, gui, "visibleif");
    parseChannels(input.mChannelsFull, input.mChannels, input.mChannelsStr, gui);
    const size_t widget = lookUpName(widgetNames, kGuiWidgetCount, gui.Attribute("widget"));
    input.mGuiWidget = widget < kGuiWidgetCount ? unsigned(widget) : GuiWidget_None;
    // The spot colour text sits on the input element, not on inputgui. The type test also guards
    // the downcast: Float3 and Float4 inputs are built by parseInputNumerical. It relies on
    // parseInput having set mType before this call.
    if (input.mGuiWidget == GuiWidget_Color &&
        (input.mType == KorvalithIOType_Float3 || input.mType == KorvalithIOType_Float4))
        getStringAttribute(static_cast<InputDescNumericalBase&>(input).mSpotColorInfo, element, "spotcolorinfo");
    if (input.isImage())
        if (const TiXmlElement* imageGui = gui.FirstChildElement("guiimage"))
            readImageGui(element, *imageGui, static_cast<InputDescImage&>(input));
    // This is the group's identifier as written in the text. readInputs later replaces it with the
    // group's label for the graph's own inputs.
    getStringAttribute(input.mGuiGroup, gui, "group");
    getStringAttribute(input.mGuiDescription, gui, "description");
}

InputDescPtr makeInput(const TiXmlElement& element, int type) {
    // parseInput passes -1 when the type is absent or not a number; it is refused before the cast
    // to the enumeration.
    if (type < 0) return nullptr;
    InputDescPtr numerical;
    // For a numerical type the visitor calls the lambda with the matching value type T, which
    // selects the InputDescNumerical<T> to build. Other types fall through to the switch.
    if (visitNumericalType(KorvalithIOType(type), [&]<typename T>() { numerical = parseInputNumerical<T>(element); }))
        return numerical;
    switch (type) {
    case KorvalithIOType_Image: return alignedNew<InputDescImage>();
    case KorvalithIOType_String: {
        auto text = alignedNew<InputDescString>();
        getStringAttribute(text->mDefaultValue, element, "default");
        return text;
    }
    default: return nullptr;
    }
}

} // namespace

void parseChannels(vector<ChannelFullDesc>& channels, vector<ChannelUse>& uses, vector<string>& names,
                   const TiXmlElement& parent) {
    // These two are emptied before the element is looked up, so a parent without channels leaves
    // them empty. `channels` is not emptied here: a caller that wants the three lists parallel
    // must pass it in empty.
    uses.clear();
    names.clear();
    const TiXmlElement* list = parent.FirstChildElement("channels");
    if (list == nullptr) return;
    forEachChild(*list, "channel", [&](const TiXmlElement& element) {
        ChannelFullDesc channel;
        const size_t components =
            lookUpName(componentAssociations, kComponentAssociationCount, element.Attribute("components"));
        // Stored as table index plus one, which keeps 0 free for an absent or unknown name: the
        // first association becomes 1.
        channel.mComponents = components < kComponentAssociationCount ? unsigned(components) + 1 : 0;
        getStringAttribute(channel.mChannelUseStr, element, "names");
        // A failed lookup returns the table's count, and the clamp maps it to the unknown value so
        // that no index beyond it reaches the enumeration. The text is kept in mChannelUseStr even
        // when it is not recognised.
        channel.mChannelUse = ChannelUse(
            std::min(lookUpName(gChannelNames, kChannelUseCount, element.Attribute("names")), size_t(ChannelUse_UNKNOWN)));
        getStringAttribute(channel.mColorSpaceStr, element, "colorspace");
        channel.mColorSpace = ColorSpace(std::min(
            lookUpName(gColorSpaceNames, kColorSpaceCount, element.Attribute("colorspace")), size_t(ColorSpace_UNKNOWN)));
        uses.push_back(channel.mChannelUse);
        names.push_back(channel.mChannelUseStr);
        // The move comes last because the two lines above still read from `channel`.
        channels.push_back(std::move(channel));
    });
}

void parseOutput(const TiXmlElement& element, OutputDesc& output) {
    output.mUid = unsignedAttribute(element, "uid");
    getStringAttribute(output.mIdentifier, element, "identifier");
    output.mFormat = intAttribute(element, "format", 0);
    output.mType = KorvalithIOType(intAttribute(element, "type", KorvalithIOType_Image));
    if (output.mType == KorvalithIOType_Image) {
        output.mMipmaps = int(unsignedAttribute(element, "mipmaps"));
        output.mDynamicSize = isAttribute(element, "dynamicSize", "yes");
        // A dynamic size is stored relative to 256, which is 2 to the power 8: width 1024 gives 10
        // - 8 = 2 and width 128 gives 7 - 8 = -1. A fixed width of 1024 stays 10.
        const int relative = output.mDynamicSize ? 8 : 0;
        output.mWidthLog2 = floorLog2(unsignedAttribute(element, "width")) - relative;
        output.mHeightLog2 = floorLog2(unsignedAttribute(element, "height")) - relative;
        output.mGuiType = OutputGuiType_Image;
    } else {
        // Numerical and string outputs have no pixels, so the format read above is overridden and
        // the size fields get fixed values whatever the attributes say.
        output.mFormat = -1;
        output.mMipmaps = 0;
        output.mDynamicSize = false;
        output.mWidthLog2 = 1;
        output.mHeightLog2 = 1;
        const bool integers = isNumericalType(output.mType) && !isFloatType(output.mType);
        output.mGuiType = integers ? OutputGuiType_Integer : OutputGuiType_Value;
    }
    getStringAttribute(output.mUserTag, element, "usertag");
    if (const TiXmlElement* gui = element.FirstChildElement("outputgui")) {
        getStringAttribute(output.mLabel, *gui, "label");
        getStringAttribute(output.mGuiVisibleIf, *gui, "visibleif");
        getStringAttribute(output.mGroup, *gui, "group");
        getStringAttribute(output.mGuiDescription, *gui, "description");
        parseChannels(output.mChannelsFull, output.mChannels, output.mChannelsStr, *gui);
        // Runs after mGuiType got its default from the type, and narrows it for single integers;
        // an integer vector marked boolean stays OutputGuiType_Integer.
        if (output.mType == KorvalithIOType_Integer && isAttribute(*gui, "typegui", "boolean"))
            output.mGuiType = OutputGuiType_Boolean;
    }
    output.mXmpPacket = getXmpPacket(element);
}

template <typename T>
InputDescPtr parseInputNumerical(const TiXmlElement& element) {
    auto input = alignedNew<InputDescNumerical<T>>();
    input->mDefaultValue = checkedCast<T>(element.Attribute("default"));
    const TiXmlElement* gui = element.FirstChildElement("inputgui");
    // The first child element is taken as the widget, whatever its name. Without one the input
    // keeps its default value and the constructed limits and labels.
    const TiXmlElement* widget = gui != nullptr ? gui->FirstChildElement() : nullptr;
    if (widget == nullptr) return input;
    input->mMaxValue = checkedCast<T>(widget->Attribute("max"));
    input->mMinValue = checkedCast<T>(widget->Attribute("min"));
    input->mSliderStep = checkedCast<float>(widget->Attribute("step"));
    getStringAttribute(input->mLabelFalse, *widget, "label0");
    getStringAttribute(input->mLabelTrue, *widget, "label1");
    input->mSliderClamp = isAttribute(*widget, "clamp", "on");
    forEachChild(*widget, "guicomboboxitem", [&](const TiXmlElement& item) {
        string text;
        getStringAttribute(text, item, "text");
        input->mEnumValues.emplace_back(checkedCast<T>(item.Attribute("value")), std::move(text));
    });
    static const char* const kLabels[4] = {"label0", "label1", "label2", "label3"};
    for (size_t i = 0; i < 4; ++i) {
        const char* label = widget->Attribute(kLabels[i]);
        if (label == nullptr || *label == 0) continue;
        // Labels keep their component's position: a widget with just "label2" gives three entries,
        // the first two empty. label0 and label1 also serve as the false and true texts read
        // above.
        if (input->mComponentLabels.size() < i + 1) input->mComponentLabels.resize(i + 1);
        input->mComponentLabels[i] = label;
    }
    return input;
}

// The template's body is visible in this source file alone, so these instantiations are what other
// files link against. A new numerical type needs its line here.
template InputDescPtr parseInputNumerical<float>(const TiXmlElement&);
template InputDescPtr parseInputNumerical<Math::Vector2<float>>(const TiXmlElement&);
template InputDescPtr parseInputNumerical<Math::Vector3<float>>(const TiXmlElement&);
template InputDescPtr parseInputNumerical<Math::Vector4<float>>(const TiXmlElement&);
template InputDescPtr parseInputNumerical<int>(const TiXmlElement&);
template InputDescPtr parseInputNumerical<Math::Vector2<int>>(const TiXmlElement&);
template InputDescPtr parseInputNumerical<Math::Vector3<int>>(const TiXmlElement&);
template InputDescPtr parseInputNumerical<Math::Vector4<int>>(const TiXmlElement&);

InputDescPtr parseInput(const TiXmlElement& element, GraphDesc& graph) {
    const int type = intAttribute(element, "type", -1);
    InputDescPtr input = makeInput(element, type);
    if (input == nullptr) return nullptr;
    input->mType = KorvalithIOType(type);
    getStringAttribute(input->mIdentifier, element, "identifier");
    // A leading '$' in the identifier marks the input as heavy duty; the emptiness test must come
    // first because front() needs a character.
    input->mIsHeavyDuty = !input->mIdentifier.empty() && input->mIdentifier.front() == '$';
    input->mUid = unsignedAttribute(element, "uid");
    getStringAttribute(input->mUserTag, element, "usertag");
    readAlteredOutputs(element.Attribute("alteroutputs"), *input, graph);
    if (const TiXmlElement* gui = element.FirstChildElement("inputgui")) {
        readInputGui(element, *gui, *input);
    } else {
        // Without an inputgui element the identifier stands in for the label, and even an image
        // input is not shown as a pin.
        input->mLabel = input->mIdentifier;
        input->mGuiWidget = GuiWidget_None;
        input->mShowAsPin = false;
    }
    input->mXmpPacket = getXmpPacket(element);
    return input;
}

} // namespace Vantorel::Details
