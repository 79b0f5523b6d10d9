// What the framework and its hosts know of an input's or output's value
// type (KorvalithIOType): the word hosts name it by (the server's JSON uses
// these), how many 4-byte components a numerical value has and whether
// they are floats; and the C++ type that holds a numerical value.
#pragma once

#include "framework/core/math_vector.h"
#include "korvalith/engine_api.h"
#include "korvalith/io_type.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

namespace Vantorel {

struct IOTypeInfo {
    KorvalithIOType type;
    const char* word;
    unsigned int components; // 1 to 4 for the numerical types, else 0
    bool isFloat;            // float, float2, float3 and float4
};

// One row per type, in KorvalithIOType order.
inline constexpr std::array<IOTypeInfo, KorvalithIOType_Last + 1> kIOTypes = {{
    {KorvalithIOType_Float, "float", 1, true},
    {KorvalithIOType_Float2, "float2", 2, true},
    {KorvalithIOType_Float3, "float3", 3, true},
    {KorvalithIOType_Float4, "float4", 4, true},
    {KorvalithIOType_Integer, "integer", 1, false},
    {KorvalithIOType_Image, "image", 0, false},
    {KorvalithIOType_String, "string", 0, false},
    {KorvalithIOType_Font, "font", 0, false},
    {KorvalithIOType_Integer2, "integer2", 2, false},
    {KorvalithIOType_Integer3, "integer3", 3, false},
    {KorvalithIOType_Integer4, "integer4", 4, false},
}};

namespace Details {
constexpr bool ioTypesInOrder() {
    for (size_t i = 0; i < kIOTypes.size(); ++i)
        if (kIOTypes[i].type != i || kIOTypes[i].components != korvalith::ioTypeComponents(kIOTypes[i].type))
            return false;
    return true;
}
static_assert(ioTypesInOrder(), "one row per type, counted as the linker counts");
} // namespace Details

// The row of a type; null for any value above the last type.
constexpr const IOTypeInfo* findIOType(KorvalithIOType type) {
    return type < kIOTypes.size() ? &kIOTypes[type] : nullptr;
}
// The row whose word is exactly `word`; null for any other text.
const IOTypeInfo* findIOType(std::string_view word);
// The type whose word is exactly `word`; kUnknownIOType for any other text.
inline constexpr KorvalithIOType kUnknownIOType = KorvalithIOType_Last + 1;
KorvalithIOType ioTypeOf(std::string_view word);
// The type's word, "unknown" for a value above the last type.
const char* ioTypeWord(KorvalithIOType type);

// 1 to 4 for the numerical types; 0 for image, string, font and any value
// above 10.
unsigned int getComponentsCount(KorvalithIOType type);
// True for float, float2, float3 and float4.
bool isFloatType(KorvalithIOType type);

inline bool isNumericalType(KorvalithIOType type) {
    return getComponentsCount(type) != 0;
}

// The value of `count` components of C: C itself, or its Vector2, 3 or 4.
template <typename C, unsigned int count>
using NumericalValue =
    std::conditional_t<count == 1, C,
                       std::conditional_t<count == 2, Math::Vector2<C>,
                                          std::conditional_t<count == 3, Math::Vector3<C>, Math::Vector4<C>>>>;

// The numerical type whose values are T (float, int, and their vectors).
template <typename T>
constexpr KorvalithIOType numericalIOType() {
    using Traits = ValueTraits<T>;
    static_assert(std::is_same_v<typename Traits::Component, float> || std::is_same_v<typename Traits::Component, int>);
    for (const IOTypeInfo& row : kIOTypes)
        if (row.components == Traits::count && row.isFloat == std::is_same_v<typename Traits::Component, float>)
            return row.type;
    return kUnknownIOType;
}

// Calls visit.template operator()<T>() with T the value of a numerical
// `type`; false, without a call, for image, string, font and unknown types.
template <typename Visitor>
bool visitNumericalType(KorvalithIOType type, Visitor&& visit) {
    return [&]<size_t... row>(std::index_sequence<row...>) {
        auto visitRow = [&]<size_t index>() {
            constexpr IOTypeInfo info = kIOTypes[index];
            if constexpr (info.components == 0) {
                return false;
            } else {
                if (info.type != type) return false;
                using C = std::conditional_t<info.isFloat, float, int>;
                visit.template operator()<NumericalValue<C, info.components>>();
                return true;
            }
        };
        return (visitRow.template operator()<row>() || ...);
    }(std::make_index_sequence<kIOTypes.size()>{});
}

} // namespace Vantorel
