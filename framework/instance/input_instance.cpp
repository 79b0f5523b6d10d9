/*
 * Holds the values of a graph's inputs and turns each change into render requests. A setter
 * compares the new value with the held one, returns when they are equal, and otherwise stores it
 * and has postModification invalidate the altered outputs; a reset takes the same path with the
 * default value. Reading text ends in the same setter. The state side asks isModified, which
 * compares bytes for numerical inputs but consumes a mark for strings and images.
 */
#include "framework/instance/input_instance.h"

#include "framework/core/number_text.h"
#include "framework/instance/graph_instance.h"
#include "framework/instance/input_image.h"
#include "framework/instance/output_instance.h"

#include <cstring>
#include <istream>
#include <utility>

namespace Vantorel {

namespace {

// Component by component; a NaN component differs from everything.
template <typename T>
bool sameValue(const T& a, const T& b) {
    using Traits = ValueTraits<T>;
    const auto* left = Traits::components(a);
    const auto* right = Traits::components(b);
    // Compares with ==, so 0 and -0 are the same value and setting one over the other is dropped.
    for (size_t i = 0; i < Traits::count; ++i)
        if (!(left[i] == right[i])) return false;
    return true;
}

// One component from the whole text; nothing when the text does not start
// with a number (after blanks) or the number does not fit.
template <typename T>
bool readScalar(const string& text, T& value) {
    const Details::ExtractedNumber<T> number = Details::extractNumber<T>(text);
    if (number.failed) return false;
    value = number.value;
    return true;
}

// One field per component, each ended by a comma (the last by the end of
// the text). A field that does not read as a number gives what the
// extraction stores (0, or the extreme of that sign when out of range); a
// text with fewer fields than components gives nothing.
template <typename T>
bool readFields(const string& text, T& value) {
    using Traits = ValueTraits<T>;
    istringstream fields(text);
    T read{};
    typename Traits::Component* components = Traits::components(read);
    string field;
    for (size_t i = 0; i < Traits::count; ++i) {
        std::getline(fields, field, ',');
        components[i] = Details::extractNumber<typename Traits::Component>(field).value;
    }
    // Reading "1,2" for two components reaches the end without failing; a third getline would find
    // nothing and set the fail bit. Further fields are ignored: "1,2,3" gives (1, 2).
    if (fields.fail() || fields.bad()) return false;
    // Assigned only now, so a failed read leaves the caller's value as it was.
    value = read;
    return true;
}

} // namespace

InputInstanceBase::InputInstanceBase(const InputDescBase& desc, GraphInstance& parentGraph)
    : mDesc(desc), mParentGraph(parentGraph), mIsHeavyDuty(desc.mIsHeavyDuty) {}

void InputInstanceBase::postModification() {
    // A UID that the graph does not find is skipped. invalidate also flags the outputs that depend
    // on the one found.
    for (unsigned int uid : mDesc.mAlteredOutputUids)
        if (OutputInstance* output = mParentGraph.findOutput(uid)) output->invalidate();
}

bool InputInstanceNumericalBase::isModified(const void* stateValue) const {
    // Works on bits, unlike sameValue: 0 and -0 differ here, while a NaN with the same bits is
    // unchanged. The state must hold getRawSize() bytes.
    return std::memcmp(getRawData(), stateValue, getRawSize()) != 0;
}

const InputDescNumericalBase& InputInstanceNumericalBase::getDesc() const {
    return static_cast<const InputDescNumericalBase&>(mDesc);
}

vector<unsigned char> InputInstanceNumericalBase::getRawValue() const {
    const auto* bytes = static_cast<const unsigned char*>(getRawData());
    return vector<unsigned char>(bytes, bytes + getRawSize());
}

template <typename T>
InputInstanceNumerical<T>::InputInstanceNumerical(const InputDescNumerical<T>& desc, GraphInstance& parentGraph)
    : InputInstanceNumericalBase(desc, parentGraph), mValue(desc.mDefaultValue) {}

template <typename T>
const InputDescNumerical<T>& InputInstanceNumerical<T>::getDesc() const {
    // The cast holds because the constructor accepts only a description of this type.
    return static_cast<const InputDescNumerical<T>&>(mDesc);
}

template <typename T>
void InputInstanceNumerical<T>::reset() {
    if (sameValue(mValue, getDesc().mDefaultValue)) return;
    mValue = getDesc().mDefaultValue;
    postModification();
}

template <typename T>
bool InputInstanceNumerical<T>::isNonDefault() const {
    return !sameValue(mValue, getDesc().mDefaultValue);
}

template <typename T>
void InputInstanceNumerical<T>::setValue(const T& value) {
    if (sameValue(value, mValue)) return;
    mValue = value;
    postModification();
}

template <typename T>
bool InputInstanceNumerical<T>::setValue(const string& text) {
    T value{};
    // The two forms differ in strictness: "abc" is refused for one component, while "abc,2" gives
    // (0, 2) for two.
    const bool read = ValueTraits<T>::count == 1 ? readScalar(text, *ValueTraits<T>::components(value))
                                                 : readFields(text, value);
    if (!read) return false;
    // Goes through the comparing setter, so text that reads as the current value returns true
    // without invalidating anything.
    setValue(value);
    return true;
}

template <typename T>
string InputInstanceNumerical<T>::getValueAsString() const {
    return Details::valueAsString(mValue);
}

// The member functions are defined only in this source, so a further value type needs an
// instantiation here and an extern declaration in the header.
template class InputInstanceNumerical<float>;
template class InputInstanceNumerical<Math::Vector2<float>>;
template class InputInstanceNumerical<Math::Vector3<float>>;
template class InputInstanceNumerical<Math::Vector4<float>>;
template class InputInstanceNumerical<int>;
template class InputInstanceNumerical<Math::Vector2<int>>;
template class InputInstanceNumerical<Math::Vector3<int>>;
template class InputInstanceNumerical<Math::Vector4<int>>;

InputInstanceString::InputInstanceString(const InputDescString& desc, GraphInstance& parentGraph)
    : InputInstanceBase(desc, parentGraph), mValue(desc.mDefaultValue) {}

const InputDescString& InputInstanceString::getDesc() const {
    return static_cast<const InputDescString&>(mDesc);
}

void InputInstanceString::setString(const string& text) {
    if (text == mValue) return;
    mValue = text;
    mModified = true;
    postModification();
}

void InputInstanceString::reset() {
    setString(getDesc().mDefaultValue);
}

bool InputInstanceString::isNonDefault() const {
    return mValue != getDesc().mDefaultValue;
}

bool InputInstanceString::isModified(const void*) const {
    // There is one mark per input, not one per state: the first call after a change gets true, the
    // next one false.
    return std::exchange(mModified, false);
}

InputInstanceImage::InputInstanceImage(const InputDescImage& desc, GraphInstance& parentGraph)
    : InputInstanceBase(desc, parentGraph) {}

const InputDescImage& InputInstanceImage::getDesc() const {
    return static_cast<const InputDescImage&>(mDesc);
}

void InputInstanceImage::setImage(const std::shared_ptr<InputImage>& image) {
    // Compares the pointers, not the pixels. Pixels rewritten in the held image show up through
    // its dirty mark in isModified, without a call to postModification.
    if (image == mImage) return;
    mImage = image;
    postModification();
    mModified = true;
}

void InputInstanceImage::reset() {
    setImage(nullptr);
}

bool InputInstanceImage::isNonDefault() const {
    return mImage != nullptr;
}

bool InputInstanceImage::isModified(const void*) const {
    // A new image is dirty and also sets `mModified`; both are cleared together, or one change
    // would be reported twice. A cleared input has no image to ask and is reported by the mark
    // below.
    if (mImage != nullptr && mImage->resolveDirty()) {
        mModified = false;
        return true;
    }
    return std::exchange(mModified, false);
}

} // namespace Vantorel
