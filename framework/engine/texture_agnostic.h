// The framework's copy of an engine output texture, as image results and the
// engine binding's release queue hold it.
#pragma once

#include "korvalith/engine_api.h"

#include <cstddef>
#include <cstdint>

namespace Vantorel {

struct TextureAgnostic {
    KorvalithTexture_ texture{};
    uint8_t reserved[16]{};
    // The context-init word of the engine's version record (0 with the
    // engines of this system).
    uint32_t platform = 0;
};

static_assert(offsetof(TextureAgnostic, reserved) == 16 && offsetof(TextureAgnostic, platform) == 32);

} // namespace Vantorel
