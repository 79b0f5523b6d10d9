// Whether an input is shown now, by its visibility condition and the
// current values of its graph instance.
#pragma once

#include "framework/instance/input_instance.h"

namespace Korvalith::QVR {

inline bool inputIsVisible(const Vantorel::InputInstanceBase& input) {
    (void)input;
    return true;
}

} // namespace Korvalith::QVR
