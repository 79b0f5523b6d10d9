// Whether an input is shown now, by its visibility condition and the
// current values of its graph instance.
#pragma once

#include "framework/instance/input_instance.h"

namespace Korvalith::QVR {

inline bool inputIsVisible(const Vantorel::InputInstanceBase& input) { return input.IsVisible(); }

} // namespace Korvalith::QVR
