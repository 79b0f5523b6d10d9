// The one CPU engine context a fuzz target renders through for the whole
// run: made on first use with the engine's own allocator, or with the
// target's when it bounds the blocks an input may claim; with one worker in
// a repeatable run (fuzz_determinism.h).
#pragma once

#include "korvalith/engine_api.h"
#include "tests/fuzz/fuzz_determinism.h"

namespace korvalith::fuzz {

inline KorvalithContext_* engineContext(void* (*malloc)(uint64_t, uint64_t) = nullptr, void (*free)(void*) = nullptr) {
    static KorvalithContext_* context = [&] {
        KorvalithContext_* created = nullptr;
        auto init = [&] { return korvalithContextInitImpl(&created, nullptr, KorvalithApiVersion_Current, 0); };
        if (deterministicRun()) onOneProcessor(init);
        else init();
        if (malloc != nullptr) {
            korvalithContextSetCallback(created, KorvalithCallbackSlot_Malloc,
                                        reinterpret_cast<KorvalithCallbackFn>(malloc));
            korvalithContextSetCallback(created, KorvalithCallbackSlot_Free, reinterpret_cast<KorvalithCallbackFn>(free));
        }
        return created;
    }();
    return context;
}

} // namespace korvalith::fuzz
