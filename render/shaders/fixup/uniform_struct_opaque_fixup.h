// The uniform-struct opaque fixup: for modules compiled under relaxed
// Vulkan rules, where uniform structs may hold images, samplers and
// combined image-samplers. Combined image-samplers loaded through access
// chains get standalone UniformConstant variables of their own; every
// opaque struct member becomes a 32-bit unsigned integer; struct variables
// that lost members to standalone variables become Uniform variables, and
// their bool members are read as integers compared against zero.
//
// Written as a rewriter of SPIR-V words over SPIRV-Tools' public parser:
// the packaged SPIRV-Tools ships no headers of its optimiser's internal IR,
// so the pass runs between optimiser runs instead of inside one.
#pragma once

#include <spirv-tools/libspirv.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvalith::render::spirv {

enum class PassStatus : uint32_t {
    Failure = 0x0,
    SuccessWithChange = 0x10,
    SuccessWithoutChange = 0x11,
};

using PassMessageConsumer = std::function<void(spv_message_level_t level, const char* text)>;

// Rewrites `words` in place on SuccessWithChange and leaves them untouched
// otherwise. Failure: the words cannot be parsed, or the id bound ran out
// (reported as "ID overflow. Try running compact-ids." at error level).
PassStatus runUniformStructOpaqueFixup(std::vector<uint32_t>& words, uint32_t descriptorSet, spv_target_env env,
                                       const PassMessageConsumer& consume);

} // namespace korvalith::render::spirv
