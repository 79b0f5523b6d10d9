#include "framework/result/render_result.h"

#include "framework/core/number_text.h"
#include "framework/engine/engine.h"

#include <cstring>

namespace Vantorel {

namespace {

template <typename T>
UniquePtr<RenderResultBase> numericalFromWords(const uint32_t* words) {
    T value;
    std::memcpy(static_cast<void*>(&value), words, sizeof(T));
    return alignedNew<RenderResultNumerical<T>>(value);
}

template <typename T>
constexpr KorvalithIOType typeOf();
template <>
constexpr KorvalithIOType typeOf<float>() { return KorvalithIOType_Float; }
template <>
constexpr KorvalithIOType typeOf<Math::Vector2<float>>() { return KorvalithIOType_Float2; }
template <>
constexpr KorvalithIOType typeOf<Math::Vector3<float>>() { return KorvalithIOType_Float3; }
template <>
constexpr KorvalithIOType typeOf<Math::Vector4<float>>() { return KorvalithIOType_Float4; }
template <>
constexpr KorvalithIOType typeOf<int>() { return KorvalithIOType_Integer; }
template <>
constexpr KorvalithIOType typeOf<Math::Vector2<int>>() { return KorvalithIOType_Integer2; }
template <>
constexpr KorvalithIOType typeOf<Math::Vector3<int>>() { return KorvalithIOType_Integer3; }
template <>
constexpr KorvalithIOType typeOf<Math::Vector4<int>>() { return KorvalithIOType_Integer4; }

} // namespace

template <typename T>
RenderResultNumerical<T>::RenderResultNumerical(const T& value) : RenderResultNumericalBase(typeOf<T>()), mValue(value) {}

template <typename T>
string RenderResultNumerical<T>::getValueAsString() const {
    return Details::valueAsString(mValue);
}

template class RenderResultNumerical<float>;
template class RenderResultNumerical<Math::Vector2<float>>;
template class RenderResultNumerical<Math::Vector3<float>>;
template class RenderResultNumerical<Math::Vector4<float>>;
template class RenderResultNumerical<int>;
template class RenderResultNumerical<Math::Vector2<int>>;
template class RenderResultNumerical<Math::Vector3<int>>;
template class RenderResultNumerical<Math::Vector4<int>>;

UniquePtr<RenderResultBase> makeNumericalResult(KorvalithIOType type, const uint32_t* words) {
    switch (type) {
    case KorvalithIOType_Float:
        return numericalFromWords<float>(words);
    case KorvalithIOType_Float2:
        return numericalFromWords<Math::Vector2<float>>(words);
    case KorvalithIOType_Float3:
        return numericalFromWords<Math::Vector3<float>>(words);
    case KorvalithIOType_Float4:
        return numericalFromWords<Math::Vector4<float>>(words);
    case KorvalithIOType_Integer:
        return numericalFromWords<int>(words);
    case KorvalithIOType_Integer2:
        return numericalFromWords<Math::Vector2<int>>(words);
    case KorvalithIOType_Integer3:
        return numericalFromWords<Math::Vector3<int>>(words);
    case KorvalithIOType_Integer4:
        return numericalFromWords<Math::Vector4<int>>(words);
    default:
        return nullptr;
    }
}

RenderResultImage::RenderResultImage(const TextureAgnostic& texture, KorvalithContext_* context,
                                     Details::Engine* engine)
    : RenderResultBase(KorvalithIOType_Image), mTexture(texture), mContext(context), mEngine(engine) {}

RenderResultImage::~RenderResultImage() {
    if (mOwnsTexture && mEngine != nullptr) mEngine->enqueueRelease(mTexture);
}

TextureAgnostic RenderResultImage::releaseTexture() {
    mOwnsTexture = false;
    return mTexture;
}

} // namespace Vantorel
