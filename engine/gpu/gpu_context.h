// The GPU engine layer's part of the one engine context of the process.
#pragma once

#include "engine/core/context.h"

namespace korvalith::engine {

struct BackendContext {
    KorvalithContext_* context = nullptr;
    bool initialised = false;
};

KorvalithContext_& gpuEngineContext();

// korvalithContextJoinChildrenThread: restarts the worker pool.
void contextJoinChildrenThread(KorvalithContext_* context);

} // namespace korvalith::engine
