// The context function only the GPU engines export: every other one is
// the core's (engine/core/api/context_api.cpp).
#include "engine/gpu/gpu_context.h"

#include "korvalith/engine_api.h"

using namespace korvalith::engine;

extern "C" {

KORVALITH_EXPORT void korvalithContextJoinChildrenThread(KorvalithContext_* context) {
    contextJoinChildrenThread(context);
}

} // extern "C"
