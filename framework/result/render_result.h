// The result of one computed output, as the host takes it from the output
// instance: an image result that owns the engine's output texture, or a
// numerical result holding a number or a small vector. Results are made in
// framework memory (alignedNew) and destroyed with their destructor and
// alignedFree (UniquePtr).
#pragma once

#include "framework/core/math_vector.h"
#include "framework/core/memory.h"
#include "framework/engine/texture_agnostic.h"
#include "korvalith/engine_api.h"

namespace Vantorel {

namespace Details {
class Engine;
}

class RenderResultBase {
public:
    RenderResultBase(const RenderResultBase&) = delete;
    RenderResultBase& operator=(const RenderResultBase&) = delete;
    virtual ~RenderResultBase() = default;
    // The KorvalithIOType of the output the result comes from.
    KorvalithIOType getType() const { return mType; }

protected:
    explicit RenderResultBase(KorvalithIOType type) : mType(type) {}

private:
    uint32_t mType;
};

class RenderResultNumericalBase : public RenderResultBase {
public:
    // The components joined by "," without blanks, each as the standard
    // stream writes it by default (floats with 6 significant digits, %g).
    virtual string getValueAsString() const = 0;
    virtual const void* getRawData() const = 0;
    virtual size_t getRawSize() const = 0;

protected:
    using RenderResultBase::RenderResultBase;
};

// T: float, int and their Vector2, Vector3 and Vector4.
template <typename T>
class RenderResultNumerical final : public RenderResultNumericalBase {
public:
    explicit RenderResultNumerical(const T& value);

    string getValueAsString() const override;
    const void* getRawData() const override { return &mValue; }
    size_t getRawSize() const override { return sizeof(T); }
    const T& getValue() const { return mValue; }

private:
    T mValue;
};

extern template class RenderResultNumerical<float>;
extern template class RenderResultNumerical<Math::Vector2<float>>;
extern template class RenderResultNumerical<Math::Vector3<float>>;
extern template class RenderResultNumerical<Math::Vector4<float>>;
extern template class RenderResultNumerical<int>;
extern template class RenderResultNumerical<Math::Vector2<int>>;
extern template class RenderResultNumerical<Math::Vector3<int>>;
extern template class RenderResultNumerical<Math::Vector4<int>>;

// A numerical result of `type` from the engine's value words (at least as
// many 32-bit words as the type has components); null for image, string,
// font and unknown types.
UniquePtr<RenderResultBase> makeNumericalResult(KorvalithIOType type, const uint32_t* words);

// An output image. While the result owns its texture, destroying it hands
// the texture to the binding's release queue, which gives it back to the
// engine on the render thread; the binding must outlive the result.
class RenderResultImage final : public RenderResultBase {
public:
    RenderResultImage(const TextureAgnostic& texture, KorvalithContext_* context, Details::Engine* engine);
    ~RenderResultImage() override;

    // The texture record; from now on the caller gives the texture back
    // (korvalithContextTextureRelease on getContext()).
    TextureAgnostic releaseTexture();
    const TextureAgnostic& getTexture() const { return mTexture; }
    bool ownsTexture() const { return mOwnsTexture; }
    KorvalithContext_* getContext() const { return mContext; }
    Details::Engine* getEngine() const { return mEngine; }

private:
    TextureAgnostic mTexture;
    bool mOwnsTexture = true;
    KorvalithContext_* mContext;
    Details::Engine* mEngine;
};

} // namespace Vantorel
