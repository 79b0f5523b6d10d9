// CPU images: TiledImage records from the context's image pool, reference
// counted, with pixel memory from the handle's BlockCache. Everything here
// runs on the thread of the handle's render loop, so reference counts are
// plain counters.
#pragma once

#include "engine/core/backend_hooks.h"
#include "engine/core/image_job.h"
#include "engine/core/slab_pool.h"

#include <cstdint>

struct KorvalithContext_;
struct KorvalithHandle_;

namespace korvalith::engine {

// Every node result of the CPU engine is a TiledImage, and so is the
// descriptor of a result the host cache holds: the core's NodeResult
// stands for it, converted here and nowhere else.
inline TiledImage* imageOf(NodeResult* result) { return reinterpret_cast<TiledImage*>(result); }
inline const TiledImage* imageOf(const NodeResult* result) { return reinterpret_cast<const TiledImage*>(result); }
inline NodeResult* resultOf(TiledImage* image) { return reinterpret_cast<NodeResult*>(image); }

// Pixel blocks are aligned for whole-cache-line SIMD access.
constexpr uint64_t kImagePixelAlignment = 64;

void initImagePool(SlabPool& pool);
void destroyImagePool(SlabPool& pool, KorvalithContext_& context);

// A record with no pixels, owns-pixels 0 and one reference; null when the
// pool cannot grow.
TiledImage* createImage(SlabPool& pool, KorvalithContext_& context, uint32_t log2Width, uint32_t log2Height,
                        uint32_t formatByte);
void retainImage(TiledImage& image);
// Drops one reference; the last one returns owned pixels to the handle's
// BlockCache and the record to the pool. The shared empty image and null
// are ignored.
void releaseImage(SlabPool& pool, KorvalithHandle_& handle, TiledImage* image);
// Gives an image without pixels imageByteSize bytes from the handle's
// BlockCache (64-byte aligned); nothing when it has pixels. False when the
// image is still without pixels afterwards.
bool allocateImagePixels(KorvalithHandle_& handle, TiledImage& image);
// Points the image at memory the engine does not own (a host buffer).
void setImagePixels(TiledImage& image, void* pixels);

} // namespace korvalith::engine
