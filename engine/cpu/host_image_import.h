// Host images: an image input value (or a raw bitmap piece described the
// same way) turned into a TiledImage the bitmap builder can work from.
//
// The record is the 32 bytes of KorvalithInputImageDesc: a KorvalithTexture_
// (pixel pointer, channel order byte: four 2-bit source positions of red,
// green, blue and alpha, 0 meaning 0xE4), then the u32 width and height and
// the KorvalithPixelFormat byte. Pixel rows are packed; block formats hold
// ceil(width / 4) blocks a row. JPEG data (format 2) is a stream that ends
// at its end-of-image marker, read no further than the record's dataLength
// (when the host says it) and the interface's KorvalithJpegDataMaxBytes;
// its frame's size replaces the record's width and height.
//
// The result is linear in the format the host's pixels widen to (RGBA8,
// L16 full range, L32F, RGBA32F, or BC1-BC5 blocks), or tiled RGBA8 for
// JPEG (decoded by a queued job). Its sides are the next powers of two of
// at least 16; pixels outside width x height are zero. The host's buffer
// is used in place when nothing needs converting or padding and it is
// 64-byte aligned; otherwise the image owns a converted copy.
#pragma once

#include "engine/core/image_job.h"
#include "korvalith/engine_api.h"

#include <cstdint>

struct KorvalithHandle_;

namespace korvalith::engine {

// Host images are at most 32768 pixels on a side (the largest node).
constexpr uint32_t kMaxHostImageSide = 32768;
constexpr uint32_t kHostPixelFormatJpeg = KorvalithPixelFormat_JpegData;

// The texture part of a record.
KorvalithTexture_ hostTextureOf(const KorvalithInputImageDesc& record);

// Null when the record has no pixels, a side of 0 or above the limit, an
// unknown format, JPEG data without an end or a baseline frame, or when
// memory or a job cannot be had.
TiledImage* importHostImage(KorvalithHandle_& handle, KorvalithInputImageDesc& record);

} // namespace korvalith::engine
