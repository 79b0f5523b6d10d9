// Numbers of description attributes: read by the standard formatted stream
// extraction in the classic locale, never refused. A text without a number
// gives 0; vectors take comma-separated components, a missing or unreadable
// one giving 0.
#pragma once

#include "framework/core/math_vector.h"

namespace Vantorel::Details {

// T: unsigned int, int, float, and Vector2, Vector3 and Vector4 of float and
// of int. A null text gives 0 in every component.
template <typename T>
T checkedCast(const char* text);

extern template unsigned int checkedCast<unsigned int>(const char*);
extern template int checkedCast<int>(const char*);
extern template float checkedCast<float>(const char*);
extern template Math::Vector2<float> checkedCast<Math::Vector2<float>>(const char*);
extern template Math::Vector3<float> checkedCast<Math::Vector3<float>>(const char*);
extern template Math::Vector4<float> checkedCast<Math::Vector4<float>>(const char*);
extern template Math::Vector2<int> checkedCast<Math::Vector2<int>>(const char*);
extern template Math::Vector3<int> checkedCast<Math::Vector3<int>>(const char*);
extern template Math::Vector4<int> checkedCast<Math::Vector4<int>>(const char*);

} // namespace Vantorel::Details
