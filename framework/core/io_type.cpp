#include "framework/core/io_type.h"

#include "korvalith/io_type.h"

namespace Vantorel {

unsigned int getComponentsCount(KorvalithIOType type) { return korvalith::ioTypeComponents(type); }

bool isFloatType(KorvalithIOType type) {
    return type <= KorvalithIOType_Float4;
}

} // namespace Vantorel
