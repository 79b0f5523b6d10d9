// The linker's names for the shared half-float conversions.
#pragma once

#include "korvalith/half_float.h"

namespace korvalith::linker {

using korvalith::floatToHalf;
using korvalith::halfToFloat;

} // namespace korvalith::linker
