#pragma once

#include "korvalith/render/qvr_services.h"

namespace korvalith::render {

// Capacity of the logger's message buffer in characters, 0 before the first
// message.
uint32_t logMessageCapacity();

} // namespace korvalith::render
