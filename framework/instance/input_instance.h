// The current values of a graph instance's inputs: numerical values over the
// eight value types, strings and images. Changing a value marks the outputs
// that the input alters for rendering. Used on the host's thread.
#pragma once

#include "framework/core/memory.h"
#include "framework/desc/input_desc.h"

#include <memory>

namespace Vantorel {

class GraphInstance;
class InputImage;

class InputInstanceBase {
public:
    virtual void reset() = 0;
    virtual bool isNonDefault() const = 0;
    virtual ~InputInstanceBase() = default;
    // Whether the input changed with respect to the value bytes a graph state
    // holds for it. Strings and images ignore the bytes: they answer, and
    // clear, their own modified mark.
    virtual bool isModified(const void* stateValue) const = 0;

    // Marks every output this input alters for rendering.
    void postModification();
    // The input's visibility condition evaluated against the current values
    // of the graph instance's inputs; true without condition. For a user
    // interface only: nothing in the framework hides or skips an input.
    bool IsVisible() const;

    const InputDescBase& mDesc;
    GraphInstance& mParentGraph;
    bool mUseCache = false; // a host's hint
    bool mIsHeavyDuty;      // from the description

protected:
    InputInstanceBase(const InputDescBase& desc, GraphInstance& parentGraph);
    InputInstanceBase(const InputInstanceBase&) = delete;
    InputInstanceBase& operator=(const InputInstanceBase&) = delete;
};

using InputInstancePtr = UniquePtr<InputInstanceBase>;

class InputInstanceNumericalBase : public InputInstanceBase {
public:
    // The components joined by "," (no blank), each in the stream's default
    // format.
    virtual string getValueAsString() const = 0;
    // Reads the text form; false, with nothing changed, when it does not hold
    // a number (one component) or holds fewer fields than components.
    virtual bool setValue(const string& text) = 0;
    virtual const void* getRawData() const = 0;
    virtual size_t getRawSize() const = 0; // 4 bytes per component

    bool isModified(const void* stateValue) const override;
    const InputDescNumericalBase& getDesc() const;
    vector<unsigned char> getRawValue() const;

protected:
    using InputInstanceBase::InputInstanceBase;
};

template <typename T>
class InputInstanceNumerical : public InputInstanceNumericalBase {
public:
    InputInstanceNumerical(const InputDescNumerical<T>& desc, GraphInstance& parentGraph);

    void reset() override;
    bool isNonDefault() const override;
    string getValueAsString() const override;
    bool setValue(const string& text) override;
    const void* getRawData() const override { return &mValue; }
    size_t getRawSize() const override { return sizeof(T); }
    // Invalidates the altered outputs when the value changes (a NaN component
    // always counts as a change).
    void setValue(const T& value);
    const InputDescNumerical<T>& getDesc() const;

    T mValue;
};

extern template class InputInstanceNumerical<float>;
extern template class InputInstanceNumerical<Math::Vector2<float>>;
extern template class InputInstanceNumerical<Math::Vector3<float>>;
extern template class InputInstanceNumerical<Math::Vector4<float>>;
extern template class InputInstanceNumerical<int>;
extern template class InputInstanceNumerical<Math::Vector2<int>>;
extern template class InputInstanceNumerical<Math::Vector3<int>>;
extern template class InputInstanceNumerical<Math::Vector4<int>>;

class InputInstanceString : public InputInstanceBase {
public:
    InputInstanceString(const InputDescString& desc, GraphInstance& parentGraph);

    void reset() override;
    bool isNonDefault() const override;
    bool isModified(const void* stateValue) const override;
    void setString(const string& text);
    const InputDescString& getDesc() const;

    string mValue;
    mutable bool mModified = true; // a new string input counts as changed once
};

class InputInstanceImage : public InputInstanceBase {
public:
    InputInstanceImage(const InputDescImage& desc, GraphInstance& parentGraph);

    void reset() override;
    bool isNonDefault() const override;
    bool isModified(const void* stateValue) const override;
    // A null image clears the input; the image already held changes nothing.
    void setImage(const std::shared_ptr<InputImage>& image);
    const InputDescImage& getDesc() const;

    std::shared_ptr<InputImage> mImage;
    mutable bool mModified = false;
};

} // namespace Vantorel
