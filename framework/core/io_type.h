// What the framework needs to know of an input's or output's value type
// (KorvalithIOType): how many 4-byte components a numerical value has and
// whether they are floats.
#pragma once

#include "korvalith/engine_api.h"

namespace Vantorel {

// 1 to 4 for the numerical types; 0 for image, string, font and any value
// above 10.
unsigned int getComponentsCount(KorvalithIOType type);
// True for float, float2, float3 and float4.
bool isFloatType(KorvalithIOType type);

inline bool isNumericalType(KorvalithIOType type) {
    return getComponentsCount(type) != 0;
}

} // namespace Vantorel
