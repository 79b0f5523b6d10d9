// The exported start of a handle's render loop.
#include "engine/core/render_loop.h"

#include "korvalith/engine_api.h"

using namespace korvalith::engine;

extern "C" {

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleStart(KorvalithHandle_* handle, uint32_t flags) {
    return handleStart(handle, flags);
}

} // extern "C"
