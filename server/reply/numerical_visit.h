// Calls a function with a numerical input instance as its own value type,
// chosen by the description's KorvalithIOType; false for an input that is
// not numerical (or whose instance is not of the type its description says).
#pragma once

#include "framework/instance/input_instance.h"

namespace Korvalith::QVR {

template <typename Input, typename Visitor>
bool visitNumerical(Input& input, Visitor&& visit) {
    using Vantorel::InputInstanceNumerical;
    namespace Math = Vantorel::Math;
    auto as = [&](auto* typed) {
        if (typed == nullptr) return false;
        visit(*typed);
        return true;
    };
    constexpr bool isConst = std::is_const_v<Input>;
    auto cast = [&]<typename T>() {
        using Typed = std::conditional_t<isConst, const InputInstanceNumerical<T>, InputInstanceNumerical<T>>;
        return as(dynamic_cast<Typed*>(&input));
    };
    switch (input.mDesc.mType) {
    case KorvalithIOType_Float: return cast.template operator()<float>();
    case KorvalithIOType_Float2: return cast.template operator()<Math::Vector2<float>>();
    case KorvalithIOType_Float3: return cast.template operator()<Math::Vector3<float>>();
    case KorvalithIOType_Float4: return cast.template operator()<Math::Vector4<float>>();
    case KorvalithIOType_Integer: return cast.template operator()<int>();
    case KorvalithIOType_Integer2: return cast.template operator()<Math::Vector2<int>>();
    case KorvalithIOType_Integer3: return cast.template operator()<Math::Vector3<int>>();
    case KorvalithIOType_Integer4: return cast.template operator()<Math::Vector4<int>>();
    default: return false;
    }
}

} // namespace Korvalith::QVR
