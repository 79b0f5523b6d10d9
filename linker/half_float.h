// The linker's names for the shared half-float conversions.
#pragma once

#include "korvalith/half_float.h"

namespace Zyn::Linker::Detail {

using korvalith::floatToHalf;
using korvalith::halfToFloat;

} // namespace Zyn::Linker::Detail
