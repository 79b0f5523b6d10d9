/*
 * Manages the life of image records and of the pixels behind them. A record comes from a SlabPool
 * and its pixels from a handle's BlockCache or from outside, and ownsPixels tells the two apart
 * when the last reference goes. Pixels are attached after creation, by allocateImagePixels or
 * setImagePixels.
 */
#include "engine/cpu/cpu_images.h"

#include "engine/core/block_cache.h"
#include "engine/core/handle.h"
#include "engine/cpu/cpu_context.h"

#include <new>

namespace korvalith::engine {

void initImagePool(SlabPool& pool) { initSlabPool(pool, sizeof(TiledImage), kImagesPerBlock); }

void destroyImagePool(SlabPool& pool, KorvalithContext_& context) { destroySlabPool(pool, context); }

TiledImage* createImage(SlabPool& pool, KorvalithContext_& context, uint32_t log2Width, uint32_t log2Height,
                        uint32_t formatByte) {
    void* record = acquireSlab(pool, context);
    if (record == nullptr) return nullptr;
    return new (record) TiledImage{nullptr, 0, static_cast<uint8_t>(log2Width), static_cast<uint8_t>(log2Height),
                                   static_cast<uint8_t>(formatByte), 1};
}

void retainImage(TiledImage& image) {
    // The shared empty image is never counted, so it can never be released.
    if (&image != emptyImage()) ++image.refCount;
}

void releaseImage(SlabPool& pool, KorvalithHandle_& handle, TiledImage* image) {
    if (image == nullptr || image == emptyImage()) return;
    if (--image->refCount != 0) return;
    // Borrowed pixels are only forgotten; they must not enter the BlockCache.
    if (image->ownsPixels) releaseCachedBlock(handle.caches.blockCache, image->pixels);
    image->pixels = nullptr;
    image->ownsPixels = 0;
    releaseSlab(pool, *handle.context, image);
}

bool allocateImagePixels(KorvalithHandle_& handle, TiledImage& image) {
    // Borrowed pixels count too, so they are not replaced.
    if (image.pixels != nullptr) return true;
    if (&image == emptyImage()) return false;
    void* block = acquireCachedBlock(handle.caches.blockCache, imageByteSize(image), kImagePixelAlignment);
    if (block == nullptr) return false;
    image.pixels = block;
    image.ownsPixels = 1;
    return true;
}

// Call it only on an image that owns no pixels: the old pointer is overwritten without going back
// to the BlockCache.
void setImagePixels(TiledImage& image, void* pixels) {
    image.pixels = pixels;
    image.ownsPixels = 0;
}

} // namespace korvalith::engine
