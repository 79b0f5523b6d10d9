// The value types of graph inputs and outputs (KorvalithIOType) as the
// linker, the framework and the server count them.
#pragma once

#include "korvalith/engine_api.h"

namespace korvalith {

// How many 4-byte components a numerical value has: 1 to 4 for the float
// and integer types, 0 for image, string, font and any unknown type.
constexpr unsigned int ioTypeComponents(KorvalithIOType type) {
    switch (type) {
    case KorvalithIOType_Float:
    case KorvalithIOType_Integer:
        return 1;
    case KorvalithIOType_Float2:
    case KorvalithIOType_Integer2:
        return 2;
    case KorvalithIOType_Float3:
    case KorvalithIOType_Integer3:
        return 3;
    case KorvalithIOType_Float4:
    case KorvalithIOType_Integer4:
        return 4;
    default:
        return 0;
    }
}

} // namespace korvalith
