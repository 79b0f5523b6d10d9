// The CPU engine's own hooks beside the core's (backend_hooks.h): the host
// memory trim and the hand-over of one image to the host's cache.
#pragma once

#include "engine/core/image_job.h"

#include <cstdint>

struct KorvalithHandle_;

namespace korvalith::engine {

// Reaps finished image jobs, then frees every cached block of the handle's
// BlockCache, which lowers pool 0's use.
void trimHostMemory(KorvalithHandle_& handle);

// Hands an image's pixels to the host (CacheEvict operation 1) and releases
// the image; returns a descriptor (a copy of the image record) from the
// context's descriptor pool. Null, with nothing changed, when the image has
// more than one reference, has no pixels, no descriptor can be had or no
// CacheEvict callback is set.
TiledImage* evictImage(TiledImage& image, uint32_t node, KorvalithHandle_& handle);

} // namespace korvalith::engine
