// Output encoding: a node result into the levels of a requested output, one
// buffer per level from the host or one engine block.
#pragma once

#include "engine/gpu/gpu_context.h"
#include "korvalith/engine_api.h"

#include <cstdint>

namespace korvalith::engine::gpu {

// What a request's pixel-format code (bits 4-11, sRGB bit cleared) makes.
struct OutputFormat {
    GpuPixelFormat format;
    bool srgbAllowed;
};
OutputFormat outputFormatOf(uint32_t request);

// One level of an output: where it goes and its row pitch.
struct LevelBuffer {
    uint8_t* pixels;
    uint64_t rowPitch;
};

// Encodes the lease into the output's levels and fills the texture record.
// Anything but KorvalithErrorCode_None leaves the record as it was: 1 for
// no result, KorvalithErrorCode_NoSrgbForm for sRGB where the format has
// none, _OutOfMemory or _NoBlockEncoder when a buffer, texture or pass of
// the encoding could not be had.
KorvalithErrorCode encodeLeaseOutput(GpuContext& gpu, KorvalithHandle_& handle, GpuTextureRef* lease,
                                     KorvalithTexture_& texture, uint32_t output, uint32_t request);

// Level 0 read back, the further levels reduced on the CPU.
void readOutputLevels(GpuBackendRecord& backend, const LevelBuffer* levels, uint32_t levelCount,
                      const GpuTextureDesc& description, GpuTextureRef& lease);

} // namespace korvalith::engine::gpu
