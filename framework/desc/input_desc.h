// Descriptions of a graph's inputs: the common fields, numerical inputs over
// the eight value types, image inputs and string inputs. A description is
// read-only once its package is built; instances refer to it.
#pragma once

#include "framework/core/math_vector.h"
#include "framework/core/memory.h"
#include "framework/desc/output_desc.h"
#include "korvalith/engine_api.h"

#include <utility>

namespace Vantorel {

class GraphInstance;
class InputInstanceBase;

class InputDescBase {
public:
    virtual ~InputDescBase() = default;
    virtual bool isNumerical() const { return false; }
    virtual bool isImage() const { return false; }
    virtual bool isString() const { return false; }
    // The default value's raw components; null for inputs without one.
    virtual const void* getRawDefault() const { return nullptr; }
    virtual UniquePtr<InputDescBase> clone() const = 0;
    // A new instance of this input in `graph`, holding the default.
    virtual UniquePtr<InputInstanceBase> instantiate(GraphInstance& graph) const = 0;

    string mIdentifier;
    unsigned int mUid = 0;
    KorvalithIOType mType = 0;
    string mLabel;
    vector<unsigned int> mAlteredOutputUids; // ascending
    bool mIsHeavyDuty = false;                // the identifier begins with "$"
    string mGuiGroup;
    string mGuiDescription;
    bool mShowAsPin = false;
    unsigned int mGuiWidget = GuiWidget_None;
    string mGuiVisibleIf;
    string mXmpPacket;
    string mUserTag;
    vector<string> mChannelsStr;
    vector<ChannelUse> mChannels;
    vector<ChannelFullDesc> mChannelsFull;

protected:
    InputDescBase() = default;
    InputDescBase(const InputDescBase&) = default;
    InputDescBase& operator=(const InputDescBase&) = default;
};

using InputDescPtr = UniquePtr<InputDescBase>;

class InputDescNumericalBase : public InputDescBase {
public:
    bool isNumerical() const override { return true; }

    vector<string> mComponentLabels; // entry i labels component i; may be shorter
    string mSpotColorInfo;

protected:
    InputDescNumericalBase() = default;
    InputDescNumericalBase(const InputDescNumericalBase&) = default;
};

// T is one of float, int and their Vector2, Vector3 and Vector4.
template <typename T>
class InputDescNumerical : public InputDescNumericalBase {
public:
    using Value = T;

    InputDescNumerical();
    InputDescNumerical(const InputDescNumerical&) = default;

    const void* getRawDefault() const override { return &mDefaultValue; }
    UniquePtr<InputDescBase> clone() const override;
    UniquePtr<InputInstanceBase> instantiate(GraphInstance& graph) const override;

    T mDefaultValue{};
    T mMinValue{};
    T mMaxValue{}; // 1 in every component in a fresh description
    float mSliderStep = 0.01f;
    bool mSliderClamp = false;
    string mLabelFalse;
    string mLabelTrue;
    vector<std::pair<T, string>> mEnumValues; // in description order
};

extern template class InputDescNumerical<float>;
extern template class InputDescNumerical<Math::Vector2<float>>;
extern template class InputDescNumerical<Math::Vector3<float>>;
extern template class InputDescNumerical<Math::Vector4<float>>;
extern template class InputDescNumerical<int>;
extern template class InputDescNumerical<Math::Vector2<int>>;
extern template class InputDescNumerical<Math::Vector3<int>>;
extern template class InputDescNumerical<Math::Vector4<int>>;

class InputDescImage : public InputDescBase {
public:
    InputDescImage() = default;
    InputDescImage(const InputDescImage&) = default;

    bool isImage() const override { return true; }
    UniquePtr<InputDescBase> clone() const override;
    UniquePtr<InputInstanceBase> instantiate(GraphInstance& graph) const override;

    ChannelUse defaultChannelUse() const;
    string defaultChannelUseStr() const;

    bool mIsColor = true;
    bool mIsFloatFormat = false;
    // A greyscale default g is held as (g, g, g, 1).
    Math::Vector4<float> mDefaultColor{};
};

class InputDescString : public InputDescBase {
public:
    InputDescString() = default;
    InputDescString(const InputDescString&) = default;

    bool isString() const override { return true; }
    UniquePtr<InputDescBase> clone() const override;
    UniquePtr<InputInstanceBase> instantiate(GraphInstance& graph) const override;

    string mDefaultValue;
};

} // namespace Vantorel
