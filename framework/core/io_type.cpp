#include "framework/core/io_type.h"

namespace Vantorel {

unsigned int getComponentsCount(KorvalithIOType type) {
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

bool isFloatType(KorvalithIOType type) {
    return type <= KorvalithIOType_Float4;
}

} // namespace Vantorel
