// The linker context: the target engine, five option slots and seven host
// callback slots. The library only reads a context after creating it; the
// host changes it through SetOption and SetCallback between calls.
#pragma once

#include "korvalith/linker_api.h"

#include <cstdint>

struct alignas(16) KorvalithLinkerContext_ {
    uint32_t apiVersion = 0;
    uint32_t engineId = 0;
    // Readers take the low 32 bits.
    uint64_t options[KorvalithLinkerContextOption_Count] = {};
    KorvalithLinkerCallbackFn callbacks[KorvalithLinkerCallbackType_Count] = {};

    template <typename Fn>
    Fn callback(KorvalithLinkerCallbackType type) const {
        return reinterpret_cast<Fn>(callbacks[type]);
    }
    uint32_t option(KorvalithLinkerContextOption index) const { return uint32_t(options[index]); }
};

namespace korvalith::linker {

// Option values a new context starts with.
inline constexpr uint64_t kDefaultDeduplicate = 255;
inline constexpr uint64_t kDefaultMaxUnpackMiB = 2048;
inline constexpr uint64_t kDefaultMaxNodeSize = 0;
inline constexpr uint64_t kDefaultReservedInputRenumber = 255;
inline constexpr uint64_t kDefaultCpuTarget = 0x10000;

// Option 0 in bytes (0 stands for the default), from a context's slots.
inline uint64_t maxUnpackBytes(const uint64_t* options) {
    const uint64_t mebibytes = uint32_t(options[KorvalithLinkerContextOption_MaxUnpackMiB]);
    return (mebibytes != 0 ? mebibytes : kDefaultMaxUnpackMiB) << 20;
}

} // namespace korvalith::linker
