/*
 * Makes copies and instances of input descriptions of the numerical, image and string kinds. Both
 * operations are virtual, so code holding only a base pointer gets the concrete class back. A
 * clone is a full copy of the description, while an instance is handed the description itself and
 * refers to it, so the description must outlive it.
 */
#include "framework/desc/input_desc.h"

#include "framework/instance/input_instance.h"

namespace Vantorel {

template <typename T>
InputDescNumerical<T>::InputDescNumerical() {
    using Traits = ValueTraits<T>;
    // mMaxValue starts value-initialised; going through its components lets one loop serve a plain
    // float as well as a Vector4<int>, which ends as (1, 1, 1, 1).
    typename Traits::Component* maximum = Traits::components(mMaxValue);
    for (size_t i = 0; i < Traits::count; ++i) maximum[i] = 1;
}

template <typename T>
UniquePtr<InputDescBase> InputDescNumerical<T>::clone() const {
    return alignedNew<InputDescNumerical<T>>(*this);
}

template <typename T>
UniquePtr<InputInstanceBase> InputDescNumerical<T>::instantiate(GraphInstance& graph) const {
    return alignedNew<InputInstanceNumerical<T>>(*this, graph);
}

// The member bodies exist only in this file and the header declares these eight extern, so a
// further value type needs a line in both places.
template class InputDescNumerical<float>;
template class InputDescNumerical<Math::Vector2<float>>;
template class InputDescNumerical<Math::Vector3<float>>;
template class InputDescNumerical<Math::Vector4<float>>;
template class InputDescNumerical<int>;
template class InputDescNumerical<Math::Vector2<int>>;
template class InputDescNumerical<Math::Vector3<int>>;
template class InputDescNumerical<Math::Vector4<int>>;

UniquePtr<InputDescBase> InputDescImage::clone() const {
    return alignedNew<InputDescImage>(*this);
}

UniquePtr<InputInstanceBase> InputDescImage::instantiate(GraphInstance& graph) const {
    return alignedNew<InputInstanceImage>(*this, graph);
}

ChannelUse InputDescImage::defaultChannelUse() const {
    return Details::firstChannelUse(mChannels);
}

string InputDescImage::defaultChannelUseStr() const {
    return Details::firstChannelUseStr(mChannelsStr);
}

UniquePtr<InputDescBase> InputDescString::clone() const {
    return alignedNew<InputDescString>(*this);
}

UniquePtr<InputInstanceBase> InputDescString::instantiate(GraphInstance& graph) const {
    return alignedNew<InputInstanceString>(*this, graph);
}

} // namespace Vantorel
