// A handle's render loop: it drains the commands, runs the jobs and
// delivers the outputs, on the thread that starts it or on the handle's own.
#pragma once

#include "korvalith/engine_api.h"

#include <cstdint>

namespace korvalith::engine {

// korvalithHandleStart.
KorvalithErrorCode handleStart(KorvalithHandle_* handle, uint32_t flags);

} // namespace korvalith::engine
