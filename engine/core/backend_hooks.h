// Operations every engine library supplies exactly once, at link time, for
// the core to call. The CPU engine implements them over system-memory
// images, the GPU engines over device textures.
#pragma once

#include <cstdint>

struct KorvalithContext_;

namespace korvalith::engine {

// Sets up the backend's part of a freshly cleared context and starts its
// worker pool with worker count + 1 records; 0 on success.
uint32_t initBackendContext(KorvalithContext_& context);

// Frees the backend's part and stops the worker pool.
void releaseBackendContext(KorvalithContext_& context);

// 18 Vulkan, 19 CPU, 12 OpenGL: the platform id an engine binary must carry.
uint32_t enginePlatformId();

// True when the pointer is one of this engine's context objects.
bool isEngineContext(const KorvalithContext_* context);

} // namespace korvalith::engine
