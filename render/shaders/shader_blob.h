// The QVRShaderBlob byte format: a 16-byte head, the code, the entry-point
// name with its zero.
#pragma once

#include "korvalith/render/qvr_shader_compiler.h"

#include <cstdint>
#include <optional>
#include <span>

namespace korvalith::render {

// N + L + 17, or nothing when the code size does not fit the head's u32 or
// the sum overflows.
std::optional<uint64_t> shaderBlobSize(uint64_t codeSize, uint64_t entryPointLength);

// Allocates the blob from `allocator` (alignment 16), writes every byte of
// it and sets `out`; false, with `out` untouched, when the size is refused
// or the allocation fails.
bool writeShaderBlob(const QVRAllocator& allocator, std::span<const uint8_t> code, const char* entryPoint,
                     QVRBlob& out);

} // namespace korvalith::render
