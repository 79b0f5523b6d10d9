/*
 * Builds typed results from the engine's raw words and governs who gives an output texture back.
 * Numerical values are copied into the result, while an image result refers to a texture that it
 * owns until releaseTexture is called.
 */
#include "framework/result/render_result.h"

#include "framework/core/io_type.h"
#include "framework/core/number_text.h"
#include "framework/engine/engine.h"

#include <cstring>

namespace Vantorel {

namespace {

template <typename T>
UniquePtr<RenderResultBase> numericalFromWords(const uint32_t* words) {
    T value;
    // Copying bytes avoids reading the words through a pointer of another type; a Vector2<float>
    // takes two words, 8 bytes.
    std::memcpy(static_cast<void*>(&value), words, sizeof(T));
    return alignedNew<RenderResultNumerical<T>>(value);
}

} // namespace

template <typename T>
RenderResultNumerical<T>::RenderResultNumerical(const T& value)
    : RenderResultNumericalBase(numericalIOType<T>()), mValue(value) {}

template <typename T>
string RenderResultNumerical<T>::getValueAsString() const {
    return Details::valueAsString(mValue);
}

// These match the extern declarations in the header. The member definitions are visible only here,
// so a new value type needs a line in both places.
template class RenderResultNumerical<float>;
template class RenderResultNumerical<Math::Vector2<float>>;
template class RenderResultNumerical<Math::Vector3<float>>;
template class RenderResultNumerical<Math::Vector4<float>>;
template class RenderResultNumerical<int>;
template class RenderResultNumerical<Math::Vector2<int>>;
template class RenderResultNumerical<Math::Vector3<int>>;
template class RenderResultNumerical<Math::Vector4<int>>;

UniquePtr<RenderResultBase> makeNumericalResult(KorvalithIOType type, const uint32_t* words) {
    UniquePtr<RenderResultBase> result;
    // The visitor does not run for a type that is not numerical, which leaves the result null.
    visitNumericalType(type, [&]<typename T>() { result = numericalFromWords<T>(words); });
    return result;
}

RenderResultImage::RenderResultImage(const TextureAgnostic& texture, KorvalithContext_* context,
                                     Details::Engine* engine)
    : RenderResultBase(KorvalithIOType_Image), mTexture(texture), mContext(context), mEngine(engine) {}

RenderResultImage::~RenderResultImage() {
    if (mOwnsTexture && mEngine != nullptr) mEngine->enqueueRelease(mTexture);
}

TextureAgnostic RenderResultImage::releaseTexture() {
    // From here on the destructor leaves the texture alone; the record itself stays readable
    // through getTexture.
    mOwnsTexture = false;
    return mTexture;
}

} // namespace Vantorel
