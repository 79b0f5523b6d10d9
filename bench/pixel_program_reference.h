// The per-pixel function of the pixel-program benchmark written in C++: the
// reference its generated twin is measured against.
#pragma once

#include "korvalith/native_contract.h"

namespace korvalith::bench {

// Called as the engine calls generated functions (the last two arguments
// unused): the pixel position in value-block words 8 and 9, the result in
// result slot 0.
void ringsOverCheckerReference(const native::EngineConstantPool* pool, native::NativeCallState* state,
                               const void* entry, float* destination);

} // namespace korvalith::bench
