/*
 * Turns attribute text into a number or a short vector by cutting it at commas and handing the
 * pieces to extractNumber. ValueTraits supplies the component type and count, so one template
 * serves scalars and vectors.
 */
#include "framework/xml/checked_cast.h"

#include "framework/core/number_text.h"

#include <string_view>

namespace Vantorel::Details {

template <typename T>
T checkedCast(const char* text) {
    T value{};
    if (text == nullptr) return value;
    using Traits = ValueTraits<T>;
    typename Traits::Component* components = Traits::components(value);
    if constexpr (Traits::count == 1) {
        components[0] = extractNumber<typename Traits::Component>(text).value;
    } else {
        std::string_view rest(text);
        for (size_t i = 0; i < Traits::count; ++i) {
            // Without a comma, substr(0, npos) takes all that is left as the last piece. "1,,3"
            // read as three components gives 1, 0, 3; "5" gives 5, 0, 0, because the loop stops
            // and the others keep the zeros of value{}.
            const size_t comma = rest.find(',');
            components[i] = extractNumber<typename Traits::Component>(rest.substr(0, comma)).value;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return value;
}

template unsigned int checkedCast<unsigned int>(const char*);
template int checkedCast<int>(const char*);
template float checkedCast<float>(const char*);
template Math::Vector2<float> checkedCast<Math::Vector2<float>>(const char*);
template Math::Vector3<float> checkedCast<Math::Vector3<float>>(const char*);
template Math::Vector4<float> checkedCast<Math::Vector4<float>>(const char*);
template Math::Vector2<int> checkedCast<Math::Vector2<int>>(const char*);
template Math::Vector3<int> checkedCast<Math::Vector3<int>>(const char*);
template Math::Vector4<int> checkedCast<Math::Vector4<int>>(const char*);

} // namespace Vantorel::Details
